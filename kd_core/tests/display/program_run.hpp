#pragma once
// Starting the program itself as a user would, with a data folder of its own,
// and waiting on what it does.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kd_testing/private_x_server.hpp"

extern char** environ;

namespace kd_test {

/// Polls `done` every 20 ms until it holds or `deadline` passes.
template <class F>
bool poll_until(std::chrono::steady_clock::time_point deadline, F done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// Starts `args` (the program first) with this process's environment, but
/// `data` as its data home and `display` as its display; the pid, or -1.
inline pid_t spawn_with_data_home(std::vector<std::string> args, const std::filesystem::path& data,
                                  const char* display) {
  std::vector<std::string> env{"XDG_DATA_HOME=" + data.string(), std::string("DISPLAY=") + display};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s = *e;
    if (s.rfind("XDG_DATA_HOME=", 0) != 0 && s.rfind("DISPLAY=", 0) != 0) env.push_back(s);
  }
  return kd_testing::spawn(args, kd_testing::Output::Shown, env);
}

// Runs a program (no shell); its standard output, or nothing when it failed.
inline std::optional<std::string> output_of(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace kd_test
