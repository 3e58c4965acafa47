// The program started with a GPU back end this machine has no adapter for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scratch_folder.hpp"

namespace {
// A back-end list with no adapter is the user's machine, not a fault of the
// program: its message on standard error and in the log, and status 1 (not
// an abort).
TEST(ProgramStart, NoAdapterForTheBackEndsEndsWithTheMessageAndStatusOne) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs a display";
  kd_test::ScratchFolder dir;
  const auto data_home = dir / "data";
  const std::string message = "Unable to find a GPU! Make sure you have installed required drivers!";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const std::string exe = KD_KELVADON_EXE;
    ::execl(exe.c_str(), exe.c_str(), "--metal", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(err.find(message + "\n"), std::string::npos) << err;
  const std::string log = kd_test::read_file(data_home / "Kelvadon/Log.txt");
  EXPECT_NE(log.find("ERROR " + message + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[panic]"), std::string::npos) << log;
}

}  // namespace
