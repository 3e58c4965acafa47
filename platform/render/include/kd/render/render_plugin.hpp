#pragma once
// The GPU layer in the application framework: the render set-up (instance,
// adapter chosen by the back-end preference list, device) in both worlds, and
// the pipeline cache whose background compilations wake the frame loop.
#include <functional>
#include <string>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/result.hpp"
#include "kd/render/pipeline_cache.hpp"

namespace kd::render {


/// How the render set-up is made.
struct RenderSettings {
  /// Back ends in order of preference.
  std::vector<gpu::Backend> backends{gpu::Backend::vulkan, gpu::Backend::dx12, gpu::Backend::metal};
  gpu::PowerPreference power_preference = gpu::PowerPreference::high_performance;
  /// Compile pipelines while they are queued instead of in the background.
  bool synchronous_pipeline_compilation = false;
};

/// The instance, adapter, device and queue: resources of the main and the render world.
struct RenderInstance {
  gpu::Instance instance;
};
struct RenderAdapter {
  gpu::Adapter adapter;
};
struct RenderDevice {
  gpu::Device device;
};
struct RenderQueue {
  gpu::Queue queue;
};
/// Asks the frame loop for another frame from any thread (render world; does
/// nothing when the app was built without one).
struct RenderWakeUp {
  std::function<void()> wake_up;
  void operator()() const {
    if (wake_up) wake_up();
  }
};

/// The instance, the adapter the preference list chose and its device.
struct RenderSetup {
  gpu::Instance instance;
  gpu::Adapter adapter;
  gpu::Device device;
};

/// Makes the render set-up on any thread; the error is the message the
/// program stops with.
Result<RenderSetup, std::string> create_render_setup(const RenderSettings& settings);

/// The render set-up as a plugin. Building it creates the device (no adapter:
/// the program ends with status 1 and "Unable to find a GPU! Make sure you have
/// installed required drivers!" in the log and on standard error) and adds the cameras, view targets, view uniforms and the
/// render graph (`CameraPlugin`, `ViewTargetPlugin`, `ViewUniformsPlugin`,
/// `RenderGraphPlugin`); `wake_up` is called from a background thread each time
/// a pipeline finishes compiling.
class RenderPlugin final : public app::Plugin {
 public:
  RenderPlugin() = default;
  RenderPlugin(RenderSettings settings, std::function<void()> wake_up)
      : settings(std::move(settings)), wake_up(std::move(wake_up)) {}
  void build(app::App& app) override;

  RenderSettings settings;
  std::function<void()> wake_up;
  /// Where the set-up comes from when it was begun earlier (on a task, say);
  /// empty: `build` makes it from `settings`.
  std::function<Result<RenderSetup, std::string>()> setup;
};

}  // namespace kd::render
