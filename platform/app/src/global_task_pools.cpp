#include "kd/app/global_task_pools.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "kd/log.hpp"

namespace kd::app {
namespace {

constexpr kd::log::Target log{"kd::app::tasks"};

// The program's pools. Created once at start-up; read from any thread.
std::mutex pools_mutex;  // guards creation and shutdown of the two pools
std::unique_ptr<TaskPool> async_compute_pool;
std::unique_ptr<TaskPool> compute_pool;
std::atomic<TaskPool*> async_compute_ptr{nullptr};
std::atomic<TaskPool*> compute_ptr{nullptr};

TaskPool& get_or_init_pool(std::unique_ptr<TaskPool>& slot, std::atomic<TaskPool*>& ptr,
                           std::string_view name, std::size_t threads) {
  std::lock_guard lock(pools_mutex);
  if (!slot) {
    slot = std::make_unique<TaskPool>(name, threads);
    ptr.store(slot.get(), std::memory_order_release);
  }
  return *slot;
}

// Joins the pools when the process ends without an explicit shutdown, so no worker
// outlives the statics it uses (the log is never destroyed, so its warning
// still reaches the file).
struct PoolsAtExit {
  ~PoolsAtExit() { shutdown_task_pools(); }
} pools_at_exit;

}  // namespace

std::size_t logical_processors() {
  // The CPUs this process may run on (taskset, a container's cpuset), not all
  // the machine has: more workers than that only take turns.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

TaskPool& AsyncComputeTaskPool::get_or_init(std::size_t threads) {
  return get_or_init_pool(async_compute_pool, async_compute_ptr, "async-compute", threads);
}

TaskPool& AsyncComputeTaskPool::get() {
  TaskPool* pool = try_get();
  KD_ASSERT(pool != nullptr, "The async compute task pool has not been set up");
  return *pool;
}

TaskPool* AsyncComputeTaskPool::try_get() { return async_compute_ptr.load(std::memory_order_acquire); }

TaskPool& ComputeTaskPool::get_or_init(std::size_t threads) {
  return get_or_init_pool(compute_pool, compute_ptr, "compute", threads);
}

TaskPool& ComputeTaskPool::get() {
  TaskPool* pool = try_get();
  KD_ASSERT(pool != nullptr, "The compute task pool has not been set up");
  return *pool;
}

TaskPool* ComputeTaskPool::try_get() { return compute_ptr.load(std::memory_order_acquire); }

void init_task_pools(const TaskPoolSizes& options) {
  AsyncComputeTaskPool::get_or_init(options.async_compute_threads);
  ComputeTaskPool::get_or_init(options.compute_threads);
}

bool shutdown_task_pools(std::chrono::nanoseconds limit) {
  // Stop first, keeping the pools reachable: a task that ends during the shutdown
  // may still spawn (the spawn is skipped) or look a pool up.
  bool finished[2] = {true, true};
  std::atomic<TaskPool*>* slots[2] = {&async_compute_ptr, &compute_ptr};
  for (int i = 0; i < 2; ++i) {
    if (TaskPool* pool = slots[i]->load(std::memory_order_acquire)) {
      finished[i] = pool->shutdown_within(limit);
      if (!finished[i]) log.warn("Tasks of the {} pool were still running at shutdown; left to finish", pool->name());
    }
  }
  std::unique_ptr<TaskPool> owned[2];
  {
    std::lock_guard lock(pools_mutex);
    async_compute_ptr.store(nullptr, std::memory_order_release);
    compute_ptr.store(nullptr, std::memory_order_release);
    owned[0] = std::move(async_compute_pool);
    owned[1] = std::move(compute_pool);
  }
  // A pool whose workers still run must outlive them: it is not destroyed.
  for (int i = 0; i < 2; ++i) {
    if (!finished[i]) (void)owned[i].release();
  }
  return finished[0] && finished[1];
}

bool stop_task_pools(const ExitWaits& waits) {
  TaskPool* pools[2] = {async_compute_ptr.load(std::memory_order_acquire), compute_ptr.load(std::memory_order_acquire)};
  for (TaskPool* pool : pools)
    if (pool) pool->stop();
  for (TaskPool* pool : pools) {
    if (pool && !pool->wait_for_finishing(waits.finishing))
      log.warn("Work of the {} pool that should finish was still running at shutdown; left behind", pool->name());
  }
  const auto deadline = std::chrono::steady_clock::now() + waits.stopping;
  bool ended = true;
  for (TaskPool* pool : pools) {
    if (pool == nullptr) continue;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    ended = pool->join_within(left) && ended;
  }
  return ended;
}

void exit_after_tasks(int status) {
  if (shutdown_task_pools()) std::exit(status);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kd::app
