#include "utils/render_plugin_wrapper.hpp"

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
  app.add_plugin(kd::render::RenderPlugin{std::move(s), wake_up_callback(proxy)});
}

}  // namespace kd_core::utils
