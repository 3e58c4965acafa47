#pragma once
// Plugins and plugin groups.
//
// A plugin's `build` runs as soon as it is added. After every plugin has been
// added the app waits until all report `ready`, then runs every `finish` (GPU
// pipelines are created there, once the device exists), then every `cleanup`.
// Both run in the order the plugins' builds completed: in the order added, except
// that plugins added by a plugin's build come before that plugin. Adding a plugin whose name is already present
// is a programming error unless the plugin says it is not unique.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kd/app/type_key.hpp"

namespace kd::app {

class App;

/// A unit of app set-up; override `build` and whatever else is needed.
class Plugin {
 public:
  virtual ~Plugin() = default;
  /// Adds resources, systems and sub-plugins. Runs when the plugin is added.
  virtual void build(App& app) = 0;
  /// False while the plugin still waits for something before `finish` may run.
  virtual bool ready(App& app);
  /// Runs once all plugins are built and ready.
  virtual void finish(App& app);
  /// Runs after every plugin's `finish`.
  virtual void cleanup(App& app);
  /// The name that identifies the plugin: by default its full type name, so
  /// each instantiation of a generic plugin counts as its own plugin.
  virtual std::string name() const;
  /// Whether adding a second plugin of this name is an error.
  virtual bool is_unique() const { return true; }
};

/// Where the app is in its plugin lifecycle.
enum class PluginsState { Adding, Ready, Finished, Cleaned };

/// An ordered, editable list of plugins; `App::add_plugins` adds the enabled ones
/// in order. Members are keyed by type.
class PluginGroupBuilder {
 public:
  explicit PluginGroupBuilder(std::string group_name) : group_name_(std::move(group_name)) {}

  /// Appends a member; a member of the same type is replaced at its position.
  template <class P>
  PluginGroupBuilder& add(P plugin) {
    upsert(type_key<P>(), std::make_unique<P>(std::move(plugin)), npos);
    return *this;
  }
  /// Inserts a member directly before the member of type Target (missing: panic).
  template <class Target, class P>
  PluginGroupBuilder& add_before(P plugin) {
    upsert(type_key<P>(), std::make_unique<P>(std::move(plugin)), index_of(type_key<Target>(), type_name<Target>()));
    return *this;
  }
  /// Inserts a member directly after the member of type Target (missing: panic).
  template <class Target, class P>
  PluginGroupBuilder& add_after(P plugin) {
    upsert(type_key<P>(), std::make_unique<P>(std::move(plugin)), index_of(type_key<Target>(), type_name<Target>()) + 1);
    return *this;
  }
  /// Replaces the member of type P (its settings) in place (missing: panic).
  template <class P>
  PluginGroupBuilder& set(P plugin) {
    const std::size_t i = index_of(type_key<P>(), type_name<P>());
    members_[i].plugin = std::make_unique<P>(std::move(plugin));
    return *this;
  }
  /// Keeps the member of type P in the list but does not add it (missing: panic).
  template <class P>
  PluginGroupBuilder& disable() {
    members_[index_of(type_key<P>(), type_name<P>())].enabled = false;
    return *this;
  }
  /// Re-enables a disabled member (missing: panic).
  template <class P>
  PluginGroupBuilder& enable() {
    members_[index_of(type_key<P>(), type_name<P>())].enabled = true;
    return *this;
  }
  /// True when a member of type P is in the list (enabled or not).
  template <class P>
  bool contains() const {
    return find(type_key<P>()) != npos;
  }
  /// True when a member of type P is in the list and enabled.
  template <class P>
  bool is_enabled() const {
    const std::size_t i = find(type_key<P>());
    return i != npos && members_[i].enabled;
  }
  /// The names of the enabled members, in order.
  std::vector<std::string> enabled_names() const;
  /// The group's name.
  const std::string& name() const { return group_name_; }
  /// Adds the enabled members to the app, in order, and empties the builder.
  void finish(App& app);

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Member {
    TypeKey key;
    std::unique_ptr<Plugin> plugin;
    bool enabled = true;
  };
  std::size_t find(TypeKey key) const;
  std::size_t index_of(TypeKey key, std::string_view name) const;
  void upsert(TypeKey key, std::unique_ptr<Plugin> plugin, std::size_t at);

  std::string group_name_;
  std::vector<Member> members_;
};

/// A named, reusable set of plugins: `build` returns the builder to edit or add.
class PluginGroup {
 public:
  virtual ~PluginGroup() = default;
  /// The group's members in order.
  virtual PluginGroupBuilder build() = 0;
};

}  // namespace kd::app
