/*
 * Seeds the UI's state from the settings and folds frame times into its smoothed rate, measured
 * from the start-up instant onwards.
 */
#include "plugins/telvo_app/ui/ui_state.hpp"

namespace kd_core::plugins::telvo_app::ui {

UiState make_ui_state(const settings::AppSettings& settings, Instant now) {
  UiState state;
  state.saved_settings = settings;
  state.last_frame_instant = now;
  return state;
}

void setup_ui_state(kd::app::SystemContext& ctx) {
  const auto& settings = ctx.resource<settings::AppSettings>();
  ctx.commands().insert_resource(make_ui_state(settings, std::chrono::steady_clock::now()));
}

void update_frame_rate(UiState& state, Instant now) {
  const float dt = std::chrono::duration<float>(now - state.last_frame_instant).count();
  state.last_frame_instant = now;
  if (!(dt > 0.0f)) return;
  // At a steady 60 fps, a start from zero gives 12, then 21.6, closing in on 60.
  state.smoothed_fps = 0.2f * (1.0f / dt) + 0.8f * state.smoothed_fps;
}

}  // namespace kd_core::plugins::telvo_app::ui
