// The log file reaches the fake `xdg-open` as one absolute path, and a
// failure to show it is logged and shown to the user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_opener.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "plugins/telvo_app/ui/toolbar/log_file.hpp"
#include "utils/user_notices.hpp"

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

// A failure is logged and posted for the user, and the wake-up runs so that
// an idle window shows it.
TEST_F(LogFileOpener, AFailureToShowTheLogFileIsLoggedAndShown) {
  namespace tb = kd_core::plugins::telvo_app::ui::toolbar;
  namespace u = kd_core::utils;
  kd::app::init_task_pools(kd::app::TaskPoolSizes{2, 1});
  std::string log;
  kd::log::capture_into(&log);
  (void)u::take_user_notices();
  std::atomic<int> woken{0};
  u::on_user_notice([&] { ++woken; });
  const auto log_file = folder.path() / "Log.txt";
  { std::ofstream(log_file) << "log"; }
  ::setenv("KD_OPENER_STATUS", "4", 1);
  tb::show_log_file(log_file);
  std::vector<std::string> notices;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (notices.empty() && std::chrono::steady_clock::now() < until) {
    notices = u::take_user_notices();
    std::this_thread::sleep_for(10ms);
  }
  ::unsetenv("KD_OPENER_STATUS");
  kd::app::shutdown_task_pools();
  kd::log::capture_into(nullptr);
  u::on_user_notice({});
  EXPECT_EQ(notices, std::vector<std::string>{"Failed to show log file: the opener exited with status 4"});
  EXPECT_NE(log.find(" WARN Failed to show log file: the opener exited with status 4"), std::string::npos);
  EXPECT_GE(woken.load(), 1);
}

}  // namespace
