#include "kd/app/process_end.hpp"

#include <cstdio>
#include <cstdlib>

#include "kd/log.hpp"

namespace kd::app {
namespace {
constexpr kd::log::Target log{"kd::app::tasks"};
}  // namespace

void exit_after_run(std::unique_ptr<App> app, int status, const ExitWaits& waits) {
  if (!stop_task_pools(waits)) {
    // Nothing of the app is released under a task that may still use it; the
    // system takes it all back with the process.
    log.info("Tasks still running at exit are left behind");
    (void)app.release();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Spawns made while the app drops are released unrun, on this thread.
  app.reset();
  exit_after_tasks(status);
}

}  // namespace kd::app
