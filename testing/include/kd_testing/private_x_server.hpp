#pragma once
// Tests that type with xdotool run on an X server of their own: typed keys go
// to the focused window, and every window another test shows on a shared
// display takes the focus. SDL keeps the display it first opened until the
// process ends, so the test's body runs again in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kd_testing {

/// How a spawned program's output goes: away, or to the test's own.
enum class Output { Quiet, Shown };

/// Starts `args` with `env` (this process's when empty) and `close_fd` closed;
/// -1 when it cannot. Other descriptors are inherited.
inline pid_t spawn(const std::vector<std::string>& args, Output output, const std::vector<std::string>& env = {},
                   int close_fd = -1) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::Quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

/// Runs `args` to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& args, Output output = Output::Quiet,
               const std::vector<std::string>& env = {}) {
  const pid_t pid = spawn(args, output, env);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// An Xvfb of this test alone, on a display number the server picks itself.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                  "1280x800x24"},
                 Output::Quiet, {}, fds[0]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty() && c == '\n') display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  /// ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Set in the process that runs the test's body, to the display it runs on.
inline constexpr const char* kOnPrivateServer = "KD_TEST_PRIVATE_X_SERVER";

/// True in the process that is to run the current test's body, on its own
/// server. Otherwise starts the server, runs this test in a child process on
/// it, records a failure when the child fails, and returns false.
inline bool on_private_x_server() {
  if (std::getenv(kOnPrivateServer) != nullptr) return true;
  PrivateXServer x;
  EXPECT_FALSE(x.display().empty()) << "Xvfb did not start";
  if (x.display().empty()) return false;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  env.push_back("DISPLAY=" + x.display());
  env.push_back(std::string(kOnPrivateServer) + "=" + x.display());
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  EXPECT_EQ(run({"/proc/self/exe", filter}, Output::Shown, env), 0) << "the test failed on " << x.display();
  return false;
}

}  // namespace kd_testing
