// A real window under the X server: its surface is cleared, the UI is drawn
// over it, and the swapchain image is copied back and checked before it is
// presented. Needs DISPLAY (scripts/test.sh starts Xvfb).
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kd/ui/ui_context.hpp"
#include "ui_test_support.hpp"

namespace kd::ui::testing {
namespace {

// Fixture that gives each test a fresh 400 by 300 Vulkan-capable SDL window and takes it down
// afterwards. Both tests build the same chain on it: instance, surface, adapter, device, then a
// configured surface whose images are acquired, drawn to, submitted and presented. One test reads
// the pixels of its last frame back; the other checks only image sizes and error results. The GPU
// objects are locals of the test bodies, so they are destroyed before the window they draw to.
class UiWindowTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so the bodies
  // can rely on a valid window.
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("Kelvadon", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 400, 300,
                               SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    // The pointer is still null when SetUp stopped before creating the window.
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }
  SDL_Window* window_ = nullptr;
};

TEST_F(UiWindowTest, SurfaceShowsTheClearColourWithAUiWindowOnIt) {
  gpu::Instance instance = gpu::Instance::create();
  auto surface = instance.create_surface(window_);
  ASSERT_TRUE(surface.ok()) << surface.error().message;
  auto adapter = instance.request_adapter({});
  ASSERT_TRUE(adapter.ok());
  auto device = adapter->request_device({"WindowDevice"});
  ASSERT_TRUE(device.ok());
  gpu::SurfaceCapabilities caps = surface->get_capabilities(*adapter);
  ASSERT_FALSE(caps.formats.empty());
  ASSERT_TRUE(caps.usages & gpu::TextureUsage::COPY_SRC) << "the swapchain image must be readable for this check";
  // A non-sRGB format keeps the check in plain 8-bit arithmetic.
  auto it = std::find_if(caps.formats.begin(), caps.formats.end(), [](gpu::TextureFormat f) { return !gpu::is_srgb_format(f); });
  // Fails when the surface offers sRGB formats only, as the expected colours are blended without
  // any sRGB conversion.
  ASSERT_NE(it, caps.formats.end());
  const gpu::TextureFormat format = *it;
  int dw = 0, dh = 0;
  // The surface is configured in physical pixels, which can differ from the 400 by 300 requested
  // in screen coordinates.
  SDL_Vulkan_GetDrawableSize(window_, &dw, &dh);
  gpu::SurfaceConfiguration config{gpu::TextureUsage::RENDER_ATTACHMENT | gpu::TextureUsage::COPY_SRC, format,
                                   uint32_t(dw), uint32_t(dh), gpu::PresentMode::auto_no_vsync, 1};
  ASSERT_TRUE(surface->configure(*device, config).ok());

  UiContext ui(window_);
  // The probe helpers call ImGui through its global current context, so this must come before
  // them.
  ui.make_current();
  auto renderer = UiRenderer::create(*device, format);
  ASSERT_TRUE(renderer.ok()) << renderer.error().message;
  give_font_atlas(ui, *renderer);
  const ProbeWindow probe;
  // The 8-bit form of the clear colour passed to the render pass below: 0.2 * 255 = 51, 0.4 * 255
  // = 102, 0.6 * 255 = 153. Change both together.
  const Rgb clear{51, 102, 153};
  const bool bgra = format == gpu::TextureFormat::bgra8unorm;

  // Several frames, as a frame loop runs them; the last one is read back.
  for (int frame = 0; frame < 4; ++frame) {
    // Events go in before new_frame so that ImGui sees them in the frame about to be built.
    SDL_Event e;
    while (SDL_PollEvent(&e)) ui.process_event(e);
    ui.new_frame();
    submit_probe_window(probe);
    ImDrawData* dd = ui.render();
    auto st = surface->get_current_texture();
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto view = st->texture.create_view();
    ASSERT_TRUE(view.ok());
    gpu::CommandEncoder enc = device->create_command_encoder("WindowFrame");
    // The pass records no draws; its load operation alone fills the image. It has to precede the
    // UI, which would otherwise be wiped.
    enc.begin_render_pass(
           {"DocumentView", {gpu::RenderPassColorAttachment{*view, {}, gpu::LoadOp::clear, {0.2, 0.4, 0.6, 1.0}}}, {}})
        .end();
    ASSERT_TRUE(renderer->render(dd, enc, *view).ok());
    const gpu::Extent3d size = st->texture.size();
    gpu::Buffer readback;
    const bool last = frame == 3;
    if (last) {
      // Four bytes per pixel without row padding, the layout `pixel` indexes; 400 by 300 needs
      // 480000 bytes. The cast widens the product to 64 bits.
      auto b = device->create_buffer({"SurfaceReadBack", uint64_t(size.width) * size.height * 4,
                                      gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
      ASSERT_TRUE(b.ok());
      readback = *b;
      // Recorded after the UI pass and in the same command buffer, so the copy holds the finished
      // frame and is submitted before the image is presented.
      enc.copy_texture_to_buffer({st->texture}, {readback}, {size.width, size.height, 1});
    }
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok()) << cb.error().message;
    ASSERT_TRUE(device->queue().submit({*cb}).ok());
    ASSERT_TRUE(st->present().ok());
    if (last) {
      bool mapped = false;
      readback.map_async(gpu::MapMode::read, 0, readback.size(), [&](gpu::GpuStatus s) { mapped = s.ok(); });
      // Blocks until the map callback has run; `mapped` means nothing before that.
      device->poll(true);
      ASSERT_TRUE(mapped);
      auto range = readback.get_mapped_range();
      // Copies the bytes out, since the mapped range must not be used after unmap.
      std::vector<std::byte> px(range.begin(), range.end());
      readback.unmap();
      // The check samples at x = 40 + 160 + 10 = 210, right of the probe window, which must lie
      // inside the image.
      ASSERT_GE(size.width, 300u);
      check_probe_frame(px, size.width, size.height, probe, clear, bgra);
    }
  }
}

TEST_F(UiWindowTest, SurfaceFollowsResizesAndPresentModeChanges) {
  gpu::Instance instance = gpu::Instance::create();
  auto surface = instance.create_surface(window_);
  ASSERT_TRUE(surface.ok());
  auto adapter = instance.request_adapter({});
  ASSERT_TRUE(adapter.ok());
  auto device = adapter->request_device({"ResizeDevice"});
  ASSERT_TRUE(device.ok());
  const gpu::TextureFormat format = surface->get_capabilities(*adapter).formats.front();
  // The steps change the mode alone, then the size alone, then both at once.
  struct Step {
    int width, height;
    gpu::PresentMode mode;
  };
  // The frame loop switches between the two automatic modes as updates go
  // continuous and reactive; every switch and resize reconfigures.
  for (const Step& step : {Step{400, 300, gpu::PresentMode::auto_vsync}, Step{400, 300, gpu::PresentMode::auto_no_vsync},
                           Step{520, 260, gpu::PresentMode::auto_no_vsync}, Step{300, 340, gpu::PresentMode::auto_vsync}}) {
    SDL_SetWindowSize(window_, step.width, step.height);
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    int dw = 0, dh = 0;
    // Read back from SDL rather than taken from the step, so the image sizes are compared with
    // what the window really has.
    SDL_Vulkan_GetDrawableSize(window_, &dw, &dh);
    ASSERT_TRUE(surface->configure(*device, {gpu::TextureUsage::RENDER_ATTACHMENT, format, uint32_t(dw), uint32_t(dh), step.mode, 1}).ok());
    for (int frame = 0; frame < 2; ++frame) {
      auto st = surface->get_current_texture();
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(st->texture.size().width, uint32_t(dw));
      EXPECT_EQ(st->texture.size().height, uint32_t(dh));
      auto view = st->texture.create_view();
      ASSERT_TRUE(view.ok());
      gpu::CommandEncoder enc = device->create_command_encoder("ResizeFrame");
      enc.begin_render_pass({"Clear", {gpu::RenderPassColorAttachment{*view, {}, gpu::LoadOp::clear, {0, 0, 0, 1}}}, {}}).end();
      auto cb = enc.finish();
      ASSERT_TRUE(cb.ok());
      ASSERT_TRUE(device->queue().submit({*cb}).ok());
      ASSERT_TRUE(st->present().ok());
    }
  }
  // A stale image cannot be presented after the swapchain was recreated.
  auto st = surface->get_current_texture();
  ASSERT_TRUE(st.ok());
  // Reconfigures while `st` still holds an image of the previous swapchain, which makes that image
  // stale.
  ASSERT_TRUE(surface->configure(*device, {gpu::TextureUsage::RENDER_ATTACHMENT, format, 200, 200, gpu::PresentMode::fifo, 1}).ok());
  auto stale = st->present();
  // The late present must come back as an error value of this kind, which a caller can tell apart
  // from other failures.
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind, gpu::GpuError::Kind::surface_outdated);
  device->poll(true);
}

}  // namespace
}  // namespace kd::ui::testing
