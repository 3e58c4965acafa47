/*
 * Exercises file logging through the real file system: each test opens or sets up a log in its own
 * scratch folder and reads the result back as text. They cover the line format and filter, what a
 * failed open reports, and that an assertion or panic still reaches the file. The logger is
 * process-wide, so the first test hands it back to stdout, and the death tests set it up in the
 * child process and read only the file it leaves.
 */
#include "plugins/log.hpp"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <regex>
#include <thread>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "support/scratch_folder.hpp"

namespace {
using kd_core::plugins::log::open_log_file;
using kd_core::plugins::log::setup_logging;

// The two targets pass at different levels: info is written for the first but dropped for the
// second, whose error still gets through.
constexpr kd::log::Target app_log{"kd_core::plugins::document"};
constexpr kd::log::Target gpu_log{"kd_gpu::device"};

TEST(LogFile, CreatedAfreshInAMissingFolderWithTheLineFormat) {
  kd_test::ScratchFolder dir;
  auto path = dir / "data/Kelvadon/Log.txt";
  // The parent folders do not exist yet, so success means the call made them.
  ASSERT_TRUE(open_log_file(path));
  // Old content for the setup to discard; the whole file is compared below, so appending would
  // fail.
  kd_test::write_file(path, "old run\n");

  ASSERT_TRUE(setup_logging(path));
  app_log.info("opened {} pages", 3);
  app_log.debug("not written");
  gpu_log.info("not written either");
  gpu_log.error("device lost");
  app_log.warn("careful");
  spdlog::info("from a library {}", 1);
  spdlog::debug("filtered like the rest");
  // Unbuffered: the file holds every line at once.
  EXPECT_EQ(kd_test::read_file(path),
            " INFO opened 3 pages\nERROR device lost\n WARN careful\n INFO from a library 1\n");
  kd::log::use_stdout();
}

TEST(LogFile, OpenFailuresCarryTheDataFileError) {
  kd_test::ScratchFolder dir;
  kd_test::write_file(dir / "file", "x");
  auto no_path = open_log_file(std::nullopt);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().display(), "Could not find path");
  // A regular file stands where a folder is needed. The text after "(IO) " comes from the system,
  // so only the prefix is compared.
  auto under_file = open_log_file(dir / "file/Log.txt");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().display().rfind("(IO) ", 0), 0u) << under_file.error().display();
  std::filesystem::create_directory(dir / "Log.txt");
  EXPECT_FALSE(open_log_file(dir / "Log.txt"));
  EXPECT_EQ(kd_test::read_file(dir / "file"), "x");
}

TEST(LogFile, WhenTheFileCannotBeOpenedStderrSaysSoAndStdoutLogs) {
  kd_test::ScratchFolder dir;
  kd_test::write_file(dir / "file", "x");
  auto path = dir / "file/Log.txt";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  bool opened = setup_logging(path);
  app_log.info("still here");
  // Buffered output must reach the capture before it is read.
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened);
  EXPECT_NE(err.find("Failed to open log file in \"" + path.string() + "\": (IO) "), std::string::npos) << err;
  EXPECT_NE(out.find("ERROR Failed to open log file in \"" + path.string() + "\": (IO) "), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO still here\n"), std::string::npos) << out;

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setup_logging(std::nullopt));
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("ERROR Failed to open log file: Could not find path\n"), std::string::npos) << out;
  EXPECT_NE(err.find("Failed to open log file: Could not find path"), std::string::npos) << err;
}

TEST(LogFileDeathTest, AssertionIsLoggedWithItsLocationBeforeTheEnd) {
  kd_test::ScratchFolder dir;
  auto path = dir / "Log.txt";
  // The two line numbers bracket the assertion, because the line reported inside a multi-line
  // macro argument can vary between compilers.
  const int first = __LINE__;
  EXPECT_DEATH(
      {
        setup_logging(path);
        KD_ASSERT(1 + 1 == 3, "arithmetic broke: {}", 42);
      },
      "");
  const int last = __LINE__;
  std::string text = kd_test::read_file(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(ERROR \[panic\] (.*log_plugin_test\.cpp):(\d+):(\d+): arithmetic broke: 42\n)")))
      << text;
  EXPECT_GT(std::stoi(m[2]), first);
  EXPECT_LT(std::stoi(m[2]), last);
  EXPECT_GT(std::stoi(m[3]), 0);
}

TEST(LogFileDeathTest, PanicOnAWorkerThreadIsLoggedToo) {
  kd_test::ScratchFolder dir;
  auto path = dir / "Log.txt";
  // The join keeps the child's main thread waiting until the panic ends the process.
  EXPECT_DEATH(
      {
        setup_logging(path);
        std::thread([] { kd::panic("worker gave up"); }).join();
      },
      "");
  EXPECT_TRUE(std::regex_search(kd_test::read_file(path),
                                std::regex(R"(^ERROR \[panic\] .*log_plugin_test\.cpp:\d+:\d+: worker gave up\n$)")))
      << kd_test::read_file(path);
}
}  // namespace
