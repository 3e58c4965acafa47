/*
 * Checks unbounded, bounded and one-shot channels from both ends: what arrives, in which order,
 * and what each side learns when the other is gone. Values pass from a sender to its receiver
 * through a shared queue, and an end is given up by reset or by going out of scope. The receiver
 * is told Empty or Timeout while a sender remains, and Disconnected once none does and the queue
 * is drained. A send that fails hands its value back in the error. The sleeps only give another
 * thread time to block; the expected results do not depend on them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kd/app/channel.hpp"

namespace {

using namespace std::chrono_literals;
using kd::app::TryRecvError;

TEST(Channel, ReceiverTellsEmptyFromEverySenderGone) {
  auto [tx, rx] = kd::app::channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);

  auto second = tx.clone();
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(second.send(2).ok());
  tx.reset();
  EXPECT_EQ(*rx.try_recv(), 1);
  // One sender is still there: an empty queue is only empty.
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_FALSE(rx.is_disconnected());

  ASSERT_TRUE(second.send(3).ok());
  second.reset();
  // Values queued before the last sender left are still delivered, then the end.
  EXPECT_TRUE(rx.is_disconnected());
  // Being disconnected speaks of the senders, not of the queue: it is already true while 3 still
  // waits, so a reader that stopped on it would lose that value.
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  EXPECT_FALSE(rx.recv().ok());
}

TEST(Channel, CopiedAndMovedSendersCountOnce) {
  auto [tx, rx] = kd::app::channel<int>();
  {
    // The copy adds a sender, the move passes it on, and the assignment adds another. After
    // tx.reset() two are left, moved and assigned, and the end of the block drops both. A missed
    // count would show as Disconnected inside the block, one too many as Empty after it.
    kd::app::Sender<int> copy = tx;
    kd::app::Sender<int> moved = std::move(copy);
    kd::app::Sender<int> assigned;
    assigned = moved;
    tx.reset();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, SendAfterReceiverGoneGivesTheValueBack) {
  auto [tx, rx] = kd::app::channel<std::unique_ptr<int>>();
  // The use count shows who holds the value: 2 while a copy sits in the queue, 1 again once the
  // receiver is gone.
  auto kept = std::make_shared<int>(7);
  auto [tx2, rx2] = kd::app::channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx2.send(kept).ok());
  EXPECT_EQ(kept.use_count(), 2);
  rx2.reset();
  // The receiver released what was still queued.
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_TRUE(tx2.is_disconnected());

  rx.reset();
  // The value is move-only, so the error is the one place the caller can get it back from.
  auto sent = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(sent.ok());
  ASSERT_NE(sent.error().value, nullptr);
  EXPECT_EQ(*sent.error().value, 42);
}

TEST(Channel, BlockingReceiveWakesOnSendAndOnLastSenderGone) {
  auto [tx, rx] = kd::app::channel<int>();
  // Moving the sender in leaves the thread with the only one. Were one kept out here, the second
  // recv() would never see the end.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(5);
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  auto first = rx.recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 5);
  EXPECT_FALSE(rx.recv().ok());
  producer.join();
}

TEST(Channel, ReceiveWithTimeout) {
  auto [tx, rx] = kd::app::channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms).error(), kd::app::RecvTimeoutError::Timeout);
  (void)tx.send(1);
  EXPECT_EQ(*rx.recv_timeout(10ms), 1);
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(10ms).error(), kd::app::RecvTimeoutError::Disconnected);
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int producers = 8;
  constexpr int per_producer = 2000;
  auto [tx, rx] = kd::app::channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread owns its own clone, which goes away with the thread's function and so counts
    // down to the end of the stream.
    threads.emplace_back([p, tx = tx.clone()] {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send({p, i}).ok());
    });
  }
  // The original sender must go too, or the loop below would wait for ever after the last message.
  tx.reset();
  std::vector<int> next(producers, 0);
  int received = 0;
  for (;;) {
    auto message = rx.recv();
    if (!message.ok()) break;
    auto [p, i] = *message;
    // Producers may interleave freely, but each one's numbers must arrive as 0, 1, 2 and so on;
    // next[p] is the number due from producer p.
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, producers * per_producer);
}

TEST(BoundedChannel, SendWaitsWhileFull) {
  auto [tx, rx] = kd::app::bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto full = tx.try_send(2);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, kd::app::TrySendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 2);

  std::atomic<bool> second_sent{false};
  std::thread producer([&, tx = tx.clone()] {
    ASSERT_TRUE(tx.send(2).ok());  // waits until the first value is taken
    second_sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second_sent.load());
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  // Join before reading the flag: the value can be received before the producer gets to set it.
  producer.join();
  EXPECT_TRUE(second_sent.load());
}

TEST(BoundedChannel, BlockedSenderFailsWhenReceiverLeaves) {
  auto [tx, rx] = kd::app::bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1).ok());
  std::thread producer([tx = tx.clone()] {
    auto sent = tx.send(2);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().value, 2);
  });
  std::this_thread::sleep_for(20ms);
  // This has to wake a sender blocked on the full queue, or the join below would hang.
  rx.reset();
  producer.join();
}

TEST(Oneshot, DeliversOneValueOrReportsTheSenderGone) {
  {
    auto [tx, rx] = kd::app::oneshot<std::string>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    // Sending consumes the sender, hence the std::move. That leaves tx empty, and the receiver
    // reports Disconnected, not Empty, after the one value.
    ASSERT_TRUE(std::move(tx).send("answer").ok());
    EXPECT_FALSE(static_cast<bool>(tx));
    EXPECT_EQ(*rx.try_recv(), "answer");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  }
  {
    auto [tx, rx] = kd::app::oneshot<std::string>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  }
  {
    auto [tx, rx] = kd::app::oneshot<std::string>();
    rx.reset();
    EXPECT_TRUE(tx.is_disconnected());
    auto sent = std::move(tx).send("late");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().value, "late");
  }
}

}  // namespace
