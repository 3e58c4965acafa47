// The device: its end, polling for finished work and the callbacks it runs.
#include <algorithm>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

void DeviceCore::run_callbacks() {
  const uint64_t completed = completed_serial();
  std::vector<MapRequest> maps;
  std::vector<std::function<void()>> dones;
  {
    std::lock_guard lock(callbacks_mutex);
    auto ready_map = std::stable_partition(map_requests.begin(), map_requests.end(),
                                           [&](const MapRequest& m) { return m.serial > completed; });
    std::move(ready_map, map_requests.end(), std::back_inserter(maps));
    map_requests.erase(ready_map, map_requests.end());
    auto ready_done = std::stable_partition(done_callbacks.begin(), done_callbacks.end(),
                                            [&](const auto& d) { return d.first > completed; });
    for (auto it = ready_done; it != done_callbacks.end(); ++it) dones.push_back(std::move(it->second));
    done_callbacks.erase(ready_done, done_callbacks.end());
  }
  for (MapRequest& m : maps) {
    BufferImpl& b = *m.buffer;
    {
      std::lock_guard lock(b.map_mutex);
      b.map_state = BufferImpl::MapState::mapped;
      b.map_offset = m.offset;
      b.map_size = m.size;
      if (!b.coherent) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = b.memory;
        range.size = VK_WHOLE_SIZE;
        vkInvalidateMappedMemoryRanges(device, 1, &range);
      }
    }
    if (m.callback) m.callback(kd::Unit{});
  }
  for (auto& d : dones) d();
}

void DeviceCore::poll(bool wait) {
  std::vector<InFlight> done;
  {
    std::lock_guard lock(queue_mutex);
    if (wait && next_serial > 1) {
      uint64_t value = next_serial - 1;
      VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wi.semaphoreCount = 1;
      wi.pSemaphores = &timeline;
      wi.pValues = &value;
      vkWaitSemaphores(device, &wi, UINT64_MAX);
    }
    retire_locked(done);
  }
  done.clear();  // releases objects outside the lock
  run_callbacks();
}

DeviceCore::~DeviceCore() {
  if (device == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device);
  for (StagingChunk* c : staging_chunks) {
    vkDestroyBuffer(device, c->buffer, nullptr);
    vkFreeMemory(device, c->memory, nullptr);
    delete c;
  }
  for (VkSemaphore s : free_binary_semaphores) vkDestroySemaphore(device, s, nullptr);
  for (auto& pool : pools) {
    for (auto& block : pool->blocks) vkFreeMemory(device, block->memory, nullptr);
  }
  if (timeline) vkDestroySemaphore(device, timeline, nullptr);
  if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
  if (pipeline_cache) vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  vkDestroyDevice(device, nullptr);
}

DeviceOwner::~DeviceOwner() {
  if (!core) return;
  // Queued compilations are dropped without compiling (their pipelines end as
  // failed) once the one running has ended; objects held by in-flight work and
  // staged writes are released, which breaks their references to the core.
  core->stop_compile_thread();
  std::deque<std::function<void(bool)>> jobs;
  {
    std::lock_guard lock(core->compile_mutex);
    jobs.swap(core->compile_jobs);
  }
  for (auto& job : jobs) job(false);  // their pipelines end as failed
  jobs.clear();
  std::deque<InFlight> flights;
  std::vector<PendingOp> ops;
  {
    std::lock_guard lock(core->queue_mutex);
    if (core->device) vkDeviceWaitIdle(core->device);
    for (InFlight& f : core->in_flight) {
      for (VkSemaphore s : f.binary_semaphores_to_recycle) core->free_binary_semaphores.push_back(s);
    }
    flights.swap(core->in_flight);
    std::lock_guard pending_lock(core->pending_mutex);
    ops.swap(core->pending);
  }
  flights.clear();
  ops.clear();
  std::vector<MapRequest> maps;
  {
    std::lock_guard lock(core->callbacks_mutex);
    maps.swap(core->map_requests);
    core->done_callbacks.clear();
  }
  for (MapRequest& m : maps) {
    if (m.callback) m.callback(Err(GpuError{GpuError::Kind::validation, "device destroyed before the mapping"}));
  }
}

}  // namespace detail

using namespace detail;

const Limits& Device::limits() const { return owner_->core->limits; }
const Features& Device::features() const { return owner_->core->features; }
const AdapterInfo& Device::adapter_info() const { return owner_->core->adapter->info; }

Queue Device::queue() const {
  Queue q;
  q.owner_ = owner_;
  return q;
}

void Device::poll(bool wait) const { owner_->core->poll(wait); }

CommandEncoder Device::create_command_encoder(const std::string& label) const {
  CommandEncoder e;
  e.state_ = std::make_shared<EncoderState>();
  e.state_->core = owner_->core;
  e.state_->label = label;
  return e;
}

}  // namespace kd::gpu
