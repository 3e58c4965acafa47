#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"

namespace {

using namespace std::chrono_literals;
using kd::app::CancelFlag;
using kd::app::TaskPool;
using kd::app::TaskPriority;

// Occupies every worker of a pool until `open` is called, so that what is spawned
// meanwhile waits in the run queue.
class Gate {
 public:
  Gate(TaskPool& pool, std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      auto listener = std::make_shared<kd::app::Notifier::Listener>(signal_.listen());
      blockers_.push_back(pool.spawn(std::numeric_limits<TaskPriority>::max(), [this, listener] {
        ++started_;
        listener->wait();
      }));
    }
    while (started_.load() < workers) std::this_thread::yield();
  }
  void open() {
    signal_.notify_all();
    for (auto& b : blockers_) b.get();
    blockers_.clear();
  }
  ~Gate() {
    if (!blockers_.empty()) open();
  }

 private:
  kd::app::Notifier signal_;
  std::atomic<std::size_t> started_{0};
  std::vector<kd::app::Task<void>> blockers_;
};

// The pools are sized from the CPUs the process may use (taskset, a
// container's cpuset), not from every CPU of the machine.
TEST(TaskPoolSizes, LogicalProcessorsFollowTheCpuMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(kd::app::logical_processors(), allowed.size());
  for (std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
    if (keep > allowed.size() || keep == std::thread::hardware_concurrency()) continue;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &fewer);
    ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
    EXPECT_EQ(kd::app::logical_processors(), keep);
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
  }
}

TEST(TaskPool, RunsQueuedTasksByPriorityThenSpawnOrder) {
  constexpr TaskPriority lowest = std::numeric_limits<TaskPriority>::min();
  struct Case {
    const char* name;
    std::vector<TaskPriority> priorities;  // in spawn order
    std::vector<int> expected;             // spawn indices in run order
  };
  const std::vector<Case> cases = {
      {"distinct", {3, -1024, 256, -128, 0}, {2, 0, 4, 3, 1}},
      {"equal priorities keep spawn order", {7, 7, 7, 7}, {0, 1, 2, 3}},
      {"mixed ties", {-1024, 256, -1025, 256, -1024}, {1, 3, 0, 4, 2}},
      {"extremes", {lowest + 1024, -1024 - 5, lowest, std::numeric_limits<TaskPriority>::max() - 1},
       {3, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPool pool("order", 1);
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<kd::app::Task<void>> tasks;
    {
      Gate gate(pool, 1);
      for (std::size_t i = 0; i < c.priorities.size(); ++i) {
        tasks.push_back(pool.spawn(c.priorities[i], [&, i] {
          std::lock_guard lock(order_mutex);
          order.push_back(static_cast<int>(i));
        }));
      }
      EXPECT_EQ(pool.queued_count(), c.priorities.size());
      gate.open();
    }
    for (auto& t : tasks) t.get();
    EXPECT_EQ(order, c.expected);
  }
}

TEST(TaskPool, AwaitingAHandleGivesTheResult) {
  TaskPool pool("await", 3);
  std::vector<kd::app::Task<long>> tasks;
  for (long i = 0; i < 50; ++i) {
    tasks.push_back(pool.spawn(i, [i] {
      long sum = 0;
      for (long k = 0; k <= i * 1000; ++k) sum += k;
      return sum;
    }));
  }
  for (long i = 0; i < 50; ++i) {
    long n = i * 1000;
    EXPECT_EQ(tasks[i].get(), n * (n + 1) / 2);
  }
  auto text = pool.spawn([] { return std::string("done"); });
  EXPECT_EQ(text.get(), "done");
  EXPECT_FALSE(static_cast<bool>(text));
}

TEST(TaskPool, FailureInsideTheBodyIsThrownAtGet) {
  TaskPool pool("fail", 1);
  auto failing = pool.spawn([]() -> int { throw std::runtime_error("broken page"); });
  try {
    (void)failing.get();
    FAIL() << "get() did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken page");
  }
  // The worker survives the failure.
  EXPECT_EQ(pool.spawn([] { return 3; }).get(), 3);
}

TEST(TaskPool, FailureOfADetachedTaskIsLogged) {
  std::string captured;
  kd::log::capture_into(&captured);
  {
    TaskPool pool("logfail", 1);
    pool.spawn_detached(0, [] { throw std::runtime_error("lost batch"); });
    pool.spawn(-1, [] {}).get();  // one worker: runs after the failing task
  }
  kd::log::capture_into(nullptr);
  EXPECT_NE(captured.find("A detached task failed: lost batch"), std::string::npos) << captured;
}

TEST(TaskPool, DroppedDetachedHandleStillRuns) {
  TaskPool pool("detach", 2);
  auto [tx, rx] = kd::app::channel<int>();
  {
    auto task = pool.spawn(0, [tx = tx.clone()] { (void)tx.send(1); });
    task.detach();
    EXPECT_FALSE(static_cast<bool>(task));
  }
  pool.spawn_detached(5, [tx = tx.clone()] { (void)tx.send(2); });
  tx.reset();
  std::vector<int> got;
  for (auto v = rx.recv(); v.ok(); v = rx.recv()) got.push_back(*v);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(TaskPool, DroppingAnUnstartedHandleCancelsTheTask) {
  TaskPool pool("cancel", 1);
  std::atomic<int> ran{0};
  kd::app::Task<void> kept;
  {
    Gate gate(pool, 1);
    auto dropped = pool.spawn(10, [&] { ++ran; });
    kept = pool.spawn(0, [&] { ran += 100; });
    auto explicitly = pool.spawn(5, [&] { ran += 1000; });
    explicitly.cancel();
    {
      auto gone = std::move(dropped);
    }
    gate.open();
    explicitly.wait();
    EXPECT_TRUE(explicitly.was_skipped());
  }
  kept.get();
  EXPECT_EQ(ran.load(), 100);
}

TEST(TaskPool, RunningTaskSeesItsFlagWhenTheHandleIsDropped) {
  TaskPool pool("flag", 1);
  auto [tx, rx] = kd::app::oneshot<int>();
  auto [started_tx, started_rx] = kd::app::oneshot<bool>();
  auto task = pool.spawn([tx = std::make_shared<kd::app::OneshotSender<int>>(std::move(tx)),
                          started = std::make_shared<kd::app::OneshotSender<bool>>(std::move(started_tx))](
                             const CancelFlag& cancel) {
    (void)std::move(*started).send(true);
    int steps = 0;
    while (!cancel.is_cancelled()) {
      ++steps;
      std::this_thread::sleep_for(1ms);
    }
    (void)std::move(*tx).send(steps);
  });
  ASSERT_TRUE(started_rx.recv().ok());
  CancelFlag flag = task.cancel_flag();
  EXPECT_FALSE(flag.is_cancelled());
  { auto gone = std::move(task); }
  EXPECT_TRUE(flag.is_cancelled());
  auto steps = rx.recv();
  ASSERT_TRUE(steps.ok()) << "the body did not stop on its flag";
}

TEST(TaskPool, ShutdownSkipsQueuedTasksAndLaterSpawns) {
  auto pool = std::make_unique<TaskPool>("stop", 1);
  std::atomic<int> ran{0};
  auto [tx, rx] = kd::app::oneshot<bool>();
  auto running = pool->spawn([&ran, tx = std::make_shared<kd::app::OneshotSender<bool>>(std::move(tx))](
                                 const CancelFlag& cancel) {
    (void)std::move(*tx).send(true);
    while (!cancel.is_cancelled()) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  ASSERT_TRUE(rx.recv().ok());
  auto queued = pool->spawn([&] { ran += 10; });
  pool->shutdown();  // raises the running task's flag and joins it
  EXPECT_TRUE(running.is_finished());
  EXPECT_TRUE(queued.was_skipped());
  auto late = pool->spawn([&] { ran += 100; });
  EXPECT_TRUE(late.was_skipped());
  EXPECT_EQ(ran.load(), 1);
  pool.reset();
}

TEST(TaskPool, BoundedShutdownLeavesAStuckTaskToFinishOnItsOwn) {
  auto pool = std::make_unique<TaskPool>("stuck", 1);
  auto [tx, rx] = kd::app::channel<int>();
  auto [started_tx, started_rx] = kd::app::oneshot<bool>();
  // A body that waits on something other than its flag.
  auto task = pool->spawn([rx = std::move(rx), started = std::make_shared<kd::app::OneshotSender<bool>>(
                                                   std::move(started_tx))]() mutable {
    (void)std::move(*started).send(true);
    (void)rx.recv();
  });
  ASSERT_TRUE(started_rx.recv().ok());
  const CancelFlag flag = task.cancel_flag();
  EXPECT_FALSE(pool->shutdown_within(50ms));
  EXPECT_TRUE(flag.is_cancelled());
  EXPECT_FALSE(task.is_finished());
  tx.reset();  // what it waits for ends; the detached worker finishes
  task.wait();
  pool.reset();  // waits for the worker to leave the pool
}

// Work that keeps something for the user runs to its end through a stop,
// queued, running, or spawned after the stop by a task that is still
// running; the rest is dropped or asked to stop, and one that does not stop
// is no reason to wait for it once the work that must finish is done.
TEST(TaskPool, StopFinishesWhatMustFinishAndDropsTheRest) {
  using kd::app::AtShutdown;
  auto pool = std::make_unique<TaskPool>("finish", 2);
  std::atomic<int> finished{0};
  std::atomic<int> started{0};
  std::atomic<bool> release_stuck{false}, release_writer{false};
  const auto wait_for = [](const std::atomic<bool>& release) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  // Ignores its flag until released.
  auto stuck = pool->spawn(10, [&] {
    ++started;
    wait_for(release_stuck);
  });
  // Runs through the stop; spawns more of its kind and one of the other kind.
  auto writer = pool->spawn(
      10,
      [&](const CancelFlag& cancel) {
        ++started;
        wait_for(release_writer);
        EXPECT_FALSE(cancel.is_cancelled());
        pool->spawn_detached(0, [&] { finished += 100; }, AtShutdown::finish);
        pool->spawn_detached(0, [&] { finished += 1000; });
        ++finished;
      },
      AtShutdown::finish);
  while (started.load() < 2) std::this_thread::yield();
  auto queued_kept = pool->spawn(0, [&] { finished += 10; }, AtShutdown::finish);
  auto queued_dropped = pool->spawn(0, [&] { finished += 10000; });
  const CancelFlag stuck_flag = stuck.cancel_flag();

  pool->stop();
  EXPECT_TRUE(stuck_flag.is_cancelled());
  EXPECT_TRUE(queued_dropped.was_skipped());
  EXPECT_FALSE(pool->wait_for_finishing(20ms)) << "the writer still waits";
  release_writer = true;
  EXPECT_TRUE(pool->wait_for_finishing(std::chrono::nanoseconds::max()));
  EXPECT_EQ(finished.load(), 111);
  EXPECT_TRUE(queued_kept.is_finished());
  EXPECT_FALSE(pool->join_within(20ms)) << "the stuck task still runs";
  EXPECT_FALSE(stuck.is_finished());

  release_stuck = true;
  stuck.wait();
  pool.reset();  // waits for the worker left to it
  EXPECT_EQ(finished.load(), 111);
}

// Spawners race workers that fall asleep between bursts; a wake-up lost
// between a worker finding the queue empty and going to sleep leaves a task
// queued for ever, and this test hangs.
TEST(TaskPool, EveryTaskRunsWhileWorkersKeepFallingAsleep) {
  TaskPool pool("wake", 4);
  constexpr int kSpawners = 3;
  constexpr int kBursts = 200;
  std::atomic<int> ran{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < kSpawners; ++t) {
    spawners.emplace_back([&, t] {
      for (int burst = 0; burst < kBursts; ++burst) {
        // One to four tasks: fewer than, as many as, or more than the workers.
        std::vector<kd::app::Task<void>> tasks;
        for (int i = 0; i <= (burst + t) % 4; ++i) tasks.push_back(pool.spawn([&] { ran.fetch_add(1); }));
        for (auto& task : tasks) task.get();
        if (burst % 8 == 0) std::this_thread::sleep_for(100us);  // let the workers sleep
      }
    });
  }
  for (auto& s : spawners) s.join();
  int expected = 0;
  for (int t = 0; t < kSpawners; ++t)
    for (int burst = 0; burst < kBursts; ++burst) expected += (burst + t) % 4 + 1;
  EXPECT_EQ(ran.load(), expected);
}

// Tasks that can only finish together need every worker at once, also when
// they arrive while an idle worker is polling the queue and wakes no one.
TEST(TaskPool, ABurstSpawnedWhileAWorkerPollsGetsEveryWorker) {
  constexpr int kWorkers = 4;
  TaskPool pool("poll", kWorkers);
  for (int round = 0; round < 40; ++round) {
    // Idle for a moment: one worker polls (or, later, they all sleep).
    std::this_thread::sleep_for(round % 4 == 3 ? 3ms : std::chrono::microseconds(20 * (round % 5)));
    std::atomic<int> arrived{0}, together{0};
    std::vector<kd::app::Task<void>> tasks;
    for (int i = 0; i < kWorkers; ++i)
      tasks.push_back(pool.spawn([&] {
        arrived.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (arrived.load() < kWorkers && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (arrived.load() == kWorkers) together.fetch_add(1);
      }));
    for (auto& task : tasks) task.get();
    ASSERT_EQ(together.load(), kWorkers) << "round " << round;
  }
}

TEST(GlobalPools, AreReachableFromAnyThreadOnceSetUp) {
  EXPECT_EQ(kd::app::AsyncComputeTaskPool::try_get(), nullptr);
  kd::app::init_task_pools({3, 2});
  ASSERT_NE(kd::app::AsyncComputeTaskPool::try_get(), nullptr);
  EXPECT_EQ(kd::app::AsyncComputeTaskPool::get().thread_count(), 3u);
  EXPECT_EQ(kd::app::ComputeTaskPool::get().thread_count(), 2u);
  // A second set-up keeps the pools that exist.
  EXPECT_EQ(&kd::app::AsyncComputeTaskPool::get_or_init(9), &kd::app::AsyncComputeTaskPool::get());

  auto [tx, rx] = kd::app::channel<int>();
  // Tasks spawning tasks: each level hands its sender on and drops its own.
  kd::app::spawn_prioritized(256, [tx = tx.clone()] {
    for (int i = 0; i < 4; ++i) {
      kd::app::spawn_prioritized(-1024 - i, [i, tx] { (void)tx.send(i); });
    }
  });
  tx.reset();
  int count = 0, sum = 0;
  for (auto v = rx.recv(); v.ok(); v = rx.recv()) {
    ++count;
    sum += *v;
  }
  EXPECT_EQ(count, 4);
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);

  kd::app::shutdown_task_pools();
  EXPECT_EQ(kd::app::AsyncComputeTaskPool::try_get(), nullptr);
  EXPECT_EQ(kd::app::ComputeTaskPool::try_get(), nullptr);
}

TEST(GlobalPoolsDeathTest, SpawningWithoutThePoolEndsTheProgram) {
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        kd::app::spawn_prioritized(0, [] {});
      },
      "async compute task pool has not been set up");
}

}  // namespace

namespace {

using kd::app::Async;

// Reports its own destruction: a coroutine's locals are released with its frame.
struct DropProbe {
  std::shared_ptr<std::atomic<int>> drops;
  explicit DropProbe(std::shared_ptr<std::atomic<int>> d) : drops(std::move(d)) {}
  DropProbe(DropProbe&& other) noexcept : drops(std::move(other.drops)) {}
  ~DropProbe() {
    if (drops) ++*drops;
  }
};

TEST(CoroutineTask, ReturnsItsValueOrThrowsAtGet) {
  TaskPool pool("coro", 2);
  EXPECT_EQ(pool.spawn([]() -> Async<int> { co_return 7; }).get(), 7);
  auto failing = pool.spawn([]() -> Async<void> {
    throw std::runtime_error("coroutine failed");
    co_return;
  });
  EXPECT_THROW(failing.get(), std::runtime_error);
  // A notifier that fired before the wait does not suspend the task.
  kd::app::Notifier signal;
  auto listener = std::make_shared<kd::app::Notifier::Listener>(signal.listen());
  signal.notify_all();
  EXPECT_EQ(pool.spawn([listener]() -> Async<int> {
              co_await *listener;
              co_return 1;
            }).get(),
            1);
}

TEST(CoroutineTask, ParkedTaskLeavesItsWorkerFree) {
  TaskPool pool("park", 1);
  kd::app::Notifier signal;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string s) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(s));
  };
  auto waiting = pool.spawn([&, signal]() -> Async<int> {
    auto listener = signal.listen();
    note("parks");
    co_await listener;
    note("resumes");
    co_return 42;
  });
  // With one worker, this can only run while the first task is parked.
  auto notifier = pool.spawn([&, signal] {
    while (signal.listener_count() == 0) std::this_thread::yield();
    note("notifies");
    signal.notify_all();
  });
  notifier.get();
  EXPECT_EQ(waiting.get(), 42);
  EXPECT_EQ(order, (std::vector<std::string>{"parks", "notifies", "resumes"}));
}

TEST(CoroutineTask, WokenTaskIsQueuedAgainAtItsPriority) {
  TaskPool pool("requeue", 1);
  kd::app::Notifier signal;
  std::mutex order_mutex;
  std::vector<int> order;
  auto parked = pool.spawn(10, [&, signal]() -> Async<void> {
    auto listener = signal.listen();
    co_await listener;
    std::lock_guard lock(order_mutex);
    order.push_back(10);
  });
  while (signal.listener_count() == 0) std::this_thread::yield();
  {
    Gate gate(pool, 1);
    auto low = pool.spawn(5, [&] {
      std::lock_guard lock(order_mutex);
      order.push_back(5);
    });
    auto high = pool.spawn(20, [&] {
      std::lock_guard lock(order_mutex);
      order.push_back(20);
    });
    signal.notify_all();  // queues the parked task again while the worker is busy
    EXPECT_EQ(pool.queued_count(), 3u);
    gate.open();
    low.get();
    high.get();
  }
  parked.get();
  EXPECT_EQ(order, (std::vector<int>{20, 10, 5}));
}

TEST(CoroutineTask, DroppingTheHandleDestroysAParkedTaskAtItsSuspensionPoint) {
  TaskPool pool("drop", 2);
  kd::app::Notifier signal;
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  {
    auto task = pool.spawn([signal, drops, resumed]() -> Async<void> {
      DropProbe probe(drops);
      auto listener = signal.listen();
      co_await listener;
      *resumed = true;
    });
    while (signal.listener_count() == 0) std::this_thread::yield();
  }
  // The frame is released on a worker soon after the drop, without a notification.
  for (int i = 0; i < 2000 && drops->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(drops->load(), 1);
  EXPECT_EQ(signal.listener_count(), 0u);
  signal.notify_all();
  pool.shutdown();
  EXPECT_FALSE(resumed->load());
}

TEST(CoroutineTask, ShutdownReleasesParkedTasks) {
  auto pool = std::make_unique<TaskPool>("stopparked", 1);
  kd::app::Notifier signal;
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto task = pool->spawn([signal, drops]() -> Async<int> {
    DropProbe probe(drops);
    auto listener = signal.listen();
    co_await listener;
    co_return 1;
  });
  while (signal.listener_count() == 0) std::this_thread::yield();
  pool->shutdown();
  EXPECT_EQ(drops->load(), 1);
  EXPECT_TRUE(task.was_skipped());
  // A late notification finds nothing to queue.
  signal.notify_all();
  pool.reset();
}

}  // namespace

namespace {

TEST(CoroutineTask, ManyTasksParkWakeAndDropConcurrently) {
  constexpr int tasks = 200;
  kd::app::TaskPool pool("storm", 4);
  kd::app::Notifier signal;
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<kd::app::Task<int>> kept;
  std::vector<kd::app::Task<int>> doomed;
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop) {
      signal.notify_all();
      std::this_thread::sleep_for(50us);
    }
  });
  for (int i = 0; i < tasks; ++i) {
    auto task = pool.spawn(i % 7, [signal, drops, started, i]() -> kd::app::Async<int> {
      ++*started;
      DropProbe probe(drops);
      for (int round = 0; round < 3; ++round) {
        auto listener = signal.listen();
        co_await listener;
      }
      co_return i;
    });
    (i % 2 == 0 ? kept : doomed).push_back(std::move(task));
    // Drop some while they are parked, running or still queued.
    if (i % 5 == 1 && !doomed.empty()) doomed.erase(doomed.begin());
  }
  doomed.clear();
  for (int i = 0; i < static_cast<int>(kept.size()); ++i) EXPECT_EQ(kept[i].get(), 2 * i);
  // Dropped tasks end soon: parked ones are woken to release their frames, queued
  // ones never start.
  pool.spawn(-1000, [] {}).get();
  for (int i = 0; i < 5000 && drops->load() < started->load(); ++i) std::this_thread::sleep_for(1ms);
  stop = true;
  notifier.join();
  EXPECT_GE(started->load(), tasks / 2);
  EXPECT_EQ(drops->load(), started->load()) << "every frame, finished or dropped, is released";
}

}  // namespace
