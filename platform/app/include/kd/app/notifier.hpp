#pragma once
// A notify-all signal between threads, for "something happened, look again" where
// no value travels (values go through channel.hpp).
//
// Listeners registered before a notification are woken by it; a listener taken
// after it waits for the next one. A waiter can block, block with a timeout, or
// block until a cancellation flag rises. A pool task written as a coroutine can
// `co_await` a listener instead (task_parking.hpp): it then parks without holding
// a worker. When the last copy of a notifier goes, its parked tasks are woken to end.
//
//   kd::app::Notifier ready;
//   auto listener = ready.listen();   // before starting the work that notifies
//   spawn_work([ready] { ...; ready.notify_all(); });
//   listener.wait();
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kd/app/cancel_flag.hpp"

namespace kd::app {

namespace detail {
// Something parked on a notifier instead of blocking a thread (a suspended pool
// task); woken once, by a notification or by the notifier's end.
struct NotifierWaiter {
  virtual ~NotifierWaiter() = default;
  virtual void wake() = 0;
};
}  // namespace detail

/// A notify-all signal; see the file comment. Copies share one notifier.
class Notifier {
 public:
  class Listener;

  Notifier() : core_(std::make_shared<Core>()) {}

  /// Registers a listener that the next notification wakes.
  Listener listen() const;

  /// Wakes every listener registered before this call; returns how many there were.
  std::size_t notify_all() const {
    std::size_t woken;
    std::vector<std::shared_ptr<detail::NotifierWaiter>> parked;
    {
      std::lock_guard lock(core_->state_mutex);
      ++core_->generation;
      woken = core_->listeners;
      parked.swap(core_->parked);
    }
    core_->changed.notify_all();
    for (auto& waiter : parked) waiter->wake();
    return woken;
  }

  /// The number of listeners registered and not yet dropped.
  std::size_t listener_count() const {
    std::lock_guard lock(core_->state_mutex);
    return core_->listeners;
  }

 private:
  struct Core {
    std::mutex state_mutex;  // guards generation, listeners and parked
    std::condition_variable changed;
    std::uint64_t generation = 0;
    std::size_t listeners = 0;
    std::vector<std::shared_ptr<detail::NotifierWaiter>> parked;
    ~Core() {
      // Nothing can notify any more: parked tasks are woken to end.
      for (auto& waiter : parked) waiter->wake();
    }
  };
  std::shared_ptr<Core> core_;

 public:
  /// One registration on a notifier; move-only. Dropping it unregisters.
  class Listener {
   public:
    Listener(Listener&& other) noexcept
        : core_(std::move(other.core_)), generation_(other.generation_) {}
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener() {
      if (core_) {
        std::lock_guard lock(core_->state_mutex);
        --core_->listeners;
      }
    }

    /// True once a notification came after the registration.
    bool notified() const {
      std::lock_guard lock(core_->state_mutex);
      return core_->generation != generation_;
    }

    /// Waits for a notification.
    void wait() const {
      std::unique_lock lock(core_->state_mutex);
      core_->changed.wait(lock, [&] { return core_->generation != generation_; });
    }

    /// Waits at most `timeout`; true when notified.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
      std::unique_lock lock(core_->state_mutex);
      return core_->changed.wait_for(lock, timeout, [&] { return core_->generation != generation_; });
    }

    /// Waits for a notification or for `cancel` to rise; true when notified. The
    /// flag is looked at every few milliseconds, so a cancelled waiter leaves soon.
    bool wait(const CancelFlag& cancel) const {
      using namespace std::chrono_literals;
      std::unique_lock lock(core_->state_mutex);
      while (core_->generation == generation_) {
        if (cancel.is_cancelled()) return false;
        core_->changed.wait_for(lock, 5ms);
      }
      return true;
    }

    /// Parks `waiter` until the next notification; false (nothing parked) when a
    /// notification already came after the registration.
    bool park(std::shared_ptr<detail::NotifierWaiter> waiter) const {
      std::lock_guard lock(core_->state_mutex);
      if (core_->generation != generation_) return false;
      core_->parked.push_back(std::move(waiter));
      return true;
    }

   private:
    friend class Notifier;
    Listener(std::shared_ptr<Core> core, std::uint64_t generation)
        : core_(std::move(core)), generation_(generation) {}
    std::shared_ptr<Core> core_;
    std::uint64_t generation_;
  };
};

inline Notifier::Listener Notifier::listen() const {
  std::lock_guard lock(core_->state_mutex);
  ++core_->listeners;
  return Listener(core_, core_->generation);
}

}  // namespace kd::app
