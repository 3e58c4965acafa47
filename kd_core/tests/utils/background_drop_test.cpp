/*
 * Checks that drop_in_background leaves a value's destruction to a task pool thread and returns
 * without waiting for it. The fixture starts the pools before the first test and shuts them down
 * after the last. One test holds a destructor back with a promise and compares thread ids, the
 * other watches a shared int through a weak pointer.
 */
#include "utils/background_drop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Records on which thread it was released; its release blocks until allowed.
struct SlowToRelease {
  std::shared_ptr<std::promise<std::thread::id>> released;
  std::shared_future<void> allowed;
  bool moved_from = false;
  SlowToRelease(std::shared_ptr<std::promise<std::thread::id>> r, std::shared_future<void> a)
      : released(std::move(r)), allowed(std::move(a)) {}
  // Declaring a move constructor removes the copy constructor, so just one live object can wait
  // and report. A second set_value on the same promise would throw out of a destructor and end the
  // program.
  SlowToRelease(SlowToRelease&& o) noexcept : released(std::move(o.released)), allowed(std::move(o.allowed)) {
    o.moved_from = true;
  }
  ~SlowToRelease() {
    if (moved_from || !released) return;
    allowed.wait();
    released->set_value(std::this_thread::get_id());
  }
};

class BackgroundDrop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{2, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

TEST_F(BackgroundDrop, ReleasesOnAPoolThreadWithoutBlockingTheCaller) {
  auto released = std::make_shared<std::promise<std::thread::id>>();
  auto done = released->get_future();
  std::promise<void> allow;
  // Were the value destroyed on this thread, the test would hang here, since allow is set only
  // after the call returns.
  kd_core::utils::drop::drop_in_background(SlowToRelease(released, allow.get_future().share()));
  // The call has returned while the release is still held back.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  allow.set_value();
  std::thread::id on = done.get();
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST_F(BackgroundDrop, LargeContainersAreFreedAndSharedPartsKept) {
  auto shared = std::make_shared<int>(7);
  std::weak_ptr<int> watch = shared;
  // With the local pointer reset below, these 1000 elements are the only owners, so watch expires
  // when the last of them is gone.
  std::vector<std::shared_ptr<int>> big(1000, shared);
  shared.reset();
  auto last = std::make_shared<std::promise<void>>();
  auto last_done = last->get_future();
  struct Signal {
    std::shared_ptr<std::promise<void>> p;
    // A moved-from Signal holds a null pointer and stays silent.
    ~Signal() { if (p) p->set_value(); }
    Signal(std::shared_ptr<std::promise<void>> q) : p(std::move(q)) {}
    Signal(Signal&& o) noexcept : p(std::move(o.p)) {}
  };
  kd_core::utils::drop::drop_in_background(std::move(big));
  kd_core::utils::drop::drop_in_background(Signal(last));
  last_done.wait();
  // Both tasks may run in any order; wait until the vector's release is seen.
  for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
}
}  // namespace
