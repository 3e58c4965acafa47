/*
 * Keeps a short queue of messages and one callback behind a single mutex; posting fills the queue,
 * taking empties it.
 */
#include "utils/user_notices.hpp"

#include <mutex>
#include <utility>

namespace kd_core::utils {
namespace {

constexpr size_t kKept = 8;

struct NoticeBoard {
  std::mutex mutex;  ///< guards `pending` and `wake`
  std::vector<std::string> pending;
  std::function<void()> wake;
};

NoticeBoard& board() {
  static NoticeBoard b;
  return b;
}

}  // namespace

void post_user_notice(std::string text) {
  NoticeBoard& b = board();
  std::function<void()> wake;
  {
    std::lock_guard lock(b.mutex);
    // With eight waiting, a ninth pushes out the oldest.
    if (b.pending.size() == kKept) b.pending.erase(b.pending.begin());
    b.pending.push_back(std::move(text));
    // Copied under the lock but run after its release, so the callback can take notices without
    // deadlocking.
    wake = b.wake;
  }
  if (wake) wake();
}

std::vector<std::string> take_user_notices() {
  NoticeBoard& b = board();
  std::lock_guard lock(b.mutex);
  return std::exchange(b.pending, {});
}

void on_user_notice(std::function<void()> wake) {
  NoticeBoard& b = board();
  std::lock_guard lock(b.mutex);
  b.wake = std::move(wake);
}

}  // namespace kd_core::utils
