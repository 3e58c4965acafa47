// The render set-up as start-up adds it, on the machine's Vulkan (lavapipe in CI).
#include "utils/render_plugin_wrapper.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kd/log.hpp"
#include "plugins/telvo_app/cli_args.hpp"
#include "kd/window/event_loop.hpp"

namespace {
using kd_core::Backend;
using kd_core::utils::gpu_backends;
using kd_core::utils::RenderPluginWrapper;

kd::render::RenderSettings settings_for(std::vector<Backend> preference) {
  kd::render::RenderSettings s;
  s.backends = gpu_backends(preference);
  s.synchronous_pipeline_compilation = true;  // the wrapper turns it off
  return s;
}

TEST(RenderSetUp, BackendListKeepsItsOrder) {
  EXPECT_EQ(gpu_backends({Backend::Dx12, Backend::Vulkan}),
            (std::vector<kd::gpu::Backend>{kd::gpu::Backend::dx12, kd::gpu::Backend::vulkan}));
  EXPECT_EQ(gpu_backends(kd_core::CliArgs{}.backend_preference()),
            (std::vector<kd::gpu::Backend>{kd::gpu::Backend::vulkan, kd::gpu::Backend::dx12, kd::gpu::Backend::metal}));
}

TEST(RenderSetUp, WrapperAddsTheRenderPluginWithTheProxyWakeUp) {
  kd::app::App app;
  app.insert_resource(kd::window::EventLoopProxy{});  // a loop that has ended: posts fail quietly
  app.add_plugin(RenderPluginWrapper{settings_for({Backend::Dx12, Backend::Vulkan})});
  EXPECT_TRUE(app.is_plugin_added<kd::render::RenderPlugin>());
  const auto* device = app.world().get_resource<kd::render::RenderDevice>();
  ASSERT_TRUE(device);
  EXPECT_TRUE(static_cast<bool>(device->device));
  EXPECT_EQ(device->device.adapter_info().backend, kd::gpu::Backend::vulkan);
  ASSERT_TRUE(app.get_render_app());
  EXPECT_TRUE(app.get_render_app()->world().contains_resource<kd::render::PipelineCache>());
  // Called from any thread, any number of times, after the loop is gone.
  auto wake = kd_core::utils::wake_up_callback(app.world().resource<kd::window::EventLoopProxy>());
  std::thread([&] { wake(); wake(); }).join();
}

TEST(RenderSetUpDeathTest, NoAdapterAndNoProxyEndTheProgram) {
  EXPECT_DEATH(
      {
        kd::log::use_stderr();  // the panic line is what the death test reads
        kd::app::App app;
        app.insert_resource(kd::window::EventLoopProxy{});
        app.add_plugin(RenderPluginWrapper{settings_for({Backend::Metal})});
      },
      "Unable to find a GPU! Make sure you have installed required drivers!");
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        kd::app::App app;
        app.add_plugin(RenderPluginWrapper{settings_for({Backend::Vulkan})});
      },
      "Requested resource kd::window::EventLoopProxy does not exist");
}
}  // namespace
