// The document view's render node on a real device: an offscreen 4-sample view
// is drawn through the document sub-graph, its samples laid over the background
// and averaged in linear light into the output; the view's bind groups and depth
// texture are made once and reused while nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/gpu/shaders.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_graph.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_target.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/depth_texture.hpp"
#include "plugins/telvo_render/graph/graph_plugin.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/graph/output.hpp"
#include "plugins/telvo_render/output_texture/output_texture.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/render_step_set.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"
#include "render_root.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using namespace kd::gpu;
namespace render = kd::render;

// The output's size in pixels. The projections below are fixed to the same two numbers, so one
// world unit covers one pixel and pixel column x spans world x - 8 to x - 7.
constexpr uint32_t kWidth = 16, kHeight = 8;

/// Draws two rectangles into the view's main texture before the document node
/// runs, standing in for the page's passes (see the test shaders).
class PaintNode final : public render::ViewNode {
 public:
  // The pipeline is built by the first call that finds a view target and is then kept for later
  // frames. A failure while building it is returned as a graph error and leaves pipeline_ empty,
  // so the next call tries again.
  render::NodeStatus run(const render::RenderGraphContext&, render::RenderContext& rc, kd::app::Entity view,
                         const kd::app::World& world) const override {
    const auto* target = world.get<render::ViewTarget>(view);
    // A view without a target has nothing to paint on; that counts as success, not as an error.
    if (target == nullptr) return kd::Unit{};
    if (!pipeline_) {
      const Device& device = rc.device();
      auto layout = device.create_pipeline_layout({"TestPaintLayout", {}});
      auto vs = device.create_shader_module({"test_paint_halves.vert", shader_spirv("test_paint_halves.vert")});
      auto fs = device.create_shader_module({"test_paint_halves.frag", shader_spirv("test_paint_halves.frag")});
      if (!layout || !vs || !fs) return kd::Err(render::RenderGraphError{"test paint pipeline parts"});
      RenderPipelineDescriptor d;
      d.label = "TestPaint";
      d.layout = *layout;
      d.vertex = {*vs, "main", {}};
      d.fragment = FragmentState{*fs, "main", {ColorTargetState{render::ViewTarget::main_texture_format}}};
      // A pipeline's sample count has to equal that of the attachments it draws to. It is taken
      // from the first view drawn and then kept, so one node serves one sample count; the tests
      // build a new Rig, and with it a new node, for each count.
      d.multisample.count = target->sample_count();
      auto p = device.create_render_pipeline(d);
      if (!p) return kd::Err(render::RenderGraphError{p.error().message});
      // Waiting here means the pass below sets a finished pipeline in the very frame that made it.
      p->wait();
      pipeline_ = *p;
    }
    RenderPassEncoder pass = rc.command_encoder().begin_render_pass({"TestPaintPass", {target->get_color_attachment()}, {}});
    pass.set_pipeline(pipeline_);
    // Twelve vertices make two rectangles of two triangles each. No vertex buffer is bound, since
    // the vertex state lists none; the shader has to produce the positions itself.
    pass.draw(12);
    return kd::Unit{};
  }

 private:
  // Mutable because run() is const. No lock guards it, so the node relies on its runs not
  // overlapping.
  mutable RenderPipeline pipeline_;  // made on the first run, on the graph's thread
};

// An app with the plugins the document node needs, and the texture it draws into. Call
// paint_first() and camera() before the first update(), then read the result with pixels(). Each
// Rig has its own worlds and graph, so nothing carries over between cases.
struct Rig {
  kd::app::App app;
  Texture output;

  Rig() {
    app.add_plugins(kd::app::DefaultPlugins{});
    render::RenderSettings settings;
    // The tests read their pixels after two or three frames, so pipelines must be ready when first
    // asked for and not arrive some frames later from a background task.
    settings.synchronous_pipeline_compilation = true;
    app.add_plugin(render::RenderPlugin(settings, [] {}));
    app.add_plugin(view::TelvoViewPlugin{});
    app.add_plugin(graph::TelvoRenderGraphPlugin{});
    app.add_plugin(output_texture::TelvoOutputTexturePlugin{});
    app.add_plugin(camera_effects::TelvoCameraEffectsPlugin{});
    // RENDER_ATTACHMENT lets the view draw into it and COPY_SRC lets read_texture() copy it back.
    // The format is plain unorm, not sRGB, so the hardware converts nothing on write and the bytes
    // read are the encoded values the shader wrote.
    auto t = device().create_texture({"TestOutput", {kWidth, kHeight, 1}, 1, 1, TextureDimension::d2,
                                      TextureFormat::rgba8unorm,
                                      TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC, {}});
    EXPECT_TRUE(t.ok());
    output = *t;
  }
  const Device& device() { return app.world().resource<render::RenderDevice>().device; }
  kd::app::World& render_world() { return app.render_app().world(); }

  /// Puts the painting node before the document node.
  void paint_first() {
    // The sub-graph belongs to the render world. ASSERT_NE leaves this helper alone, not the test
    // that called it, when the sub-graph is not there.
    render::RenderGraph* sub = render_world().resource_mut<render::RenderGraph>().get_sub_graph_mut(graph::TelvoRenderGraph);
    ASSERT_NE(sub, nullptr);
    sub->add_view_node("TestPaint", std::make_unique<PaintNode>());
    // The edge fixes the order. Without it the graph could run the document node first, which
    // would then resolve a texture not yet painted.
    sub->add_node_edge("TestPaint", graph::TelvoRenderNode);
  }
  // Spawns the one view of a test. The clear colour is the page background that the drawn samples
  // are laid over, and the sub-graph set here is the one paint_first() extends.
  kd::app::Entity camera(uint32_t samples, Color background, bool dark_mode = false) {
    render::Camera cam;
    cam.target = render::RenderTarget::texture(*output.create_view());
    cam.render_graph = graph::TelvoRenderGraph;
    cam.sample_count = samples;
    cam.clear_color = render::ClearColorConfig::custom(background);
    render::OrthographicProjection proj;
    // A fixed scale of 16 by 8 units keeps the projection independent of any window.
    proj.scaling_mode = render::ScalingMode::fixed(float(kWidth), float(kHeight));
    return app.world().spawn(std::move(cam), proj, render::Transform::from_xyz(0, 0, 1),
                             camera_effects::TelvoCameraEffects{dark_mode, false});
  }
  // Rows from top to bottom, four bytes per pixel. A failed read gives an empty vector, which the
  // size check in each caller turns into a stop before anything is indexed.
  std::vector<std::byte> pixels() {
    auto px = read_texture(device(), output);
    EXPECT_TRUE(px.ok());
    return px.ok() ? *px : std::vector<std::byte>{};
  }
};

// The standard sRGB curve and its inverse on values from 0 to 1, computed here separately from the
// shaders so that the expected values do not depend on the code under test.
double to_linear(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }
double to_srgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055; }
// Clamps, then rounds to the nearest byte, halves upwards: 0.2 gives 51, and 0.5 is 127.5 and
// gives 128.
int byte_of(double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// 4 samples: pixel 4 is half covered. 1 sample: the same passes read the main
// texture as a 2-D texture (its own layout and shaders); pixel 4's only sample
// sits on the edge, so it is not probed.
TEST(DocumentViewOutputTest, SamplesAreLaidOverTheBackgroundAndAveragedInLinearLight) {
  struct Case {
    const char* name;
    Color background;
    uint32_t samples;
  };
  const Case cases[] = {{"white page, 4 samples", {1, 1, 1, 1}, 4},
                        {"blue-grey page, 4 samples", {0.2, 0.4, 0.6, 1}, 4},
                        {"white page, 1 sample", {1, 1, 1, 1}, 1},
                        {"blue-grey page, 1 sample", {0.2, 0.4, 0.6, 1}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per case, because the paint pipeline keeps the sample count it was made with.
    Rig rig;
    rig.paint_first();
    rig.camera(c.samples, c.background);
    for (int i = 0; i < 2; ++i) rig.app.update();
    const auto px = rig.pixels();
    ASSERT_EQ(px.size(), size_t(kWidth) * kHeight * 4);
    // The background reaches the shader as bytes, so the expected values start from the rounded
    // byte and not from the colour as written; otherwise the rounding would use up part of the
    // tolerance.
    const double bg[3] = {double(byte_of(c.background.r)) / 255, double(byte_of(c.background.g)) / 255,
                          double(byte_of(c.background.b)) / 255};
    // The orange as stored in the 8-bit main texture.
    const double orange[4] = {204.0 / 255, 102.0 / 255, 0, 128.0 / 255};
    for (int ch = 0; ch < 3; ++ch) {
      // The black samples add nothing, so half of the background's linear light remains. For a
      // channel of 102 that is about 73 after encoding, where a plain average of the bytes would
      // give 51.
      const double half_black = to_srgb(to_linear(bg[ch]) / 2);  // two of four samples black
      // Laying over works on the encoded values of each sample; only the averaging is linear. On
      // white, the red channel is 1 * 127/255 + 0.8 * 128/255, about 229.
      const double over = bg[ch] * (1 - orange[3]) + orange[ch] * orange[3];
      // A pixel column and the channel value expected there, from 0 to 1. Columns 1 and 10 lie
      // inside the black and the orange rectangle, 6 and 14 outside both.
      struct Probe {
        uint32_t x;
        double want;
      };
      // Linear averaging matters: a white page half covered by black is 188, not 128.
      std::vector<Probe> probes{{1, 0.0}, {6, bg[ch]}, {10, over}, {14, bg[ch]}};
      if (c.samples > 1) probes.push_back({4, half_black});
      for (const Probe& p : probes) {
        // The rectangles span the full height, so the first and last rows must agree; a flipped or
        // shifted viewport would show here.
        for (uint32_t y : {0u, kHeight - 1}) {
          const int got = int(px[(size_t(y) * kWidth + p.x) * 4 + ch]);
          // One level for the 8-bit rounding of stored samples and of the result.
          EXPECT_NEAR(got, p.want * 255.0, 1.0) << "pixel " << p.x << "," << y << " channel " << ch;
        }
      }
    }
    // ASSERT stops at the first bad pixel instead of printing up to 128 failures.
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) ASSERT_EQ(int(px[i * 4 + 3]), 255) << "the output is opaque";
  }
}

// The same painting with the dark mode flag set. Inversion has to happen per sample and before
// averaging, which the half-covered pixel proves: inverting the averaged result would change the
// background's share too.
TEST(DocumentViewOutputTest, DarkModeInvertsDrawnSamplesButNotTheBackground) {
  for (uint32_t samples : {4u, 1u}) {
    SCOPED_TRACE(testing::Message() << samples << " samples");
    Rig rig;
    rig.paint_first();
    rig.camera(samples, {0.2, 0.4, 0.6, 1}, true);
    for (int i = 0; i < 2; ++i) rig.app.update();
    const auto px = rig.pixels();
    ASSERT_EQ(px.size(), size_t(kWidth) * kHeight * 4);
    const double bg[3] = {51.0 / 255, 102.0 / 255, 153.0 / 255};
    for (int ch = 0; ch < 3; ++ch) {
      struct Probe {
        uint32_t x;
        double want;
      };
      // Black becomes white; the half-covered pixel averages inverted black with the
      // untouched background in linear light; the background is never inverted.
      std::vector<Probe> probes{{1, 1.0}, {6, bg[ch]}, {14, bg[ch]}};
      // Two samples are white after inversion and two are background. For the channel of 51 the
      // linear mean is about 0.517, which encodes to about 190.
      if (samples > 1) probes.push_back({4, to_srgb((1.0 + to_linear(bg[ch])) / 2)});
      for (const Probe& p : probes)
        EXPECT_NEAR(int(px[(size_t(1) * kWidth + p.x) * 4 + ch]), p.want * 255.0, 1.0)
            << "pixel " << p.x << " channel " << ch;
    }
  }
}

// Without the painting node the samples hold nothing drawn, so the background must come through
// unchanged in every pixel.
TEST(DocumentViewOutputTest, AnUndrawnPageShowsTheBackgroundOnly) {
  Rig rig;
  rig.camera(4, {0.2, 0.4, 0.6, 1});
  for (int i = 0; i < 3; ++i) rig.app.update();
  const auto px = rig.pixels();
  ASSERT_EQ(px.size(), size_t(kWidth) * kHeight * 4);
  const int want[4] = {51, 102, 153, 255};
  for (uint32_t i = 0; i < kWidth * kHeight; ++i)
    for (int ch = 0; ch < 4; ++ch) ASSERT_NEAR(int(px[i * 4 + ch]), want[ch], 1) << "pixel " << i << " channel " << ch;
}

/// What each frame bound for its one view, taken while the frame's views exist.
struct SeenObjects {
  // One entry per view and frame, so a test with one view expects as many entries as frames.
  std::vector<std::array<uint64_t, 5>> frames;  // four bind groups, then the depth texture
  // Holding the handles keeps the textures alive after their frame, so their properties can be
  // checked at the end.
  std::vector<Texture> depth_textures;
  std::vector<size_t> cache_sizes;
};

// Runs in the render world after the graph. The query yields views that have both components; a
// view lacking either adds no entry, and the frame count in the test then comes out short.
void record_view_objects(kd::app::SystemContext& ctx) {
  const kd::app::World& world = ctx.world();
  auto& seen = ctx.resource_mut<SeenObjects>();
  for (auto [e, groups, depth] : world.query<view::TelvoViewBindGroups, graph::ViewDepthTexture>()) {
    seen.frames.push_back({groups.view.id(), groups.view_target.id(), groups.view_target_other.id(),
                           groups.view_and_depth.id(), depth.texture.id()});
    seen.depth_textures.push_back(depth.texture);
  }
  // Pushed outside the loop, so the cache is measured even in a frame without a matching view.
  seen.cache_sizes.push_back(world.resource<view::TelvoViewBindGroupsCache>().entries.size());
}

TEST(DocumentViewOutputTest, SteadyFramesReuseTheViewsBindGroupsAndDepthTexture) {
  Rig rig;
  rig.camera(4, {1, 1, 1, 1});
  // The recording system asks for this resource on every run, so it has to exist before the first
  // frame.
  rig.app.render_app().init_resource<SeenObjects>();
  rig.app.render_app().add_systems(
      kd::app::RenderSchedule,
      KD_SYSTEM(record_view_objects).in_set(kd::app::RenderSet::Render).after(render::RunRenderGraphSet));
  for (int frame = 0; frame < 3; ++frame) rig.app.update();
  const auto& seen = rig.render_world().resource<SeenObjects>();
  ASSERT_EQ(seen.frames.size(), 3u) << "the view did not have its bind groups and depth texture every frame";
  // Ids are compared with those of the first frame. An object made again, even with equal
  // contents, would have another id.
  for (size_t f = 1; f < seen.frames.size(); ++f)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen.frames[f][i], seen.frames[0][i]) << "object " << i << " made again";
  // A size above 1 would mean that entries pile up for a single unchanged view.
  for (size_t n : seen.cache_sizes) EXPECT_EQ(n, 1u);
  const Texture& depth = seen.depth_textures.front();
  EXPECT_EQ(depth.label(), "TelvoViewDepthTexture");
  EXPECT_EQ(depth.format(), TextureFormat::depth32float);
  EXPECT_EQ(depth.sample_count(), 4u);
  EXPECT_EQ(depth.size(), (Extent3d{kWidth, kHeight, 1}));
  EXPECT_EQ(depth.usage(), 0x14u);
}

// The program's render root: a colour mesh named by the shown page's opaque
// records reaches the window's output through upload, material, draw list,
// opaque pass and output pass.
TEST(DocumentViewOutputTest, OpaqueRecordsOfTheShownPageAreDrawnIntoTheOutput) {
  // Both sample counts take their own path through the document node, so the whole chain is run
  // for each.
  for (uint32_t samples : {4u, 1u}) {
    SCOPED_TRACE(testing::Message() << samples << " samples");
    kd::app::App app;
    kd_test::add_headless_render_root(app);
    app.add_plugin(mesh_plugin::TelvoMeshPlugin<vertex::ColorVertex>{});
    const Device& device = app.world().resource<render::RenderDevice>().device;
    auto output = device.create_texture({"TestOutput", {kWidth, kHeight, 1}, 1, 1, TextureDimension::d2,
                                         TextureFormat::rgba8unorm,
                                         TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC, {}});
    ASSERT_TRUE(output.ok());
    render::Camera cam;
    cam.target = render::RenderTarget::texture(*output->create_view());
    cam.render_graph = graph::TelvoRenderGraph;
    cam.sample_count = samples;
    cam.clear_color = render::ClearColorConfig::custom({1, 1, 1, 1});
    render::OrthographicProjection proj;
    proj.scaling_mode = render::ScalingMode::fixed(float(kWidth), float(kHeight));  // x -8..8, y -4..4
    app.world().spawn(std::move(cam), proj, render::Transform::from_xyz(0, 0, 1));

    // The left half in red (alpha byte 0: opaque all the same), then a second
    // range of the same mesh: a blue square over x 4..6 drawn by the same rend.
    auto colour = [](float x, float y, uint8_t r, uint8_t b) { return vertex::ColorVertex{x, y, 16, r, 0, b, 0}; };
    // Four corners per rectangle, so the second one starts at vertex 4.
    std::vector<vertex::ColorVertex> vs{colour(-8, -4, 255, 0), colour(0, -4, 255, 0), colour(0, 4, 255, 0),
                                        colour(-8, 4, 255, 0),  colour(4, -4, 0, 255),  colour(6, -4, 0, 255),
                                        colour(6, 4, 0, 255),   colour(4, 4, 0, 255)};
    // Two triangles per rectangle; the indices count from the start of the shared vertex list.
    std::vector<uint32_t> is{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    auto& meshes = app.world().resource_mut<kd::app::Assets<mesh::ColorMesh>>();
    auto mesh = meshes.add(mesh::ColorMesh(std::move(vs), std::move(is), true));
    auto mat = app.world().resource_mut<kd::app::Assets<material::TelvoVertexColorMaterial>>().add({});
    auto& rends = app.world().resource_mut<rend::OpaqueRends<rend::Opaque>>();
    // One rend with one mesh and material; 0 and 2 select both entries of the ranges list set
    // below.
    rends.rends.push_back({mesh, mat, 0, 2});
    // Each range is a begin and an end position in the index list, not a begin and a count: the
    // second covers positions 6 to 11 of 12.
    rends.ranges = {{0, 6}, {6, 12}};
    for (int i = 0; i < 3; ++i) app.update();

    auto px = read_texture(device, *output);
    ASSERT_TRUE(px.ok());
    auto at = [&](uint32_t x, uint32_t y) {
      const std::byte* b = px->data() + (size_t(y) * kWidth + x) * 4;
      return std::array<int, 4>{int(b[0]), int(b[1]), int(b[2]), int(b[3])};
    };
    for (uint32_t y : {0u, kHeight - 1}) {
      // Pixel centres lie at x - 7.5 in world units: column 2 is at -5.5 in the red half, 10 at
      // 2.5 in the gap, 12 at 4.5 in the blue square and 15 at 7.5 beyond it. No probe touches an
      // edge, so the values are exact.
      EXPECT_EQ(at(2, y), (std::array<int, 4>{255, 0, 0, 255})) << "row " << y;
      EXPECT_EQ(at(10, y), (std::array<int, 4>{255, 255, 255, 255})) << "row " << y;
      EXPECT_EQ(at(12, y), (std::array<int, 4>{0, 0, 255, 255})) << "row " << y;
      EXPECT_EQ(at(15, y), (std::array<int, 4>{255, 255, 255, 255})) << "row " << y;
    }
  }
}

// Red sits in bits 8 to 15, green in 16 to 23 and blue in the top byte, with the low byte left
// zero.
TEST(DocumentViewOutputTest, BackgroundPacking) {
  EXPECT_EQ(output_texture::packed_background(255, 0, 0), 0x0000ff00u);
  EXPECT_EQ(output_texture::packed_background(0, 0, 128), 0x80000000u);
  EXPECT_EQ(output_texture::packed_background(255, 255, 255), 0xffffff00u);
  render::ExtractedCamera cam;
  // Values outside 0 to 1 are clamped before rounding, and the alpha of 0 has no influence on the
  // three bytes.
  cam.clear_color = render::ClearColorConfig::custom({1.5, -0.2, 0.5, 0.0});
  EXPECT_EQ(graph::background_color(cam, render::ClearColor{}), (std::array<uint8_t, 3>{255, 0, 128}));
  // A camera that clears nothing still needs a background to lay samples over; it then comes from
  // the world's clear colour.
  cam.clear_color = render::ClearColorConfig::none();
  EXPECT_EQ(graph::background_color(cam, render::ClearColor{{0.2, 0.4, 0.6, 1}}), (std::array<uint8_t, 3>{51, 102, 153}));
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
