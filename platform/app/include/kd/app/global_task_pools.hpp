#pragma once
// The program's two pools, reached from anywhere once set up: the async compute
// pool, for background work, and the compute pool. There is no I/O pool. How many
// threads each gets is the program's choice (`TaskPoolPlugin` and its options).
#include <chrono>
#include <cstddef>
#include <utility>

#include "kd/app/task_pool.hpp"

namespace kd::app {

/// The number of logical processors this process may run on (its CPU
/// affinity), else the number the system reports, 4 when it reports none.
std::size_t logical_processors();

/// Thread counts of the program's pools (`TaskPoolOptions::thread_counts` says
/// how many for a number of processors).
struct TaskPoolSizes {
  std::size_t async_compute_threads;
  std::size_t compute_threads;
};

/// The pool for the program's background work.
class AsyncComputeTaskPool {
 public:
  /// Creates the pool with `threads` workers, or returns the existing one.
  static TaskPool& get_or_init(std::size_t threads);
  /// The pool; ends the program when it has not been set up.
  static TaskPool& get();
  /// The pool, or null before it has been set up.
  static TaskPool* try_get();
};

/// The compute pool.
class ComputeTaskPool {
 public:
  static TaskPool& get_or_init(std::size_t threads);
  static TaskPool& get();
  static TaskPool* try_get();
};

/// Creates both pools (existing ones are kept).
void init_task_pools(const TaskPoolSizes& options);

/// Shuts both pools down and joins their workers, waiting at most `limit` for
/// running tasks (a pool whose tasks do not end in time is left to them, and a
/// warning is logged). After it, `try_get` returns null. False when a task was
/// left running.
bool shutdown_task_pools(std::chrono::nanoseconds limit = std::chrono::seconds(2));

/// How long the end of the process waits for the pools' tasks.
struct ExitWaits {
  /// For tasks that finish at shutdown (a file being written).
  std::chrono::nanoseconds finishing = std::chrono::seconds(30);
  /// Then for the other running tasks, whose flags are raised, to return.
  std::chrono::nanoseconds stopping = std::chrono::milliseconds(50);
};

/// Stops both pools for the end of the process (`TaskPool::stop`), waits for
/// the tasks that finish at shutdown, then a little for the rest, and joins
/// the workers. The pools stay reachable, stopped, until `shutdown_task_pools`.
/// False when a task was still running: its worker is left to it.
bool stop_task_pools(const ExitWaits& waits);

/// Ends the process with `status`: shuts the pools down first, while
/// everything the tasks and the log use is still there, then exits. A task
/// still running after the shutdown's wait is abandoned: the process then
/// ends at once, without destroying the statics that task may still be using.
[[noreturn]] void exit_after_tasks(int status);

/// Spawns `body` detached on the async compute pool at `priority`.
template <class F>
void spawn_prioritized(TaskPriority priority, F&& body, AtShutdown at_shutdown = AtShutdown::abandon) {
  AsyncComputeTaskPool::get().spawn_detached(priority, std::forward<F>(body), at_shutdown);
}

}  // namespace kd::app
