#pragma once
// Schedules: labelled collections of systems run in a fixed order.
//
// The order inside a schedule comes from before/after constraints between systems
// and sets (a system belongs to its own set, its sets and their parent sets);
// unconstrained systems keep the order they were added in. A cycle is a
// programming error that names the systems on it, and so is a before/after
// naming something the schedule has neither as a system nor as a set. Commands
// queued by the schedule's systems are applied at `apply_deferred` points and at
// its end.
#include <memory>
#include <string>
#include <vector>

#include "kd/app/system.hpp"

namespace kd::app {

/// The name of a schedule; two labels are equal when their names are.
struct ScheduleLabel {
  std::string name;
  bool operator==(const ScheduleLabel&) const = default;
};

// The framework's schedules, in the default order.
inline const ScheduleLabel PreStartup{"PreStartup"};
inline const ScheduleLabel Startup{"Startup"};
inline const ScheduleLabel PostStartup{"PostStartup"};
inline const ScheduleLabel First{"First"};
inline const ScheduleLabel PreUpdate{"PreUpdate"};
/// Runs `FixedUpdate` as often as whole fixed timesteps have elapsed (see `FixedTime`).
inline const ScheduleLabel RunFixedMainLoop{"RunFixedMainLoop"};
/// The fixed-timestep schedule; runs only through `RunFixedMainLoop`.
inline const ScheduleLabel FixedUpdate{"FixedUpdate"};
inline const ScheduleLabel Update{"Update"};
inline const ScheduleLabel PostUpdate{"PostUpdate"};
inline const ScheduleLabel Last{"Last"};
/// The render world's extract schedule: main world read-only, render world mutable.
inline const ScheduleLabel ExtractSchedule{"ExtractSchedule"};
/// The render world's per-frame schedule, ordered by `RenderSet`.
inline const ScheduleLabel RenderSchedule{"Render"};

/// The schedules the app runs: `startup_labels` once at the first update, then
/// `labels` every frame, each in list order. A label without a schedule is skipped.
/// A resource of the main world; replace it (or insert into it) to change the order.
struct MainScheduleOrder {
  std::vector<ScheduleLabel> labels{First, PreUpdate, RunFixedMainLoop, Update, PostUpdate, Last};
  std::vector<ScheduleLabel> startup_labels{PreStartup, Startup, PostStartup};

  /// Inserts `label` right after `after` in the per-frame order (missing `after`: panic).
  void insert_after(const ScheduleLabel& after, ScheduleLabel label);
  /// Inserts `label` right before `before` in the per-frame order.
  void insert_before(const ScheduleLabel& before, ScheduleLabel label);
  /// Inserts `label` right after `after` in the start-up order.
  void insert_startup_after(const ScheduleLabel& after, ScheduleLabel label);
};

/// One schedule: its systems, set configuration and the order computed from them.
class Schedule {
 public:
  explicit Schedule(ScheduleLabel label);
  Schedule(Schedule&&) noexcept;
  Schedule& operator=(Schedule&&) noexcept;
  ~Schedule();

  /// The schedule's label.
  const ScheduleLabel& label() const;
  /// Adds a system; the order is recomputed before the next run.
  void add_system(SystemConfig config);
  /// Adds or extends a set's configuration (constraints accumulate).
  void configure_set(SetConfig config);
  /// The number of systems (flush points included).
  std::size_t system_count() const;
  /// The systems' names in run order (computes the order; a cycle panics).
  std::vector<std::string> ordered_names();

  /// Runs every system whose conditions hold, in order, then applies the queued
  /// commands to `world`. `main_world` is given only for the extract schedule.
  void run(World& world, const World* main_world = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The render schedule's steps, run each frame in this order: ExtractCommands,
/// PrepareAssets, ManageViews, Queue, PhaseSort, Prepare (PrepareResources,
/// PrepareResourcesFlush, PrepareBindGroups), Render, Cleanup. Commands queued in
/// one step are applied before the next begins.
namespace RenderSet {
/// The first step, for work on what extraction produced before assets are
/// prepared. The extract systems' own commands are already applied by then: the
/// extract schedule applies them when it ends.
inline const SystemSet ExtractCommands{"ExtractCommands"};
/// Upload of extracted assets to the GPU.
inline const SystemSet PrepareAssets{"PrepareAssets"};
/// Creation and sizing of per-view data (views, targets).
inline const SystemSet ManageViews{"ManageViews"};
/// Building per-view draw lists (pipelines are specialised here).
inline const SystemSet Queue{"Queue"};
/// Sorting of the draw lists.
inline const SystemSet PhaseSort{"PhaseSort"};
/// Parent of PrepareResources, PrepareResourcesFlush and PrepareBindGroups.
inline const SystemSet Prepare{"Prepare"};
/// Per-frame GPU buffers and textures.
inline const SystemSet PrepareResources{"PrepareResources"};
/// The commands of PrepareResources are applied here, before bind groups are built.
inline const SystemSet PrepareResourcesFlush{"PrepareResourcesFlush"};
/// Bind groups over the prepared resources.
inline const SystemSet PrepareBindGroups{"PrepareBindGroups"};
/// Recording and submitting GPU work (the render graph).
inline const SystemSet Render{"Render"};
/// End-of-frame release of per-frame data.
inline const SystemSet Cleanup{"Cleanup"};
}  // namespace RenderSet

}  // namespace kd::app
