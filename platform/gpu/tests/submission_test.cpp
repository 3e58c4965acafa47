// Submission on a real device: serials to wait for, read-backs whose caller
// stops waiting, a submit that is undone, a lost device, and the staging
// memory that queue writes go through.
#include <numeric>
#include <thread>

#include "gpu_fixture.hpp"
#include "internal.hpp"

// A late write into a caller's returned frame shows only with this on.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace kd::gpu::testing {
namespace {

using detail::Access;
using detail::DeviceCore;

class SubmissionTest : public GpuTest {
 protected:
  size_t staging_chunks() {
    DeviceCore& core = *Access::core(device);
    std::lock_guard lock(core.pending_mutex);
    return core.staging_chunks.size();
  }
  GpuResult<Texture> texture(const char* label, uint32_t w, uint32_t h) {
    return device.create_texture({label, {w, h, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                  TextureUsage::COPY_SRC | TextureUsage::COPY_DST, {}});
  }
};

// A read-back that stops waiting at once; its frame is gone when the mapping
// is answered.
[[gnu::noinline]] GpuResult<std::vector<std::byte>> give_up_at_once(const Device& device, const Texture& t) {
  return read_texture(device, t, 0, std::chrono::nanoseconds(0));
}

// Calls that reuse the stack where the abandoned read-back's frame was.
[[gnu::noinline]] int scribble_stack(int depth) {
  volatile char bytes[512];
  for (auto& b : bytes) b = static_cast<char>(depth);
  return depth == 0 ? bytes[0] : scribble_stack(depth - 1) + bytes[1];
}

TEST_F(SubmissionTest, ReadBacksWhoseCallerGivesUpOrRacesAnotherPollerStaySound) {
  // Large enough that the copy is still running when the caller gives up.
  constexpr uint32_t kSide = 2048;
  auto tex = texture("LargeReadBack", kSide, kSide);
  ASSERT_TRUE(tex.ok());
  std::vector<uint32_t> texels(size_t(kSide) * kSide);
  std::iota(texels.begin(), texels.end(), 7u);
  int given_up = 0;
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(queue.write_texture({*tex}, bytes(texels), {}, {kSide, kSide, 1}).ok());
    auto r = give_up_at_once(device, *tex);
    if (r.ok()) {
      EXPECT_EQ(r->size(), texels.size() * 4);
      continue;
    }
    EXPECT_EQ(r.error().kind, GpuError::Kind::timeout) << r.error().message;
    ++given_up;
    EXPECT_NE(scribble_stack(16), -1);
    device.poll(true);  // answers the mapping nobody waits for any more
  }
  EXPECT_GT(given_up, 0) << "the copy always finished before the caller gave up";

  // Another thread polling all the time answers some of the mappings that
  // read-backs wait for.
  auto small = device.create_buffer({"SmallReadBack", 256, BufferUsage::COPY_SRC | BufferUsage::COPY_DST});
  ASSERT_TRUE(small.ok());
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) device.poll(false);
  });
  for (uint32_t i = 0; i < 40; ++i) {
    std::vector<uint32_t> words(64, i);
    ASSERT_TRUE(queue.write_buffer(*small, 0, bytes(words)).ok());
    auto back = read_buffer(device, *small);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(std::memcmp(back->data(), words.data(), 256), 0) << i;
  }
  stop = true;
  poller.join();

  auto full = read_texture(device, *tex);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(std::memcmp(full->data(), texels.data(), full->size()), 0);
}

TEST_F(SubmissionTest, SubmitsReturnSerialsThatCanBeWaitedFor) {
  auto target = OffscreenTarget::create(device, 8, 8);
  ASSERT_TRUE(target.ok());
  std::vector<SubmissionIndex> serials;
  for (int i = 0; i < 3; ++i) {
    CommandEncoder enc = device.create_command_encoder("Serial");
    enc.begin_render_pass({"Clear", {RenderPassColorAttachment{target->view()}}, {}}).end();
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok());
    auto s = queue.submit({*cb});
    ASSERT_TRUE(s.ok());
    if (!serials.empty()) {
      EXPECT_GT(*s, serials.back());
    }
    serials.push_back(*s);
  }
  // Another thread waits for the last one while this one keeps submitting.
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = device.wait_for(serials.back()).ok(); });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.submit({}).ok());
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_GE(Access::core(device)->completed_serial(), serials.back().serial);
  // A serial not handed out yet cannot be waited for.
  auto future = device.wait_for({serials.back().serial + 1000});
  ASSERT_FALSE(future.ok());
  EXPECT_EQ(future.error().kind, GpuError::Kind::validation);
}

// Everything a submit changes while it records is given back when the queue
// refuses it: the staged writes run with the next submit, textures keep the
// layout the GPU has them in, and the command buffers stay unsubmitted.
TEST_F(SubmissionTest, ASubmitThatIsUndoneKeepsStagedWritesAndTrackedLayouts) {
  auto tex = texture("Undone", 4, 4);
  ASSERT_TRUE(tex.ok());
  auto out = device.create_buffer({"UndoneCopy", 64, BufferUsage::COPY_SRC | BufferUsage::COPY_DST});
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(queue.submit({}).ok());  // clears the new objects
  device.poll(true);
  detail::TextureImpl& t = *Access::impl(*tex);
  const VkImageLayout settled = t.layout;

  std::vector<uint32_t> texels(16);
  std::iota(texels.begin(), texels.end(), 100u);
  ASSERT_TRUE(queue.write_texture({*tex}, bytes(texels), {}, {4, 4, 1}).ok());
  CommandEncoder enc = device.create_command_encoder("UndoneEncoder");
  enc.copy_texture_to_buffer({*tex}, {*out}, {4, 4, 1});
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok());

  DeviceCore& core = *Access::core(device);
  {
    std::lock_guard lock(core.queue_mutex);
    const size_t free_buffers = core.free_command_buffers.size();
    std::vector<CommandBuffer> buffers{*cb};
    auto sub = core.record_submission(buffers);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(t.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    {
      std::lock_guard pending(core.pending_mutex);
      EXPECT_TRUE(core.pending.empty());
    }
    core.undo_submission(*sub);
    EXPECT_EQ(t.layout, settled);
    EXPECT_EQ(core.free_command_buffers.size(), free_buffers + (free_buffers == 0 ? 1 : 0))
        << "the command buffer went back to the pool";
    std::lock_guard pending(core.pending_mutex);
    EXPECT_EQ(core.pending.size(), 1u);
  }
  // A later write to the same texture still lands after the restored one.
  std::vector<uint32_t> corner{9};
  ASSERT_TRUE(queue.write_texture({*tex}, bytes(corner), {}, {1, 1, 1}).ok());
  ASSERT_TRUE(queue.submit({*cb}).ok());
  auto copied = read_buffer(device, *out);
  ASSERT_TRUE(copied.ok());
  std::vector<uint32_t> words(16);
  std::memcpy(words.data(), copied->data(), 64);
  EXPECT_EQ(words[0], 9u);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(words[i], texels[i]) << i;
}

TEST_F(SubmissionTest, ALostDeviceIsAnErrorOfItsOwnKind) {
  DeviceCore& core = *Access::core(device);
  GpuError e = core.fail(VK_ERROR_DEVICE_LOST, "queue submission", "TestDevice");
  EXPECT_EQ(e.kind, GpuError::Kind::device_lost);
  // Later submits are refused with the same kind instead of reaching the driver.
  auto s = queue.submit({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, GpuError::Kind::device_lost);
  EXPECT_NE(s.error().message.find("TestDevice"), std::string::npos);
  EXPECT_EQ(detail::vk_error(VK_ERROR_OUT_OF_DEVICE_MEMORY, "x", "y").kind, GpuError::Kind::out_of_memory);
}

TEST_F(SubmissionTest, StagingMemoryGoesBackWhenIdleAndPaddedRowsNeedNoCopyOfTheRegion) {
  ASSERT_TRUE(queue.submit({}).ok());
  device.poll(true);
  const size_t before = staging_chunks();
  // Three writes of 6 MiB need a chunk each; one of 20 MiB a chunk of its own size.
  auto big = device.create_buffer({"Big", 38ull << 20, BufferUsage::COPY_DST | BufferUsage::COPY_SRC});
  ASSERT_TRUE(big.ok());
  std::vector<std::byte> six(6u << 20, std::byte{1}), twenty(20u << 20, std::byte{2});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.write_buffer(*big, uint64_t(i) * six.size(), six).ok());
  ASSERT_TRUE(queue.write_buffer(*big, 18ull << 20, twenty).ok());
  EXPECT_GE(staging_chunks(), 4u);

  // A padded write that does not fit the rest of the current chunk.
  constexpr uint32_t kSide = 700, kPitch = kSide * 4 + 64;
  auto tex = texture("Padded", kSide, kSide);
  ASSERT_TRUE(tex.ok());
  std::vector<uint8_t> padded(size_t(kPitch) * kSide);
  for (size_t i = 0; i < padded.size(); ++i) padded[i] = uint8_t(i * 31 + i / kPitch);
  ASSERT_TRUE(queue.write_texture({*tex}, bytes(padded), {0, kPitch, std::nullopt}, {kSide, kSide, 1}).ok());
  ASSERT_TRUE(queue.submit({}).ok());
  device.poll(true);
  auto back = read_texture(device, *tex);
  ASSERT_TRUE(back.ok());
  int wrong = 0;
  for (uint32_t y = 0; y < kSide; ++y)
    wrong += std::memcmp(back->data() + size_t(y) * kSide * 4, padded.data() + size_t(y) * kPitch, kSide * 4) != 0;
  EXPECT_EQ(wrong, 0);

  // Idle chunks go back to the driver; one of the usual size stays.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(queue.submit({}).ok());
    device.poll(true);
  }
  EXPECT_LE(staging_chunks(), std::max<size_t>(before, 1));
  auto contents = read_buffer(device, *big);
  ASSERT_TRUE(contents.ok());
  EXPECT_EQ((*contents)[0], std::byte{1});
  EXPECT_EQ((*contents)[(38ull << 20) - 1], std::byte{2});
}

}  // namespace
}  // namespace kd::gpu::testing
