#include "kd/app/sub_app.hpp"

namespace kd::app {

SubApp::SubApp() = default;
SubApp::SubApp(SubApp&&) noexcept = default;
SubApp& SubApp::operator=(SubApp&&) noexcept = default;
SubApp::~SubApp() = default;

Schedule& SubApp::schedule(const ScheduleLabel& label) {
  auto& slot = schedules_[label.name];
  if (!slot) slot = std::make_unique<Schedule>(label);
  return *slot;
}

Schedule* SubApp::get_schedule(const ScheduleLabel& label) {
  auto it = schedules_.find(label.name);
  return it == schedules_.end() ? nullptr : it->second.get();
}

SubApp& SubApp::add_system_list(const ScheduleLabel& label, std::vector<SystemConfig> systems) {
  Schedule& s = schedule(label);
  for (auto& sys : systems) s.add_system(std::move(sys));
  return *this;
}

void SubApp::run_schedule(const ScheduleLabel& label, const World* main_world) {
  if (Schedule* s = get_schedule(label)) s->run(world_, main_world);
}

void SubApp::update_events() {
  for (auto& update : event_updaters_) update(world_);
}

}  // namespace kd::app
