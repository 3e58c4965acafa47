// The start-up choices that need no window: pool sizes, the version request.
#include "app.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <regex>

#include "support/scratch_folder.hpp"

namespace {

// The expected async share is the processor count less the two compute workers, but at least two:
// 8 gives 6 and 64 gives 62, 4 gives exactly 2, and 0 and 1 are raised to 2.
TEST(AppStart, WorkerPoolSizesFollowTheProcessorCount) {
  struct Case {
    size_t n, async_compute;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 2}, {8, 6}, {15, 13}, {64, 62}};
  for (auto c : cases) {
    auto counts = kd_core::telvo_task_pool_options(c.n).thread_counts(c.n);
    EXPECT_EQ(counts.io, 0u) << c.n;
    EXPECT_EQ(counts.async_compute, c.async_compute) << c.n;
    EXPECT_EQ(counts.compute, 2u) << c.n;
  }
}

// The path is set as well, to show that the version request wins over opening a document.
TEST(AppStart, VersionRequestBuildsNothing) {
  kd_core::CliArgs args;
  args.version = true;
  args.path = "ignored.pdf";
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(out);
  kd::app::App app = kd_core::create_app(args, out);
  EXPECT_TRUE(app.plugin_names().empty());
  EXPECT_FALSE(app.world().contains_resource<kd_core::CliArgs>());
  app.run();  // runs once and returns
  // The app wrote through this same stream, so its position stands after the line; without going
  // back the read would find nothing.
  std::rewind(out);
  std::array<char, 128> line{};
  ASSERT_TRUE(std::fgets(line.data(), line.size(), out));
  std::fclose(out);
  EXPECT_TRUE(std::regex_match(std::string(line.data()), std::regex(R"(1\.0\.0 \(\d{4}-\d{2}-\d{2}\)\n)")))
      << line.data();
  // No standard output at all: the line is dropped and nothing breaks.
  kd::app::App quiet = kd_core::create_app(args, nullptr);
  quiet.run();
}

// The executable sits beside this test in the build tree.
std::filesystem::path program() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvadon"; }

// The test makes the scratch folder but not "data" inside it, so if "data" exists afterwards the
// program created it.
TEST(AppStart, ExecutableAnswersVersionWithoutWindowLogOrDataFolder) {
  ASSERT_TRUE(std::filesystem::exists(program())) << program();
  kd_test::ScratchFolder dir;
  const auto data_home = dir / "data";
  // The request must win when given alone, after an option and after a document path.
  for (const char* extra : {"", "--vulkan", "a.pdf"}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      ::unsetenv("DISPLAY");  // a window would fail without one
      // Worked out before exec, while /proc/self/exe still names this test.
      const std::string exe = program().string();
      if (*extra)
        ::execl(exe.c_str(), exe.c_str(), extra, "--version", static_cast<char*>(nullptr));
      else
        ::execl(exe.c_str(), exe.c_str(), "--version", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // Reading stops at end of file, which needs every write end closed, the parent's copy
    // included. Draining before waitpid also keeps a child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << extra;
    // A failed exec ends with 127 and so shows up here.
    EXPECT_EQ(WEXITSTATUS(status), 0) << extra;
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(1\.0\.0 \(\d{4}-\d{2}-\d{2}\)\n)"))) << out;
    EXPECT_FALSE(std::filesystem::exists(data_home)) << extra;
  }
  // Without standard output the line is dropped and the program still ends normally.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Descriptor 1 is closed before exec, so the program starts with no standard output at all.
  if (pid == 0) {
    ::close(1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const std::string exe = program().string();
    ::execl(exe.c_str(), exe.c_str(), "--version", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(data_home));
}
}  // namespace
