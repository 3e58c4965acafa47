// Opaque flat-coloured geometry through the vertex-colour material's pipeline
// on a real device: exact depth codes with the blend byte ignored, the first
// vertex's colour word over the whole triangle (NaN bit patterns included),
// greater-or-equal depth with the later draw winning ties; and the material's
// preparation and the pipeline keys.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/opaque_pipeline.hpp"
#include "plugins/telvo_render/vertex_color_material.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using namespace kd::gpu;
namespace render = kd::render;
using material::TelvoVertexColorMaterial;
using opaque_pipeline::TelvoOpaquePipelineKey;
using vertex::ColorVertex;

struct Rig {
  kd::app::App app;
  Rig() {
    app.add_plugins(kd::app::DefaultPlugins{});
    render::RenderSettings settings;
    settings.synchronous_pipeline_compilation = true;
    app.add_plugin(render::RenderPlugin(settings, [] {}));
    app.add_plugin(view::TelvoViewPlugin{});
    app.add_plugin(material::TelvoMaterialPlugin<TelvoVertexColorMaterial>{});
    app.add_plugin(opaque_pipeline::TelvoOpaquePipelinePlugin<ColorVertex, TelvoVertexColorMaterial>{});
    app.update();  // finishes the plugins
  }
  kd::app::World& rw() { return app.render_app().world(); }
  const Device& device() { return rw().resource<render::RenderDevice>().device; }
  const opaque_pipeline::TelvoOpaquePipeline& description() {
    const auto* p = rw().resource<opaque_pipeline::TelvoOpaquePipelines>().get(
        kd::app::type_key<mesh::ColorMesh>(), kd::app::type_key<TelvoVertexColorMaterial>());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  render::CachedPipelineId pipeline(const TelvoOpaquePipelineKey& key) {
    return rw().resource_mut<opaque_pipeline::SpecializedOpaquePipelines>().specialize(
        rw().resource_mut<render::PipelineCache>(), description(), key);
  }
};

TelvoOpaquePipelineKey triangles(uint32_t samples = 1) {
  return {kd::app::type_key<mesh::ColorMesh>(), kd::app::type_key<TelvoVertexColorMaterial>(), std::nullopt, samples,
          material::PrimitiveTopology::TriangleList, material::PolygonMode::Fill, true};
}

ColorVertex v(float x, float y, uint32_t z_word, uint32_t color_word) {
  ColorVertex c{x, y, z_word, 0, 0, 0, 0};
  std::memcpy(&c.r, &color_word, 4);  // R in the lowest byte
  return c;
}
/// Two triangles over the rectangle; the first vertex of each carries `first`.
void quad(std::vector<ColorVertex>& out, float x0, float y0, float x1, float y1, uint32_t z, uint32_t first,
          uint32_t others) {
  for (const auto& t : {std::array<std::array<float, 2>, 3>{{{x0, y0}, {x1, y0}, {x1, y1}}},
                        std::array<std::array<float, 2>, 3>{{{x0, y1}, {x0, y0}, {x1, y1}}}}) {
    out.push_back(v(t[0][0], t[0][1], z, first));
    out.push_back(v(t[1][0], t[1][1], z, others));
    out.push_back(v(t[2][0], t[2][1], z, others));
  }
}

TEST(OpaquePipelineTest, VertexWordsDecodeExactlyAndDepthKeepsTheNearerAndTheLaterOfEqualDraws) {
  Rig rig;
  const Device& device = rig.device();
  const Queue& queue = rig.rw().resource<render::RenderQueue>().queue;
  auto pipeline = rig.rw().resource_mut<render::PipelineCache>().block_on(rig.pipeline(triangles()));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().message;

  constexpr uint32_t W = 8, H = 8;
  auto color = device.create_texture({"TestColor", {W, H, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                      TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC, {}});
  auto depth = device.create_texture({"TestDepth", {W, H, 1}, 1, 1, TextureDimension::d2,
                                      TextureFormat::depth32float, TextureUsage::RENDER_ATTACHMENT, {}});
  ASSERT_TRUE(color.ok() && depth.ok());
  // Clip from world halves z, so the largest depth code (just under 2) stays inside the clip volume.
  std::array<float, 16> matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
  auto uniform = device.create_buffer_init("TestViewMatrix", BufferUsage::UNIFORM, std::as_bytes(std::span(matrix)));
  ASSERT_TRUE(uniform.ok());
  auto group = device.create_bind_group(
      {"TestView", rig.rw().resource<view::TelvoViewLayout>().layout, {{0, BufferBinding{*uniform, 0, 64}}}});
  ASSERT_TRUE(group.ok()) << group.error().message;

  const uint32_t red = 0x000000ff, green = 0x0000ff00, white = 0x00ffffff;
  const uint32_t blue_half_alpha = 0x80ff0000;  // R 0, G 0, B 255, A 128
  std::vector<ColorVertex> vs;
  quad(vs, -1, -1, 0, 1, 0x00000010, red, red);               // left half, depth code 16
  quad(vs, -1, -1, 1, 1, 0xff000008, green, green);           // everything, code 8 (blend byte 255 ignored)
  quad(vs, 0, 0, 1, 1, 0x00000008, blue_half_alpha, white);  // top right, same code 8: later wins
  quad(vs, -1, -1, 0, 0, 0x00ffffff, 0xffffffff, red);        // bottom left, largest code, NaN-patterned colour
  auto vertices = device.create_buffer_init("TestVertices", BufferUsage::VERTEX, std::as_bytes(std::span(vs)));
  ASSERT_TRUE(vertices.ok());

  auto encoder = device.create_command_encoder("TestOpaque");
  {
    auto cv = color->create_view();
    auto dv = depth->create_view();
    ASSERT_TRUE(cv.ok() && dv.ok());
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"TestOpaquePass",
         {RenderPassColorAttachment{*cv, std::nullopt, LoadOp::clear, {0, 0, 0, 0}, StoreOp::store}},
         RenderPassDepthStencilAttachment{*dv, LoadOp::clear, 0.0f, StoreOp::store, false}});
    pass.set_pipeline(*pipeline);
    const uint32_t offset = 0;
    pass.set_bind_group(0, *group, std::span(&offset, 1));
    pass.set_vertex_buffer(0, *vertices);
    pass.draw(uint32_t(vs.size()));
  }
  auto cb = encoder.finish();
  ASSERT_TRUE(cb.ok());
  ASSERT_TRUE(queue.submit({*cb}).ok());
  auto px = read_texture(device, *color);
  ASSERT_TRUE(px.ok()) << px.error().message;

  struct Probe {
    uint32_t x, y;
    std::array<int, 4> want;
    const char* why;
  };
  const Probe probes[] = {
      {1, 1, {255, 0, 0, 255}, "nearer red kept under the farther green"},
      {6, 6, {0, 255, 0, 255}, "green drawn where nothing was (the blend byte is not depth)"},
      {6, 1, {0, 0, 255, 255}, "equal depth: the later triangle wins, coloured by its first vertex, opaque"},
      {1, 6, {255, 255, 255, 255}, "largest depth code wins, NaN-patterned colour word kept"},
  };
  for (const Probe& p : probes) {
    const std::byte* b = px->data() + (size_t(p.y) * W + p.x) * 4;
    const std::array<int, 4> got{int(b[0]), int(b[1]), int(b[2]), int(b[3])};
    EXPECT_EQ(got, p.want) << p.why << " at " << p.x << "," << p.y;
  }
}

TEST(OpaquePipelineTest, KeysGiveOnePipelineEachAndHighlightsNeitherTestNorWriteDepth) {
  Rig rig;
  const auto tri = rig.pipeline(triangles());
  EXPECT_EQ(rig.pipeline(triangles()), tri) << "an equal key was specialised again";
  auto lines = triangles();
  lines.topology = material::PrimitiveTopology::LineList;
  EXPECT_NE(rig.pipeline(lines), tri);
  EXPECT_NE(rig.pipeline(triangles(4)), tri);
  EXPECT_EQ(rig.rw().resource<opaque_pipeline::SpecializedOpaquePipelines>().size(), 3u);
  for (auto id : {tri, rig.pipeline(lines), rig.pipeline(triangles(4))})
    EXPECT_TRUE(rig.rw().resource_mut<render::PipelineCache>().block_on(id).ok());

  const auto opaque = rig.description().specialize(triangles());
  ASSERT_TRUE(opaque.depth_stencil.has_value());
  EXPECT_TRUE(opaque.depth_stencil->depth_write_enabled);
  EXPECT_EQ(opaque.depth_stencil->depth_compare, CompareFunction::greater_equal);
  EXPECT_EQ(opaque.vertex.buffers.at(0).array_stride, 16u);
  EXPECT_EQ(opaque.vertex.buffers.at(0).attributes.at(0).format, VertexFormat::uint32x4);
  auto no_depth = triangles();
  no_depth.depth_write = false;
  const auto highlight = rig.description().specialize(no_depth);
  EXPECT_FALSE(highlight.depth_stencil->depth_write_enabled);
  EXPECT_EQ(highlight.depth_stencil->depth_compare, CompareFunction::always);
  EXPECT_EQ(rig.description().specialize(lines).primitive.topology, PrimitiveTopology::line_list);
}

TEST(OpaquePipelineTest, VertexColourMaterialsArePreparedInTheFrameTheyAppearAndReleasedWithTheirLastHandle) {
  Rig rig;
  auto& store = rig.app.world().resource_mut<kd::app::Assets<TelvoVertexColorMaterial>>();
  auto tri = store.add(TelvoVertexColorMaterial{material::PolygonMode::Fill, material::PrimitiveTopology::TriangleList});
  auto line = store.add(TelvoVertexColorMaterial{material::PolygonMode::Fill, material::PrimitiveTopology::LineList});
  rig.app.update();
  const auto& prepared = rig.rw().resource<material::RenderTelvoMaterials<TelvoVertexColorMaterial>>();
  const auto* t = prepared.get(tri.id());
  const auto* l = prepared.get(line.id());
  ASSERT_NE(t, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(t->bind_group.has_value());
  EXPECT_FALSE(t->blend.has_value());
  EXPECT_EQ(t->topology, material::PrimitiveTopology::TriangleList);
  EXPECT_EQ(l->topology, material::PrimitiveTopology::LineList);
  const auto id = line.id();
  line = {};  // the last strong handle
  for (int i = 0; i < 2; ++i) rig.app.update();
  EXPECT_EQ(rig.rw().resource<material::RenderTelvoMaterials<TelvoVertexColorMaterial>>().get(id), nullptr);
  EXPECT_NE(rig.rw().resource<material::RenderTelvoMaterials<TelvoVertexColorMaterial>>().get(tri.id()), nullptr);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
