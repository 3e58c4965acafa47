/*
 * Uploads the words of changed storage-buffer assets to the GPU and keeps the finished buffers by
 * asset id. The prepare system takes the removed and changed assets from extraction, cancels or
 * starts uploads for them, and last gathers what the tasks have sent. An asset goes up at once or
 * through a task that waits for the upload budget; both ways size the buffer with the same
 * function and end in the same map. The tasks do not touch that map: they hand their buffer over a
 * channel.
 */
#include "plugins/telvo_render/storage_buffer_plugin.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/buffer_utils.hpp"
#include "plugins/telvo_render/rate_limit.hpp"
#include "plugins/telvo_render/render_step_set.hpp"

namespace kd_core::plugins::telvo_render::storage_buffer_plugin {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_render::storage_buffer_plugin"};

// All parameters are taken by value because they must live in the coroutine's own frame across its
// waits. The shared pointer keeps these words alive even when the asset is changed or removed
// meanwhile.
kd::app::Async<void> create_storage_buffer_task(std::shared_ptr<const std::vector<std::uint32_t>> words,
                                                kd::gpu::Device device, kd::gpu::Queue queue,
                                                rate_limit::TelvoGpuUploadRateLimiter limiter,
                                                kd::app::Sender<kd::gpu::Buffer> sender) {
  using kd::gpu::BufferUsage;
  const std::uint64_t size = storage_buffer_size(words->size(), device.limits().min_storage_buffer_offset_alignment);
  auto buffer = device.create_buffer(
      {"TelvoStorageBuffer", size, BufferUsage::STORAGE | BufferUsage::COPY_DST | BufferUsage::COPY_SRC, false});
  if (!buffer) {
    log.error("storage buffer of {} bytes not created: {}", size, buffer.error().message);
    co_return;
  }
  buffer_utils::RateLimitedBufferWrite write(std::as_bytes(std::span(*words)), *buffer);
  while (auto wait = write.advance(limiter, queue)) co_await *wait;
  if (write.error()) {
    log.error("storage buffer words not written: {}", write.error()->message);
    co_return;
  }
  (void)sender.try_send(*buffer);  // a removed asset's buffer is released here
  // Called after the send, so whatever it wakes can already find the buffer in the channel.
  limiter.wake_up();
}

/// The buffer made and written in this frame, its bytes taken from the frame's
/// budget at once. Nothing when they do not fit (it then goes by task) or the
/// buffer cannot be made or written (logged; `failed` set).
std::optional<kd::gpu::Buffer> create_storage_buffer_now(const std::vector<std::uint32_t>& words,
                                                         const kd::gpu::Device& device, const kd::gpu::Queue& queue,
                                                         const rate_limit::TelvoGpuUploadRateLimiter& limiter,
                                                         bool& failed) {
  using kd::gpu::BufferUsage;
  failed = false;
  const std::span<const std::byte> bytes = std::as_bytes(std::span(words));
  // Counts the bytes of the words, not the padded size: 65 words take 260 bytes of budget even
  // where the buffer is 512. Returning here with `failed` still false is what tells the caller to
  // use a task.
  if (!limiter.try_take(bytes.size())) return std::nullopt;
  const std::uint64_t size = storage_buffer_size(words.size(), device.limits().min_storage_buffer_offset_alignment);
  auto buffer = device.create_buffer(
      {"TelvoStorageBuffer", size, BufferUsage::STORAGE | BufferUsage::COPY_DST | BufferUsage::COPY_SRC, false});
  if (!buffer) {
    log.error("storage buffer of {} bytes not created: {}", size, buffer.error().message);
    failed = true;
    return std::nullopt;
  }
  if (auto written = queue.write_buffer(*buffer, 0, bytes); !written) {
    log.error("storage buffer words not written: {}", written.error().message);
    failed = true;
    return std::nullopt;
  }
  return *buffer;
}

}  // namespace

// Works by remainder, so the alignment need not be a power of two. With 65 words and alignment
// 256, b is 260, the remainder 4, and the result 260 + 256 - 4 = 512. Zero words give 0.
std::uint64_t storage_buffer_size(std::uint64_t words, std::uint32_t alignment) {
  const std::uint64_t a = std::max<std::uint32_t>(alignment, 4);
  const std::uint64_t b = 4 * words;
  return b % a == 0 ? b : b + a - b % a;
}

// Removals run before changes, so an asset in both lists ends up with its changed content. Both
// lists are emptied as they are read, which keeps an entry from being handled again in the next
// frame.
void prepare_telvo_storage_buffers(kd::app::SystemContext& ctx) {
  auto& tasks = ctx.local<PrepareTelvoStorageBufferTasks>();
  auto& changes = *ctx.world().get_resource_untracked<ChangedTelvoStorageBuffers>();
  auto& stored = ctx.resource_mut<RenderTelvoStorageBuffers>();
  for (StorageBufferId id : std::exchange(changes.removed, {})) {
    // The task goes together with the buffer; otherwise an upload still under way could put the
    // removed asset back at collection.
    tasks.cancel(id);
    stored.buffers.erase(id);
  }
  if (!changes.changed.empty()) {
    const auto& device = ctx.resource<kd::render::RenderDevice>().device;
    const auto& queue = ctx.resource<kd::render::RenderQueue>().queue;
    const auto& limiter = ctx.resource<rate_limit::TelvoGpuUploadRateLimiter>();
    kd::app::TaskPool& pool = kd::app::AsyncComputeTaskPool::get();
    for (auto& [id, asset] : std::exchange(changes.changed, {})) {
      if (asset.build_immediately) {
        bool failed = false;
        if (auto now = create_storage_buffer_now(*asset.words, device, queue, limiter, failed)) {
          // An upload of older content may still be running, and collecting it below would
          // overwrite the buffer just made.
          tasks.cancel(id);
          stored.buffers.insert_or_assign(id, std::move(*now));
          continue;
        }
        // Only a lack of budget falls through to a task; a failed creation or write is not tried
        // again that way.
        if (failed) continue;  // logged; an older buffer stays
      }
      auto [tx, rx] = kd::app::bounded_channel<kd::gpu::Buffer>(1);
      // Captures copies, since the task outlives this call and its references. The lambda is no
      // coroutine itself: it passes its captures on as parameters, which the coroutine then owns.
      auto task = pool.spawn([words = asset.words, device, queue, limiter, tx = std::move(tx)]() mutable {
        return create_storage_buffer_task(std::move(words), device, queue, limiter, std::move(tx));
      });
      tasks.insert(id, std::move(task), std::move(rx));
    }
  }
  // Replaces an entry only when the newer buffer has arrived, so until then the older one can
  // still be drawn with.
  tasks.collect([&](StorageBufferId id, kd::gpu::Buffer b) { stored.buffers.insert_or_assign(id, std::move(b)); });
}

void TelvoStorageBufferPlugin::build(kd::app::App& app) {
  using storage_buffer::TelvoStorageBuffer;
  // Another plugin may have added the extraction for this asset type already; it must not be added
  // twice.
  if (!app.is_plugin_added<kd::render::ExtractAssetsPlugin<TelvoStorageBuffer>>())
    app.add_plugin(kd::render::ExtractAssetsPlugin<TelvoStorageBuffer>{});
  kd::app::SubApp& render = app.render_app();
  render.init_resource<RenderTelvoStorageBuffers>();
  render.add_systems(kd::app::RenderSchedule,
                     KD_SYSTEM(prepare_telvo_storage_buffers).in_set(RenderStepSet::PrepareStorageBuffers));
}

}  // namespace kd_core::plugins::telvo_render::storage_buffer_plugin
