// The process ends cleanly while a task is still running: the pools' warning
// reaches the log and the exit status is the one asked for. After an app's
// run, work that must finish does, the rest is given up, and the app is
// dropped only when no task is left that may use it. Each way of ending runs
// in a fresh copy of this program, which takes its part before the tests
// would start.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/app/process_end.hpp"
#include "kd/log.hpp"

extern char** environ;

namespace {

constexpr const char* kScenario = "KD_PROCESS_END_SCENARIO";
constexpr const char* kLogFile = "KD_PROCESS_END_LOG";
const std::string kWarning = " WARN Tasks of the async-compute pool were still running at shutdown; left to finish";
const std::string kLeftBehind = " INFO Tasks still running at exit are left behind";
constexpr kd::log::Target kLog{"process_end_test"};

// Says in the log when the app that holds it is dropped.
struct DropNote {
  DropNote() = default;
  DropNote(DropNote&& other) noexcept : live(std::exchange(other.live, false)) {}
  ~DropNote() {
    if (live) kLog.info("app dropped");
  }
  bool live = true;
};

// An app's end with both workers taken, by a slow save that must finish and
// by a task that stops when asked (with `busy`, one that never ends and
// ignores its flag), and a task queued behind them that would log if it ran.
[[noreturn]] void end_after_run(bool busy, int status) {
  auto app = std::make_unique<kd::app::App>();
  app->insert_resource(DropNote{});
  kd::app::TaskPool& pool = kd::app::AsyncComputeTaskPool::get();
  static std::atomic<int> started{0};
  if (busy) {
    pool.spawn_detached(10, [] {
      ++started;
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  } else {
    pool.spawn_detached(10, [](const kd::app::CancelFlag& cancel) {
      ++started;
      while (!cancel.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  pool.spawn_detached(
      10,
      [] {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kLog.info("saved");
      },
      kd::app::AtShutdown::finish);
  while (started.load() < 2) std::this_thread::yield();
  pool.spawn_detached(0, [] { kLog.info("queued work ran"); });
  kd::app::exit_after_run(std::move(app), status);
}

// The child's part: log to the file, set the pools up and, but for "idle",
// start one task that never ends (it ignores its cancel flag and sleeps
// until the process is gone), then end the process the scenario's way. It
// runs as the tests' set-up, when every static of the program is in place.
void run_scenario(const std::string& name, const char* log) {
  if (!kd::log::open_file(log, nullptr)) std::_Exit(120);
  kd::app::init_task_pools({2, 1});
  if (name != "idle" && name.rfind("after_run", 0) != 0) {
    kd::app::spawn_prioritized(0, [] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    // The task has started before the process is asked to end.
    while (kd::app::AsyncComputeTaskPool::get().queued_count() != 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The program's own way out, as its main takes it.
  if (name == "exit_after_tasks") kd::app::exit_after_tasks(0);
  if (name == "idle") kd::app::exit_after_tasks(3);
  if (name == "after_run") end_after_run(false, 4);
  if (name == "after_run_busy") end_after_run(true, 0);
  // A plain exit: the pools are shut down while statics are destroyed, and
  // the log must still take the warning then.
  if (name == "exit") std::exit(0);
  std::_Exit(121);
}

class Scenario : public ::testing::Environment {
 public:
  void SetUp() override { run_scenario(std::getenv(kScenario), std::getenv(kLogFile)); }
};

[[maybe_unused]] const bool is_child = std::getenv(kScenario) != nullptr && std::getenv(kLogFile) != nullptr &&
                                       ::testing::AddGlobalTestEnvironment(new Scenario) != nullptr;

struct Ended {
  int status = -1;  // the exit status, or -1 when the process did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string log;
};

Ended run_child(const std::string& scenario) {
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("kd_process_end_" + std::to_string(::getpid()) + ".txt");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kScenario) + "=" + scenario);
  env_strings.push_back(std::string(kLogFile) + "=" + log.string());
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=ProcessEnd.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  Ended out;
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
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
  ASSERT_FALSE(is_child);
  struct Case {
    const char* scenario;
    int status;
    bool warned;
  } cases[] = {
      {"exit_after_tasks", 0, true},
      {"exit", 0, true},
      {"idle", 3, false},  // nothing left running: the status passes through, no warning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const Ended e = run_child(c.scenario);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.log.find(kWarning + "\n") != std::string::npos, c.warned) << e.log;
  }
}

TEST(ProcessEnd, AfterARunSavesFinishQueuedWorkIsDroppedAndABusyAppIsLeftAlone) {
  ASSERT_FALSE(is_child);
  struct Case {
    const char* scenario;
    int status;
    bool dropped;  // the app went in order, after the save
  } cases[] = {
      {"after_run", 4, true},
      {"after_run_busy", 0, false},  // a task that may use the app still runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const Ended e = run_child(c.scenario);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, c.status);
    const auto saved = e.log.find(" INFO saved\n");
    EXPECT_NE(saved, std::string::npos) << e.log;
    EXPECT_EQ(e.log.find("queued work ran"), std::string::npos) << e.log;
    const auto dropped = e.log.find(" INFO app dropped\n");
    EXPECT_EQ(dropped != std::string::npos, c.dropped) << e.log;
    if (c.dropped) EXPECT_GT(dropped, saved) << e.log;
    EXPECT_EQ(e.log.find(kLeftBehind + "\n") != std::string::npos, !c.dropped) << e.log;
    EXPECT_EQ(e.log.find(" WARN"), std::string::npos) << e.log;
  }
}
