/*
 * Splits the making of the GPU set-up from its use. One plugin starts it on a worker and leaves
 * the running task in the world as a resource; the wrapper, built later, removes that resource and
 * gives the render plugin a function that waits for the result. Without a stored task the render
 * plugin keeps its own default for `setup`.
 */
#include "utils/render_plugin_wrapper.hpp"

#include "kd/app/global_task_pools.hpp"
#include "kd/window/event_loop.hpp"

namespace kd_core::utils {

std::vector<kd::gpu::Backend> gpu_backends(const std::vector<Backend>& preference) {
  std::vector<kd::gpu::Backend> out;
  for (Backend b : preference) {
    switch (b) {
      case Backend::Vulkan: out.push_back(kd::gpu::Backend::vulkan); break;
      case Backend::Dx12: out.push_back(kd::gpu::Backend::dx12); break;
      case Backend::Metal: out.push_back(kd::gpu::Backend::metal); break;
    }
  }
  return out;
}

std::function<void()> wake_up_callback(const kd::window::EventLoopProxy& proxy) {
  return [proxy] { (void)proxy.send_wake_up(); };
}

void RenderPluginWrapper::build(kd::app::App& app) {
  // Missing proxy: the framework's missing-resource message ends the program.
  const auto& proxy = app.world().resource<kd::window::EventLoopProxy>();
  kd::render::RenderSettings s = settings;
  s.synchronous_pipeline_compilation = false;
  kd::render::RenderPlugin plugin{std::move(s), wake_up_callback(proxy)};
  // `std::function` takes only copyable callables, so the lambda holds the task through its shared
  // pointer; the wait happens when `setup` is called, not here.
  if (auto pending = app.world().remove_resource<PendingRenderSetup>(); pending && pending->task) {
    plugin.setup = [task = std::move(pending->task)] { return task->get(); };
  }
  app.add_plugin(std::move(plugin));
}

void StartRenderSetupPlugin::build(kd::app::App& app) {
  kd::app::TaskPool* pool = kd::app::AsyncComputeTaskPool::try_get();
  if (pool == nullptr) return;
  auto task = pool->spawn([settings = settings] { return kd::render::create_render_setup(settings); });
  app.insert_resource(PendingRenderSetup{std::make_shared<decltype(task)>(std::move(task))});
}

}  // namespace kd_core::utils
