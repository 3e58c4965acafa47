// Submission: staged writes and recorded commands go into one Vulkan command
// buffer per submit, signalled on the device's timeline; finished work is retired.
#include <unordered_set>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// One global memory barrier: writes made by earlier commands in this queue's submission order
// become visible to later reads and writes. It touches no image layout, so a layout change still
// needs transition().
void full_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(cb, &di);
}

void transition(VkCommandBuffer cb, TextureImpl& tex, VkImageLayout layout) {
  // When the layout already matches, no barrier is recorded, so this call gives no ordering
  // between two uses in the same layout. A caller that needs that has to use full_barrier().
  if (tex.layout == layout) return;
  VkImageMemoryBarrier2 ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  ib.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  ib.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  ib.oldLayout = tex.layout;
  ib.newLayout = layout;
  ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.image = tex.image;
  // The range covers the whole image, because TextureImpl tracks a single layout for its mips and
  // layers together.
  ib.subresourceRange = {tex.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &ib;
  vkCmdPipelineBarrier2(cb, &di);
  // The tracked layout changes when the command is recorded, before the GPU has run it. That is
  // why Recording saves the old value and can put it back.
  tex.layout = layout;
}

void Recording::save(TextureImpl& t) {
  // Only the first save of a texture in a recording counts. A later one would capture a state this
  // recording has already changed, and undo() would restore the wrong layout.
  if (!saved_textures.insert(&t).second) return;
  saved.push_back({&t, t.layout, t.acquire_semaphore});
}

void Recording::transition(TextureImpl& t, VkImageLayout layout) {
  save(t);
  detail::transition(cb, t, layout);
}

void Recording::use(TextureImpl& t) {
  save(t);
  t.last_use_serial = serial;
  // The acquire semaphore is consumed by the first use: it moves into waits and the texture's
  // field is cleared. A second use in the same recording returns here, so the submission does not
  // wait twice on one binary semaphore.
  if (t.acquire_semaphore == VK_NULL_HANDLE) return;
  VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  w.semaphore = t.acquire_semaphore;
  w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  waits.push_back(w);
  // The semaphore is still being waited on by the GPU after submission, so it goes to the free
  // list through the in-flight entry, once that serial has completed.
  recycle.push_back(t.acquire_semaphore);
  t.acquire_semaphore = VK_NULL_HANDLE;
}

// Puts layouts and acquire semaphores back as they were before the recording. Dropping recycle
// matters as much: the restored semaphores belong to their textures again and must not also reach
// the free list.
void Recording::undo() {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    it->texture->layout = it->layout;
    it->texture->acquire_semaphore = it->acquire;
  }
  saved.clear();
  saved_textures.clear();
  waits.clear();
  recycle.clear();
}

GpuError DeviceCore::fail(VkResult result, std::string_view what, std::string_view label) {
  // The exchange makes the loss get logged once, even when several threads see it. The flag stays
  // set, and begin_recording() then refuses new work.
  if (result == VK_ERROR_DEVICE_LOST && !lost.exchange(true)) log.error("device '{}' was lost", this->label);
  return vk_error(result, what, label);
}

uint64_t DeviceCore::completed_serial() {
  uint64_t value = 0;
  if (VkResult r = vkGetSemaphoreCounterValue(device, timeline, &value); r != VK_SUCCESS) {
    (void)fail(r, "timeline query", label);
    // A failed query reads as serial 0, so work with a higher serial is treated as unfinished and
    // its resources stay alive.
    return 0;
  }
  return value;
}

GpuResult<VkCommandBuffer> DeviceCore::take_command_buffer() {
  if (!free_command_buffers.empty()) {
    VkCommandBuffer cb = free_command_buffers.back();
    free_command_buffers.pop_back();
    return cb;
  }
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = command_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (VkResult r = vkAllocateCommandBuffers(device, &ai, &cb); r != VK_SUCCESS)
    return Err(fail(r, "command buffer allocation", label));
  return cb;
}

// Resetting one buffer requires that the GPU is done with it and that the pool allows individual
// resets. Callers pass either a buffer that was not submitted or one whose serial has completed.
void DeviceCore::give_back_command_buffer(VkCommandBuffer cb) {
  // One that cannot be reset is not used again.
  if (VkResult r = vkResetCommandBuffer(cb, 0); r != VK_SUCCESS) {
    (void)fail(r, "command buffer reset", label);
    vkFreeCommandBuffers(device, command_pool, 1, &cb);
    return;
  }
  free_command_buffers.push_back(cb);
}

GpuResult<VkSemaphore> DeviceCore::take_binary_semaphore() {
  if (!free_binary_semaphores.empty()) {
    VkSemaphore s = free_binary_semaphores.back();
    free_binary_semaphores.pop_back();
    return s;
  }
  VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkSemaphore s = VK_NULL_HANDLE;
  if (VkResult r = vkCreateSemaphore(device, &sci, nullptr, &s); r != VK_SUCCESS)
    return Err(fail(r, "semaphore creation", label));
  return s;
}

// Moves finished submissions from the front of in_flight to `done`. Serials rise along the queue,
// so the loop may stop at the first unfinished one: with 5, 6, 7 in flight and 6 completed, 5 and
// 6 leave. The keep-alive references travel with them, so the caller decides where they are
// dropped.
void DeviceCore::retire_locked(std::vector<InFlight>& done) {
  const uint64_t completed = completed_serial();
  while (!in_flight.empty() && in_flight.front().serial <= completed) {
    InFlight& f = in_flight.front();
    give_back_command_buffer(f.commands);
    for (VkSemaphore s : f.binary_semaphores_to_recycle) free_binary_semaphores.push_back(s);
    done.push_back(std::move(f));
    in_flight.pop_front();
  }
}

GpuResult<Recording> DeviceCore::begin_recording() {
  if (lost) return Err(GpuError{GpuError::Kind::device_lost, fmt::format("device '{}' was lost", label)});
  auto cb = take_command_buffer();
  if (!cb) return Err(cb.error());
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(*cb, &bi); r != VK_SUCCESS) {
    give_back_command_buffer(*cb);
    return Err(fail(r, "command recording", label));
  }
  Recording rec;
  rec.cb = *cb;
  // The serial is taken but next_serial is not advanced yet, so two recordings must not be open at
  // once. Queue::submit holds queue_mutex for this whole span.
  rec.serial = next_serial;
  return rec;
}

void DeviceCore::abandon(Recording& rec) {
  rec.undo();
  if (rec.cb != VK_NULL_HANDLE) give_back_command_buffer(rec.cb);
  rec.cb = VK_NULL_HANDLE;
}

GpuResult<Submission> DeviceCore::record_submission(std::vector<CommandBuffer>& buffers) {
  auto rec = begin_recording();
  if (!rec) return Err(rec.error());
  Submission sub;
  sub.rec = std::move(*rec);
  {
    // Operations and the chunks holding their bytes are taken under one lock, so a write staged by
    // another thread lands wholly in this submission or wholly in the next.
    std::lock_guard pending_lock(pending_mutex);
    sub.ops.swap(pending);
    sub.chunks.swap(chunks_in_pending);
    current_chunk = nullptr;
  }
  // Staged writes are recorded ahead of the command buffers, so those commands see data written
  // before the submit.
  record_pending(sub.rec, sub.ops);
  for (PendingOp& op : sub.ops) {
    if (op.buffer) sub.keep_alive.push_back(op.buffer);
    if (op.texture) sub.keep_alive.push_back(op.texture);
  }
  for (CommandBuffer& b : buffers) {
    replay(sub.rec, *Access::state(b));
    sub.keep_alive.push_back(Access::state(b));
  }
  return sub;
}

// Safe to call after submit_recording() has failed and already abandoned the recording: by then
// the saved lists are empty and cb is null, so the second abandon changes nothing.
void DeviceCore::undo_submission(Submission& sub) {
  abandon(sub.rec);
  // Nothing ran: the staged writes go to the next submit, ahead of later ones.
  restore_pending(std::move(sub.ops), std::move(sub.chunks));
  sub.keep_alive.clear();
}

GpuResult<uint64_t> DeviceCore::submit_recording(Recording& rec, std::vector<std::shared_ptr<void>> keep_alive,
                                                 VkSemaphore signal_binary) {
  if (VkResult r = vkEndCommandBuffer(rec.cb); r != VK_SUCCESS) {
    abandon(rec);
    return Err(fail(r, "command recording", label));
  }
  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cbi.commandBuffer = rec.cb;
  VkSemaphoreSubmitInfo signals[2]{{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}, {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  signals[0].semaphore = timeline;
  signals[0].value = rec.serial;
  signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  signals[1].semaphore = signal_binary;
  signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.waitSemaphoreInfoCount = static_cast<uint32_t>(rec.waits.size());
  si.pWaitSemaphoreInfos = rec.waits.data();
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  // The timeline is signalled in either case; the binary semaphore is added only if one was
  // passed. Its value field stays zero, as binary semaphores ignore it.
  si.signalSemaphoreInfoCount = signal_binary != VK_NULL_HANDLE ? 2 : 1;
  si.pSignalSemaphoreInfos = signals;
  if (VkResult r = vkQueueSubmit2(queue, 1, &si, VK_NULL_HANDLE); r != VK_SUCCESS) {
    abandon(rec);
    return Err(fail(r, "queue submission", label));
  }
  InFlight flight;
  flight.serial = rec.serial;
  flight.commands = rec.cb;
  flight.keep_alive = std::move(keep_alive);
  flight.binary_semaphores_to_recycle = std::move(rec.recycle);
  // The counter advances only after a successful submit. After a failure the next recording reuses
  // the same serial, so no timeline value is left that nothing will signal.
  next_serial = rec.serial + 1;
  in_flight.push_back(std::move(flight));
  // The in-flight entry owns the command buffer now; clearing the handle keeps a later abandon()
  // from resetting it while the GPU runs it.
  rec.cb = VK_NULL_HANDLE;
  return rec.serial;
}

GpuStatus DeviceCore::wait_for(uint64_t serial, std::optional<std::chrono::nanoseconds> timeout) {
  if (serial == 0) return kd::Unit{};
  // No lock is held while waiting: other threads keep submitting and writing.
  VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &timeline;
  wi.pValues = &serial;
  // No timeout waits without limit, and a negative one is clamped to 0, which merely polls.
  // Without the clamp, -1 would turn into a huge unsigned wait.
  const uint64_t ns = timeout ? static_cast<uint64_t>(std::max<int64_t>(timeout->count(), 0)) : UINT64_MAX;
  VkResult r = vkWaitSemaphores(device, &wi, ns);
  if (r == VK_TIMEOUT)
    return Err(GpuError{GpuError::Kind::timeout, fmt::format("submission {} of device '{}' is not done yet", serial, label)});
  if (r != VK_SUCCESS) return Err(fail(r, "waiting for submitted work", label));
  return kd::Unit{};
}

}  // namespace detail

using namespace detail;

GpuResult<SubmissionIndex> Queue::submit(std::vector<CommandBuffer> buffers) const {
  DeviceCore& core = *owner_->core;
  for (const CommandBuffer& b : buffers) {
    if (!Access::state(b)) return Err(invalid("submitted an empty command buffer"));
    if (Access::state(b)->core.get() != &core)
      return Err(invalid(fmt::format("command buffer '{}' belongs to another device", Access::state(b)->label)));
  }
  // Declared before the lock so that it is destroyed after the lock is released: dropping the last
  // references to finished resources then runs their destructors outside queue_mutex.
  std::vector<InFlight> retired;
  std::lock_guard lock(core.queue_mutex);
  for (const CommandBuffer& b : buffers) {
    if (Access::state(b)->submitted)
      return Err(invalid(fmt::format("command buffer '{}' was already submitted", Access::state(b)->label)));
  }
  // The submitted flag cannot catch a repeat inside one call, as it is set only at the end. Each
  // pair is compared instead: for {A, B, A} the match is found at i = 0, j = 2.
  for (size_t i = 0; i < buffers.size(); ++i)
    for (size_t j = i + 1; j < buffers.size(); ++j)
      if (Access::state(buffers[i]) == Access::state(buffers[j]))
        return Err(invalid(fmt::format("command buffer '{}' is submitted twice at once", Access::state(buffers[i])->label)));
  auto sub = core.record_submission(buffers);
  if (!sub) return Err(sub.error());
  auto serial = core.submit_recording(sub->rec, std::move(sub->keep_alive));
  if (!serial) {
    core.undo_submission(*sub);
    return Err(serial.error());
  }
  // The chunks' bytes are read by the GPU until this serial completes, so each is stamped with it.
  for (StagingChunk* c : sub->chunks) c->retire_serial = *serial;
  for (CommandBuffer& b : buffers) Access::state(b)->submitted = true;
  // The release increment pairs with the acquire load in submission_count().
  core.submissions.fetch_add(1, std::memory_order_release);
  core.retire_locked(retired);
  return SubmissionIndex{*serial};
}

uint64_t Queue::submission_count() const { return owner_->core->submissions.load(std::memory_order_acquire); }

void Queue::on_submitted_work_done(std::function<void()> callback) const {
  DeviceCore& core = *owner_->core;
  uint64_t serial;
  {
    std::lock_guard lock(core.queue_mutex);
    // The callback is tied to the newest submission made so far; later ones do not delay it. The
    // queue lock is dropped before callbacks_mutex is taken, so the two are not nested here.
    serial = core.next_serial - 1;
  }
  std::lock_guard lock(core.callbacks_mutex);
  core.done_callbacks.emplace_back(serial, std::move(callback));
}

}  // namespace kd::gpu
