#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>

#include "kd_mupdf/word_lock.hpp"

using namespace kd_mupdf;

namespace {

// Threads take one lock in short bursts that start together. A lock that
// loses a wake-up leaves a thread asleep after its burst's last unlock, and
// the burst never ends: the old lock stalled within 30000 bursts on every
// run tried.
struct Contention {
  WordLock lock;
  long counter = 0;  // guarded by lock, deliberately not atomic
  std::barrier<> start;
  std::atomic<long> bursts_done{0};
  std::atomic<int> threads_done{0};
  explicit Contention(int threads) : start(threads) {}
};

}  // namespace

TEST(WordLock, ContendedBurstsAllFinishAndExcludeEachOther) {
  const int threads = int(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
  constexpr int kBursts = 30000;
  constexpr int kRounds = 3;
  auto shared = std::make_shared<Contention>(threads);

  // Workers are detached: one stuck in the lock must fail the test, not hang
  // it in join(). They own the shared state so a stuck one never sees it die.
  for (int t = 0; t < threads; ++t) {
    std::thread([shared, t] {
      for (int burst = 0; burst < kBursts; ++burst) {
        shared->start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          shared->lock.lock();
          ++shared->counter;
          // A few threads open each burst by sleeping in the lock, so the
          // others go to sleep in it too and are woken one by one.
          if (round == 0 && t % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(1));
          shared->lock.unlock();
        }
        shared->bursts_done.fetch_add(1);
      }
      shared->threads_done.fetch_add(1);
    }).detach();
  }

  // The watchdog looks for a stall, not a speed: a burst is well under a
  // millisecond of work, and none finishing for many seconds is a thread
  // asleep for good.
  constexpr auto kStall = std::chrono::seconds(15);
  long seen = -1;
  auto last_progress = std::chrono::steady_clock::now();
  while (shared->threads_done.load() < threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long now_done = shared->bursts_done.load();
    auto now = std::chrono::steady_clock::now();
    if (now_done != seen) {
      seen = now_done;
      last_progress = now;
    }
    ASSERT_TRUE(now - last_progress < kStall) << "no burst finished in " << kStall.count() << " s after "
                                           << now_done / threads << " of " << kBursts
                                           << " bursts: a thread sleeps in the free lock";
  }
  shared->lock.lock();
  EXPECT_EQ(shared->counter, long(threads) * kBursts * kRounds);
  shared->lock.unlock();
}
