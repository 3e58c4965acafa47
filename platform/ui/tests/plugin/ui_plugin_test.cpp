// The UI inside the framework with a real window: a system submits a window
// each frame, the render world clears the surface as the document view would,
// the UI is drawn over it, and the swapchain image is read back before it is
// presented.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kd/app/core_plugins.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/window_plugin.hpp"
#include "ui_test_support.hpp"

namespace kd::ui::testing {
namespace {

struct ReadBack {
  std::vector<std::byte> pixels;
  uint32_t width = 0, height = 0;
  gpu::TextureFormat format = gpu::TextureFormat::bgra8unorm;
  int frames = 0;
};

struct FrameLimit {
  int frames = 0;
  bool ui_took_pointer = false;
};

void submit_ui(app::SystemContext&) { submit_probe_window(ProbeWindow{}); }

void stop_after_frames(app::SystemContext& ctx) {
  if (++ctx.resource_mut<FrameLimit>().frames >= 6) ctx.send_event(app::AppExit{});
  ctx.send_event(window::RequestRedraw{});
}

// The document view: clears the primary window's image.
void clear_view(app::SystemContext& ctx) {
  render::WindowSurface* ws = ctx.resource_mut<render::WindowSurfaces>().primary();
  if (ws == nullptr) return;
  const gpu::Device& device = ctx.resource<render::RenderDevice>().device;
  gpu::CommandEncoder enc = device.create_command_encoder("DocumentView");
  enc.begin_render_pass({"DocumentView", {gpu::RenderPassColorAttachment{ws->view, {}, gpu::LoadOp::clear, {0.2, 0.4, 0.6, 1}}}, {}})
      .end();
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok());
  ASSERT_TRUE(ctx.resource<render::RenderQueue>().queue.submit({*cb}).ok());
}

// Between the UI and presentation: copies the image back.
void read_back(app::SystemContext& ctx) {
  render::WindowSurface* ws = ctx.resource_mut<render::WindowSurfaces>().primary();
  if (ws == nullptr) return;
  const gpu::Device& device = ctx.resource<render::RenderDevice>().device;
  const gpu::Extent3d size = ws->frame->texture.size();
  auto b = device.create_buffer({"ReadBack", uint64_t(size.width) * size.height * 4,
                                 gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
  ASSERT_TRUE(b.ok());
  gpu::CommandEncoder enc = device.create_command_encoder("ReadBack");
  enc.copy_texture_to_buffer({ws->frame->texture}, {*b}, {size.width, size.height, 1});
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok()) << cb.error().message;
  ASSERT_TRUE(ctx.resource<render::RenderQueue>().queue.submit({*cb}).ok());
  bool mapped = false;
  b->map_async(gpu::MapMode::read, 0, b->size(), [&](gpu::GpuStatus s) { mapped = s.ok(); });
  device.poll(true);
  ASSERT_TRUE(mapped);
  auto& rb = ctx.resource_mut<ReadBack>();
  auto range = b->get_mapped_range();
  rb.pixels.assign(range.begin(), range.end());
  b->unmap();
  rb.width = size.width;
  rb.height = size.height;
  rb.format = ws->config.format;
  ++rb.frames;
}

TEST(UiPluginTest, WindowShowsTheDocumentViewWithTheUiOverIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
  app::App app;
  app.add_plugins(app::DefaultPlugins{});
  window::WindowPlugin wp;
  wp.primary_window->width = 400;
  wp.primary_window->height = 300;
  // A linear format would be simplest to check; the surface picks sRGB when offered.
  app.add_plugin(std::move(wp));
  app.add_plugin(render::RenderPlugin(render::RenderSettings{}, [] {}));
  app.add_plugin(render::WindowSurfacePlugin{});
  app.add_plugin(UiToolkitPlugin{});
  app.init_resource<FrameLimit>();
  app.add_systems(app::Update, KD_SYSTEM(submit_ui));
  app.add_systems(app::Last, KD_SYSTEM(stop_after_frames));
  app::SubApp& render = app.render_app();
  render.init_resource<ReadBack>();
  render.add_systems(app::RenderSchedule, KD_SYSTEM(clear_view).in_set(app::RenderSet::Render),
                     KD_SYSTEM(read_back).after(UiDrawSet).before(render::WindowPresentSet));
  app.run();

  const ReadBack& rb = render.world().resource<ReadBack>();
  ASSERT_GT(rb.frames, 2);
  ASSERT_EQ(rb.pixels.size(), size_t(rb.width) * rb.height * 4);
  const bool bgra = rb.format == gpu::TextureFormat::bgra8unorm || rb.format == gpu::TextureFormat::bgra8unorm_srgb;
  ASSERT_NE(app.world().resource<UiToolkitState>().get(), nullptr);
  app.world().resource<UiToolkitState>().get()->make_current();
  if (gpu::is_srgb_format(rb.format)) {
    // The clear value is linear: 0.2, 0.4, 0.6 are sRGB 124, 170, 203. The UI's
    // own opaque colours keep their sRGB bytes.
    expect_near(pixel(rb.pixels, rb.width, 2, 2, bgra), {124, 170, 203}, 1, "corner");
    int bright = 0;
    for (uint32_t y = 30; y < 130; ++y)
      for (uint32_t x = 40; x < 200; ++x) {
        const Rgb c = pixel(rb.pixels, rb.width, x, y, bgra);
        bright += c.r > 200 && c.g > 200 && c.b > 200;
      }
    EXPECT_GT(bright, 20) << "no text drawn";
    const Rgb body = pixel(rb.pixels, rb.width, 120, 118, bgra);
    EXPECT_LT(body.r, 60) << "window body not drawn";
  } else {
    check_probe_frame(rb.pixels, rb.width, rb.height, ProbeWindow{}, {51, 102, 153}, bgra);
  }
}

}  // namespace
}  // namespace kd::ui::testing
