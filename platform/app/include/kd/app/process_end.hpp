#pragma once
// The end of the program, once its app has run.
#include <memory>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"

namespace kd::app {

/// Ends the process with `status` after `app` has run. The pools stop first:
/// queued work for the session is dropped, running tasks are asked to stop and
/// work that finishes at shutdown runs to its end. Once no task runs, the app is
/// dropped and the process exits. A task that has not returned within
/// `waits.stopping` is left behind, and so is the app, which that task may
/// still use: the process then ends at once, its output flushed.
[[noreturn]] void exit_after_run(std::unique_ptr<App> app, int status, const ExitWaits& waits = {});

}  // namespace kd::app
