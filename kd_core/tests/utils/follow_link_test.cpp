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

#include "support/fake_opener.hpp"
#include "kd/log.hpp"
#include "utils/follow_link.hpp"

namespace {
namespace u = kd_core::utils;
using namespace std::chrono_literals;

using FollowLink = kd_test::FakeOpener;

// Drives open_external_uri and follow_link against the recording opener, whose calls wait_for(n)
// returns as one argument list each. A true result says only that the opener was started; how it
// ended shows up later in the log, so the tests wait before they compare. follow_link puts an
// internal link's target into the pending action and sends an external link's address to the
// opener. This first test mixes refused and accepted addresses and expects calls for the accepted
// ones alone, with their letter case unchanged.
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
  // The file would exist if a shell had run the command substitution in the refused address.
  EXPECT_FALSE(std::filesystem::exists("/tmp/kd_pwned"));
}

TEST_F(FollowLink, InternalLinksAskForTheirTargetAndExternalOnesAreOpened) {
  u::Action<u::FitLinkTarget> fit;
  kd_core::utils::PageLink internal;
  internal.kind = 0;
  internal.target = {u::LinkTargetKind::FitH, {-120.0f, 0.0f, 0.0f, 0.0f}, 3};
  u::follow_link(internal, fit);
  // take() also empties the action, which the is_pending() check after the external link relies
  // on.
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
  std::string log;
  kd::log::capture_into(&log);
  const auto logged = [&](const std::string& line) {
    // The exit status is noticed in the background, so this looks for the line up to 200 times, 10
    // ms apart, about two seconds in all. It returns the log either way and leaves the verdict to
    // the caller.
    for (int i = 0; i < 200 && log.find(line) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    return log;
  };
  ::setenv("KD_OPENER_STATUS", "3", 1);
  EXPECT_TRUE(u::open_external_uri("https://example.org/fails"));  // started; its failure is logged
  EXPECT_EQ(wait_for(1).size(), 1u);
  // A warning in the program's own words, the address quoted.
  const std::string failed = "Failed to follow external link \"https://example.org/fails\": the opener exited with status 3";
  EXPECT_NE(logged(failed).find(failed), std::string::npos) << log;
  ::unsetenv("KD_OPENER_STATUS");
  ::setenv("PATH", (folder.path() / "nowhere").c_str(), 1);
  // PATH now names a folder without an opener, so nothing can be started and the call itself
  // returns false, unlike the failing opener above.
  EXPECT_FALSE(u::open_external_uri("https://example.org/none"));
  const std::string missing = "Failed to follow external link \"https://example.org/none\": ";
  EXPECT_NE(logged(missing).find(missing), std::string::npos) << log;
  kd::log::capture_into(nullptr);
  for (const std::string& l : {failed, missing}) {
    const size_t at = log.find(l);
    // A missing message has already failed its expectation above.
    if (at == std::string::npos) continue;
    const size_t line = log.rfind('\n', at);
    // Cuts out what stands before the message on its own log line, from just after the previous
    // newline or from the start of the log, so a WARN on another line does not count.
    const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, at - (line == std::string::npos ? 0 : line + 1));
    EXPECT_NE(head.find("WARN"), std::string::npos) << head;
  }
}


}  // namespace
