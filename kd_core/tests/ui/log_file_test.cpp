// The log file reaches the fake `xdg-open` as one absolute path, and a
// failure to show it is logged and kept for the toolbar.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_opener.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "plugins/telvo_app/ui/toolbar/log_file.hpp"

namespace {
using namespace std::chrono_literals;
using LogFileOpener = kd_test::FakeOpener;

// The log file is a path, which the URI check would refuse: its own opener
// hands over only an existing regular file, by absolute path, as one argument.
TEST_F(LogFileOpener, TheLogFileReachesTheOpenerAsOneAbsolutePath) {
  namespace tb = kd_core::plugins::telvo_app::ui::toolbar;
  const auto log_file = folder.path() / "Log $(touch x) 'a'.txt";
  { std::ofstream(log_file) << "log"; }
  EXPECT_EQ(tb::open_log_file(log_file), "");
  auto calls = wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{log_file.string()});

  struct Refused {
    std::filesystem::path path;
    const char* why;
  } refused[] = {{"Log.txt", "is not absolute"}, {folder.path() / "gone.txt", "No such file"},
                 {folder.path(), "is not a regular file"}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path.string());
    EXPECT_NE(tb::open_log_file(r.path).find(r.why), std::string::npos);
  }
  // Each call above ran to its end: a refused path would be on record by now.
  EXPECT_EQ(wait_for(1).size(), 1u) << "refused paths never reach the opener";
}

// A failure is logged, and kept until dismissed for the toolbar to show.
TEST_F(LogFileOpener, AFailureToShowTheLogFileIsLoggedAndKept) {
  namespace tb = kd_core::plugins::telvo_app::ui::toolbar;
  kd::app::init_task_pools(kd::app::TaskPoolSizes{2, 1});
  std::string log;
  kd::log::capture_into(&log);
  const auto log_file = folder.path() / "Log.txt";
  { std::ofstream(log_file) << "log"; }
  ::setenv("KD_OPENER_STATUS", "4", 1);
  tb::LogFileOpener opener;
  std::atomic<int> woken{0};
  opener.open(log_file, [&] { ++woken; });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!opener.failure() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ::unsetenv("KD_OPENER_STATUS");
  kd::app::shutdown_task_pools();
  kd::log::capture_into(nullptr);
  ASSERT_TRUE(opener.failure().has_value());
  EXPECT_EQ(*opener.failure(), "Failed to show log file: xdg-open exited with status 4");
  EXPECT_NE(log.find(" WARN Failed to show log file: xdg-open exited with status 4"), std::string::npos);
  EXPECT_EQ(woken.load(), 1);
  opener.dismiss();
  EXPECT_FALSE(opener.failure().has_value());
}

}  // namespace
