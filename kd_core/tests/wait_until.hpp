#pragma once
// Waiting in tests for something that background work makes true: one deadline
// for every wait, generous by default and scaled for slow machines by
// KD_TEST_TIME_SCALE (a factor, e.g. 3 under a sanitizer).
//
//   ASSERT_TRUE(kd_test::update_until(app, [&] { return doc().load_state == LoadState::Loaded; }))
//       << "the document never loaded";
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kd/app/app.hpp"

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

}  // namespace kd_test
