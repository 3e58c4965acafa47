// The notify-all signal: who is woken, and leaving a wait on cancellation.
#include "kd/app/notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Notifier, NotificationWakesOnlyListenersRegisteredBeforeIt) {
  kd::app::Notifier notifier;
  auto early = notifier.listen();
  EXPECT_FALSE(early.notified());
  // The result is the number of listeners reached, here just the early one.
  EXPECT_EQ(notifier.notify_all(), 1u);
  EXPECT_TRUE(early.notified());
  auto late = notifier.listen();
  EXPECT_FALSE(late.notified());
  EXPECT_FALSE(late.wait_for(10ms));
  // Counts the listeners that still exist, whether notified or not: early and late.
  EXPECT_EQ(notifier.listener_count(), 2u);
}

TEST(Notifier, NotifyAllWakesEveryWaiter) {
  kd::app::Notifier notifier;
  constexpr int waiters = 6;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  std::vector<kd::app::Notifier::Listener> listeners;
  // All register before any thread starts, so a thread that reaches wait() only after notify_all()
  // still returns at once. It also fills the vector before the threads take references into it.
  for (int i = 0; i < waiters; ++i) listeners.push_back(notifier.listen());
  for (auto& l : listeners) {
    threads.emplace_back([&woken, &l] {
      l.wait();
      ++woken;
    });
  }
  EXPECT_EQ(notifier.notify_all(), static_cast<std::size_t>(waiters));
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), waiters);
  listeners.clear();
  EXPECT_EQ(notifier.listener_count(), 0u);
}

TEST(Notifier, CancelledWaiterLeavesWithoutNotification) {
  kd::app::Notifier notifier;
  kd::app::CancelFlag cancel;
  auto listener = notifier.listen();
  // The flag is captured by copy, and cancelling the copy ends the wait on the original: copies
  // share one state.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  EXPECT_FALSE(listener.wait(cancel));
  canceller.join();
  EXPECT_FALSE(listener.notified());
}

}  // namespace
