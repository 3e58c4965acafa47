#pragma once
// Worker pools and tasks.
//
// A `TaskPool` owns a fixed number of worker threads and one run queue ordered as a
// max-heap on a signed 64-bit priority: a free worker takes the queued task of the
// highest priority, and tasks of equal priority in the order they were spawned. A
// task runs on one worker from start to end.
//
// Spawning returns a `Task<T>` handle. The handle can be waited on (`get`), or
// detached, after which the task runs to its end with nobody holding it. Dropping a
// handle that was not detached cancels the task: a task that has not started never
// runs, and a running one sees its `CancelFlag` raised (a body that takes a
// `const CancelFlag&` gets the task's flag and decides where to stop).
//
// The program has two pools, reached from anywhere once set up: the async compute
// pool, for background work, and the compute pool. There is no I/O pool.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kd/app/cancel_flag.hpp"
#include "kd/assert.hpp"

namespace kd::app {

/// A task's place in the run queue: higher runs first.
using TaskPriority = std::int64_t;

namespace detail {

enum class TaskPhase : std::uint8_t { Queued, Running, Done, Skipped };

// Completion state shared by a handle and its queued job.
struct TaskCoreBase {
  std::mutex phase_mutex;  // guards phase, error and the derived result
  std::condition_variable settled;
  TaskPhase phase = TaskPhase::Queued;
  std::exception_ptr error;
  CancelFlag cancel;
  std::atomic<bool> detached{false};

  bool finished_locked() const { return phase == TaskPhase::Done || phase == TaskPhase::Skipped; }
  void wait() {
    std::unique_lock lock(phase_mutex);
    settled.wait(lock, [&] { return finished_locked(); });
  }
};

template <class T>
struct TaskCore : TaskCoreBase {
  std::optional<T> result;
};
template <>
struct TaskCore<void> : TaskCoreBase {};

// A queued unit of work, type-erased for the run queue.
class Job {
 public:
  virtual ~Job() = default;
  // Runs the body, unless the task was cancelled before it started.
  virtual void run() = 0;
  // Releases the body without running it (the pool is shutting down).
  virtual void skip() = 0;
  // Raises the task's flag (the pool is shutting down while it runs).
  virtual void cancel() = 0;
};

// Logs a failure that escaped the body of a detached task.
void report_detached_failure(std::exception_ptr error);

template <class F>
decltype(auto) invoke_body(F& body, const CancelFlag& cancel) {
  if constexpr (std::is_invocable_v<F&, const CancelFlag&>)
    return body(cancel);
  else
    return body();
}

template <class F>
using body_result_t = std::conditional_t<std::is_invocable_v<F&, const CancelFlag&>,
                                         std::invoke_result<F&, const CancelFlag&>,
                                         std::invoke_result<F&>>::type;

template <class T, class F>
class BodyJob final : public Job {
 public:
  BodyJob(std::shared_ptr<TaskCore<T>> core, F body)
      : core_(std::move(core)), body_(std::in_place, std::move(body)) {}

  void run() override {
    // A handle dropped (or cancelled) before the start means the body never runs.
    if (core_->cancel.is_cancelled()) {
      skip();
      return;
    }
    {
      std::lock_guard lock(core_->phase_mutex);
      core_->phase = TaskPhase::Running;
    }
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
      try {
        invoke_body(*body_, core_->cancel);
      } catch (...) {
        error = std::current_exception();
      }
      body_.reset();
      std::lock_guard lock(core_->phase_mutex);
      core_->error = error;
      core_->phase = TaskPhase::Done;
    } else {
      std::optional<T> value;
      try {
        value.emplace(invoke_body(*body_, core_->cancel));
      } catch (...) {
        error = std::current_exception();
      }
      body_.reset();
      std::lock_guard lock(core_->phase_mutex);
      core_->error = error;
      core_->result = std::move(value);
      core_->phase = TaskPhase::Done;
    }
    core_->settled.notify_all();
    if (error && core_->detached.load(std::memory_order_acquire)) report_detached_failure(error);
  }

  void skip() override {
    body_.reset();
    {
      std::lock_guard lock(core_->phase_mutex);
      core_->phase = TaskPhase::Skipped;
    }
    core_->settled.notify_all();
  }

  void cancel() override { core_->cancel.cancel(); }

 private:
  std::shared_ptr<TaskCore<T>> core_;
  std::optional<F> body_;
};

}  // namespace detail

/// The handle of a spawned task. Move-only. Dropping it without `detach` cancels
/// the task (see the file comment).
template <class T>
class [[nodiscard]] Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  /// Lets the task run to its end without a handle.
  void detach() {
    if (core_) {
      core_->detached.store(true, std::memory_order_release);
      core_.reset();
    }
  }

  /// Raises the task's cancellation flag; a task not yet started will not run.
  void cancel() const {
    if (core_) core_->cancel.cancel();
  }

  /// The task's flag, for sharing with other work that should stop with it.
  CancelFlag cancel_flag() const {
    KD_ASSERT(core_ != nullptr, "cancel_flag() on an empty task handle");
    return core_->cancel;
  }

  /// True once the task has ended or was skipped because it was cancelled first.
  bool is_finished() const {
    if (!core_) return false;
    std::lock_guard lock(core_->phase_mutex);
    return core_->finished_locked();
  }

  /// True when the task was cancelled before it started, so it never ran.
  bool was_skipped() const {
    if (!core_) return false;
    std::lock_guard lock(core_->phase_mutex);
    return core_->phase == detail::TaskPhase::Skipped;
  }

  /// Waits until the task has ended (or was skipped).
  void wait() const {
    KD_ASSERT(core_ != nullptr, "wait() on an empty task handle");
    core_->wait();
  }

  /// Waits for the task and returns its result; an exception that escaped the
  /// body is thrown again here. Getting the result of a skipped task is a
  /// programming error.
  T get() {
    KD_ASSERT(core_ != nullptr, "get() on an empty task handle");
    core_->wait();
    auto core = std::move(core_);
    KD_ASSERT(core->phase != detail::TaskPhase::Skipped,
              "get() on a task that was cancelled before it ran");
    if (core->error) std::rethrow_exception(core->error);
    if constexpr (!std::is_void_v<T>) return std::move(*core->result);
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class TaskPool;
  explicit Task(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (core_) {
      core_->cancel.cancel();
      core_.reset();
    }
  }

  std::shared_ptr<detail::TaskCore<T>> core_;
};

/// A fixed set of worker threads with one priority-ordered run queue.
class TaskPool {
 public:
  /// Starts `threads` workers (at least 1), named "<name>-<index>".
  TaskPool(std::string_view name, std::size_t threads);
  /// Shuts the pool down (see `shutdown`).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// Queues `body` at `priority`. The body takes nothing or a `const CancelFlag&`.
  template <class F>
  Task<detail::body_result_t<std::decay_t<F>>> spawn(TaskPriority priority, F&& body) {
    using Fn = std::decay_t<F>;
    using T = detail::body_result_t<Fn>;
    auto core = std::make_shared<detail::TaskCore<T>>();
    push(priority, std::make_unique<detail::BodyJob<T, Fn>>(core, std::forward<F>(body)));
    return Task<T>(std::move(core));
  }

  /// Queues `body` at priority 0.
  template <class F>
  Task<detail::body_result_t<std::decay_t<F>>> spawn(F&& body) {
    return spawn(TaskPriority{0}, std::forward<F>(body));
  }

  /// Queues `body` at `priority` and detaches it at once.
  template <class F>
  void spawn_detached(TaskPriority priority, F&& body) {
    spawn(priority, std::forward<F>(body)).detach();
  }

  /// The number of worker threads.
  std::size_t thread_count() const { return workers_.size(); }

  /// The number of tasks waiting in the run queue.
  std::size_t queued_count() const;

  /// Stops the pool: queued tasks are released without running, running tasks
  /// see their flag raised, and the workers are joined once those tasks return.
  /// Later spawns are skipped at once. Safe to call more than once.
  void shutdown();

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

  void push(TaskPriority priority, std::unique_ptr<detail::Job> job);
  void worker_loop();

  std::string name_;
  mutable std::mutex queue_mutex_;  // guards queue_, running_, next_sequence_, stopping_
  std::condition_variable work_ready_;
  std::vector<Entry> queue_;
  std::vector<detail::Job*> running_;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// The number of logical processors the system reports, 4 when it reports none.
std::size_t logical_processors();

/// Thread counts of the program's pools.
struct TaskPoolSizes {
  std::size_t async_compute_threads;
  std::size_t compute_threads;

  /// For n logical processors: max(n - 2, 2) async compute threads and 2 compute
  /// threads (n of 0 counts as 4).
  static TaskPoolSizes for_processors(std::size_t n);
};

/// The pool for the program's background work.
class AsyncComputeTaskPool {
 public:
  /// Creates the pool with `threads` workers, or returns the existing one.
  static TaskPool& get_or_init(std::size_t threads);
  /// The pool; ends the program when it has not been set up.
  static TaskPool& get();
  /// The pool, or null before it has been set up.
  static TaskPool* try_get();
};

/// The compute pool.
class ComputeTaskPool {
 public:
  static TaskPool& get_or_init(std::size_t threads);
  static TaskPool& get();
  static TaskPool* try_get();
};

/// Creates both pools (existing ones are kept).
void init_task_pools(const TaskPoolSizes& options);

/// Shuts both pools down and joins their workers. After it, `try_get` returns null.
void shutdown_task_pools();

/// Spawns `body` detached on the async compute pool at `priority`.
template <class F>
void spawn_prioritized(TaskPriority priority, F&& body) {
  AsyncComputeTaskPool::get().spawn_detached(priority, std::forward<F>(body));
}

}  // namespace kd::app
