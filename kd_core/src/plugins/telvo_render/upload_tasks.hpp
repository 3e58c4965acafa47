#pragma once
// The in-flight uploads of one asset type, by asset id: each upload task has
// its own one-slot result channel. Dropping an entry cancels the task first and
// then closes its channel, so a result of an older task (even one already sent)
// is never stored for the id.
#include <unordered_map>
#include <utility>

#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"

namespace kd_core::plugins::telvo_render {

/// Upload tasks in flight by id, and what each sends back (R).
template <class Id, class R>
class PendingUploads {
 public:
  /// Cancels the id's task, if any, and discards its result.
  void cancel(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.task = {};  // cancel before closing the channel
    entries_.erase(it);
  }

  /// Starts tracking a new task of the id, cancelling the one it replaces.
  void insert(Id id, kd::app::Task<void> task, kd::app::Receiver<R> result) {
    cancel(id);
    entries_.emplace(id, Entry{std::move(result), std::move(task)});
  }

  /// Takes every finished result without waiting: `store(id, R)` for a result;
  /// an entry whose task ended without sending is dropped silently (the task
  /// logged why), leaving what the id had.
  template <class F>
  void collect(F&& store) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto got = it->second.result.try_recv();
      if (got.ok()) {
        store(it->first, std::move(*got));
        it = entries_.erase(it);
      } else if (got.error() == kd::app::TryRecvError::Disconnected) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool contains(Id id) const { return entries_.count(id) != 0; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    kd::app::Receiver<R> result;  // declared first: destroyed after the task
    kd::app::Task<void> task;
  };
  std::unordered_map<Id, Entry> entries_;
};

}  // namespace kd_core::plugins::telvo_render
