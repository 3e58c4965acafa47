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
// A body may also be a coroutine returning `Async<T>`. It can `co_await` an
// `Event::Listener`: the task then parks until the event is notified, without
// holding a worker, and is queued again at its priority when woken. Dropping the
// handle of a parked task destroys it at its suspension point, with everything its
// frame holds. (A detached task parked on an event that is never notified stays
// parked.)
//
// The program has two pools, reached from anywhere once set up: the async compute
// pool, for background work, and the compute pool. There is no I/O pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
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
#include "kd/app/channel.hpp"
#include "kd/assert.hpp"

namespace kd::app {

/// A task's place in the run queue: higher runs first.
using TaskPriority = std::int64_t;

class TaskPool;
template <class T>
class Async;

namespace detail {

struct AsyncPromiseBase {
  std::exception_ptr error;
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};
template <class T>
struct AsyncPromise : AsyncPromiseBase {
  std::optional<T> value;
  Async<T> get_return_object();
  void return_value(T v) { value.emplace(std::move(v)); }
};
template <>
struct AsyncPromise<void> : AsyncPromiseBase {
  Async<void> get_return_object();
  void return_void() {}
};

}  // namespace detail

/// The return type of a task body written as a coroutine (see the file comment).
/// Only the pool starts it; it starts suspended.
template <class T = void>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;
  using value_type = T;
  explicit Async(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&&) = delete;
  Async(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }
  /// Hands the coroutine over to the caller, who destroys it.
  std::coroutine_handle<promise_type> release() { return std::exchange(handle_, {}); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Async<T> AsyncPromise<T>::get_return_object() {
  return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}
inline Async<void> AsyncPromise<void>::get_return_object() {
  return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}

template <class R>
struct is_async : std::false_type {};
template <class T>
struct is_async<Async<T>> : std::true_type {};

enum class TaskPhase : std::uint8_t { Queued, Running, Done, Skipped };

// Logs a failure that escaped the body of a detached task.
void report_detached_failure(std::exception_ptr error);


// Completion state shared by a handle and its queued job.
struct TaskCoreBase {
  std::mutex phase_mutex;  // guards phase, error, parked and the derived result
  std::condition_variable settled;
  TaskPhase phase = TaskPhase::Queued;
  std::exception_ptr error;
  CancelFlag cancel;
  std::atomic<bool> detached{false};
  std::atomic<bool> failure_reported{false};
  // Set while the task is parked on an event: waking it early lets it end.
  std::shared_ptr<EventWaiter> parked;

  // Logs the failure of a detached task once, whichever of the end and the
  // detaching comes last.
  void report_if_detached_failure() {
    if (!detached.load(std::memory_order_acquire)) return;
    std::exception_ptr failure;
    {
      std::lock_guard lock(phase_mutex);
      if (phase != TaskPhase::Done || !error) return;
      failure = error;
    }
    if (!failure_reported.exchange(true, std::memory_order_acq_rel)) report_detached_failure(failure);
  }

  // Raises the flag; a parked task is queued again so that it ends.
  void cancel_and_unpark() {
    cancel.cancel();
    std::shared_ptr<EventWaiter> waiter;
    {
      std::lock_guard lock(phase_mutex);
      waiter = std::move(parked);
    }
    if (waiter) waiter->wake();
  }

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
  // After `run`: true when the job has suspended itself on an event. The pool
  // then hands its ownership to `park`, which may queue it again at once.
  virtual bool parked() const { return false; }
  virtual void park(std::unique_ptr<Job> self) { (void)self; }
};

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

template <class R, bool = is_async<R>::value>
struct task_value {
  using type = R;
};
template <class R>
struct task_value<R, true> {
  using type = typename R::value_type;
};
// What `get` returns for a body: its result, or the value of its coroutine.
template <class F>
using task_value_t = typename task_value<body_result_t<F>>::type;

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
    if (error) core_->report_if_detached_failure();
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

// The coroutine job that is running on this thread, if any.
class CoroJobBase : public Job {
 public:
  // Set by the listener awaiter before the coroutine suspends.
  const Event::Listener* pending_park = nullptr;
  static CoroJobBase*& current() {
    static thread_local CoroJobBase* job = nullptr;
    return job;
  }
  bool parked() const override { return pending_park != nullptr; }
};

// A parked job: owned here until a notification or a cancellation queues it again.
struct ParkedJob final : EventWaiter {
  ParkedJob(TaskPool* p, TaskPriority prio, std::unique_ptr<Job> j)
      : pool(p), priority(prio), job(std::move(j)) {}
  void wake() override;  // after TaskPool
  // Called by a pool that stops: the job is released without running again.
  void abandon() {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    job->skip();
    job.reset();
  }
  TaskPool* pool;
  TaskPriority priority;
  std::atomic<bool> claimed{false};  // the first waker takes the job
  std::unique_ptr<Job> job;
};

// Lets a pool that stops reach its parked jobs.
void note_parked(TaskPool* pool, const std::shared_ptr<ParkedJob>& waiter);

template <class T, class F>
class CoroJob final : public CoroJobBase {
 public:
  using Promise = AsyncPromise<T>;
  CoroJob(std::shared_ptr<TaskCore<T>> core, F body, TaskPool* pool, TaskPriority priority)
      : core_(std::move(core)), body_(std::in_place, std::move(body)), pool_(pool), priority_(priority) {}
  ~CoroJob() override {
    if (coro_) coro_.destroy();
  }

  void run() override {
    {
      std::lock_guard lock(core_->phase_mutex);
      core_->parked.reset();
    }
    if (core_->cancel.is_cancelled()) {
      // Never started, or dropped at its suspension point.
      skip();
      return;
    }
    if (!coro_) {
      {
        std::lock_guard lock(core_->phase_mutex);
        core_->phase = TaskPhase::Running;
      }
      try {
        coro_ = invoke_body(*body_, core_->cancel).release();
      } catch (...) {
        finish(std::current_exception());
        return;
      }
    }
    pending_park = nullptr;
    CoroJobBase* outer = std::exchange(current(), this);
    coro_.resume();
    current() = outer;
    if (coro_.done()) finish(coro_.promise().error);
  }

  void park(std::unique_ptr<Job> self) override {
    // Once the event holds the waiter, the job may run (and end) on another
    // worker: after that only locals are touched, and the listener is not.
    const Event::Listener* listener = std::exchange(pending_park, nullptr);
    std::shared_ptr<TaskCore<T>> core = core_;
    TaskPool* pool = pool_;
    auto waiter = std::make_shared<ParkedJob>(pool, priority_, std::move(self));
    note_parked(pool, waiter);
    if (!listener->park(waiter)) {
      waiter->wake();  // notified in between: run on at once
      return;
    }
    {
      // A waiter already claimed has been queued, and may even be parked anew.
      std::lock_guard lock(core->phase_mutex);
      if (!waiter->claimed.load(std::memory_order_acquire)) core->parked = waiter;
    }
    // Cancelled before the hook was set: nobody else will wake it.
    if (core->cancel.is_cancelled()) waiter->wake();
  }

  void skip() override {
    if (coro_) {
      coro_.destroy();
      coro_ = {};
    }
    body_.reset();
    {
      std::lock_guard lock(core_->phase_mutex);
      core_->phase = TaskPhase::Skipped;
    }
    core_->settled.notify_all();
  }

  void cancel() override { core_->cancel.cancel(); }

 private:
  void finish(std::exception_ptr error) {
    if constexpr (!std::is_void_v<T>) {
      std::lock_guard lock(core_->phase_mutex);
      if (coro_ && !error) core_->result = std::move(coro_.promise().value);
    }
    if (coro_) {
      coro_.destroy();
      coro_ = {};
    }
    body_.reset();
    {
      std::lock_guard lock(core_->phase_mutex);
      core_->error = error;
      core_->phase = TaskPhase::Done;
    }
    core_->settled.notify_all();
    if (error) core_->report_if_detached_failure();
  }

  std::shared_ptr<TaskCore<T>> core_;
  // Kept until the coroutine is gone: a lambda coroutine's frame refers to its captures.
  std::optional<F> body_;
  TaskPool* pool_;
  TaskPriority priority_;
  std::coroutine_handle<Promise> coro_;
};

}  // namespace detail

/// Awaiting a listener inside a pool coroutine parks the task until the event is
/// notified (at once, when it already was).
struct ListenerAwaiter {
  const Event::Listener& listener;
  bool await_ready() const { return listener.notified(); }
  void await_suspend(std::coroutine_handle<>) const {
    detail::CoroJobBase* job = detail::CoroJobBase::current();
    KD_ASSERT(job != nullptr, "a listener can only be awaited by a task of a pool");
    job->pending_park = &listener;
  }
  void await_resume() const noexcept {}
};
inline ListenerAwaiter operator co_await(const Event::Listener& listener) { return ListenerAwaiter{listener}; }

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
      core_->report_if_detached_failure();  // it may have failed already
      core_.reset();
    }
  }

  /// Raises the task's cancellation flag; a task not yet started will not run.
  void cancel() const {
    if (core_) core_->cancel_and_unpark();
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

  /// True when the task was cancelled before it started (or, for a coroutine,
  /// while it was parked), so it gives no result.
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
              "get() on a task that was cancelled before it ended");
    if (core->error) std::rethrow_exception(core->error);
    if constexpr (!std::is_void_v<T>) return std::move(*core->result);
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class TaskPool;
  explicit Task(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (core_) {
      core_->cancel_and_unpark();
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

  /// Queues `body` at `priority`. The body takes nothing or a `const CancelFlag&`,
  /// and returns a value or an `Async<T>` coroutine.
  template <class F>
  Task<detail::task_value_t<std::decay_t<F>>> spawn(TaskPriority priority, F&& body) {
    using Fn = std::decay_t<F>;
    using T = detail::task_value_t<Fn>;
    auto core = std::make_shared<detail::TaskCore<T>>();
    if constexpr (detail::is_async<detail::body_result_t<Fn>>::value) {
      push(priority, std::make_unique<detail::CoroJob<T, Fn>>(core, std::forward<F>(body), this, priority));
    } else {
      push(priority, std::make_unique<detail::BodyJob<T, Fn>>(core, std::forward<F>(body)));
    }
    return Task<T>(std::move(core));
  }

  /// Queues `body` at priority 0.
  template <class F>
  Task<detail::task_value_t<std::decay_t<F>>> spawn(F&& body) {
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
  void shutdown() { (void)shutdown_within(std::chrono::nanoseconds::max()); }

  /// `shutdown`, waiting at most `limit` for running tasks. False when some are
  /// still running: their workers are left to finish on their own, and the pool
  /// must then outlive them (its destructor waits for them).
  bool shutdown_within(std::chrono::nanoseconds limit);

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

inline void detail::ParkedJob::wake() {
  if (claimed.exchange(true, std::memory_order_acq_rel)) return;
  pool->push(priority, std::move(job));
}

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

/// Shuts both pools down and joins their workers, waiting at most `limit` for
/// running tasks (a pool whose tasks do not end in time is left to them, and a
/// warning is logged). After it, `try_get` returns null.
void shutdown_task_pools(std::chrono::nanoseconds limit = std::chrono::seconds(2));

/// Spawns `body` detached on the async compute pool at `priority`.
template <class F>
void spawn_prioritized(TaskPriority priority, F&& body) {
  AsyncComputeTaskPool::get().spawn_detached(priority, std::forward<F>(body));
}

}  // namespace kd::app
