#pragma once
// A world with its own schedules. The app's main world is one; the render world
// is another, fed each frame by its extract schedule.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kd/app/events.hpp"
#include "kd/app/schedule.hpp"
#include "kd/app/world.hpp"

namespace kd::app {

/// A world, its schedules and its per-frame event swaps.
class SubApp {
 public:
  SubApp();
  SubApp(SubApp&&) noexcept;
  SubApp& operator=(SubApp&&) noexcept;
  ~SubApp();

  /// The sub-app's world.
  World& world() { return world_; }
  const World& world() const { return world_; }

  /// The schedule of this label, created empty when missing.
  Schedule& schedule(const ScheduleLabel& label);
  /// The schedule of this label, or nullptr.
  Schedule* get_schedule(const ScheduleLabel& label);
  /// Adds systems to a schedule (created when missing).
  template <class... S>
  SubApp& add_systems(const ScheduleLabel& label, S&&... systems) {
    Schedule& s = schedule(label);
    (s.add_system(std::forward<S>(systems)), ...);
    return *this;
  }
  /// Adds systems from a list.
  SubApp& add_system_list(const ScheduleLabel& label, std::vector<SystemConfig> systems);
  /// Configures sets of a schedule (created when missing).
  template <class... C>
  SubApp& configure_sets(const ScheduleLabel& label, C&&... configs) {
    Schedule& s = schedule(label);
    (configure_one(s, std::forward<C>(configs)), ...);
    return *this;
  }
  /// Inserts or replaces a resource.
  template <class T>
  SubApp& insert_resource(T value) {
    world_.insert_resource<T>(std::move(value));
    return *this;
  }
  /// Default-constructs a resource when missing.
  template <class T>
  SubApp& init_resource() {
    world_.init_resource<T>();
    return *this;
  }
  /// Registers an event type: inserts `Events<T>` and swaps it once per frame.
  template <class T>
  SubApp& add_event() {
    if (world_.contains_resource<Events<T>>()) return *this;
    world_.insert_resource(Events<T>{});
    event_updaters_.push_back([](World& w) { w.get_resource_untracked<Events<T>>()->update(); });
    return *this;
  }
  /// Runs one schedule now (no-op for a label without a schedule).
  void run_schedule(const ScheduleLabel& label, const World* main_world = nullptr);
  /// Swaps every registered event store (once per frame).
  void update_events();

 private:
  static void configure_one(Schedule& s, SetConfig c) { s.configure_set(std::move(c)); }
  static void configure_one(Schedule& s, std::vector<SetConfig> cs) {
    for (auto& c : cs) s.configure_set(std::move(c));
  }
  World world_;
  std::unordered_map<std::string, std::unique_ptr<Schedule>> schedules_;
  std::vector<std::function<void(World&)>> event_updaters_;
};

}  // namespace kd::app
