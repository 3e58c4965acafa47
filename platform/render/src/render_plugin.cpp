#include "kd/render/render_plugin.hpp"

#include "kd/assert.hpp"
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

void RenderPlugin::build(app::App& app) {
  Instance instance = Instance::create();
  auto adapter = instance.request_adapter({settings.backends, settings.power_preference});
  if (!adapter) kd::panic(adapter.error().message);
  DeviceDescriptor dd;
  dd.label = "RenderDevice";
  auto device = adapter->request_device(dd);
  if (!device) kd::panic(fmt::format("Failed to create the GPU device: {}", device.error().message));
  const AdapterInfo& info = adapter->info();
  log.info("GPU: {} ({})", info.name, info.device_type == DeviceType::cpu ? "CPU" : "GPU");

  app::SubApp& render = app.render_app();
  for (app::World* w : {&app.world(), &render.world()}) {
    w->insert_resource(RenderInstance{instance});
    w->insert_resource(RenderAdapter{*adapter});
    w->insert_resource(RenderDevice{*device});
    w->insert_resource(RenderQueue{device->queue()});
  }
  render.insert_resource(PipelineCache(*device, {wake_up, settings.synchronous_pipeline_compilation, nullptr}));
  app.add_plugin(CameraPlugin{});
  app.add_plugin(ViewTargetPlugin{});
  app.add_plugin(ViewUniformsPlugin{});
  app.add_plugin(RenderGraphPlugin{});
}

}  // namespace kd::render
