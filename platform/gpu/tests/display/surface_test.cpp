// A window's surface on a real X display: a new present mode that resolves to
// the one in use keeps the swapchain, and a swapchain that no longer fits its
// window is rebuilt at the next acquisition.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <thread>

#include "gpu_fixture.hpp"
#include "internal.hpp"

namespace kd::gpu::testing {
namespace {

using detail::Access;

class SurfaceTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window = SDL_CreateWindow("SurfaceTest", 0, 0, 160, 120, SDL_WINDOW_VULKAN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    auto s = instance.create_surface(window);
    ASSERT_TRUE(s.ok()) << s.error().message;
    surface = *s;
    caps = surface.get_capabilities(adapter);
    ASSERT_FALSE(caps.formats.empty()) << "the adapter cannot present to an X window";
  }
  void TearDown() override {
    device.poll(true);
    surface = Surface{};
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  SurfaceConfiguration config(PresentMode mode) {
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    return {TextureUsage::RENDER_ATTACHMENT, caps.formats.front(), uint32_t(w), uint32_t(h), mode, 1};
  }

  /// Acquires, clears and presents one frame; returns the size of its image.
  Extent3d frame() {
    auto t = surface.get_current_texture();
    EXPECT_TRUE(t.ok()) << t.error().message;
    if (!t.ok()) return {0, 0, 0};
    auto view = t->texture.create_view();
    EXPECT_TRUE(view.ok());
    CommandEncoder enc = device.create_command_encoder("SurfaceFrame");
    enc.begin_render_pass({"Clear", {RenderPassColorAttachment{*view, {}, LoadOp::clear, {0, 0, 1, 1}}}, {}}).end();
    auto cb = enc.finish();
    EXPECT_TRUE(cb.ok());
    EXPECT_TRUE(queue.submit({*cb}).ok());
    EXPECT_TRUE(t->present().ok());
    return t->texture.size();
  }

  uint64_t swapchains_made() const { return Access::impl(surface)->swapchains_made; }

  SDL_Window* window = nullptr;
  Surface surface;
  SurfaceCapabilities caps;
};

TEST_F(SurfaceTest, PresentModeChangesRebuildTheSwapchainOnlyWhenTheResolvedModeChanges) {
  ASSERT_TRUE(surface.configure(device, config(PresentMode::auto_no_vsync)).ok());
  frame();
  PresentMode in_use = resolve_present_mode(PresentMode::auto_no_vsync, caps.present_modes);
  // The program flips between the automatic modes every frame or so; every
  // mode the surface offers is tried, each twice.
  std::vector<PresentMode> modes = caps.present_modes;
  modes.insert(modes.end(), caps.present_modes.begin(), caps.present_modes.end());
  for (PresentMode mode : modes) {
    const uint64_t before = swapchains_made();
    const PresentMode resolved = resolve_present_mode(mode, caps.present_modes);
    ASSERT_TRUE(surface.configure(device, config(mode)).ok()) << present_mode_name(mode);
    EXPECT_EQ(swapchains_made(), before + (resolved == in_use ? 0 : 1))
        << present_mode_name(mode) << " resolves to " << present_mode_name(resolved) << ", in use "
        << present_mode_name(in_use);
    EXPECT_EQ(surface.configuration().present_mode, mode);
    EXPECT_GT(frame().width, 0u);
    in_use = resolved;
  }
  // Another size does rebuild it.
  const uint64_t before = swapchains_made();
  SurfaceConfiguration other = config(surface.configuration().present_mode);
  other.desired_maximum_frame_latency = 2;
  ASSERT_TRUE(surface.configure(device, other).ok());
  EXPECT_EQ(swapchains_made(), before + 1);
}

TEST_F(SurfaceTest, ASwapchainThatNoLongerFitsItsWindowIsRebuiltAtTheNextAcquisition) {
  ASSERT_TRUE(surface.configure(device, config(PresentMode::fifo)).ok());
  const Extent3d first = frame();
  ASSERT_GT(first.width, 0u);
  const uint32_t w = first.width + 64, h = first.height + 48;
  SDL_SetWindowSize(window, int(w), int(h));
  // The X server applies the new size asynchronously.
  int sw = 0, sh = 0;
  for (int i = 0; i < 200 && (uint32_t(sw) != w || uint32_t(sh) != h); ++i) {
    SDL_PumpEvents();
    SDL_GetWindowSize(window, &sw, &sh);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(uint32_t(sw), w) << "the window did not change its size";
  // The surface still has the old configuration; its next images fit the window
  // once the swapchain has been found suboptimal or out of date.
  Extent3d seen;
  for (int i = 0; i < 3; ++i) {
    seen = frame();
    if (seen.width == w) break;
  }
  EXPECT_EQ(seen.width, w);
  EXPECT_EQ(seen.height, h);
}

}  // namespace
}  // namespace kd::gpu::testing
