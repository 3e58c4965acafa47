/*
 * Gives each application window a GPU surface and carries it through a frame. The extract step
 * copies window state from the main world into a fresh list. The prepare step matches that list
 * against the surfaces kept from earlier frames, configures them where settings differ and
 * acquires a texture and view for each. After rendering, the present step shows the acquired
 * frames and clears them. A configured width of 0 is the shared sign between prepare and present
 * that a surface must be set up again.
 */
#include "kd/render/window_surfaces.hpp"

#include <SDL2/SDL_vulkan.h>

#include <algorithm>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_target.hpp"

namespace kd::render {
namespace {

constexpr kd::log::Target log{"kd_gpu::render_plugin"};

}  // namespace

using namespace kd::gpu;

PresentMode present_mode_from_window(window::PresentMode mode) {
  switch (mode) {
    case window::PresentMode::AutoVsync: return PresentMode::auto_vsync;
    case window::PresentMode::AutoNoVsync: return PresentMode::auto_no_vsync;
    case window::PresentMode::Fifo: return PresentMode::fifo;
    case window::PresentMode::FifoRelaxed: return PresentMode::fifo_relaxed;
    case window::PresentMode::Immediate: return PresentMode::immediate;
    case window::PresentMode::Mailbox: return PresentMode::mailbox;
  }
  // The switch has no default label, so a compiler can warn about an unhandled enumerator; a value
  // outside the enumeration ends up here.
  return PresentMode::auto_vsync;
}

// Null also when the primary window has a surface but no acquired frame, so callers may use the
// frame of a non-null result directly.
WindowSurface* WindowSurfaces::primary() {
  for (auto& [entity, s] : surfaces) {
    if (s.primary && s.frame) return &s;
  }
  return nullptr;
}

namespace {

void extract_windows(app::SystemContext& ctx) {
  ExtractedWindows out;
  const app::World& main = ctx.main_world();
  for (auto [entity, win, handle] : main.query<window::Window, window::SdlWindowHandle>()) {
    // A window without a native handle stays out of the list, which the prepare step treats as
    // gone.
    if (handle.window == nullptr) continue;
    ExtractedWindow w;
    w.entity = entity;
    w.handle = handle.window;
    w.physical_width = win.physical_width;
    w.physical_height = win.physical_height;
    w.present_mode = present_mode_from_window(win.present_mode);
    // At least one frame of latency is requested: 0 becomes 1, while 2 stays 2.
    w.desired_maximum_frame_latency = win.desired_maximum_frame_latency == 0 ? 1 : win.desired_maximum_frame_latency;
    w.primary = main.has<window::PrimaryWindow>(entity);
    w.visible = win.visible;
    w.closing = main.has<window::ClosingWindow>(entity);
    out.windows.push_back(w);
  }
  ctx.world().insert_resource(std::move(out));
}

/// Picks the surface format: the first the surface lists (sRGB ones first).
std::optional<TextureFormat> pick_format(const SurfaceCapabilities& caps) {
  if (caps.formats.empty()) return std::nullopt;
  return caps.formats.front();
}

void prepare_windows(app::SystemContext& ctx) {
  auto& surfaces = ctx.resource_mut<WindowSurfaces>();
  const auto& extracted = ctx.resource<ExtractedWindows>();
  const Instance& instance = ctx.resource<RenderInstance>().instance;
  const Adapter& adapter = ctx.resource<RenderAdapter>().adapter;
  const Device& device = ctx.resource<RenderDevice>().device;
  // Windows that are gone let go of their surfaces first.
  for (auto it = surfaces.surfaces.begin(); it != surfaces.surfaces.end();) {
    const bool alive = std::any_of(extracted.windows.begin(), extracted.windows.end(),
                                   [&](const ExtractedWindow& w) { return w.entity == it->first; });
    // Erasing returns the following iterator, so the loop never advances one that was just
    // invalidated.
    it = alive ? std::next(it) : surfaces.surfaces.erase(it);
  }
  for (const ExtractedWindow& w : extracted.windows) {
    int dw = 0, dh = 0;
    SDL_Vulkan_GetDrawableSize(w.handle, &dw, &dh);
    // A recorded size of 0 falls back to SDL's drawable size. Clamping before the cast keeps a
    // negative value from wrapping to a huge unsigned one.
    const uint32_t width = w.physical_width ? w.physical_width : uint32_t(std::max(dw, 0));
    const uint32_t height = w.physical_height ? w.physical_height : uint32_t(std::max(dh, 0));
    if (width == 0 || height == 0) continue;  // minimised: nothing to show
    // Drawing a frame for a window on its way out only keeps it on screen longer.
    if (w.closing) continue;
    auto it = surfaces.surfaces.find(w.entity);
    if (it == surfaces.surfaces.end()) {
      auto surface = instance.create_surface(w.handle);
      if (!surface) continue;  // logged by the layer; tried again next frame
      WindowSurface ws;
      ws.surface = *surface;
      it = surfaces.surfaces.emplace(w.entity, std::move(ws)).first;
    }
    WindowSurface& ws = it->second;
    // The surface outlives the frame, so the flag is refreshed in case another window has become
    // primary.
    ws.primary = w.primary;
    SurfaceConfiguration want = ws.config;
    // Reached for a new surface and after one was marked outdated; otherwise the format and usage
    // chosen earlier are kept.
    if (want.width == 0) {
      SurfaceCapabilities caps = ws.surface.get_capabilities(adapter);
      auto format = pick_format(caps);
      if (!format) {
        log.error("the window's surface offers no usable format");
        continue;
      }
      want.format = *format;
      // Copying from the surface is requested only where its capabilities include it.
      want.usage = TextureUsage::RENDER_ATTACHMENT | (caps.usages & TextureUsage::COPY_SRC);
    }
    want.width = width;
    want.height = height;
    want.present_mode = w.present_mode;
    want.desired_maximum_frame_latency = w.desired_maximum_frame_latency;
    // Going from 800x600 to 1024x600 differs in width alone, which is enough. After an outdated
    // surface the stored width is 0, so even an unchanged window size counts as a change.
    const bool changed = want.width != ws.config.width || want.height != ws.config.height ||
                         want.present_mode != ws.config.present_mode || want.format != ws.config.format ||
                         want.desired_maximum_frame_latency != ws.config.desired_maximum_frame_latency;
    if (changed) {
      ws.frame.reset();
      ws.view = {};
      if (!ws.surface.configure(device, want)) {
        // Forgetting the old settings keeps a later frame from matching them and skipping
        // configuration.
        ws.config = {};
        continue;
      }
      ws.config = want;
    }
    auto frame = ws.surface.get_current_texture();
    if (!frame) {
      ws.frame.reset();
      // Other errors leave the configuration alone, so the next frame simply tries to acquire
      // again.
      if (frame.error().kind == GpuError::Kind::surface_outdated) ws.config.width = 0;  // reconfigure next frame
      continue;
    }
    auto view = frame->texture.create_view();
    if (!view) continue;
    ws.frame = std::move(*frame);
    ws.view = *view;
  }
}

void present_windows(app::SystemContext& ctx) {
  auto& surfaces = ctx.resource_mut<WindowSurfaces>();
  for (auto& [entity, ws] : surfaces.surfaces) {
    if (!ws.frame) continue;
    if (auto s = ws.frame->present(); !s && s.error().kind == GpuError::Kind::surface_outdated) ws.config.width = 0;
    // Cleared whether or not presenting succeeded, so the next frame has to acquire its own
    // texture.
    ws.frame.reset();
    ws.view = {};
  }
  ctx.resource<RenderDevice>().device.poll(false);
}

}  // namespace

void WindowSurfacePlugin::build(app::App& app) {
  app::SubApp& render = app.render_app();
  KD_ASSERT(render.world().contains_resource<RenderDevice>(), "WindowSurfacePlugin needs RenderPlugin first");
  render.init_resource<ExtractedWindows>();
  render.init_resource<WindowSurfaces>();
  render.configure_sets(app::RenderSchedule, app::configure(WindowPresentSet).after(app::RenderSet::Render));
  render.add_systems(app::ExtractSchedule, KD_SYSTEM(extract_windows));
  // Acquiring comes before view targets are prepared, so they can find this frame's texture. Both
  // steps stay on the main thread, where SDL expects window calls.
  render.add_systems(app::RenderSchedule, KD_SYSTEM(prepare_windows).in_set(app::RenderSet::ManageViews).before(PrepareViewTargetsSet).on_main_thread(),
                     KD_SYSTEM(present_windows).in_set(WindowPresentSet).on_main_thread());
}

}  // namespace kd::render
