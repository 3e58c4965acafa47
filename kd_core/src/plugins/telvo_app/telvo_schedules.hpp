#pragma once
// The program's two own stages of the frame, between update and post-update.
// Apart from the root plugin so that the plugins which add systems to them
// need not include the plugin that orders them.
#include "kd/app/schedule.hpp"

namespace kd_core::plugins::telvo_app {

/// The UI and the keybindings turn input into requests here.
inline const kd::app::ScheduleLabel UiSchedule{"UiSchedule"};
/// The one handler of each request acts here, in the same frame.
inline const kd::app::ScheduleLabel HandleActions{"HandleActions"};

}  // namespace kd_core::plugins::telvo_app
