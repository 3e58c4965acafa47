#pragma once
// Adds the GPU layer's render set-up once the windowing layer exists, so its
// wake-up callback can post through the event loop's proxy.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/app/task.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "utils/text.hpp"

namespace kd_core::utils {

/// The GPU layer's back ends for the command line's preference list.
std::vector<kd::gpu::Backend> gpu_backends(const std::vector<Backend>& preference);

/// A wake-up for any thread: posts through a copy of the proxy and ignores a
/// loop that has already ended.
std::function<void()> wake_up_callback(const kd::window::EventLoopProxy& proxy);

/// The render set-up being made on a task since before the windowing layer started.
struct PendingRenderSetup {
  std::shared_ptr<kd::app::Task<kd::Result<kd::render::RenderSetup, std::string>>> task;
};

/// Begins the render set-up on a worker, beside the windowing layer's start;
/// the wrapper's build waits for it. Without the worker pools it does nothing.
class StartRenderSetupPlugin final : public kd::app::Plugin {
 public:
  explicit StartRenderSetupPlugin(kd::render::RenderSettings settings) : settings(std::move(settings)) {}
  void build(kd::app::App& app) override;
  kd::render::RenderSettings settings;
};

/// Carries the render settings; its build adds the render plugin with the
/// settings, background pipeline compilation and the wake-up callback, and
/// takes a set-up begun by `StartRenderSetupPlugin`.
class RenderPluginWrapper final : public kd::app::Plugin {
 public:
  explicit RenderPluginWrapper(kd::render::RenderSettings settings) : settings(std::move(settings)) {}
  void build(kd::app::App& app) override;
  kd::render::RenderSettings settings;
};

}  // namespace kd_core::utils
