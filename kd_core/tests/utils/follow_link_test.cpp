// External links reach a fake `xdg-open` on PATH that records its arguments,
// so what would have been opened, and how it was split, can be read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "plugins/telvo_app/ui/toolbar/log_file.hpp"
#include "utils/follow_link.hpp"

namespace {
namespace u = kd_core::utils;
using namespace std::chrono_literals;

class FollowLink : public ::testing::Test {
 protected:
  kd_test::ScratchFolder folder;
  std::filesystem::path record;
  std::string old_path;

  void SetUp() override {
    record = folder.path() / "calls";
    std::filesystem::create_directory(record);
    const auto opener = folder.path() / "xdg-open";
    {
      std::ofstream s(opener);
      // Each call writes its arguments, one a line, to a file of its own and
      // then names it done, so calls running together never mix.
      s << "#!/bin/sh\nf=$(mktemp \"$KD_OPENER_RECORD/call.XXXXXX\")\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$f\"; done\n"
           "mv \"$f\" \"$f.done\"\nexit \"${KD_OPENER_STATUS:-0}\"\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const char* p = std::getenv("PATH");
    old_path = p ? p : "";
    ::setenv("PATH", (folder.path().string() + ":" + old_path).c_str(), 1);
    ::setenv("KD_OPENER_RECORD", record.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // The finished calls, each a list of arguments, once `calls` have ended.
  std::vector<std::vector<std::string>> wait_for(size_t calls) {
    std::vector<std::vector<std::string>> out;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      out.clear();
      for (const auto& e : std::filesystem::directory_iterator(record)) {
        if (e.path().extension() != ".done") continue;
        std::ifstream in(e.path());
        std::vector<std::string> call;
        for (std::string line; std::getline(in, line);) call.push_back(line);
        out.push_back(call);
      }
      if (out.size() >= calls) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
};

TEST_F(FollowLink, OnlyPlainWebAndMailAddressesReachTheOpenerAsOneArgument) {
  const std::vector<std::string> refused = {
      "file:///etc/passwd",
      "javascript:alert(1)",
      "https://example.org/$(touch /tmp/kd_pwned)",
      "https://example.org/`id`",
      "https://example.org/a b",
      std::string("https://example.org/a\x01z"),
      "https://example.org/\nfile:///x",
      "ftp://example.org/",
      "https:",
      "example.org",
      "",
  };
  for (const std::string& uri : refused) EXPECT_FALSE(u::open_external_uri(uri)) << uri;
  const std::vector<std::string> opened = {"https://example.org/a?b=1&c=%20d", "HtTp://Example.org/",
                                           "MAILTO:someone@example.org"};
  for (const std::string& uri : opened) EXPECT_TRUE(u::open_external_uri(uri)) << uri;
  auto calls = wait_for(opened.size());
  ASSERT_EQ(calls.size(), opened.size());
  // Each call is reaped on its own thread, so they may end in any order.
  std::vector<std::string> seen;
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 1u) << "one argument per call";
    seen.push_back(c[0]);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want = opened;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(std::filesystem::exists("/tmp/kd_pwned"));
}

TEST_F(FollowLink, InternalLinksAskForTheirTargetAndExternalOnesAreOpened) {
  u::Action<u::FitLinkTarget> fit;
  kd_core::utils::PageLink internal;
  internal.kind = 0;
  internal.target = {u::LinkTargetKind::FitH, {-120.0f, 0.0f, 0.0f, 0.0f}, 3};
  u::follow_link(internal, fit);
  auto t = fit.take();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->page, 3u);
  EXPECT_EQ(t->kind, u::LinkTargetKind::FitH);
  EXPECT_EQ(t->values[0], -120.0f);

  kd_core::utils::PageLink external;
  external.kind = 1;
  external.uri = "https://example.org/x";
  u::follow_link(external, fit);
  EXPECT_FALSE(fit.is_pending());
  auto calls = wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"https://example.org/x"});
}

TEST_F(FollowLink, AMissingOrFailingOpenerIsReportedAndNothingElseHappens) {
  ::setenv("KD_OPENER_STATUS", "3", 1);
  EXPECT_TRUE(u::open_external_uri("https://example.org/fails"));  // started; its failure is logged
  EXPECT_EQ(wait_for(1).size(), 1u);
  ::unsetenv("KD_OPENER_STATUS");
  ::setenv("PATH", (folder.path() / "nowhere").c_str(), 1);
  EXPECT_FALSE(u::open_external_uri("https://example.org/none"));
}


// The log file is a path, which the URI check would refuse: its own opener
// hands over only an existing regular file, by absolute path, as one argument.
TEST_F(FollowLink, TheLogFileReachesTheOpenerAsOneAbsolutePath) {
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
TEST_F(FollowLink, AFailureToShowTheLogFileIsLoggedAndKept) {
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
