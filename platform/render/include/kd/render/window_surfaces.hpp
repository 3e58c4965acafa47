#pragma once
// One surface per window in the render world: extraction of the windows, surface
// set-up and image acquisition before the views are drawn, presentation after.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/window/window.hpp"

namespace kd::render {

/// A window as the render world sees it (copied from the main world each frame).
struct ExtractedWindow {
  app::Entity entity;
  SDL_Window* handle = nullptr;
  uint32_t physical_width = 0;
  uint32_t physical_height = 0;
  gpu::PresentMode present_mode = gpu::PresentMode::auto_vsync;
  uint32_t desired_maximum_frame_latency = 1;
  bool primary = false;
  bool visible = true;  ///< shown, or asked to be (a window is drawn into before it shows)
  bool closing = false;  ///< goes once this frame has run: nothing drawn now would be seen
};

/// This frame's windows (render world).
struct ExtractedWindows {
  std::vector<ExtractedWindow> windows;
};

/// One window's surface and the image it shows this frame.
struct WindowSurface {
  gpu::Surface surface;
  gpu::SurfaceConfiguration config;
  /// The image to draw this frame and its view, from prepare until present.
  std::optional<gpu::SurfaceTexture> frame;
  gpu::TextureView view;
  bool primary = false;
};

/// The surfaces of all windows, by window entity (render world).
struct WindowSurfaces {
  struct Less {
    bool operator()(const app::Entity& a, const app::Entity& b) const {
      return a.index != b.index ? a.index < b.index : a.generation < b.generation;
    }
  };
  std::map<app::Entity, WindowSurface, Less> surfaces;
  /// The primary window's surface, if it has an image this frame.
  WindowSurface* primary();
};

/// Presents every window's image; runs after the render set.
inline const app::SystemSet WindowPresentSet{"WindowPresent"};

/// Adds the window surfaces to the render world: extraction of the windows,
/// surface set-up and image acquisition in `RenderSet::ManageViews`, presentation
/// in `WindowPresentSet`. Needs `RenderPlugin` and the window plugin.
class WindowSurfacePlugin final : public app::Plugin {
 public:
  void build(app::App& app) override;
};

/// The present mode of the GPU layer for the window layer's mode.
gpu::PresentMode present_mode_from_window(window::PresentMode mode);

}  // namespace kd::render
