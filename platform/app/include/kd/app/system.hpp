#pragma once
// Systems, their parameters, run conditions and system sets.
//
// A system is a named function `void f(kd::app::SystemContext& ctx)`. Through the
// context it reaches the world it runs in, a deferred command queue, its own
// persistent locals, its last-run tick for change detection, and (in the render
// world's extract schedule only) the main world, read-only.
//
//   void count_frames(kd::app::SystemContext& ctx) {
//     auto& n = ctx.local<int>();                  // kept from run to run
//     if (ctx.resource_changed<Settings>()) ...;   // changed since this system last ran
//     for (const Resized* r : ctx.read_events<Resized>()) ...;
//     ctx.commands().insert_resource(Ready{});     // applied at the schedule's end
//   }
//   app.add_systems(Update, KD_SYSTEM(count_frames).after(InputSet).run_if(resource_exists<Doc>()));
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kd/app/commands.hpp"
#include "kd/app/events.hpp"
#include "kd/app/type_key.hpp"
#include "kd/app/world.hpp"

namespace kd::app {

/// A label for a group of systems (and of other sets). A system is also a member of
/// the set named after it, so `after(SystemSet{"load_settings"})` orders against it.
struct SystemSet {
  std::string name;
  bool operator==(const SystemSet&) const = default;
};

/// A system's persistent state between runs (locals, ticks); owned by the schedule.
struct SystemState {
  std::string name;
  Tick last_run = 0;       ///< tick at the start of the previous run (0 before the first)
  Tick last_run_main = 0;  ///< main world's tick at the previous extract run
  std::unordered_map<TypeKey, std::shared_ptr<void>> locals;
};

/// What a system reaches while it runs; see the file comment.
class SystemContext {
 public:
  SystemContext(World& world, Commands& commands, SystemState& state, Tick this_run,
                const World* main_world = nullptr)
      : world_(world), commands_(commands), state_(state), this_run_(this_run), main_(main_world) {}

  /// The world this system runs in (the render world for render systems).
  World& world() { return world_; }
  /// The deferred command queue of the running schedule.
  Commands& commands() { return commands_; }
  /// The main world, read-only; only inside the render world's extract schedule.
  const World& main_world() const {
    KD_ASSERT(main_ != nullptr, "main_world() used outside the extract schedule by {}", state_.name);
    return *main_;
  }
  /// True inside the extract schedule.
  bool in_extract() const { return main_ != nullptr; }
  /// The system's name (for logs).
  const std::string& name() const { return state_.name; }
  /// The tick at the start of the previous run of this system (0 on the first run).
  Tick last_run() const { return state_.last_run; }
  /// The tick at the start of this run.
  Tick this_run() const { return this_run_; }

  /// This system's own value of type T (default-constructed on first use, kept
  /// between runs). Use a distinct type per value.
  template <class T>
  T& local() {
    auto& slot = state_.locals[type_key<T>()];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Resource shortcuts on world().
  /// The resource for reading (missing: programming error).
  template <class T>
  const T& resource() const { return world_.resource<T>(); }
  /// The resource for writing, marked changed (missing: programming error).
  template <class T>
  T& resource_mut() { return world_.resource_mut<T>(); }
  /// The resource for reading, or nullptr.
  template <class T>
  const T* get_resource() const { return world_.get_resource<T>(); }
  /// The resource for writing, marked changed, or nullptr.
  template <class T>
  T* get_resource_mut() { return world_.get_resource_mut<T>(); }

  // Change detection against this system's previous run. The system's own writes
  // carry its start tick, so they are not reported back to it; deferred commands
  // are stamped when applied, and so are.
  /// The resource exists and was changed (or added) since this system last ran.
  template <class T>
  bool resource_changed() const {
    const ChangeTicks* t = world_.resource_ticks<T>();
    return t != nullptr && t->is_changed(state_.last_run);
  }
  /// The resource exists and was added (inserted) since this system last ran.
  template <class T>
  bool resource_added() const {
    const ChangeTicks* t = world_.resource_ticks<T>();
    return t != nullptr && t->is_added(state_.last_run);
  }
  /// The entity's C was changed (or added) since this system last ran.
  template <class C>
  bool is_changed(Entity e) const {
    const ChangeTicks* t = world_.component_ticks<C>(e);
    return t != nullptr && t->is_changed(state_.last_run);
  }
  /// The entity's C was added since this system last ran.
  template <class C>
  bool is_added(Entity e) const {
    const ChangeTicks* t = world_.component_ticks<C>(e);
    return t != nullptr && t->is_added(state_.last_run);
  }
  /// Entities whose C changed (or was added) since this system last ran.
  template <class C>
  std::vector<Entity> changed() const {
    std::vector<Entity> out;
    for (Entity e : world_.entities_with<C>())
      if (is_changed<C>(e)) out.push_back(e);
    return out;
  }
  /// Entities whose C was added since this system last ran.
  template <class C>
  std::vector<Entity> added() const {
    std::vector<Entity> out;
    for (Entity e : world_.entities_with<C>())
      if (is_added<C>(e)) out.push_back(e);
    return out;
  }
  /// Extract only: the main world's resource changed since this system last extracted.
  template <class T>
  bool main_resource_changed() const {
    const ChangeTicks* t = main_world().resource_ticks<T>();
    return t != nullptr && t->is_changed(state_.last_run_main);
  }
  /// Extract only: the main world's component C of e changed since the last extract.
  template <class C>
  bool main_is_changed(Entity e) const {
    const ChangeTicks* t = main_world().component_ticks<C>(e);
    return t != nullptr && t->is_changed(state_.last_run_main);
  }

  // Events.
  /// The events of type T in world() this system has not read yet, oldest first.
  /// An unregistered event type reads as none.
  template <class T>
  std::vector<const T*> read_events() {
    const Events<T>* ev = world_.get_resource<Events<T>>();
    if (ev == nullptr) return {};
    return local<ReaderOf<T, false>>().reader.read(*ev);
  }
  /// Extract only: unread events of type T in the main world.
  template <class T>
  std::vector<const T*> read_main_events() {
    const Events<T>* ev = main_world().get_resource<Events<T>>();
    if (ev == nullptr) return {};
    return local<ReaderOf<T, true>>().reader.read(*ev);
  }
  /// Sends an event in world(); the event type must be registered (`App::add_event`).
  template <class T>
  void send_event(T event) {
    Events<T>* ev = world_.get_resource_untracked<Events<T>>();
    KD_ASSERT(ev != nullptr, "event type {} was not added to the app", type_name<T>());
    ev->send(std::move(event));
  }
  /// The event store of T for writing; registered types only.
  template <class T>
  Events<T>& event_writer() {
    Events<T>* ev = world_.get_resource_untracked<Events<T>>();
    KD_ASSERT(ev != nullptr, "event type {} was not added to the app", type_name<T>());
    return *ev;
  }

 private:
  template <class T, bool Main>
  struct ReaderOf {
    EventReader<T> reader;
  };
  World& world_;
  Commands& commands_;
  SystemState& state_;
  Tick this_run_;
  const World* main_;
};

/// The function type of every system.
using SystemFn = std::function<void(SystemContext&)>;

/// What a run condition sees: the world (read-only) and its own previous evaluation tick.
struct ConditionContext {
  const World& world;
  Tick last_run;  ///< the world's tick when this condition was last evaluated (0: never)
};

/// A run condition: evaluated before its system (or set) each time the schedule
/// runs; the system runs only when every condition holds. Each condition instance
/// keeps its own last-evaluation tick, so `resource_changed` means "since I last looked".
class Condition {
 public:
  /// A condition from a named predicate over the context.
  Condition(std::string name, std::function<bool(ConditionContext&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  /// A condition from any `bool(const World&)` callable.
  template <class F,
            std::enable_if_t<std::is_invocable_r_v<bool, F&, const World&> &&
                                 !std::is_same_v<std::decay_t<F>, Condition>,
                             int> = 0>
  Condition(F f)  // NOLINT: implicit so lambdas can be passed to run_if
      : name_("custom"), fn_([f = std::move(f)](ConditionContext& c) mutable { return f(c.world); }) {}

  /// Evaluates against `world`, then remembers the world's tick for the next evaluation.
  bool evaluate(const World& world) {
    ConditionContext ctx{world, last_run_};
    const bool r = fn_(ctx);
    last_run_ = world.change_tick();
    return r;
  }
  /// The condition's name (for logs).
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::function<bool(ConditionContext&)> fn_;
  Tick last_run_ = 0;
};

/// Holds while a resource of type T exists.
template <class T>
Condition resource_exists() {
  return Condition(std::string("resource_exists<") + std::string(type_name<T>()) + ">",
                   [](ConditionContext& c) { return c.world.contains_resource<T>(); });
}
/// Holds when T exists and changed (or was added) since this condition was last evaluated.
template <class T>
Condition resource_changed() {
  return Condition(std::string("resource_changed<") + std::string(type_name<T>()) + ">",
                   [](ConditionContext& c) {
                     const ChangeTicks* t = c.world.resource_ticks<T>();
                     return t != nullptr && t->is_changed(c.last_run);
                   });
}
/// Holds when T was added since this condition was last evaluated.
template <class T>
Condition resource_added() {
  return Condition(std::string("resource_added<") + std::string(type_name<T>()) + ">",
                   [](ConditionContext& c) {
                     const ChangeTicks* t = c.world.resource_ticks<T>();
                     return t != nullptr && t->is_added(c.last_run);
                   });
}
/// Holds when T exists and its value equals `value`.
template <class T>
Condition resource_equals(T value) {
  return Condition(std::string("resource_equals<") + std::string(type_name<T>()) + ">",
                   [value = std::move(value)](ConditionContext& c) {
                     const T* r = c.world.get_resource<T>();
                     return r != nullptr && *r == value;
                   });
}
/// Holds when events of T arrived that this condition has not seen yet.
template <class T>
Condition on_event() {
  // The reader lives in the predicate, so each copy of the condition has its own.
  return Condition(std::string("on_event<") + std::string(type_name<T>()) + ">",
                   [reader = EventReader<T>()](ConditionContext& c) mutable {
                     const Events<T>* ev = c.world.get_resource<Events<T>>();
                     if (ev == nullptr) return false;
                     const bool any = !reader.empty(*ev);
                     reader.clear(*ev);
                     return any;
                   });
}
/// The negation of a condition.
Condition not_(Condition c);
/// Both conditions hold (the second is evaluated only when the first holds).
Condition and_(Condition a, Condition b);
/// Either condition holds (the second is evaluated only when the first fails).
Condition or_(Condition a, Condition b);

/// A system with its placement: sets, ordering and run conditions. Build with
/// `system(name, fn)` or `KD_SYSTEM(fn)` and chain the modifiers on the temporary
/// (they take `&&`: `std::move` a named config to modify it).
struct SystemConfig {
  std::string name;
  SystemFn fn;
  std::vector<SystemSet> in_sets;      ///< sets it belongs to
  std::vector<SystemSet> runs_before;  ///< sets (or systems) it runs before
  std::vector<SystemSet> runs_after;   ///< sets (or systems) it runs after
  std::vector<Condition> conditions;
  bool main_thread = false;       ///< needs the main thread (all systems run there today)
  bool is_apply_deferred = false; ///< a flush point, not a function

  /// Puts the system into a set.
  SystemConfig&& in_set(SystemSet set) && { in_sets.push_back(std::move(set)); return std::move(*this); }
  /// Runs the system before every member of `set` (or the system of that name).
  SystemConfig&& before(SystemSet set) && { runs_before.push_back(std::move(set)); return std::move(*this); }
  /// Runs the system after every member of `set` (or the system of that name).
  SystemConfig&& after(SystemSet set) && { runs_after.push_back(std::move(set)); return std::move(*this); }
  /// Adds a run condition.
  SystemConfig&& run_if(Condition c) && { conditions.push_back(std::move(c)); return std::move(*this); }
  /// Marks the system as needing the main thread (it owns the window).
  SystemConfig&& on_main_thread() && { main_thread = true; return std::move(*this); }
};

/// A system from a name and a function.
SystemConfig system(std::string name, SystemFn fn);

/// A flush point: applies the schedule's queued commands when reached. Place it in
/// a set or order it like any system.
SystemConfig apply_deferred(std::string name = "apply_deferred");

/// Ordering and conditions for a set (applied to all of its members).
struct SetConfig {
  SystemSet set;
  std::vector<SystemSet> parents;      ///< sets this set is nested in
  std::vector<SystemSet> runs_before;
  std::vector<SystemSet> runs_after;
  std::vector<Condition> conditions;

  /// Nests this set in `parent`.
  SetConfig&& in_set(SystemSet parent) && { parents.push_back(std::move(parent)); return std::move(*this); }
  /// Every member runs before every member of `other`.
  SetConfig&& before(SystemSet other) && { runs_before.push_back(std::move(other)); return std::move(*this); }
  /// Every member runs after every member of `other`.
  SetConfig&& after(SystemSet other) && { runs_after.push_back(std::move(other)); return std::move(*this); }
  /// Members run only while the condition holds (evaluated once per schedule run).
  SetConfig&& run_if(Condition c) && { conditions.push_back(std::move(c)); return std::move(*this); }
};

/// The configuration of a set, to chain modifiers on.
inline SetConfig configure(SystemSet set) { return SetConfig{std::move(set), {}, {}, {}, {}}; }

/// Configurations that order the sets one after another, in the order given.
std::vector<SetConfig> chain(std::vector<SystemSet> sets);

}  // namespace kd::app

/// A system named after its function: `KD_SYSTEM(load_settings)`.
#define KD_SYSTEM(fn) ::kd::app::system(#fn, fn)
