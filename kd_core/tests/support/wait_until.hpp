#pragma once
// Waiting in tests for something that background work makes true: one deadline
// for every wait, generous by default and scaled for slow machines by
// KD_TEST_TIME_SCALE (a factor, e.g. 3 under a sanitizer).
//
//   ASSERT_TRUE(kd_test::update_until(app, [&] { return doc().load_state == LoadState::Loaded; }))
//       << "the document never loaded";
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"

namespace kd_test {

/// The longest any one wait of a test may take.
inline std::chrono::steady_clock::duration wait_limit() {
  double scale = 1.0;
  if (const char* s = std::getenv("KD_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end != s && v > 0.0 && v < 1000.0) scale = v;
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(120) * scale);
}

/// When a wait that starts now must end.
inline std::chrono::steady_clock::time_point wait_deadline() { return std::chrono::steady_clock::now() + wait_limit(); }

/// Calls `step` until `done()` holds; false when the deadline passes first.
/// Between steps it yields for a millisecond, so the workers get the CPU.
template <class Done, class Step>
bool wait_until(Done done, Step step) {
  const auto deadline = wait_deadline();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Runs frames of `app` until `done()` holds; false when the deadline passes first.
template <class Done>
bool update_until(kd::app::App& app, Done done) {
  return wait_until(done, [&] { app.update(); });
}

/// Waits until every worker of `pool` has finished (and let go of) the work
/// it had when called, queued work included: one task per worker at the
/// lowest priority, each held until all of them run at once. False when the
/// deadline passes first (a task that never ends).
inline bool settle_pool(kd::app::TaskPool& pool) {
  struct Gate {
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> open{false};
  };
  auto gate = std::make_shared<Gate>();
  const std::size_t n = pool.thread_count();
  for (std::size_t i = 0; i < n; ++i)
    pool.spawn_detached(std::numeric_limits<kd::app::TaskPriority>::min(), [gate] {
      gate->arrived.fetch_add(1);
      while (!gate->open.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
  const bool all = wait_until([&] { return gate->arrived.load() == n; }, [] {});
  gate->open = true;
  return all;
}

/// `settle_pool` for each of the program's pools that is set up.
inline bool settle_task_pools() {
  bool all = true;
  for (kd::app::TaskPool* pool : {kd::app::AsyncComputeTaskPool::try_get(), kd::app::ComputeTaskPool::try_get()})
    if (pool != nullptr) all = settle_pool(*pool) && all;
  return all;
}

}  // namespace kd_test
