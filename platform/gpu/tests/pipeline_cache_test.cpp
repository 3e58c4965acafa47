// The device's pipeline cache: one Vulkan cache that every compilation shares.
#include <cstdint>
#include <cstring>

#include <vulkan/vulkan.h>

#include "gpu_fixture.hpp"

namespace {

using namespace kd::gpu;
using kd::gpu::testing::GpuTest;

using PipelineCacheTest = GpuTest;

std::uint32_t word(const std::vector<std::byte>& data, std::size_t index) {
  std::uint32_t w = 0;
  std::memcpy(&w, data.data() + index * 4, 4);
  return w;
}

TEST_F(PipelineCacheTest, TheDeviceHasACacheOfThisAdapterThatCompilationsUse) {
  auto layout = device.create_pipeline_layout({"Empty", {}});
  ASSERT_TRUE(layout.ok());
  RenderPipelineDescriptor desc;
  desc.label = "Cached";
  desc.layout = *layout;
  desc.vertex = {shader("test_fullscreen.vert"), "main", {}};
  desc.fragment = FragmentState{shader("test_solid.frag"), "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
  const std::size_t before = device.pipeline_cache_data().size();
  ASSERT_TRUE(device.create_render_pipeline(desc).ok());

  // Vulkan's header: its length, version one, then the adapter's vendor id.
  const std::vector<std::byte> data = device.pipeline_cache_data();
  ASSERT_GE(data.size(), 16u + VK_UUID_SIZE);
  EXPECT_EQ(word(data, 0), 16u + VK_UUID_SIZE);
  EXPECT_EQ(word(data, 1), static_cast<std::uint32_t>(VK_PIPELINE_CACHE_HEADER_VERSION_ONE));
  EXPECT_EQ(word(data, 2), adapter.info().vendor);
  // A cache never loses entries by compiling.
  EXPECT_GE(data.size(), before);
}

}  // namespace
