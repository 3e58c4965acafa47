// The render set-up inside the framework with a real window: the device
// resources exist in both worlds, a pipeline queued in the cache compiles in
// the background and wakes the loop, and the window's surface shows what the
// render world draws into it (read back from the swapchain image).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "kd/app/core_plugins.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/window_surfaces.hpp"
#include "kd/gpu/shaders.hpp"
#include "kd/window/window_plugin.hpp"

namespace kd::render::testing {
namespace {

using namespace kd::gpu;

std::atomic<int> g_wake_ups{0};
// Frames the render world drew with the compiled pipeline; the main world's loop
// reads it to know when to stop.
std::atomic<int> g_frames_drawn{0};

struct Probe {
  std::optional<CachedPipelineId> pipeline;
  int frames_drawn = 0;
  std::vector<std::byte> last_pixels;
  uint32_t width = 0, height = 0;
  TextureFormat format = TextureFormat::bgra8unorm;
};

// Render world: draws the cached pipeline's solid colour into the primary
// window's image, once the pipeline is ready, and reads the image back.
void draw_probe(app::SystemContext& ctx) {
  auto& probe = ctx.resource_mut<Probe>();
  auto& cache = ctx.resource_mut<PipelineCache>();
  const Device& device = ctx.resource<RenderDevice>().device;
  WindowSurface* ws = ctx.resource_mut<WindowSurfaces>().primary();
  if (ws == nullptr) return;
  if (!probe.pipeline) {
    auto layout = device.create_pipeline_layout({"ProbeLayout", {}});
    ASSERT_TRUE(layout.ok());
    RenderPipelineDescriptor d;
    d.label = "ProbePipeline";
    d.layout = *layout;
    auto vs = device.create_shader_module({"ProbeVs", shader_spirv("test_fullscreen.vert")});
    auto fs = device.create_shader_module({"ProbeFs", shader_spirv("test_solid.frag")});
    ASSERT_TRUE(vs.ok() && fs.ok());
    d.vertex = {*vs, "main", {}};
    d.fragment = FragmentState{*fs, "main", {ColorTargetState{ws->config.format}}};
    probe.pipeline = cache.queue_render_pipeline(d);
  }
  CommandEncoder enc = device.create_command_encoder("ProbeFrame");
  bool drew = false;
  {
    RenderPassEncoder pass = enc.begin_render_pass({"ProbePass", {RenderPassColorAttachment{ws->view, {}, LoadOp::clear, {0, 0, 0, 1}}}, {}});
    if (std::optional<RenderPipeline> p = cache.get_render_pipeline(*probe.pipeline)) {
      pass.set_pipeline(*p);
      pass.draw(3);
      ++probe.frames_drawn;
      drew = true;
    }
  }
  // Only a drawn frame is worth reading back: the compilation may take any number
  // of frames on a loaded machine.
  if (!drew) {
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok()) << cb.error().message;
    ASSERT_TRUE(ctx.resource<RenderQueue>().queue.submit({*cb}).ok());
    return;
  }
  const Extent3d size = ws->frame->texture.size();
  auto readback = device.create_buffer({"ProbeReadBack", uint64_t(size.width) * size.height * 4,
                                        BufferUsage::MAP_READ | BufferUsage::COPY_DST});
  ASSERT_TRUE(readback.ok());
  enc.copy_texture_to_buffer({ws->frame->texture}, {*readback}, {size.width, size.height, 1});
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok()) << cb.error().message;
  ASSERT_TRUE(ctx.resource<RenderQueue>().queue.submit({*cb}).ok());
  bool mapped = false;
  readback->map_async(MapMode::read, 0, readback->size(), [&](GpuStatus s) { mapped = s.ok(); });
  device.poll(true);
  ASSERT_TRUE(mapped);
  auto range = readback->get_mapped_range();
  probe.last_pixels.assign(range.begin(), range.end());
  readback->unmap();
  probe.width = size.width;
  probe.height = size.height;
  probe.format = ws->config.format;
  g_frames_drawn.store(probe.frames_drawn);
}

struct FrameLimit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
};

// Runs until a few frames were drawn with the compiled pipeline and its wake-up
// came; the deadline only ends a run that would never get there.
void stop_after_frames(app::SystemContext& ctx) {
  const auto& limit = ctx.resource<FrameLimit>();
  if ((g_frames_drawn.load() >= 3 && g_wake_ups.load() >= 1) || std::chrono::steady_clock::now() > limit.deadline)
    ctx.send_event(app::AppExit{});
  ctx.send_event(window::RequestRedraw{});
}

TEST(RenderPluginTest, WindowSurfaceShowsWhatTheRenderWorldDraws) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
  app::App app;
  app.add_plugins(app::DefaultPlugins{});
  window::WindowPlugin wp;
  wp.primary_window->title = "Kelvadon";
  wp.primary_window->width = 320;
  wp.primary_window->height = 240;
  app.add_plugin(std::move(wp));
  app.add_plugin(RenderPlugin(RenderSettings{}, [] { ++g_wake_ups; }));
  app.add_plugin(WindowSurfacePlugin{});
  ASSERT_TRUE(app.world().contains_resource<RenderDevice>());
  ASSERT_TRUE(app.render_app().world().contains_resource<RenderDevice>());
  app.render_app().init_resource<Probe>();
  app.render_app().add_systems(app::RenderSchedule, KD_SYSTEM(draw_probe).in_set(app::RenderSet::Render));
  app.init_resource<FrameLimit>();
  app.add_systems(app::Last, KD_SYSTEM(stop_after_frames));
  app.run();

  const Probe& probe = app.render_app().world().resource<Probe>();
  ASSERT_TRUE(probe.pipeline.has_value());
  EXPECT_EQ(app.render_app().world().resource<PipelineCache>().state(*probe.pipeline), PipelineState::ready);
  EXPECT_GE(g_wake_ups.load(), 1) << "the background compilation did not wake the loop";
  ASSERT_GT(probe.frames_drawn, 0);
  ASSERT_EQ(probe.last_pixels.size(), size_t(probe.width) * probe.height * 4);
  // The solid colour (1, 0.5, 0.25) everywhere, in the surface's byte order.
  const bool bgra = probe.format == TextureFormat::bgra8unorm || probe.format == TextureFormat::bgra8unorm_srgb;
  const bool srgb = is_srgb_format(probe.format);
  const int want_r = 255, want_g = srgb ? 188 : 128, want_b = srgb ? 137 : 64;
  for (uint32_t y = 0; y < probe.height; y += 37) {
    for (uint32_t x = 0; x < probe.width; x += 41) {
      const std::byte* p = probe.last_pixels.data() + (size_t(y) * probe.width + x) * 4;
      int r = int(p[0]), g = int(p[1]), b = int(p[2]);
      if (bgra) std::swap(r, b);
      EXPECT_EQ(r, want_r) << x << "," << y;
      EXPECT_NEAR(g, want_g, 1) << x << "," << y;
      EXPECT_NEAR(b, want_b, 1) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace kd::render::testing
