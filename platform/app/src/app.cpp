#include "kd/app/app.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kd/log.hpp"

namespace kd::app {

namespace {
constexpr kd::log::Target log{"kd_app::app"};
}  // namespace

AppExit run_until_exit(App& app) {
  for (;;) {
    app.update();
    if (auto exit = app.should_exit()) return *exit;
  }
}

AppExit run_once(App& app) {
  app.update();
  return app.should_exit().value_or(AppExit{});
}

App::App() : runner_(run_until_exit) {
  main_.add_event<AppExit>();
  main_.insert_resource(MainScheduleOrder{});
  const MainScheduleOrder& order = world().resource<MainScheduleOrder>();
  for (const auto& l : order.startup_labels) main_.schedule(l);
  for (const auto& l : order.labels) main_.schedule(l);
}

App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

App& App::add_boxed_plugin(std::unique_ptr<Plugin> plugin) {
  KD_ASSERT(plugin != nullptr, "add_plugin given no plugin");
  std::string name = plugin->name();
  KD_ASSERT(state_ == PluginsState::Adding,
            "Plugins cannot be added after App::cleanup() or App::finish() has been called: {}", name);
  if (plugin->is_unique()) {
    KD_ASSERT(!is_plugin_added(name), "Error adding plugin {}: plugin was already added in application", name);
  }
  // The name is taken before build so a plugin that adds itself is caught; the
  // plugin joins the finish order after its build, so plugins it adds from its
  // build finish before it does.
  plugin_names_.push_back(name);
  log.debug("added plugin: {}", name);
  plugin->build(*this);
  plugins_.push_back(PluginEntry{std::move(name), std::move(plugin)});
  return *this;
}

bool App::is_plugin_added(const std::string& name) const {
  return std::find(plugin_names_.begin(), plugin_names_.end(), name) != plugin_names_.end();
}

std::vector<std::string> App::plugin_names() const { return plugin_names_; }

PluginsState App::plugins_state() {
  if (state_ != PluginsState::Adding) return state_;
  for (auto& p : plugins_)
    if (!p.plugin->ready(*this)) return PluginsState::Adding;
  return PluginsState::Ready;
}

void App::finish() {
  KD_ASSERT(state_ == PluginsState::Adding, "App::finish() called twice");
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  while (plugins_state() != PluginsState::Ready) {
    if (!warned && std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) {
      log.warn("still waiting for plugins to become ready");
      warned = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state_ = PluginsState::Finished;
  // Index loop: finish steps must not add plugins (the state forbids it), but
  // they may touch the app freely.
  for (std::size_t i = 0; i < plugins_.size(); ++i) plugins_[i].plugin->finish(*this);
}

void App::cleanup() {
  KD_ASSERT(state_ == PluginsState::Finished, "App::cleanup() needs App::finish() first");
  state_ = PluginsState::Cleaned;
  for (std::size_t i = 0; i < plugins_.size(); ++i) plugins_[i].plugin->cleanup(*this);
}

SubApp& App::render_app() {
  if (render_) return *render_;
  render_ = std::make_unique<SubApp>();
  SubApp& r = *render_;
  r.schedule(ExtractSchedule);
  namespace rs = RenderSet;
  const std::vector<SystemSet> steps{rs::ExtractCommands, rs::PrepareAssets, rs::ManageViews, rs::Queue,
                                     rs::PhaseSort,       rs::Prepare,       rs::Render,      rs::Cleanup};
  r.configure_sets(RenderSchedule, chain(steps));
  r.configure_sets(RenderSchedule, configure(rs::PrepareResources).in_set(rs::Prepare),
                   configure(rs::PrepareResourcesFlush).in_set(rs::Prepare),
                   configure(rs::PrepareBindGroups).in_set(rs::Prepare),
                   chain({rs::PrepareResources, rs::PrepareResourcesFlush, rs::PrepareBindGroups}));
  r.add_systems(RenderSchedule, apply_deferred("apply_prepare_resources").in_set(rs::PrepareResourcesFlush));
  // A flush between consecutive steps, so each step sees the previous step's commands.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    r.add_systems(RenderSchedule,
                  apply_deferred("apply_after_" + steps[i].name).after(steps[i]).before(steps[i + 1]));
  }
  return r;
}

void App::update() {
  if (state_ == PluginsState::Adding) finish();
  if (state_ == PluginsState::Finished) cleanup();

  main_.update_events();
  if (render_) render_->update_events();

  if (!started_) {
    started_ = true;
    const auto startup = world().resource<MainScheduleOrder>().startup_labels;
    for (const auto& label : startup) main_.run_schedule(label);
  }

  if (Time* time = world().get_resource_untracked<Time>()) {
    time->update(std::chrono::steady_clock::now());
    world().set_resource_changed<Time>();
  }

  const auto labels = world().resource<MainScheduleOrder>().labels;
  for (const auto& label : labels) {
    main_.run_schedule(label);
    if (label == RunFixedMainLoop) run_fixed_main_loop();
  }

  for (auto& upkeep : asset_upkeep_) upkeep(world());

  if (FrameCount* count = world().get_resource_mut<FrameCount>()) ++count->value;

  if (render_) {
    // The main world is only read from here on; extract could run on a thread
    // of its own once the next frame's main schedules run beside it.
    const World& main_world = main_.world();
    render_->run_schedule(ExtractSchedule, &main_world);
    render_->run_schedule(RenderSchedule);
    render_->world().clear_entities();
  }
  ++frames_;
}

void App::run_fixed_main_loop() {
  const Time* time = world().get_resource<Time>();
  FixedTime* fixed = world().get_resource_untracked<FixedTime>();
  if (time == nullptr || fixed == nullptr) return;
  KD_ASSERT(fixed->timestep.count() > 0, "the fixed timestep must be positive");
  fixed->accumulated += time->delta;
  while (fixed->accumulated >= fixed->timestep) {
    fixed->accumulated -= fixed->timestep;
    main_.run_schedule(FixedUpdate);
    fixed = world().get_resource_untracked<FixedTime>();
    if (fixed == nullptr) return;
  }
}

App& App::set_runner(Runner runner) {
  KD_ASSERT(static_cast<bool>(runner), "set_runner given no runner");
  runner_ = std::move(runner);
  return *this;
}

AppExit App::run() {
  Runner runner = std::exchange(runner_, Runner(run_once));
  return runner(*this);
}

std::optional<AppExit> App::should_exit() {
  const Events<AppExit>* events = world().get_resource<Events<AppExit>>();
  if (events == nullptr) return std::nullopt;
  std::optional<AppExit> first;
  for (const AppExit* e : exit_reader_.read(*events))
    if (!first) first = *e;
  return first;
}

}  // namespace kd::app
