#pragma once
// Channels between threads: many senders, one receiver.
//
// `channel<T>()` is unbounded: a send never waits. `bounded_channel<T>(n)` holds at
// most n values: a send waits while it is full. `oneshot<T>()` carries one value.
// Every receiver tells an empty channel from a closed one (every sender gone), which
// is how the end of background work is noticed. A value sent after the receiver is
// gone comes back to the sender inside the error, so the sender decides how to
// release it. Dropping the receiver discards the values still queued.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kd/assert.hpp"
#include "kd/result.hpp"

namespace kd::app {

/// Why `try_recv` gave no value.
enum class TryRecvError {
  Empty,         ///< nothing queued, a sender still exists
  Disconnected,  ///< nothing queued and every sender is gone
};

/// Why `recv` gave no value: every sender is gone and nothing is queued.
struct RecvError {
  bool operator==(const RecvError&) const = default;
};

/// Why a timed receive gave no value.
enum class RecvTimeoutError { Timeout, Disconnected };

/// A send that failed because the receiver is gone; holds the value back.
template <class T>
struct SendError {
  T value;
};

/// Why `try_send` failed; holds the value back.
template <class T>
struct TrySendError {
  enum class Kind { Full, Disconnected };
  Kind kind;
  T value;
};

namespace detail {

// The state shared by the two ends. `capacity` 0 means unbounded.
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::mutex queue_mutex;  // guards everything below
  std::condition_variable readable;  // a value arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  void add_sender() {
    std::lock_guard lock(queue_mutex);
    ++senders;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(queue_mutex);
      KD_ASSERT(senders > 0, "channel sender count underflow");
      last = --senders == 0;
    }
    if (last) readable.notify_all();
  }
  void drop_receiver() {
    std::deque<T> discarded;
    {
      std::lock_guard lock(queue_mutex);
      receiver_alive = false;
      discarded.swap(queue);
    }
    writable.notify_all();
    // `discarded` releases the queued values here, outside the lock.
  }
};

}  // namespace detail

template <class T>
class Receiver;

/// The sending end. Copying it adds a sender; the channel closes for the receiver
/// when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  /// An explicit copy, for code that wants to say it hands out another sender.
  Sender clone() const { return *this; }

  /// Queues the value; on a bounded channel waits while it is full. Fails, giving
  /// the value back, when the receiver is gone.
  Status<SendError<T>> send(T value) const {
    KD_ASSERT(core_ != nullptr, "send on an empty sender");
    {
      std::unique_lock lock(core_->queue_mutex);
      core_->writable.wait(lock, [&] { return !core_->receiver_alive || !core_->full(); });
      if (!core_->receiver_alive) return Err{SendError<T>{std::move(value)}};
      core_->queue.push_back(std::move(value));
    }
    core_->readable.notify_one();
    return Unit{};
  }

  /// Queues the value if there is room now; never waits.
  Status<TrySendError<T>> try_send(T value) const {
    KD_ASSERT(core_ != nullptr, "send on an empty sender");
    {
      std::lock_guard lock(core_->queue_mutex);
      if (!core_->receiver_alive)
        return Err{TrySendError<T>{TrySendError<T>::Kind::Disconnected, std::move(value)}};
      if (core_->full()) return Err{TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)}};
      core_->queue.push_back(std::move(value));
    }
    core_->readable.notify_one();
    return Unit{};
  }

  /// True once the receiver has been dropped.
  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->queue_mutex);
    return !core_->receiver_alive;
  }

  /// Gives up this sender now, as dropping it would.
  void reset() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// The receiving end; move-only.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  /// Takes the oldest queued value without waiting.
  Result<T, TryRecvError> try_recv() const {
    KD_ASSERT(core_ != nullptr, "receive on an empty receiver");
    std::optional<T> value;
    {
      std::lock_guard lock(core_->queue_mutex);
      if (core_->queue.empty())
        return Err{core_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty};
      value.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    core_->writable.notify_one();
    return std::move(*value);
  }

  /// Waits for a value; fails once every sender is gone and nothing is queued.
  Result<T, RecvError> recv() const {
    KD_ASSERT(core_ != nullptr, "receive on an empty receiver");
    std::optional<T> value;
    {
      std::unique_lock lock(core_->queue_mutex);
      core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
      if (core_->queue.empty()) return Err{RecvError{}};
      value.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    core_->writable.notify_one();
    return std::move(*value);
  }

  /// Waits at most `timeout` for a value.
  template <class Rep, class Period>
  Result<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    KD_ASSERT(core_ != nullptr, "receive on an empty receiver");
    std::optional<T> value;
    {
      std::unique_lock lock(core_->queue_mutex);
      bool ready = core_->readable.wait_for(
          lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
      if (!ready) return Err{RecvTimeoutError::Timeout};
      if (core_->queue.empty()) return Err{RecvTimeoutError::Disconnected};
      value.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    core_->writable.notify_one();
    return std::move(*value);
  }

  /// True when every sender is gone (values may still be queued).
  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->queue_mutex);
    return core_->senders == 0;
  }

  /// The number of queued values.
  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->queue_mutex);
    return core_->queue.size();
  }

  /// Gives up the receiver now: queued values are released and later sends fail.
  void reset() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// An unbounded multi-producer channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {Sender<T>(core), Receiver<T>(core)};
}

/// A multi-producer channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  KD_ASSERT(capacity > 0, "a bounded channel needs a capacity of at least 1");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

/// The sending end of a one-value channel: move-only, and sending uses it up.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  /// Hands over the value; fails, giving it back, when the receiver is gone.
  Status<SendError<T>> send(T value) && {
    KD_ASSERT(static_cast<bool>(inner_), "send on a used or empty one-value sender");
    Sender<T> used = std::move(inner_);
    auto sent = used.try_send(std::move(value));
    if (sent.ok()) return Unit{};
    // One slot and one use: a failure can only mean the receiver is gone.
    return Err{SendError<T>{std::move(sent.error().value)}};
  }

  bool is_disconnected() const { return inner_.is_disconnected(); }
  explicit operator bool() const { return static_cast<bool>(inner_); }

 private:
  Sender<T> inner_;
};

/// A one-value channel: its receiver reports the value, Empty while the sender
/// still exists, or Disconnected once the sender was dropped unused.
template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
  auto [tx, rx] = bounded_channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace kd::app
