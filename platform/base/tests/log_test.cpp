/*
 * Checks the log filter, the line format and the panic path by what each lets through or prints.
 */
#include <gtest/gtest.h>

#include "kd/assert.hpp"
#include "kd/log.hpp"

namespace {

TEST(LogFilter, TargetsChooseTheirMinimumLevel) {
  struct Case {
    const char* target;
    kd::log::Level level;
    bool written;
  } cases[] = {
      {"kd_core::plugins::log", kd::log::Level::info, true},
      {"kd_core::plugins::log", kd::log::Level::debug, false},
      {"kd_gpu::device", kd::log::Level::warn, false},
      {"kd_gpu::device", kd::log::Level::error, true},
      {"kd_shader", kd::log::Level::warn, true},
      {"kd_shader", kd::log::Level::info, false},
  };
  // "kd_gpu::device" matches both "" and "kd_gpu"; the longer prefix wins, so warn (3) falls below
  // error (4) and is dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(kd::log::enabled(c.level, c.target), c.written) << c.target << " " << int(c.level);
  }
}

TEST(LogFormat, LinesCarryARightAlignedLevelAndTheMessageOnly) {
  std::string captured;
  kd::log::capture_into(&captured);
  static constexpr kd::log::Target t{"kd_test"};
  t.info("hello {}", 7);
  t.warn("careful");
  t.debug("hidden");
  // The writer holds a raw pointer, so it must be detached before `captured` goes out of scope.
  kd::log::capture_into(nullptr);
  EXPECT_EQ(captured, " INFO hello 7\n WARN careful\n");
}

TEST(Panic, LogsLocationAndMessageThenEnds) {
  // The block runs in a child process, so switching to standard error does not affect other tests.
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        KD_ASSERT(1 + 1 == 3, "arithmetic broke: {}", 42);
      },
      R"(ERROR \[panic\] .*log_test\.cpp:[0-9]+:[0-9]+: arithmetic broke: 42)");
}

}  // namespace
