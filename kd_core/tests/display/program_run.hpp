#pragma once
// Starting the program itself as a user would, with a data folder of its own,
// and waiting on what it does.
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
  std::vector<std::string> env_strings{"XDG_DATA_HOME=" + data.string(), std::string("DISPLAY=") + display};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s = *e;
    if (s.rfind("XDG_DATA_HOME=", 0) != 0 && s.rfind("DISPLAY=", 0) != 0) env_strings.push_back(s);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

}  // namespace kd_test
