#pragma once
// The framework's own plugins and its default plugin group.
#include <chrono>
#include <cstdint>
#include <optional>

#include "kd/app/plugin.hpp"

namespace kd::app {

/// Frames completed so far; incremented after each frame's `Last` schedule.
struct FrameCount {
  std::uint32_t value = 0;
};

/// Frame time: advanced once per frame, before `First`.
struct Time {
  std::chrono::steady_clock::time_point startup = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_update;
  std::chrono::duration<double> delta{0.0};    ///< time since the previous frame (0 on the first)
  std::chrono::duration<double> elapsed{0.0};  ///< time since start-up
  /// When set, every frame advances by this much instead of by the clock
  /// (deterministic runs, tests).
  std::optional<std::chrono::duration<double>> manual_delta;
  /// Seconds since the previous frame.
  double delta_seconds() const { return delta.count(); }
  /// Seconds since start-up.
  double elapsed_seconds() const { return elapsed.count(); }
  /// Moves the clock to `now`.
  void update(std::chrono::steady_clock::time_point now);
};

/// The fixed-timestep loop's clock: `FixedUpdate` runs once per whole `timestep`
/// of frame time accumulated, inside the `RunFixedMainLoop` stage.
struct FixedTime {
  std::chrono::duration<double> timestep{1.0 / 64.0};
  std::chrono::duration<double> accumulated{0.0};
};

/// Writes log lines to standard output (the program replaces it with its own log).
class LogPlugin final : public Plugin {
 public:
  void build(App& app) override;
};

/// Worker-pool sizing. A pool gets `share` of the threads left after the pools
/// before it (I/O, then async compute, then compute), clamped to [min, max].
struct TaskPoolThreadOptions {
  std::size_t min_threads = 1;
  std::size_t max_threads = SIZE_MAX;
  double share = 0.25;
};
/// The options the worker pools are made with; inserted as a resource by `TaskPoolPlugin`.
struct TaskPoolOptions {
  std::size_t min_total_threads = 1;
  std::size_t max_total_threads = SIZE_MAX;
  TaskPoolThreadOptions io{1, 4, 0.25};
  TaskPoolThreadOptions async_compute{1, 4, 0.25};
  TaskPoolThreadOptions compute{1, SIZE_MAX, 1.0};
  /// Threads per pool for `total` logical processors (0: unknown, taken as 4):
  /// {io, async_compute, compute}.
  struct Counts {
    std::size_t io, async_compute, compute;
    bool operator==(const Counts&) const = default;
  };
  Counts thread_counts(std::size_t logical_processors) const;
};
/// Creates the worker pools (`init_task_pools`) sized by its options for the
/// system's logical processors, and inserts the options as a resource. The I/O
/// count is computed but the program has no I/O pool.
class TaskPoolPlugin final : public Plugin {
 public:
  explicit TaskPoolPlugin(TaskPoolOptions options = {}) : options(options) {}
  void build(App& app) override;
  TaskPoolOptions options;
};

/// Inserts `FrameCount`, counted after each frame.
class FrameCountPlugin final : public Plugin {
 public:
  void build(App& app) override;
};

/// Inserts `Time`, advanced before each frame, and `FixedTime`.
class TimePlugin final : public Plugin {
 public:
  void build(App& app) override;
};

/// The asset system's anchor in the default group (stores are registered with
/// `App::init_asset<T>()`); window and render plugins are inserted after it.
class AssetPlugin final : public Plugin {
 public:
  void build(App& app) override;
};

/// The framework's default plugins: LogPlugin, TaskPoolPlugin, FrameCountPlugin,
/// TimePlugin, AssetPlugin. Layers above add theirs with `add_after`/`add_before`.
class DefaultPlugins final : public PluginGroup {
 public:
  PluginGroupBuilder build() override;
};

}  // namespace kd::app
