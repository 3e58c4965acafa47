#pragma once
// The application: a main world, its schedules, plugins, and a render world.
//
// A resource is any movable type; an event is any movable type registered with
// `add_event`; a system is a named function of `SystemContext&`; a plugin is a
// class with a `build` step:
//
//   struct Counter { int frames = 0; };                      // a resource
//   struct Jumped { int page; };                             // an event
//
//   void count(kd::app::SystemContext& ctx) {                // a system
//     ctx.resource_mut<Counter>().frames += 1;
//     for (const Jumped* j : ctx.read_events<Jumped>()) log.info("page {}", j->page);
//   }
//
//   class CounterPlugin final : public kd::app::Plugin {     // a plugin
//    public:
//     void build(kd::app::App& app) override {
//       app.init_resource<Counter>();
//       app.add_event<Jumped>();
//       app.add_systems(kd::app::Update, KD_SYSTEM(count));
//     }
//   };
//
//   kd::app::App app;
//   app.add_plugins(kd::app::DefaultPlugins{});
//   app.add_plugin(CounterPlugin{});
//   app.run();   // the installed runner (default: update() until an AppExit event)
//
// One `update()` is one frame: on the first call the plugins are finished and the
// start-up schedules run once; then, every frame: the event stores are swapped,
// `Time` advances, the per-frame schedules of `MainScheduleOrder` run in order,
// each applying its commands at its end (`RunFixedMainLoop` is followed by
// `FixedUpdate` once per elapsed fixed timestep), asset stores send their events
// and `FrameCount` counts the frame; then, when a render world
// exists, its `ExtractSchedule` runs with the main world read-only, followed by
// its `RenderSchedule` (sets of `RenderSet`, in order); render-world entities are
// cleared after each frame, its resources stay.
//
// Extract systems must only read the main world (`ctx.main_world()` is const) and
// write the render world: so that extract can later run on a thread of its own
// while the next frame's main schedules run, copy what the render side needs.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kd/app/assets.hpp"
#include "kd/app/commands.hpp"
#include "kd/app/events.hpp"
#include "kd/app/plugin.hpp"
#include "kd/app/schedule.hpp"
#include "kd/app/sub_app.hpp"
#include "kd/app/system.hpp"
#include "kd/app/world.hpp"

namespace kd::app {

class App;

/// Drives the frame loop; returns the exit request that ended it.
using Runner = std::function<AppExit(App&)>;

/// Calls `update()` until an `AppExit` event is sent; the default runner.
AppExit run_until_exit(App& app);
/// Calls `update()` once.
AppExit run_once(App& app);

/// See the file comment.
class App {
 public:
  /// An app with the main schedules, `MainScheduleOrder` and `AppExit` registered.
  App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  /// The main world.
  World& world() { return main_.world(); }
  const World& world() const { return main_.world(); }
  /// The main world with its schedules.
  SubApp& main() { return main_; }

  // ---- plugins -------------------------------------------------------------

  /// Adds and builds a plugin (duplicate or after finish: programming error).
  template <class P, std::enable_if_t<std::is_base_of_v<Plugin, std::decay_t<P>>, int> = 0>
  App& add_plugin(P&& plugin) {
    return add_boxed_plugin(std::make_unique<std::decay_t<P>>(std::forward<P>(plugin)));
  }
  /// Adds and builds a plugin given as a pointer.
  App& add_boxed_plugin(std::unique_ptr<Plugin> plugin);
  /// Adds the enabled members of a group, in order.
  template <class G, std::enable_if_t<std::is_base_of_v<PluginGroup, std::decay_t<G>>, int> = 0>
  App& add_plugins(G&& group) {
    group.build().finish(*this);
    return *this;
  }
  /// Adds the enabled members of an edited group, in order.
  App& add_plugins(PluginGroupBuilder builder) {
    builder.finish(*this);
    return *this;
  }
  /// True when a plugin of this name (by default its type name) was added.
  bool is_plugin_added(const std::string& name) const;
  template <class P>
  bool is_plugin_added() const {
    return is_plugin_added(demangled_type_name(typeid(P)));
  }
  /// The names of added plugins in the order added (a parent before the plugins
  /// its build adds).
  std::vector<std::string> plugin_names() const;
  /// The lifecycle state (Adding until all plugins are ready).
  PluginsState plugins_state();
  /// Runs every plugin's finish step (waits until all are ready). Once only.
  void finish();
  /// Runs every plugin's cleanup step. Once only, after finish.
  void cleanup();

  // ---- world set-up ----------------------------------------------------------

  /// Adds systems to a main-world schedule (created when missing).
  template <class... S>
  App& add_systems(const ScheduleLabel& label, S&&... systems) {
    main_.add_systems(label, std::forward<S>(systems)...);
    return *this;
  }
  /// Adds systems from a list to a main-world schedule.
  App& add_system_list(const ScheduleLabel& label, std::vector<SystemConfig> systems) {
    main_.add_system_list(label, std::move(systems));
    return *this;
  }
  /// Configures sets of a main-world schedule: `SetConfig`s or `chain({...})`.
  template <class... C>
  App& configure_sets(const ScheduleLabel& label, C&&... configs) {
    main_.configure_sets(label, std::forward<C>(configs)...);
    return *this;
  }
  /// Creates an empty main-world schedule if missing (it runs only if it is in
  /// `MainScheduleOrder` or run explicitly).
  App& init_schedule(const ScheduleLabel& label) {
    main_.schedule(label);
    return *this;
  }
  /// Inserts or replaces a main-world resource.
  template <class T>
  App& insert_resource(T value) {
    main_.insert_resource(std::move(value));
    return *this;
  }
  /// Default-constructs a main-world resource when missing.
  template <class T>
  App& init_resource() {
    main_.init_resource<T>();
    return *this;
  }
  /// Registers a main-world event type (`Events<T>`, swapped once per frame).
  template <class T>
  App& add_event() {
    main_.add_event<T>();
    return *this;
  }
  /// Registers an asset type: `Assets<T>`, `AssetEvent<T>` and its per-frame upkeep.
  template <class T>
  App& init_asset() {
    if (world().contains_resource<Assets<T>>()) return *this;
    world().insert_resource(Assets<T>{});
    add_event<AssetEvent<T>>();
    asset_upkeep_.push_back([](World& w) {
      auto* assets = w.get_resource_untracked<Assets<T>>();
      auto* events = w.get_resource_untracked<Events<AssetEvent<T>>>();
      if (assets == nullptr || events == nullptr) return;
      assets->track_assets();
      assets->flush_events(*events);
    });
    return *this;
  }

  // ---- render world ----------------------------------------------------------

  /// The render world (created on first use, with `ExtractSchedule` and
  /// `RenderSchedule` and its sets in `RenderSet` order).
  SubApp& render_app();
  /// The render world, or nullptr when none was created.
  SubApp* get_render_app() { return render_.get(); }

  // ---- running ---------------------------------------------------------------

  /// Runs one frame; see the file comment.
  void update();
  /// Runs one main-world schedule now.
  void run_schedule(const ScheduleLabel& label) { main_.run_schedule(label); }
  /// Installs the function that `run` hands the app to (the window layer's loop).
  App& set_runner(Runner runner);
  /// Takes the runner out (leaving `run_once` in its place) and calls it with this app.
  AppExit run();
  /// The first `AppExit` sent since the last call, if any; runners call it after `update`.
  std::optional<AppExit> should_exit();
  /// The number of completed `update` calls.
  std::uint64_t frame() const { return frames_; }

 private:
  void run_fixed_main_loop();
  struct PluginEntry {
    std::string name;
    std::unique_ptr<Plugin> plugin;
  };
  SubApp main_;
  std::unique_ptr<SubApp> render_;
  std::vector<PluginEntry> plugins_;      // finish order
  std::vector<std::string> plugin_names_;  // order added
  std::vector<std::function<void(World&)>> asset_upkeep_;
  Runner runner_;
  EventReader<AppExit> exit_reader_;
  PluginsState state_ = PluginsState::Adding;
  bool started_ = false;
  bool building_ = false;
  std::uint64_t frames_ = 0;
};

}  // namespace kd::app

#include "kd/app/core_plugins.hpp"
