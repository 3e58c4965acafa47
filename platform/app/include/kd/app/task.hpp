#pragma once
// Tasks: the unit of work a `TaskPool` runs, and the handle its spawn returns.
//
// A task runs on one worker from start to end. Spawning returns a `Task<T>`
// handle. The handle can be waited on (`get`), or detached, after which the task
// runs to its end with nobody holding it. Dropping a handle that was not detached
// cancels the task: a task that has not started never runs, and a running one sees
// its `CancelFlag` raised (a body that takes a `const CancelFlag&` gets the task's
// flag and decides where to stop).
//
// A body may also be a coroutine returning `Async<T>`; how such a task waits
// without holding a worker is in task_parking.hpp.
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kd/app/cancel_flag.hpp"
#include "kd/app/notifier.hpp"
#include "kd/assert.hpp"

namespace kd::app {

/// A task's place in the run queue: higher runs first.
using TaskPriority = std::int64_t;

/// What a pool's shutdown does with a task that has not ended.
enum class AtShutdown : std::uint8_t {
  /// Work that serves only the running program: dropped while queued, asked to
  /// stop (its flag raised) while it runs.
  abandon,
  /// Work that keeps something for the user, such as a file being written:
  /// it runs to its end, queued or not.
  finish,
};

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
  // Set while the task is parked on a notifier: waking it early lets it end.
  std::shared_ptr<NotifierWaiter> parked;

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

  // The body will never run: waiters see the task skipped.
  void settle_skipped() {
    {
      std::lock_guard lock(phase_mutex);
      phase = TaskPhase::Skipped;
    }
    settled.notify_all();
  }

  // Raises the flag; a parked task is queued again so that it ends.
  void cancel_and_unpark() {
    cancel.cancel();
    std::shared_ptr<NotifierWaiter> waiter;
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
  // After `run`: true when the job has suspended itself on a notifier. The pool
  // then hands its ownership to `park`, which may queue it again at once.
  virtual bool parked() const { return false; }
  AtShutdown at_shutdown = AtShutdown::abandon;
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
    core_->settle_skipped();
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

}  // namespace kd::app
