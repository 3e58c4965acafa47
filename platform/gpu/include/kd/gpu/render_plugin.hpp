#pragma once
// The GPU layer in the application framework: the render set-up (instance,
// adapter chosen by the back-end preference list, device), the pipeline cache
// whose background compilations wake the frame loop, and one surface per window.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/window/window.hpp"

namespace kd::gpu {

/// How the render set-up is made.
struct RenderSettings {
  /// Back ends in order of preference.
  std::vector<Backend> backends{Backend::vulkan, Backend::dx12, Backend::metal};
  PowerPreference power_preference = PowerPreference::high_performance;
  /// Compile pipelines while they are queued instead of in the background.
  bool synchronous_pipeline_compilation = false;
};

/// The instance, adapter, device and queue: resources of the main and the render world.
struct RenderInstance {
  Instance instance;
};
struct RenderAdapter {
  Adapter adapter;
};
struct RenderDevice {
  Device device;
};
struct RenderQueue {
  Queue queue;
};

/// An index into the pipeline cache.
struct CachedPipelineId {
  uint32_t index = 0;
  bool operator==(const CachedPipelineId&) const = default;
};

/// Render pipelines queued by description and compiled in the background; a
/// pipeline is usable once `get_render_pipeline` returns it. A render-world resource.
class PipelineCache {
 public:
  enum class State : uint8_t { compiling, ready, failed };

  PipelineCache() = default;
  PipelineCache(Device device, bool synchronous) : device_(std::move(device)), synchronous_(synchronous) {}
  /// Queues a pipeline; an invalid description is logged and stays failed.
  CachedPipelineId queue_render_pipeline(const RenderPipelineDescriptor& desc);
  /// The pipeline once ready, else nullptr.
  const RenderPipeline* get_render_pipeline(CachedPipelineId id) const;
  State state(CachedPipelineId id) const;
  std::size_t size() const { return pipelines_.size(); }

 private:
  Device device_;
  bool synchronous_ = false;
  std::vector<std::optional<RenderPipeline>> pipelines_;  ///< empty: failed validation
};

/// The render set-up as a plugin. Building it creates the device (no adapter:
/// the program stops with "Unable to find a GPU! Make sure you have installed
/// required drivers!"); `wake_up` is called from a background thread each
/// time a pipeline finishes compiling.
class RenderPlugin final : public app::Plugin {
 public:
  RenderPlugin() = default;
  RenderPlugin(RenderSettings settings, std::function<void()> wake_up)
      : settings(std::move(settings)), wake_up(std::move(wake_up)) {}
  void build(app::App& app) override;

  RenderSettings settings;
  std::function<void()> wake_up;
};

/// A window as the render world sees it (copied from the main world each frame).
struct ExtractedWindow {
  app::Entity entity;
  SDL_Window* handle = nullptr;
  uint32_t physical_width = 0;
  uint32_t physical_height = 0;
  PresentMode present_mode = PresentMode::auto_vsync;
  uint32_t desired_maximum_frame_latency = 1;
  bool primary = false;
};

/// This frame's windows (render world).
struct ExtractedWindows {
  std::vector<ExtractedWindow> windows;
};

/// One window's surface and the image it shows this frame.
struct WindowSurface {
  Surface surface;
  SurfaceConfiguration config;
  /// The image to draw this frame and its view, from prepare until present.
  std::optional<SurfaceTexture> frame;
  TextureView view;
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
PresentMode present_mode_from_window(window::PresentMode mode);

}  // namespace kd::gpu
