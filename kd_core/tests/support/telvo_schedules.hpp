#pragma once
// The program's own schedules in a test app, so systems added to `UiSchedule`
// and `HandleActions` run in `update()` in the program's order.
#include "kd/app/app.hpp"
#include "plugins/telvo_app/telvo_app_plugin.hpp"

namespace kd_test {

inline void add_telvo_schedules(kd::app::App& app) {
  namespace ta = kd_core::plugins::telvo_app;
  app.insert_resource(ta::telvo_schedule_order());
  app.init_schedule(ta::UiSchedule);
  app.init_schedule(ta::HandleActions);
}

}  // namespace kd_test
