#pragma once
// Parking: a task written as a coroutine (`Async<T>`) can `co_await` a
// `Notifier::Listener`. The task then parks until the notifier fires, without
// holding a worker, and is queued again at its priority when woken. Dropping the
// handle of a parked task destroys it at its suspension point, with everything its
// frame holds. (A detached task parked on a notifier that never fires stays
// parked.) A pool that stops releases its parked tasks without running them.
#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kd/app/notifier.hpp"
#include "kd/app/task.hpp"
#include "kd/assert.hpp"

namespace kd::app {

namespace detail {

// The coroutine job that is running on this thread, if any.
class CoroJobBase : public Job {
 public:
  // Set by the listener awaiter before the coroutine suspends.
  const Notifier::Listener* pending_park = nullptr;
  static CoroJobBase*& current() {
    static thread_local CoroJobBase* job = nullptr;
    return job;
  }
  bool parked() const override { return pending_park != nullptr; }
};

// A parked job: owned here until a notification or a cancellation queues it again.
struct ParkedJob final : NotifierWaiter {
  ParkedJob(TaskPool* p, TaskPriority prio, std::unique_ptr<Job> j)
      : pool(p), priority(prio), job(std::move(j)) {}
  void wake() override;  // queues the job again on its pool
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
    // Once the notifier holds the waiter, the job may run (and end) on another
    // worker: after that only locals are touched, and the listener is not.
    const Notifier::Listener* listener = std::exchange(pending_park, nullptr);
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
    core_->settle_skipped();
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

/// Awaiting a listener inside a pool coroutine parks the task until the notifier
/// fires (at once, when it already has).
struct ListenerAwaiter {
  const Notifier::Listener& listener;
  bool await_ready() const { return listener.notified(); }
  void await_suspend(std::coroutine_handle<>) const {
    detail::CoroJobBase* job = detail::CoroJobBase::current();
    KD_ASSERT(job != nullptr, "a listener can only be awaited by a task of a pool");
    job->pending_park = &listener;
  }
  void await_resume() const noexcept {}
};
inline ListenerAwaiter operator co_await(const Notifier::Listener& listener) { return ListenerAwaiter{listener}; }

}  // namespace kd::app
