#pragma once
// A cooperative cancellation flag shared between the owner of some work and the
// task doing it: the owner raises it, the task looks at it between steps.
#include <atomic>
#include <memory>

namespace kd::app {

/// A shared atomic flag; copies share one flag. It only ever goes from lowered
/// to raised.
class CancelFlag {
 public:
  CancelFlag() : raised_(std::make_shared<std::atomic<bool>>(false)) {}

  /// Raises the flag for every copy.
  void cancel() const { raised_->store(true, std::memory_order_release); }

  /// True once any copy has been cancelled.
  bool is_cancelled() const { return raised_->load(std::memory_order_acquire); }

  /// True when both copies share one flag.
  bool same_as(const CancelFlag& other) const { return raised_ == other.raised_; }

 private:
  std::shared_ptr<std::atomic<bool>> raised_;
};

}  // namespace kd::app
