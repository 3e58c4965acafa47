#include "kd/render/pipeline_cache.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "kd/app/global_task_pools.hpp"

namespace kd::render {
namespace detail {

using gpu::GpuError;

/// One queued pipeline. Its state moves queued -> compiling -> ready or failed,
/// or queued -> dropped; whoever moves it out of queued compiles it.
struct PipelineEntry {
  std::atomic<PipelineState> state{PipelineState::queued};
  gpu::RenderPipelineDescriptor desc;  ///< read by the claimer only; released once settled
  gpu::RenderPipeline pipeline;        ///< written once, before state becomes ready
  std::mutex mutex;                    // guards error and the moves to a final state
  std::condition_variable settled;
  std::optional<GpuError> error;
  app::Task<void> task;  ///< guarded by the cache's entries_mutex

  bool claim() {
    PipelineState expected = PipelineState::queued;
    return state.compare_exchange_strong(expected, PipelineState::compiling, std::memory_order_acq_rel);
  }
  bool final_locked() const {
    return is_settled(state.load(std::memory_order_acquire));
  }
  /// Compiles a claimed entry on this thread.
  void compile(const gpu::Device& device) {
    auto result = device.create_render_pipeline(desc);  // the GPU layer logs a failure
    {
      std::lock_guard lock(mutex);
      desc = {};
      if (result) {
        pipeline = std::move(*result);
        state.store(PipelineState::ready, std::memory_order_release);
      } else {
        error = std::move(result.error());
        state.store(PipelineState::failed, std::memory_order_release);
      }
    }
    settled.notify_all();
  }
  /// Drops a queued entry; false when it had left the queue already.
  bool drop() {
    {
      std::lock_guard lock(mutex);
      PipelineState expected = PipelineState::queued;
      if (!state.compare_exchange_strong(expected, PipelineState::dropped, std::memory_order_acq_rel)) return false;
      error = GpuError{GpuError::Kind::internal,
                       fmt::format("the pipeline cache ended before '{}' was compiled", desc.label)};
      desc = {};
    }
    settled.notify_all();
    return true;
  }
};

struct PipelineCacheShared {
  gpu::Device device;
  bool synchronous = false;
  app::TaskPool* pool = nullptr;

  mutable std::mutex entries_mutex;  // guards entries, their tasks and open
  std::deque<std::unique_ptr<PipelineEntry>> entries;
  bool open = true;

  std::mutex wake_mutex;  // held while the wake-up runs, so that shutdown can stop it
  std::function<void()> wake_up;

  PipelineEntry* entry(CachedPipelineId id) const {
    std::lock_guard lock(entries_mutex);
    return id.index < entries.size() ? entries[id.index].get() : nullptr;
  }
  void wake() {
    std::lock_guard lock(wake_mutex);
    if (wake_up) wake_up();
  }
};

}  // namespace detail

using detail::PipelineEntry;

PipelineCache::PipelineCache(gpu::Device device, PipelineCacheOptions options)
    : shared_(std::make_shared<detail::PipelineCacheShared>()) {
  shared_->device = std::move(device);
  shared_->synchronous = options.synchronous;
  shared_->pool = options.pool;
  shared_->wake_up = std::move(options.wake_up);
}

PipelineCache::PipelineCache(PipelineCache&&) noexcept = default;

PipelineCache& PipelineCache::operator=(PipelineCache&& other) noexcept {
  if (this != &other) {
    if (shared_) shutdown();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

PipelineCache::~PipelineCache() {
  if (shared_) shutdown();
}

CachedPipelineId PipelineCache::queue_render_pipeline(gpu::RenderPipelineDescriptor desc) {
  detail::PipelineCacheShared& s = *shared_;
  PipelineEntry* e = nullptr;
  CachedPipelineId id;
  {
    std::lock_guard lock(s.entries_mutex);
    id.index = static_cast<uint32_t>(s.entries.size());
    s.entries.push_back(std::make_unique<PipelineEntry>());
    e = s.entries.back().get();
    e->desc = std::move(desc);
    if (!s.open) {
      (void)e->drop();
      return id;
    }
    if (!s.synchronous) {
      app::TaskPool& pool = s.pool != nullptr ? *s.pool : app::AsyncComputeTaskPool::get();
      // The job holds the cache weakly: entries live with the cache, so a job
      // whose cache is gone has nothing left to compile.
      std::weak_ptr<detail::PipelineCacheShared> weak = shared_;
      e->task = pool.spawn([weak, index = id.index] {
        std::shared_ptr<detail::PipelineCacheShared> cache = weak.lock();
        if (!cache) return;
        PipelineEntry* entry = cache->entry(CachedPipelineId{index});
        if (entry == nullptr || !entry->claim()) return;  // dropped, or taken by block_on
        entry->compile(cache->device);
        cache->wake();
      });
      return id;
    }
  }
  if (e->claim()) e->compile(s.device);
  return id;
}

std::optional<gpu::RenderPipeline> PipelineCache::get_render_pipeline(CachedPipelineId id) const {
  const PipelineEntry* e = shared_->entry(id);
  if (e == nullptr || e->state.load(std::memory_order_acquire) != PipelineState::ready) return std::nullopt;
  return e->pipeline;
}

PipelineState PipelineCache::state(CachedPipelineId id) const {
  const PipelineEntry* e = shared_->entry(id);
  return e == nullptr ? PipelineState::failed : e->state.load(std::memory_order_acquire);
}

std::optional<gpu::GpuError> PipelineCache::error(CachedPipelineId id) const {
  PipelineEntry* e = shared_->entry(id);
  if (e == nullptr) return gpu::GpuError{gpu::GpuError::Kind::validation, fmt::format("no cached pipeline {}", id.index)};
  std::lock_guard lock(e->mutex);
  return e->error;
}

gpu::GpuResult<gpu::RenderPipeline> PipelineCache::block_on(CachedPipelineId id) {
  PipelineEntry* e = shared_->entry(id);
  if (e == nullptr)
    return kd::Err(gpu::GpuError{gpu::GpuError::Kind::validation, fmt::format("no cached pipeline {}", id.index)});
  if (e->claim()) e->compile(shared_->device);
  std::unique_lock lock(e->mutex);
  e->settled.wait(lock, [&] { return e->final_locked(); });
  if (e->state.load(std::memory_order_acquire) == PipelineState::ready) return e->pipeline;
  return kd::Err(*e->error);
}

std::size_t PipelineCache::size() const {
  std::lock_guard lock(shared_->entries_mutex);
  return shared_->entries.size();
}

void PipelineCache::shutdown() {
  detail::PipelineCacheShared& s = *shared_;
  std::vector<app::Task<void>> tasks;
  {
    std::lock_guard lock(s.entries_mutex);
    s.open = false;
    for (auto& e : s.entries) {
      (void)e->drop();
      if (e->task) tasks.push_back(std::move(e->task));
    }
  }
  {
    std::lock_guard lock(s.wake_mutex);
    s.wake_up = nullptr;
  }
  tasks.clear();  // a task that has not started never runs
}

}  // namespace kd::render
