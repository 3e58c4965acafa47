#pragma once
// A failure the user should see (a link not opened, a copy that did not reach
// the clipboard) as one line over the bottom left of the free area, for a few
// seconds; the log has the details.
#include <chrono>

#include "plugins/telvo_app/ui/ui_state.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// How long a notice stays.
inline constexpr std::chrono::seconds kNoticeShownFor{4};

/// Takes the posted notices (the latest replaces the one shown) and draws the
/// shown one until its time is up. True while one is shown: the caller keeps
/// frames coming, so that it goes when its time is up.
bool user_notice(UiState& state, Instant now);

}  // namespace kd_core::plugins::telvo_app::ui
