// Cameras drawn through the render graph on a real device: a view node runs once
// per extracted view with that view's target and uniform slot, node errors are
// logged without ending the frame, and a render step can draw a view again
// within the frame after rewriting its slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "kd/app/core_plugins.hpp"
#include "kd/gpu/shaders.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_graph.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_target.hpp"
#include "kd/render/view_uniforms.hpp"
#include "kd/render/window_surfaces.hpp"
#include "kd/window/window_plugin.hpp"

namespace kd::render::testing {
namespace {

using namespace kd::gpu;

const RenderSubGraph SquareGraph{"SquareGraph"};
constexpr Color Red{1, 0, 0, 1}, Blue{0, 0, 1, 1};

/// Which cameras a node drew, frame by frame.
struct DrawLog {
  std::mutex mutex;  // guards both lists
  std::vector<app::Entity> this_frame;
  std::vector<std::vector<app::Entity>> frames;
};

/// Draws the world square (-5, -5)..(5, 5) green with the view's matrix into the
/// main texture, then copies the main texture over the output's clear colour.
class SquareNode final : public ViewNode {
 public:
  explicit SquareNode(std::shared_ptr<DrawLog> draws) : draws_(std::move(draws)) {}

  void update(app::World& world) override {
    const Device& device = world.resource<RenderDevice>().device;
    if (!view_layout_) {
      auto l = device.create_bind_group_layout(
          {"TestViewLayout", {BindGroupLayoutEntry::make_buffer(0, ShaderStage::VERTEX, BufferBindingType::uniform, true,
                                                                sizeof(ViewUniform))}});
      ASSERT_TRUE(l.ok()) << l.error().message;
      view_layout_ = *l;
    }
    for (auto [view, vt] : std::as_const(world).query<ViewTarget>()) {
      if (find(vt.out_texture_format(), vt.sample_count()) == nullptr) build(device, vt);
    }
  }

  NodeStatus run(const RenderGraphContext&, RenderContext& rc, app::Entity view,
                 const app::World& world) const override {
    const ViewTarget* vt = world.get<ViewTarget>(view);
    const ViewUniformOffset* offset = world.get<ViewUniformOffset>(view);
    const ExtractedView* ev = world.get<ExtractedView>(view);
    const ExtractedCamera* cam = world.get<ExtractedCamera>(view);
    if (vt == nullptr || offset == nullptr || ev == nullptr || cam == nullptr) return kd::Unit{};
    const Pipelines* p = find(vt->out_texture_format(), vt->sample_count());
    if (p == nullptr) return Err(RenderGraphError{"no pipelines for this view"});
    const Device& device = rc.device();
    auto view_group = device.create_bind_group(
        {"TestViewBindGroup",
         view_layout_,
         {{0, BufferBinding{world.resource<ViewUniforms>().uniforms.buffer(), 0, sizeof(ViewUniform)}}}});
    auto texture_group = device.create_bind_group({"TestMainTextureBindGroup", p->texture_layout, {{0, vt->main_texture_view()}}});
    if (!view_group || !texture_group) return Err(RenderGraphError{"bind groups could not be made"});
    CommandEncoder& enc = rc.command_encoder();
    {
      RenderPassEncoder pass = enc.begin_render_pass({"TestSquarePass", {vt->get_color_attachment()}, {}});
      pass.set_viewport(float(ev->viewport.x), float(ev->viewport.y), float(ev->viewport.w), float(ev->viewport.h), 0, 1);
      pass.set_pipeline(p->square);
      pass.set_bind_group(0, *view_group, std::span(&offset->offset, 1));
      pass.draw(6);
    }
    {
      RenderPassEncoder pass = enc.begin_render_pass({"TestOutputPass", {vt->out_texture_color_attachment()}, {}});
      pass.set_pipeline(p->output);
      pass.set_bind_group(0, *texture_group);
      pass.draw(3);
    }
    std::lock_guard lock(draws_->mutex);
    draws_->this_frame.push_back(cam->main_entity);
    return kd::Unit{};
  }

 private:
  struct Pipelines {
    TextureFormat format;
    uint32_t samples;
    BindGroupLayout texture_layout;
    RenderPipeline square, output;
  };

  const Pipelines* find(TextureFormat format, uint32_t samples) const {
    for (const Pipelines& p : pipelines_)
      if (p.format == format && p.samples == samples) return &p;
    return nullptr;
  }

  ShaderModule shader(const Device& device, const char* name) {
    auto m = device.create_shader_module({name, shader_spirv(name)});
    EXPECT_TRUE(m.ok()) << name;
    return m.ok() ? *m : ShaderModule{};
  }

  void build(const Device& device, const ViewTarget& vt) {
    Pipelines p{vt.out_texture_format(), vt.sample_count(), {}, {}, {}};
    auto tl = device.create_bind_group_layout(
        {"TestMainTextureLayout", {main_texture_layout_entry(0, ShaderStage::FRAGMENT, vt.sample_count())}});
    ASSERT_TRUE(tl.ok()) << tl.error().message;
    p.texture_layout = *tl;
    auto square_layout = device.create_pipeline_layout({"TestSquareLayout", {view_layout_}});
    auto output_layout = device.create_pipeline_layout({"TestOutputLayout", {p.texture_layout}});
    ASSERT_TRUE(square_layout.ok() && output_layout.ok());
    RenderPipelineDescriptor d;
    d.label = "TestSquare";
    d.layout = *square_layout;
    d.vertex = {shader(device, "test_view_square.vert"), "main", {}};
    d.fragment = FragmentState{shader(device, "test_view_square.frag"), "main", {ColorTargetState{ViewTarget::main_texture_format}}};
    d.multisample.count = vt.sample_count();
    auto square = device.create_render_pipeline(d);
    ASSERT_TRUE(square.ok()) << square.error().message;
    p.square = *square;
    d.label = "TestOutput";
    d.layout = *output_layout;
    d.vertex = {shader(device, "test_fullscreen.vert"), "main", {}};
    const char* frag = vt.is_multisampled() ? "test_view_output_ms.frag" : "test_view_output.frag";
    d.fragment = FragmentState{shader(device, frag), "main",
                               {ColorTargetState{vt.out_texture_format(), BlendState::premultiplied_alpha()}}};
    d.multisample.count = 1;
    auto output = device.create_render_pipeline(d);
    ASSERT_TRUE(output.ok()) << output.error().message;
    p.output = *output;
    pipelines_.push_back(std::move(p));
  }

  std::shared_ptr<DrawLog> draws_;
  BindGroupLayout view_layout_;
  std::vector<Pipelines> pipelines_;
};

/// A node that always fails.
class FailingNode final : public ViewNode {
 public:
  NodeStatus run(const RenderGraphContext&, RenderContext&, app::Entity, const app::World&) const override {
    return Err(RenderGraphError{"the test node gives up"});
  }
};

/// A node that counts its runs.
class CountingNode final : public Node {
 public:
  explicit CountingNode(std::shared_ptr<std::atomic<int>> runs) : runs_(std::move(runs)) {}
  NodeStatus run(const RenderGraphContext&, RenderContext&, const app::World&) const override {
    ++*runs_;
    return kd::Unit{};
  }

 private:
  std::shared_ptr<std::atomic<int>> runs_;
};

/// RGBA of one pixel of a read-back image in the given format.
std::array<int, 4> rgba(const std::vector<std::byte>& px, uint32_t width, uint32_t x, uint32_t y, TextureFormat f) {
  const std::byte* p = px.data() + (size_t(y) * width + x) * 4;
  std::array<int, 4> c{int(p[0]), int(p[1]), int(p[2]), int(p[3])};
  if (f == TextureFormat::bgra8unorm || f == TextureFormat::bgra8unorm_srgb) std::swap(c[0], c[2]);
  return c;
}
constexpr std::array<int, 4> green{0, 255, 0, 255}, red{255, 0, 0, 255}, blue{0, 0, 255, 255};

/// Ends the frame's record of drawn cameras.
void close_draw_log(app::SystemContext& ctx) {
  auto& draws = *ctx.resource<std::shared_ptr<DrawLog>>();
  std::lock_guard lock(draws.mutex);
  draws.frames.push_back(std::move(draws.this_frame));
  draws.this_frame.clear();
}

/// The render pieces every test here uses; cameras and graphs are added by each test.
struct Rig {
  app::App app;
  std::shared_ptr<DrawLog> draws = std::make_shared<DrawLog>();

  explicit Rig(bool window) {
    app.add_plugins(app::DefaultPlugins{});
    if (window) {
      window::WindowPlugin wp;
      wp.primary_window->title = "Kelvadon";
      wp.primary_window->width = 96;
      wp.primary_window->height = 64;
      app.add_plugin(std::move(wp));
    }
    app.add_plugin(RenderPlugin(RenderSettings{}, [] {}));
    if (window) app.add_plugin(WindowSurfacePlugin{});
    app.render_app().insert_resource(draws);
    app.render_app().add_systems(app::RenderSchedule, KD_SYSTEM(close_draw_log).in_set(app::RenderSet::Render).after(RunRenderGraphSet));
    RenderGraph square;
    square.add_view_node("SquareNode", std::make_unique<SquareNode>(draws));
    graph().add_sub_graph(SquareGraph, std::move(square));
  }
  RenderGraph& graph() { return app.render_app().world().resource_mut<RenderGraph>(); }
  const Device& device() { return app.world().resource<RenderDevice>().device; }

  /// An offscreen target the tests read back.
  Texture offscreen(uint32_t w, uint32_t h) {
    auto t = device().create_texture(
        {"TestOffscreen", {w, h, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
         TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC, {}});
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : Texture{};
  }
  app::Entity camera(RenderTarget target, RenderSubGraph graph, uint32_t samples, Color clear, Transform where,
                     ScalingMode scaling, float scale = 1.0f) {
    Camera cam;
    cam.target = std::move(target);
    cam.render_graph = std::move(graph);
    cam.sample_count = samples;
    cam.clear_color = ClearColorConfig::custom(clear);
    OrthographicProjection proj;
    proj.scaling_mode = scaling;
    proj.scale = scale;
    return app.world().spawn(std::move(cam), proj, where);
  }
};

/// What the primary window showed, read back before it was presented.
struct WindowPixels {
  std::vector<std::byte> bytes;
  uint32_t width = 0, height = 0;
  TextureFormat format = TextureFormat::bgra8unorm;
};

void read_window(app::SystemContext& ctx) {
  WindowSurface* ws = ctx.resource_mut<WindowSurfaces>().primary();
  if (ws == nullptr) return;
  auto px = read_texture(ctx.resource<RenderDevice>().device, ws->frame->texture);
  ASSERT_TRUE(px.ok()) << px.error().message;
  auto& out = ctx.resource_mut<WindowPixels>();
  out.bytes = std::move(*px);
  out.width = ws->frame->texture.size().width;
  out.height = ws->frame->texture.size().height;
  out.format = ws->config.format;
}

struct FrameLimit {
  int frames = 0;
  float scale_factor = 0;  ///< the primary window's, as last seen
};

void stop_after_frames(app::SystemContext& ctx) {
  auto& limit = ctx.resource_mut<FrameLimit>();
  for (auto [e, w, p] : std::as_const(ctx.world()).query<window::Window, window::PrimaryWindow>())
    limit.scale_factor = w.scale_factor;
  if (++limit.frames >= 6) ctx.send_event(app::AppExit{});
  ctx.send_event(window::RequestRedraw{});
}

TEST(RenderGraphTest, WindowAndOffscreenCamerasEachDrawWithTheirOwnViewInOneFrame) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
  Rig rig(true);
  // The window: 4 samples, 4 logical pixels per world unit, centred on the square.
  const app::Entity on_window = rig.camera(RenderTarget::primary_window(), SquareGraph, 4, Red,
                                           Transform::from_xyz(0, 0, 1), ScalingMode::window_size(), 0.25f);
  // The texture: 1 sample, 20 x 20 world units around (5, 5): the square fills its lower left quarter.
  Texture texture = rig.offscreen(48, 40);
  auto texture_view = texture.create_view();
  ASSERT_TRUE(texture_view.ok());
  const app::Entity offscreen = rig.camera(RenderTarget::texture(*texture_view), SquareGraph, 1, Blue,
                                           Transform::from_xyz(5, 5, 1), ScalingMode::fixed(20, 20));
  rig.app.render_app().init_resource<WindowPixels>();
  rig.app.render_app().add_systems(
      app::RenderSchedule, KD_SYSTEM(read_window).in_set(app::RenderSet::Render).after(RunRenderGraphSet).before(WindowPresentSet));
  rig.app.init_resource<FrameLimit>();
  rig.app.add_systems(app::Last, KD_SYSTEM(stop_after_frames));
  rig.app.run();

  // Both cameras were drawn in one frame, each once.
  bool both = false;
  for (const auto& frame : rig.draws->frames)
    both |= frame.size() == 2 && std::count(frame.begin(), frame.end(), on_window) == 1 &&
            std::count(frame.begin(), frame.end(), offscreen) == 1;
  EXPECT_TRUE(both) << "no frame drew the window camera and the offscreen camera once each";

  // The window: the square is 40 logical pixels wide around the centre, red around it
  // (the window's size is whatever the display gave it).
  const WindowPixels& win = rig.app.render_app().world().resource<WindowPixels>();
  ASSERT_GT(win.width, 0u);
  ASSERT_EQ(win.bytes.size(), size_t(win.width) * win.height * 4);
  const float f = rig.app.world().resource<FrameLimit>().scale_factor;  // physical pixels per logical pixel
  ASSERT_GT(f, 0.0f);
  const int cx = int(win.width / 2), cy = int(win.height / 2), half = int(20 * f);
  struct Probe {
    int x, y;
    std::array<int, 4> want;
  };
  const Probe window_probes[] = {{cx, cy, green},
                                 {cx - half + 3, cy - half + 3, green},
                                 {cx + half - 3, cy + half - 3, green},
                                 {cx - half - 3, cy, red},
                                 {cx, cy + half + 3, red},
                                 {1, 1, red}};
  for (const Probe& p : window_probes)
    EXPECT_EQ(rgba(win.bytes, win.width, p.x, p.y, win.format), p.want) << "window pixel " << p.x << "," << p.y;

  // The texture: green in its lower left quarter, the camera's blue elsewhere.
  auto px = read_texture(rig.device(), texture);
  ASSERT_TRUE(px.ok()) << px.error().message;
  const Probe texture_probes[] = {{12, 30, green}, {2, 38, green}, {21, 21, green}, {36, 10, blue},
                                  {36, 30, blue},  {12, 10, blue}, {26, 30, blue}};
  for (const Probe& p : texture_probes)
    EXPECT_EQ(rgba(*px, 48, p.x, p.y, TextureFormat::rgba8unorm), p.want) << "texture pixel " << p.x << "," << p.y;
}

TEST(RenderGraphTest, NodeErrorsAreLoggedAndTheOtherViewsAreStillDrawn) {
  Rig rig(false);
  auto later_runs = std::make_shared<std::atomic<int>>(0);
  RenderGraph broken;
  broken.add_view_node("Fail", std::make_unique<FailingNode>());
  broken.add_node("AfterFail", std::make_unique<CountingNode>(later_runs));
  broken.add_node_edge("Fail", "AfterFail");
  rig.graph().add_sub_graph(RenderSubGraph{"Broken"}, std::move(broken));

  Texture broken_texture = rig.offscreen(16, 16), good_texture = rig.offscreen(16, 16), lost_texture = rig.offscreen(16, 16);
  auto bv = broken_texture.create_view(), gv = good_texture.create_view(), lv = lost_texture.create_view();
  ASSERT_TRUE(bv.ok() && gv.ok() && lv.ok());
  rig.camera(RenderTarget::texture(*bv), RenderSubGraph{"Broken"}, 1, Red, Transform::from_xyz(0, 0, 1),
             ScalingMode::fixed(20, 20));
  const app::Entity good = rig.camera(RenderTarget::texture(*gv), SquareGraph, 4, Blue, Transform::from_xyz(0, 0, 1),
                                      ScalingMode::fixed(20, 20));
  rig.camera(RenderTarget::texture(*lv), RenderSubGraph{"NoSuchGraph"}, 1, Red, Transform::from_xyz(0, 0, 1),
             ScalingMode::fixed(20, 20));

  std::string logged;
  kd::log::capture_into(&logged);
  for (int i = 0; i < 3; ++i) rig.app.update();
  kd::log::capture_into(nullptr);

  EXPECT_NE(logged.find("sub-graph 'Broken'"), std::string::npos) << logged;
  EXPECT_NE(logged.find("node 'Fail': the test node gives up"), std::string::npos) << logged;
  EXPECT_EQ(later_runs->load(), 0) << "a node after a failed one ran";
  // A camera naming a sub-graph that does not exist is reported once, not every frame.
  size_t missing = 0;
  for (size_t at = logged.find("'NoSuchGraph'"); at != std::string::npos; at = logged.find("'NoSuchGraph'", at + 1))
    ++missing;
  EXPECT_EQ(missing, 1u) << logged;
  // The good camera drew every frame: the square covers its middle half.
  ASSERT_EQ(rig.draws->frames.size(), 3u);
  for (const auto& frame : rig.draws->frames) EXPECT_EQ(frame, std::vector<app::Entity>{good});
  auto px = read_texture(rig.device(), good_texture);
  ASSERT_TRUE(px.ok());
  EXPECT_EQ(rgba(*px, 16, 8, 8, TextureFormat::rgba8unorm), green);
  EXPECT_EQ(rgba(*px, 16, 1, 1, TextureFormat::rgba8unorm), blue);
}

/// What the on-demand run saw.
struct Tile {
  std::vector<std::byte> pixels;
  Texture texture;
  std::string error;
};

// Before the frame's own graph run: draws the view once with its slot moved
// 10 world units to the right, reads the result, and puts the slot back.
void draw_tile(app::SystemContext& ctx) {
  app::World& world = ctx.world();
  auto& tile = world.resource_mut<Tile>();
  if (!tile.pixels.empty()) return;
  update_render_graph(world);  // the nodes' per-frame update has not run yet this frame
  for (auto [view, vt, ev, offset] : std::as_const(world).query<ViewTarget, ExtractedView, ViewUniformOffset>()) {
    const auto& uniforms = world.resource<ViewUniforms>().uniforms;
    const Queue& queue = world.resource<RenderQueue>().queue;
    Mat4 shift;
    shift.at(0, 3) = 0.5f;  // a quarter of the clip square's width: 8 of the target's 32 pixels
    if (auto s = uniforms.write_slot(queue, offset.offset, ViewUniform::from(shift * ev.clip_from_world())); !s) {
      tile.error = s.error().message;
      return;
    }
    RenderContext rc(world.resource<RenderDevice>().device, "Tile");
    const RenderGraph& graph = world.resource<RenderGraph>();
    if (auto s = graph.run_sub_graph(SquareGraph, view, rc, world); !s) {
      tile.error = s.error().message;
      return;
    }
    auto cbs = rc.finish();
    ASSERT_TRUE(cbs.ok());
    ASSERT_TRUE(queue.submit(std::move(*cbs)).ok());
    auto px = read_texture(world.resource<RenderDevice>().device, tile.texture);
    ASSERT_TRUE(px.ok());
    tile.pixels = std::move(*px);
    // The frame's own run starts from cleared attachments and the view's own matrix.
    vt.reset_first_use();
    ASSERT_TRUE(uniforms.write_slot(queue, offset.offset, ViewUniform::from(ev.clip_from_world())).ok());
  }
}

TEST(RenderGraphTest, RenderStepRunsTheSubGraphAgainWithARewrittenSlot) {
  Rig rig(false);
  Texture texture = rig.offscreen(32, 32);
  auto view = texture.create_view();
  ASSERT_TRUE(view.ok());
  // Square centred: it covers pixels 8..24 of both axes.
  rig.camera(RenderTarget::texture(*view), SquareGraph, 4, Blue, Transform::from_xyz(0, 0, 1), ScalingMode::fixed(20, 20));
  rig.app.render_app().insert_resource(Tile{{}, texture, {}});
  rig.app.render_app().add_systems(app::RenderSchedule,
                                   KD_SYSTEM(draw_tile).in_set(app::RenderSet::Render).before(RunRenderGraphSet));
  rig.app.update();

  const Tile& tile = rig.app.render_app().world().resource<Tile>();
  ASSERT_TRUE(tile.error.empty()) << tile.error;
  ASSERT_EQ(tile.pixels.size(), 32u * 32 * 4);
  // The tile: the square moved right by a quarter of the target, to 16..32.
  EXPECT_EQ(rgba(tile.pixels, 32, 20, 16, TextureFormat::rgba8unorm), green);
  EXPECT_EQ(rgba(tile.pixels, 32, 12, 16, TextureFormat::rgba8unorm), blue);
  // The frame's own drawing: back in the centre, drawn over a cleared target.
  auto px = read_texture(rig.device(), texture);
  ASSERT_TRUE(px.ok());
  EXPECT_EQ(rgba(*px, 32, 12, 16, TextureFormat::rgba8unorm), green);
  EXPECT_EQ(rgba(*px, 32, 28, 16, TextureFormat::rgba8unorm), blue);
  EXPECT_EQ(rig.draws->frames.size(), 1u);
  EXPECT_EQ(rig.draws->frames[0].size(), 2u) << "the view was not drawn twice in the frame";
}

}  // namespace
}  // namespace kd::render::testing
