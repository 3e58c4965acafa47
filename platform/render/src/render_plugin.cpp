/*
 * Obtains the GPU instance, adapter and device, either from a supplied setup function or by asking
 * the platform, and publishes them as resources in both the main and the render world. The camera,
 * view and graph plugins are added last because they build on those resources.
 */
#include "kd/render/render_plugin.hpp"

#include "kd/assert.hpp"
#include "kd/exit.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_graph.hpp"
#include "kd/render/view_target.hpp"
#include "kd/render/view_uniforms.hpp"

namespace kd::render {
namespace {

constexpr kd::log::Target log{"kd_gpu::render_plugin"};

}  // namespace

using namespace kd::gpu;

Result<RenderSetup, std::string> create_render_setup(const RenderSettings& settings) {
  Instance instance = Instance::create();
  auto adapter = instance.request_adapter({settings.backends, settings.power_preference});
  if (!adapter) return Err(adapter.error().message);
  DeviceDescriptor dd;
  dd.label = "RenderDevice";
  auto device = adapter->request_device(dd);
  if (!device) return Err(fmt::format("Failed to create the GPU device: {}", device.error().message));
  const AdapterInfo& info = adapter->info();
  log.info("GPU: {} ({})", info.name, info.device_type == DeviceType::cpu ? "CPU" : "GPU");
  return RenderSetup{std::move(instance), std::move(*adapter), std::move(*device)};
}

void RenderPlugin::build(app::App& app) {
  auto made = setup ? setup() : create_render_setup(settings);
  // The next line dereferences the result, so this call must not return on failure.
  if (!made) kd::exit_with_error(made.error());
  const RenderSetup& parts = *made;

  app::SubApp& render = app.render_app();
  // Both worlds get the same device and its queue, so either side can work with GPU objects made
  // by the other.
  for (app::World* w : {&app.world(), &render.world()}) {
    w->insert_resource(RenderInstance{parts.instance});
    w->insert_resource(RenderAdapter{parts.adapter});
    w->insert_resource(RenderDevice{parts.device});
    w->insert_resource(RenderQueue{parts.device.queue()});
  }
  // The null pool makes the cache compile on the global AsyncComputeTaskPool, unless synchronous
  // compilation is set.
  render.insert_resource(PipelineCache(parts.device, {wake_up, settings.synchronous_pipeline_compilation, nullptr}));
  render.insert_resource(RenderWakeUp{wake_up});
  // ViewUniformsPlugin reads RenderDevice while it builds, so this has to stay below the
  // insertions above.
  app.add_plugin(CameraPlugin{});
  app.add_plugin(ViewTargetPlugin{});
  app.add_plugin(ViewUniformsPlugin{});
  app.add_plugin(RenderGraphPlugin{});
}

}  // namespace kd::render
