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
#include "plugins/telvo_app/camera/camera_plugin.hpp"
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

// An app with just the view layout, the material and the opaque pipeline plugins. It has no camera
// or render graph of its own: the tests ask it for pipelines and record their passes by hand in
// draw().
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
  // Pipelines, layouts and prepared materials live in the render world; material assets are added
  // to the main world and reach this one through app.update().
  kd::app::World& rw() { return app.render_app().world(); }
  const Device& device() { return rw().resource<render::RenderDevice>().device; }
  const opaque_pipeline::TelvoOpaquePipeline& description() {
    const auto* p = rw().resource<opaque_pipeline::TelvoOpaquePipelines>().get(
        kd::app::type_key<mesh::ColorMesh>(), kd::app::type_key<TelvoVertexColorMaterial>());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  // Gives the cache's id, not the pipeline itself; callers pass it to block_on to get something
  // they can draw with. Equal keys give the same id.
  render::CachedPipelineId pipeline(const TelvoOpaquePipelineKey& key) {
    return rw().resource_mut<opaque_pipeline::SpecializedOpaquePipelines>().specialize(
        rw().resource_mut<render::PipelineCache>(), description(), key);
  }
};

// The base key of the tests, which copy it and change one field at a time. The last field is
// depth_write.
TelvoOpaquePipelineKey triangles(uint32_t samples = 1) {
  return {kd::app::type_key<mesh::ColorMesh>(), kd::app::type_key<TelvoVertexColorMaterial>(), std::nullopt, samples,
          material::PrimitiveTopology::TriangleList, material::PolygonMode::Fill, true};
}

// The low 24 bits of `z_word` are the depth code and the top byte is the blend byte. The colour is
// copied as raw bytes over r, g, b and a, so no bit pattern is altered: 0x80ff0000 becomes 0, 0,
// 255, 128.
ColorVertex v(float x, float y, uint32_t z_word, uint32_t color_word) {
  ColorVertex c{x, y, z_word, 0, 0, 0, 0};
  std::memcpy(&c.r, &color_word, 4);  // R in the lowest byte
  return c;
}
/// Two triangles over the rectangle; the first vertex of each carries `first`.
void quad(std::vector<ColorVertex>& out, float x0, float y0, float x1, float y1, uint32_t z, uint32_t first,
          uint32_t others) {
  // Both triangles wind the same way and share the diagonal from (x0, y0) to (x1, y1). They start
  // at different corners, and each lists its start first, because the first vertex gives the flat
  // colour.
  for (const auto& t : {std::array<std::array<float, 2>, 3>{{{x0, y0}, {x1, y0}, {x1, y1}}},
                        std::array<std::array<float, 2>, 3>{{{x0, y1}, {x0, y0}, {x1, y1}}}}) {
    out.push_back(v(t[0][0], t[0][1], z, first));
    out.push_back(v(t[1][0], t[1][1], z, others));
    out.push_back(v(t[2][0], t[2][1], z, others));
  }
}

/// Draws `vs` through the real vertex-colour pipeline with `matrix` as clip from
/// world into a fresh W x H target (depth cleared to 0) and reads the colours back.
std::vector<std::byte> draw(Rig& rig, const std::array<float, 16>& matrix, const std::vector<ColorVertex>& vs,
                            uint32_t W, uint32_t H) {
  const Device& device = rig.device();
  const Queue& queue = rig.rw().resource<render::RenderQueue>().queue;
  auto pipeline = rig.rw().resource_mut<render::PipelineCache>().block_on(rig.pipeline(triangles()));
  EXPECT_TRUE(pipeline.ok()) << pipeline.error().message;
  auto color = device.create_texture({"TestColor", {W, H, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                      TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC, {}});
  auto depth = device.create_texture({"TestDepth", {W, H, 1}, 1, 1, TextureDimension::d2,
                                      TextureFormat::depth32float, TextureUsage::RENDER_ATTACHMENT, {}});
  EXPECT_TRUE(pipeline.ok() && color.ok() && depth.ok());
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value,
  // hence the explicit return. Callers assert the size of the result before reading pixels.
  if (!(pipeline.ok() && color.ok() && depth.ok())) return {};
  auto uniform = device.create_buffer_init("TestViewMatrix", BufferUsage::UNIFORM, std::as_bytes(std::span(matrix)));
  // The group is made with the view plugin's own layout, so the shader finds the matrix where it
  // does in the program. 64 bytes are the 16 floats of one matrix.
  auto group = device.create_bind_group(
      {"TestView", rig.rw().resource<view::TelvoViewLayout>().layout, {{0, BufferBinding{*uniform, 0, 64}}}});
  auto vertices = device.create_buffer_init("TestVertices", BufferUsage::VERTEX, std::as_bytes(std::span(vs)));
  EXPECT_TRUE(uniform.ok() && group.ok() && vertices.ok());
  auto encoder = device.create_command_encoder("TestOpaque");
  {
    auto cv = color->create_view();
    auto dv = depth->create_view();
    // Depth 0 is the farthest value under the greater-or-equal test, so even code 0 passes on an
    // untouched pixel. The colour clears to alpha 0, which tells a pixel never drawn from one
    // drawn black, whose alpha is 255.
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"TestOpaquePass",
         {RenderPassColorAttachment{*cv, std::nullopt, LoadOp::clear, {0, 0, 0, 0}, StoreOp::store}},
         RenderPassDepthStencilAttachment{*dv, LoadOp::clear, 0.0f, StoreOp::store, false}});
    pass.set_pipeline(*pipeline);
    // The view binding takes a dynamic offset, so one is passed even though the buffer holds a
    // single matrix.
    const uint32_t offset = 0;
    pass.set_bind_group(0, *group, std::span(&offset, 1));
    pass.set_vertex_buffer(0, *vertices);
    // One unindexed draw, so triangles are taken in the order they were pushed; ties in depth are
    // settled by that order.
    pass.draw(uint32_t(vs.size()));
  }
  auto cb = encoder.finish();
  EXPECT_TRUE(cb.ok() && queue.submit({*cb}).ok());
  auto px = read_texture(device, *color);
  EXPECT_TRUE(px.ok()) << px.error().message;
  return px.ok() ? std::move(*px) : std::vector<std::byte>{};
}

// Rows are tightly packed with the top one first: in an 8 wide image pixel (6, 1) starts at byte
// (1 * 8 + 6) * 4 = 56.
std::array<int, 4> pixel(const std::vector<std::byte>& px, uint32_t W, uint32_t x, uint32_t y) {
  const std::byte* b = px.data() + (size_t(y) * W + x) * 4;
  return {int(b[0]), int(b[1]), int(b[2]), int(b[3])};
}

TEST(OpaquePipelineTest, VertexWordsDecodeExactlyAndDepthKeepsTheNearerAndTheLaterOfEqualDraws) {
  Rig rig;
  constexpr uint32_t W = 8, H = 8;
  // Clip from world halves z, so the largest depth code (just under 2) stays inside the clip volume.
  const std::array<float, 16> matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
  // These three have alpha byte 0, yet the probes expect 255: the pipeline writes opaque pixels
  // whatever the word's alpha.
  const uint32_t red = 0x000000ff, green = 0x0000ff00, white = 0x00ffffff;
  const uint32_t blue_half_alpha = 0x80ff0000;  // R 0, G 0, B 255, A 128
  std::vector<ColorVertex> vs;
  quad(vs, -1, -1, 0, 1, 0x00000010, red, red);               // left half, depth code 16
  // If the blend byte counted as depth, this quad would beat code 16 on the left and the later
  // code 8 at the top right, and the first and third probes would both see green.
  quad(vs, -1, -1, 1, 1, 0xff000008, green, green);           // everything, code 8 (blend byte 255 ignored)
  quad(vs, 0, 0, 1, 1, 0x00000008, blue_half_alpha, white);  // top right, same code 8: later wins
  quad(vs, -1, -1, 0, 0, 0x00ffffff, 0xffffffff, red);        // bottom left, largest code, NaN-patterned colour
  const std::vector<std::byte> px = draw(rig, matrix, vs, W, H);
  ASSERT_EQ(px.size(), size_t(W) * H * 4);

  struct Probe {
    uint32_t x, y;
    std::array<int, 4> want;
    const char* why;
  };
  // One probe lies in each quadrant. Pixel (6, 1) has its centre at (0.625, 0.625), on the
  // diagonal its two triangles share; both start with the blue vertex, so either may cover it. The
  // other vertices are white, so an interpolated colour would show as a paler blue.
  const Probe probes[] = {
      {1, 1, {255, 0, 0, 255}, "nearer red kept under the farther green"},
      {6, 6, {0, 255, 0, 255}, "green drawn where nothing was (the blend byte is not depth)"},
      {6, 1, {0, 0, 255, 255}, "equal depth: the later triangle wins, coloured by its first vertex, opaque"},
      {1, 6, {255, 255, 255, 255}, "largest depth code wins, NaN-patterned colour word kept"},
  };
  for (const Probe& p : probes) EXPECT_EQ(pixel(px, W, p.x, p.y), p.want) << p.why << " at " << p.x << "," << p.y;
}

TEST(OpaquePipelineTest, TheDocumentCameraDrawsEveryDepthCodeInOrder) {
  // The document camera's own clip-from-world matrix over an 8 x 2 view: a black
  // backdrop at code 2^23 - 1, then four columns at codes 0, 2^23 + 1, 2^24 - 2
  // and 2^24 - 1 (the tessellator's largest). The farther one stays hidden; the
  // others, all above 2^23, must not be clipped.
  kd::app::App camera_app;
  // The camera comes from the program's own startup system in a separate app, so a change to its
  // depth range or position is tested here too. Only the matrix is handed to the rig.
  camera_app.add_systems(kd::app::Startup, KD_SYSTEM(telvo_app::camera::spawn_camera));
  camera_app.update();
  auto [e, projection, transform] = camera_app.world().single<const render::OrthographicProjection, const render::Transform>();
  // The query gives const access, so the projection is copied before it is sized to the 8 x 2
  // view.
  render::OrthographicProjection sized = projection;
  sized.update(8, 2);
  // World to view is the inverse of the camera's transform, and the projection then takes view to
  // clip.
  const render::Mat4 clip_from_world = sized.matrix() * transform.compute_matrix().inverse();

  Rig rig;
  const uint32_t black = 0, red = 0x000000ff, green = 0x0000ff00, blue = 0x00ff0000, white = 0x00ffffff;
  std::vector<ColorVertex> vs;
  // The backdrop is drawn first, so the red column at code 0 fails the depth test against it and
  // column 0 stays black. The other three codes are larger and must replace it.
  quad(vs, -4, -1, 4, 1, 0x7fffff, black, black);
  quad(vs, -4, -1, -2, 1, 0x000000, red, red);
  quad(vs, -2, -1, 0, 1, 0x800001, green, green);
  quad(vs, 0, -1, 2, 1, 0xfffffe, blue, blue);
  quad(vs, 2, -1, 4, 1, 0xffffff, white, white);
  const std::vector<std::byte> px = draw(rig, clip_from_world.m, vs, 8, 2);
  ASSERT_EQ(px.size(), size_t(8) * 2 * 4);
  // Column 0 expects alpha 255, so it also fails if the backdrop itself was clipped and the
  // cleared pixel shows through.
  const std::array<int, 4> want[4] = {{0, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
  for (uint32_t col = 0; col < 4; ++col)
    for (uint32_t y = 0; y < 2; ++y) EXPECT_EQ(pixel(px, 8, col * 2 + 1, y), want[col]) << "column " << col;
}

TEST(OpaquePipelineTest, KeysGiveOnePipelineEachAndHighlightsNeitherTestNorWriteDepth) {
  Rig rig;
  const auto tri = rig.pipeline(triangles());
  EXPECT_EQ(rig.pipeline(triangles()), tri) << "an equal key was specialised again";
  auto lines = triangles();
  lines.topology = material::PrimitiveTopology::LineList;
  EXPECT_NE(rig.pipeline(lines), tri);
  EXPECT_NE(rig.pipeline(triangles(4)), tri);
  // Triangles, lines and four samples make three entries; the repeated triangle key added none.
  EXPECT_EQ(rig.rw().resource<opaque_pipeline::SpecializedOpaquePipelines>().size(), 3u);
  for (auto id : {tri, rig.pipeline(lines), rig.pipeline(triangles(4))})
    EXPECT_TRUE(rig.rw().resource_mut<render::PipelineCache>().block_on(id).ok());

  // From here the descriptor is inspected directly, as built from the key.
  const auto opaque = rig.description().specialize(triangles());
  ASSERT_TRUE(opaque.depth_stencil.has_value());
  EXPECT_TRUE(opaque.depth_stencil->depth_write_enabled);
  EXPECT_EQ(opaque.depth_stencil->depth_compare, CompareFunction::greater_equal);
  // A vertex is four 32-bit words: x, y, the depth word and the colour word. Fetching them as
  // integers keeps colour words that would be NaN as floats bit for bit.
  EXPECT_EQ(opaque.vertex.buffers.at(0).array_stride, 16u);
  EXPECT_EQ(opaque.vertex.buffers.at(0).attributes.at(0).format, VertexFormat::uint32x4);
  auto no_depth = triangles();
  // Clearing depth_write changes the comparison as well: such a draw passes whatever depth is
  // stored and leaves it as it was.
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
  // A single update has to carry both new materials to the render world and prepare them, so
  // nothing drawn with them waits a frame.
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
  // The id is taken while the handle is still set, since the lookup below needs it after the
  // handle is gone.
  const auto id = line.id();
  line = {};  // the last strong handle
  // The release may take up to two updates to reach the render world. The entry is then looked up
  // anew by id, not through `l`, which pointed at the removed one.
  for (int i = 0; i < 2; ++i) rig.app.update();
  EXPECT_EQ(rig.rw().resource<material::RenderTelvoMaterials<TelvoVertexColorMaterial>>().get(id), nullptr);
  // The triangle material still has its handle, so it must survive: dropping one material may not
  // clear the others.
  EXPECT_NE(rig.rw().resource<material::RenderTelvoMaterials<TelvoVertexColorMaterial>>().get(tri.id()), nullptr);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
