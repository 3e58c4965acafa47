// Submission: staged writes and recorded commands go into one Vulkan command
// buffer per submit, signalled on the device's timeline; finished work is retired.


#include "internal.hpp"

namespace kd::gpu {
namespace detail {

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
  ib.subresourceRange = {tex.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &ib;
  vkCmdPipelineBarrier2(cb, &di);
  tex.layout = layout;
}

uint64_t DeviceCore::completed_serial() const {
  uint64_t value = 0;
  vkGetSemaphoreCounterValue(device, timeline, &value);
  return value;
}

VkCommandBuffer DeviceCore::take_command_buffer() {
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
  vkAllocateCommandBuffers(device, &ai, &cb);
  return cb;
}

VkSemaphore DeviceCore::take_binary_semaphore() {
  if (!free_binary_semaphores.empty()) {
    VkSemaphore s = free_binary_semaphores.back();
    free_binary_semaphores.pop_back();
    return s;
  }
  VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkSemaphore s = VK_NULL_HANDLE;
  vkCreateSemaphore(device, &sci, nullptr, &s);
  return s;
}

void DeviceCore::retire_locked(std::vector<InFlight>& done) {
  const uint64_t completed = completed_serial();
  while (!in_flight.empty() && in_flight.front().serial <= completed) {
    InFlight& f = in_flight.front();
    vkResetCommandBuffer(f.commands, 0);
    free_command_buffers.push_back(f.commands);
    for (VkSemaphore s : f.binary_semaphores_to_recycle) free_binary_semaphores.push_back(s);
    done.push_back(std::move(f));
    in_flight.pop_front();
  }
}

}  // namespace detail

using namespace detail;

GpuStatus Queue::submit(std::vector<CommandBuffer> buffers) const {
  DeviceCore& core = *owner_->core;
  for (const CommandBuffer& b : buffers) {
    if (!b.state_) return Err(invalid("submitted an empty command buffer"));
    if (b.state_->core.get() != &core)
      return Err(invalid(fmt::format("command buffer '{}' belongs to another device", b.state_->label)));
  }
  std::vector<InFlight> retired;
  std::lock_guard lock(core.queue_mutex);
  for (const CommandBuffer& b : buffers) {
    if (b.state_->submitted)
      return Err(invalid(fmt::format("command buffer '{}' was already submitted", b.state_->label)));
  }
  for (size_t i = 0; i < buffers.size(); ++i)
    for (size_t j = i + 1; j < buffers.size(); ++j)
      if (buffers[i].state_ == buffers[j].state_)
        return Err(invalid(fmt::format("command buffer '{}' is submitted twice at once", buffers[i].state_->label)));
  std::vector<PendingOp> ops;
  std::vector<StagingChunk*> chunks;
  {
    std::lock_guard pending_lock(core.pending_mutex);
    ops.swap(core.pending);
    chunks.swap(core.chunks_in_pending);
    core.current_chunk = nullptr;
  }
  const uint64_t serial = core.next_serial;
  for (StagingChunk* c : chunks) c->retire_serial = serial;

  InFlight flight;
  flight.serial = serial;
  flight.commands = core.take_command_buffer();
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(flight.commands, &bi);
  record_pending(flight.commands, ops, serial);
  for (PendingOp& op : ops) {
    if (op.buffer) flight.keep_alive.push_back(op.buffer);
    if (op.texture) flight.keep_alive.push_back(op.texture);
  }
  std::vector<VkSemaphoreSubmitInfo> waits;
  for (CommandBuffer& b : buffers) {
    replay(flight.commands, *b.state_, serial, waits, flight.binary_semaphores_to_recycle);
    b.state_->submitted = true;
    flight.keep_alive.push_back(b.state_);
  }
  vkEndCommandBuffer(flight.commands);

  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cbi.commandBuffer = flight.commands;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = core.timeline;
  signal.value = serial;
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.waitSemaphoreInfoCount = static_cast<uint32_t>(waits.size());
  si.pWaitSemaphoreInfos = waits.data();
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  si.signalSemaphoreInfoCount = 1;
  si.pSignalSemaphoreInfos = &signal;
  VkResult r = vkQueueSubmit2(core.queue, 1, &si, VK_NULL_HANDLE);
  if (r != VK_SUCCESS) {
    vkResetCommandBuffer(flight.commands, 0);
    core.free_command_buffers.push_back(flight.commands);
    for (StagingChunk* c : chunks) c->retire_serial = 0;
    return Err(vk_error(r, "queue submission", core.label));
  }
  core.next_serial = serial + 1;
  core.in_flight.push_back(std::move(flight));
  core.retire_locked(retired);
  return kd::Unit{};
}

void Queue::on_submitted_work_done(std::function<void()> callback) const {
  DeviceCore& core = *owner_->core;
  uint64_t serial;
  {
    std::lock_guard lock(core.queue_mutex);
    serial = core.next_serial - 1;
  }
  std::lock_guard lock(core.callbacks_mutex);
  core.done_callbacks.emplace_back(serial, std::move(callback));
}

}  // namespace kd::gpu
