// The device: its end, polling for finished work and the callbacks it runs.
#include <algorithm>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// Counting starts at 1, apart from the 0 that id() gives for empty handles. Relaxed order is
// enough, as the numbers need to be unique but do not order other memory accesses.
uint64_t next_object_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Takes the requests whose serial has completed out of the shared lists under the lock, then runs
// them without it. A callback may therefore call map_async(), which takes callbacks_mutex itself.
// Mappings are served before the done callbacks.
void DeviceCore::run_callbacks() {
  const uint64_t completed = completed_serial();
  std::vector<MapRequest> maps;
  std::vector<std::function<void()>> dones;
  {
    std::lock_guard lock(callbacks_mutex);
    // Waiting requests move to the front and ready ones to the back, both in their old order. With
    // completed at 5, serials 3, 7, 5 become 7 | 3, 5, and the tail is moved out and erased.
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
    GpuStatus status = kd::Unit{};
    {
      std::lock_guard lock(b.map_mutex);
      VkResult r = VK_SUCCESS;
      // Without coherence the CPU could still see stale data after the GPU's writes, so the range
      // is invalidated before the caller gets access.
      if (!b.coherent) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = b.memory;
        range.size = VK_WHOLE_SIZE;
        r = vkInvalidateMappedMemoryRanges(device, 1, &range);
      }
      if (r == VK_SUCCESS) {
        b.map_state = BufferImpl::MapState::mapped;
        b.map_offset = m.offset;
        b.map_size = m.size;
      } else {
        // Back to unmapped, so that a later map_async() can try again.
        b.map_state = BufferImpl::MapState::unmapped;
        status = Err(fail(r, "mapping", b.label));
      }
    }
    // Called after map_mutex is released, because the callback will usually call
    // get_mapped_range(), which locks it.
    if (m.callback) m.callback(std::move(status));
  }
  for (auto& d : dones) d();
}

// Collects finished submissions, lets go of what they held, then runs their callbacks. With wait
// set it first waits for the newest submission made so far; work submitted by other threads after
// that point is not waited for.
void DeviceCore::poll(bool wait) {
  if (wait) {
    uint64_t last;
    {
      std::lock_guard lock(queue_mutex);
      // next_serial is the number the next submission will get, so the newest existing one is one
      // lower.
      last = next_serial - 1;
    }
    (void)wait_for(last, std::nullopt);  // a failure is logged
  }
  std::vector<InFlight> done;
  {
    std::lock_guard lock(queue_mutex);
    retire_locked(done);
  }
  done.clear();  // releases objects outside the lock
  {
    std::lock_guard lock(pending_mutex);
    release_idle_chunks();
  }
  run_callbacks();
}

// Runs when the last object referring to the core is gone. Whatever was created from the device
// has to be destroyed before vkDestroyDevice, and the GPU must be idle before that. A null device
// means there is nothing to clean up.
DeviceCore::~DeviceCore() {
  if (device == VK_NULL_HANDLE) return;
  if (VkResult r = vkDeviceWaitIdle(device); r != VK_SUCCESS) (void)fail(r, "waiting for the GPU at the end", label);
  // The chunks are held by plain pointers and owned by this list, hence the explicit delete.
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

// In-flight work, queued operations and map requests hold objects that in turn hold the core.
// Without emptying those lists here, the cycle would keep the core alive for good.
DeviceOwner::~DeviceOwner() {
  if (!core) return;
  // Queued compilations are dropped without compiling (their pipelines end as
  // failed) once the one running has ended; objects held by in-flight work and
  // staged writes are released, which breaks their references to the core.
  core->stop_compile_thread();
  std::deque<std::function<void(bool)>> jobs;
  {
    std::lock_guard lock(core->compile_mutex);
    // Swapped out under the lock and run after it, so a job does not execute with compile_mutex
    // held.
    jobs.swap(core->compile_jobs);
  }
  for (auto& job : jobs) job(false);  // their pipelines end as failed
  jobs.clear();
  std::deque<InFlight> flights;
  std::vector<PendingOp> ops;
  {
    std::lock_guard lock(core->queue_mutex);
    // The GPU must have finished before the in-flight records go, as they hold objects it may
    // still be using.
    if (VkResult r = core->device ? vkDeviceWaitIdle(core->device) : VK_SUCCESS; r != VK_SUCCESS)
      (void)core->fail(r, "waiting for the GPU at the end", core->label);
    for (InFlight& f : core->in_flight) {
      // The semaphores return to the free list, which ~DeviceCore destroys; dropping the records
      // alone would leak them.
      for (VkSemaphore s : f.binary_semaphores_to_recycle) core->free_binary_semaphores.push_back(s);
    }
    flights.swap(core->in_flight);
    // Taken while queue_mutex is held, so code that needs both must lock the queue first.
    std::lock_guard pending_lock(core->pending_mutex);
    ops.swap(core->pending);
  }
  // Released with no lock held, since the destructors call back into the core, as ~BufferImpl does
  // with release().
  flights.clear();
  ops.clear();
  std::vector<MapRequest> maps;
  {
    std::lock_guard lock(core->callbacks_mutex);
    maps.swap(core->map_requests);
    // Done callbacks are dropped without being called, whereas pending mappings below are told of
    // the failure.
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
  Access::owner(q) = owner_;
  return q;
}

void Device::poll(bool wait) const { owner_->core->poll(wait); }

// Waits for one submission, then polls so that callbacks due by then have run before it returns.
// On a failed wait the status is passed on and no poll takes place.
GpuStatus Device::wait_for(SubmissionIndex index, std::optional<std::chrono::nanoseconds> timeout) const {
  DeviceCore& core = *owner_->core;
  {
    std::lock_guard lock(core.queue_mutex);
    // Serials from next_serial on have not been handed out, and waiting for one could not end by
    // itself. With next_serial at 4, submission 3 can be waited for and 4 is refused.
    if (index.serial >= core.next_serial)
      return Err(invalid(fmt::format("device '{}' has no submission {} to wait for", core.label, index.serial)));
  }
  if (auto s = core.wait_for(index.serial, timeout); !s) return s;
  core.poll(false);
  return kd::Unit{};
}

// The encoder works on shared state, because render passes and the finished command buffer refer
// to the same recording.
CommandEncoder Device::create_command_encoder(const std::string& label) const {
  CommandEncoder e;
  Access::state(e) = std::make_shared<EncoderState>();
  Access::state(e)->core = owner_->core;
  Access::state(e)->label = label;
  return e;
}

}  // namespace kd::gpu
