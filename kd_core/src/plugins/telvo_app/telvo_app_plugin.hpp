#pragma once
// The application proper: the frame's schedule order with the program's two
// own stages, and the application's plugins in their fixed order.
#include "kd/app/app.hpp"
#include "kd/app/schedule.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"

namespace kd_core::plugins::telvo_app {

/// First, pre-update, update, `UiSchedule`, `HandleActions`, post-update, last;
/// start-up: pre-startup, startup, post-startup.
kd::app::MainScheduleOrder telvo_schedule_order();

/// Sets the schedule order and adds the application's plugins.
class TelvoAppPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app
