#pragma once
// Events: values sent by one system and read by any number of others.
//
// `Events<T>` is a resource with two buffers. The framework swaps them once per
// frame, before the first schedule, so an event is readable in the frame it is
// sent and in the next one, then dropped. Each reader keeps its own cursor and
// sees every event once (oldest first) as long as it runs at least every other
// frame.
#include <cstdint>
#include <utility>
#include <vector>

namespace kd::app {

/// The double-buffered event store of one event type; see the file comment.
template <class T>
class Events {
 public:
  /// Queues an event; readers see it from now on.
  void send(T event) { current_.push_back({count_++, std::move(event)}); }
  /// Drops the older buffer; this frame's events become the older ones.
  void update() {
    std::swap(previous_, current_);
    current_.clear();
  }
  /// The number of stored events (both buffers).
  std::size_t len() const { return previous_.size() + current_.size(); }
  /// True when no event is stored.
  bool empty() const { return len() == 0; }
  /// Drops every stored event.
  void clear() {
    previous_.clear();
    current_.clear();
  }
  /// The number of events ever sent; a reader's cursor counts in these.
  std::uint64_t event_count() const { return count_; }

  /// Calls f(const T&) for each stored event with a number >= `from`, oldest first.
  template <class F>
  void for_each_from(std::uint64_t from, F&& f) const {
    for (const auto& i : previous_)
      if (i.id >= from) f(i.event);
    for (const auto& i : current_)
      if (i.id >= from) f(i.event);
  }

 private:
  struct Instance {
    std::uint64_t id;
    T event;
  };
  std::vector<Instance> previous_;
  std::vector<Instance> current_;
  std::uint64_t count_ = 0;
};

/// One reader's cursor into `Events<T>`: each call returns only what it has not seen.
template <class T>
class EventReader {
 public:
  /// The events not yet read by this reader, oldest first; marks them read.
  std::vector<const T*> read(const Events<T>& events) {
    std::vector<const T*> out;
    events.for_each_from(next_, [&](const T& e) { out.push_back(&e); });
    next_ = events.event_count();
    return out;
  }
  /// The number of unread events.
  std::size_t len(const Events<T>& events) const {
    std::size_t n = 0;
    events.for_each_from(next_, [&](const T&) { ++n; });
    return n;
  }
  /// True when there is nothing unread.
  bool empty(const Events<T>& events) const { return len(events) == 0; }
  /// Marks everything stored as read.
  void clear(const Events<T>& events) { next_ = events.event_count(); }

 private:
  std::uint64_t next_ = 0;
};

/// The event that ends the frame loop; `code` becomes the runner's result.
struct AppExit {
  int code = 0;
  bool operator==(const AppExit&) const = default;
};

}  // namespace kd::app
