/*
 * Opens instance, adapter, device and queue in that order before each test, since each is made
 * from the one before, and stops the set-up at the first failure. Tests derive from the fixture
 * and use these handles directly.
 */
#pragma once
// A real device on whatever Vulkan adapter the machine has (lavapipe in CI).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kd/gpu/gpu.hpp"
#include "kd/gpu/shaders.hpp"

namespace kd::gpu::testing {

class GpuTest : public ::testing::Test {
 public:
  void SetUp() override {
    instance = Instance::create();
    auto a = instance.request_adapter({});
    ASSERT_TRUE(a.ok()) << a.error().message;
    adapter = *a;
    auto d = adapter.request_device({"TestDevice", [this] { ++compiled_callbacks; }});
    ASSERT_TRUE(d.ok()) << d.error().message;
    device = *d;
    queue = device.queue();
  }

  ShaderModule shader(const char* name) {
    auto m = device.create_shader_module({name, shader_spirv(name)});
    EXPECT_TRUE(m.ok()) << name;
    return m.ok() ? *m : ShaderModule{};
  }

  // The span points into v, which must outlive it.
  template <class T>
  static std::span<const std::byte> bytes(const std::vector<T>& v) {
    return std::as_bytes(std::span(v));
  }

  // Members are destroyed in reverse order, so queue and device go before the instance.
  Instance instance;
  Adapter adapter;
  Device device;
  Queue queue;
  std::atomic<int> compiled_callbacks{0};
};

}  // namespace kd::gpu::testing
