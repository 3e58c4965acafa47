#pragma once
// Worker pools.
//
// A `TaskPool` owns a fixed number of worker threads and one run queue ordered as a
// max-heap on a signed 64-bit priority: a free worker takes the queued task of the
// highest priority, and tasks of equal priority in the order they were spawned.
// Its `spawn` takes a plain body or a coroutine (task.hpp, task_parking.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kd/app/task.hpp"
#include "kd/app/task_parking.hpp"

namespace kd::app {

/// A fixed set of worker threads with one priority-ordered run queue.
class TaskPool {
 public:
  /// Starts `threads` workers (at least 1), named "<name>-<index>".
  TaskPool(std::string_view name, std::size_t threads);
  /// Shuts the pool down (see `shutdown`).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// Queues `body` at `priority`. The body takes nothing or a `const CancelFlag&`,
  /// and returns a value or an `Async<T>` coroutine.
  template <class F>
  Task<detail::task_value_t<std::decay_t<F>>> spawn(TaskPriority priority, F&& body,
                                                    AtShutdown at_shutdown = AtShutdown::abandon) {
    using Fn = std::decay_t<F>;
    using T = detail::task_value_t<Fn>;
    auto core = std::make_shared<detail::TaskCore<T>>();
    std::unique_ptr<detail::Job> job;
    if constexpr (detail::is_async<detail::body_result_t<Fn>>::value) {
      job = std::make_unique<detail::CoroJob<T, Fn>>(core, std::forward<F>(body), this, priority);
    } else {
      job = std::make_unique<detail::BodyJob<T, Fn>>(core, std::forward<F>(body));
    }
    job->at_shutdown = at_shutdown;
    push(priority, std::move(job));
    return Task<T>(std::move(core));
  }

  /// Queues `body` at priority 0.
  template <class F>
  Task<detail::task_value_t<std::decay_t<F>>> spawn(F&& body) {
    return spawn(TaskPriority{0}, std::forward<F>(body));
  }

  /// Queues `body` at `priority` and detaches it at once.
  template <class F>
  void spawn_detached(TaskPriority priority, F&& body, AtShutdown at_shutdown = AtShutdown::abandon) {
    spawn(priority, std::forward<F>(body), at_shutdown).detach();
  }

  /// The number of worker threads.
  std::size_t thread_count() const { return workers_.size(); }

  /// The number of tasks waiting in the run queue.
  std::size_t queued_count() const;

  /// Stops the pool and joins its workers (see `stop`) once every task has
  /// returned. Safe to call more than once.
  void shutdown() { (void)shutdown_within(std::chrono::nanoseconds::max()); }

  /// `stop`, then `join_within(limit)`.
  bool shutdown_within(std::chrono::nanoseconds limit);

  /// Begins the shutdown without waiting: queued tasks are released without
  /// running and running ones see their flag raised, except tasks that
  /// `AtShutdown::finish`, which run to their end. Later spawns are skipped at
  /// once, but for such tasks while a worker is left to run them.
  void stop();

  /// After `stop`: waits at most `limit` until no task that finishes at
  /// shutdown is queued or running. False when one still is.
  bool wait_for_finishing(std::chrono::nanoseconds limit);

  /// After `stop`: waits at most `limit` for every running task, then joins the
  /// workers. False when some are still running: their workers are left to
  /// finish on their own, and the pool must then outlive them (its destructor
  /// waits for them).
  bool join_within(std::chrono::nanoseconds limit);

  /// The pool's name.
  const std::string& name() const { return name_; }

 private:
  struct Entry {
    TaskPriority priority;
    std::uint64_t sequence;
    std::unique_ptr<detail::Job> job;
  };
  // Heap order: higher priority first, then earlier spawn first.
  static bool runs_later(const Entry& a, const Entry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence > b.sequence;
  }

  friend struct detail::ParkedJob;
  friend void detail::note_parked(TaskPool* pool, const std::shared_ptr<detail::ParkedJob>& waiter);
  void push(TaskPriority priority, std::unique_ptr<detail::Job> job);
  void worker_loop();

  std::string name_;
  // Guards queue_, running_, parked_, next_sequence_, stopping_, exited_workers_.
  mutable std::mutex queue_mutex_;
  // Tasks that finish at shutdown, queued or running; guarded by queue_mutex_.
  std::size_t finishing_ = 0;
  std::condition_variable finishing_done_;
  // Idle workers sleep on this word, bumped for every wake. Not a condition
  // variable: glibc's signal can block the signalling thread until earlier
  // waiters have left, which stalls a thread that spawns task after task.
  std::atomic<std::uint32_t> wake_word_{0};
  std::size_t sleeping_workers_ = 0;  // guarded by queue_mutex_
  // One idle worker looks at the queue every little while before it sleeps,
  // so that a task spawned soon after needs no wake-up: a wake-up costs the
  // spawning thread a system call, and an interrupt to a halted (virtual) CPU.
  bool polling_ = false;  // guarded by queue_mutex_
  void wake_workers(int count);
  std::vector<Entry> queue_;
  std::vector<detail::Job*> running_;
  std::vector<std::weak_ptr<detail::ParkedJob>> parked_;
  std::size_t started_workers_ = 0;
  std::size_t exited_workers_ = 0;
  std::condition_variable workers_exited_;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kd::app
