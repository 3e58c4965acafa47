// The process ends cleanly while a task is still running: the pools' warning
// reaches the log and the exit status is the one asked for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"

namespace {

const std::string kWarning = " WARN Tasks of the async-compute pool were still running at shutdown; left to finish";

struct Ended {
  int status = -1;  // the exit status, or -1 when the process did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string log;
};

// Runs `body` in a child process that logs to a file, with the pools set up
// and, when `blocked`, one task that never ends: it ignores its cancel flag
// and sleeps until the process is gone.
Ended run_child(bool blocked, const std::function<void()>& body) {
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("kd_process_end_" + std::to_string(::getpid()) + ".txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!kd::log::open_file(log, nullptr)) ::_exit(120);
    kd::app::init_task_pools({2, 1});
    if (blocked) {
      kd::app::spawn_prioritized(0, [] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      });
      // The task has started before the process is asked to end.
      while (kd::app::AsyncComputeTaskPool::get().queued_count() != 0) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    body();
    ::_exit(121);  // the body must end the process itself
  }
  Ended out;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  out.log = text.str();
  std::filesystem::remove(log);
  return out;
}

}  // namespace

TEST(ProcessEnd, ATaskStillRunningIsLeftBehindWithItsWarningLogged) {
  struct Case {
    const char* name;
    bool blocked;
    std::function<void()> end;
    int status;
    bool warned;
  } cases[] = {
      // The program's own way out, as its main takes it.
      {"exit_after_tasks", true, [] { kd::app::exit_after_tasks(0); }, 0, true},
      // A plain exit: the pools are shut down while statics are destroyed,
      // and the log must still take the warning then.
      {"exit", true, [] { std::exit(0); }, 0, true},
      {"exit_after_tasks with nothing running", false, [] { kd::app::exit_after_tasks(3); }, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended e = run_child(c.blocked, c.end);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.log.find(kWarning + "\n") != std::string::npos, c.warned) << e.log;
  }
}
