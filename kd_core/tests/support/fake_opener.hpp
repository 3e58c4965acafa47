#pragma once
// A fake `xdg-open` first on PATH that records the arguments of each call, so
// what would have been opened, and how it was split, can be read back; it
// exits with $KD_OPENER_STATUS (0 when unset).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_folder.hpp"

namespace kd_test {

class FakeOpener : public ::testing::Test {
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

}  // namespace kd_test
