#pragma once
// The window plugin: starts SDL, opens the primary window and installs the event
// loop as the app's runner.
//
// Every frame the loop, on the main thread:
//   1. empties the per-frame sets of `ButtonInput<KeyCode>` and `ButtonInput<MouseButton>`;
//   2. waits as `EventLoopSettings` says for the focused or the unfocused case
//      (no wait before the first three frames, so a window created hidden can be
//      drawn into before it is shown, nor after a frame that sent `RequestRedraw`);
//   3. hands every SDL event to the `SdlEventHooks`, then turns it into input state,
//      window state and the events of events.hpp; SDL's quit event (also sent on
//      SIGINT and SIGTERM) counts as a close request for every window;
//   4. creates SDL windows for window entities spawned since the last frame (so a
//      window spawned while plugins build exists before their finish steps), then
//      runs `App::update` (plugin finish steps and start-up schedules first, on
//      the first call);
//   5. creates SDL windows for new window entities, applies changed window
//      settings (in the order window.hpp gives), and closes windows marked `ClosingWindow` (a closed window is
//      hidden at once and its entity despawned; its SDL window is destroyed with
//      the app, after the GPU layer had the chance to let go of its surface);
//   6. ends when an `AppExit` was sent or the exit condition is met (by default:
//      no window left).
#include <optional>

#include "kd/app/app.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/events.hpp"
#include "kd/window/input.hpp"
#include "kd/window/window.hpp"

namespace kd::window {

/// See the file comment. Building it starts SDL; a failure ends the program, since
/// nothing can be shown without it.
class WindowPlugin final : public app::Plugin {
 public:
  /// The primary window to open, hidden or not; none opens no window.
  std::optional<Window> primary_window = Window{};
  WindowCloseSettings::ExitCondition exit_condition = WindowCloseSettings::ExitCondition::OnAllClosed;
  /// Close requests mark the window `ClosingWindow` (else the program decides).
  bool close_when_requested = true;

  void build(app::App& app) override;
};

/// The event loop installed by `WindowPlugin` (see the file comment).
app::AppExit run_event_loop(app::App& app);

/// The primary window's entity, if exactly one exists.
std::optional<app::Entity> primary_window(const app::World& world);

}  // namespace kd::window
