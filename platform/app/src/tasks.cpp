#include "kd/app/tasks.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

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
// outlives the statics it uses.
struct PoolsAtExit {
  ~PoolsAtExit() { shutdown_task_pools(); }
} pools_at_exit;

}  // namespace

namespace detail {

void report_detached_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log.error("A detached task failed: {}", e.what());
  } catch (...) {
    log.error("A detached task failed with an unknown exception");
  }
}

void note_parked(TaskPool* pool, const std::shared_ptr<ParkedJob>& waiter) {
  // Parking happens on a worker, so always before a shutdown collects the list.
  std::lock_guard lock(pool->queue_mutex_);
  std::erase_if(pool->parked_, [](const std::weak_ptr<ParkedJob>& w) { return w.expired(); });
  pool->parked_.push_back(waiter);
}

}  // namespace detail

TaskPool::TaskPool(std::string_view name, std::size_t threads) : name_(name) {
  threads = std::max<std::size_t>(threads, 1);
  started_workers_ = threads;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      // Termination signals belong to the main thread, whose event loop turns
      // them into a close of its windows.
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGINT);
      sigaddset(&signals, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &signals, nullptr);
      worker_loop();
    });
    // Linux keeps thread names to 15 characters.
    std::string thread_name = fmt::format("{}-{}", name_, i).substr(0, 15);
    pthread_setname_np(workers_.back().native_handle(), thread_name.c_str());
  }
}

TaskPool::~TaskPool() {
  shutdown();
  // Workers left running by an earlier bounded shutdown still use this pool.
  std::unique_lock lock(queue_mutex_);
  workers_exited_.wait(lock, [&] { return exited_workers_ == started_workers_; });
}

std::size_t TaskPool::queued_count() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void TaskPool::push(TaskPriority priority, std::unique_ptr<detail::Job> job) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (!stopping_) {
      queue_.push_back(Entry{priority, next_sequence_++, std::move(job)});
      std::push_heap(queue_.begin(), queue_.end(), runs_later);
      // A polling worker takes the task by itself, and wakes another for
      // any that are left behind it.
      wake = sleeping_workers_ > 0 && !polling_;
    }
  }
  if (job) {
    // The pool has stopped: the task is settled as never run.
    job->skip();
    return;
  }
  if (wake) wake_workers(1);
}

void TaskPool::wake_workers(int count) {
  wake_word_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word_), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void TaskPool::worker_loop() {
  for (;;) {
    std::unique_ptr<detail::Job> job;
    bool wake_another = false;
    {
      std::unique_lock lock(queue_mutex_);
      while (!stopping_ && queue_.empty()) {
        if (!polling_) {
          // About 2 ms of looking, then sleep as the others do.
          constexpr int kPolls = 40;
          constexpr timespec kInterval{0, 50'000};
          polling_ = true;
          for (int i = 0; i < kPolls && !stopping_ && queue_.empty(); ++i) {
            lock.unlock();
            nanosleep(&kInterval, nullptr);
            lock.lock();
          }
          polling_ = false;
          if (stopping_ || !queue_.empty()) break;
        }
        // Read under the lock: a push after it bumps the word, so the wait
        // below cannot miss it.
        const std::uint32_t seen = wake_word_.load(std::memory_order_acquire);
        ++sleeping_workers_;
        lock.unlock();
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
                0);
        lock.lock();
        --sleeping_workers_;
      }
      if (stopping_) {
        // Under the lock to the end: the pool may be destroyed once it is released.
        ++exited_workers_;
        workers_exited_.notify_all();
        return;
      }
      std::pop_heap(queue_.begin(), queue_.end(), runs_later);
      job = std::move(queue_.back().job);
      queue_.pop_back();
      running_.push_back(job.get());
      // Tasks queued while a worker polled woke nobody.
      wake_another = !queue_.empty() && sleeping_workers_ > 0 && !polling_;
    }
    if (wake_another) wake_workers(1);
    job->run();
    {
      std::lock_guard lock(queue_mutex_);
      running_.erase(std::find(running_.begin(), running_.end(), job.get()));
    }
    if (job->parked()) {
      detail::Job* raw = job.get();
      raw->park(std::move(job));
    }
  }
}

bool TaskPool::shutdown_within(std::chrono::nanoseconds limit) {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_ && workers_.empty()) return exited_workers_ == started_workers_;
    stopping_ = true;
    dropped.swap(queue_);
    for (detail::Job* job : running_) job->cancel();
  }
  wake_workers(INT32_MAX);
  for (Entry& entry : dropped) entry.job->skip();
  dropped.clear();
  bool all_exited;
  {
    std::unique_lock lock(queue_mutex_);
    const auto done = [&] { return exited_workers_ == started_workers_; };
    if (limit == std::chrono::nanoseconds::max()) {
      workers_exited_.wait(lock, done);
      all_exited = true;
    } else {
      all_exited = workers_exited_.wait_for(lock, limit, done);
    }
  }
  for (std::thread& worker : workers_) {
    if (all_exited)
      worker.join();
    else
      worker.detach();
  }
  workers_.clear();
  // Parked coroutines would otherwise be queued on a pool that is gone.
  std::vector<std::weak_ptr<detail::ParkedJob>> parked;
  {
    std::lock_guard lock(queue_mutex_);
    parked.swap(parked_);
  }
  for (auto& weak : parked) {
    if (auto waiter = weak.lock()) waiter->abandon();
  }
  return all_exited;
}

std::size_t logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

TaskPoolSizes TaskPoolSizes::for_processors(std::size_t n) {
  if (n == 0) n = 4;
  return TaskPoolSizes{n > 4 ? n - 2 : 2, 2};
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

void shutdown_task_pools(std::chrono::nanoseconds limit) {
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
}

}  // namespace kd::app
