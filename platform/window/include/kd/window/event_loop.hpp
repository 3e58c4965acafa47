#pragma once
// How the event loop waits between frames, and the wake-up any thread can post.
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

union SDL_Event;

namespace kd::window {

/// How the loop waits after a frame.
struct UpdateMode {
  enum class Kind : std::uint8_t { Continuous, Reactive };
  Kind kind = Kind::Continuous;
  /// Reactive only: the longest wait, counted from the start of the last frame;
  /// `no_limit()` waits until an event ends the wait.
  std::chrono::nanoseconds wait = no_limit();
  /// Which events end a reactive wait early. Events of the other kinds are still
  /// taken into the next frame; they just do not start it.
  bool react_to_device_events = false;
  bool react_to_user_events = true;
  bool react_to_window_events = true;

  static constexpr std::chrono::nanoseconds no_limit() { return std::chrono::nanoseconds::max(); }

  /// Frames back to back.
  static UpdateMode continuous() { return UpdateMode{}; }
  /// Waits for a window or user event, at most `wait`.
  static UpdateMode reactive(std::chrono::nanoseconds wait) {
    return UpdateMode{Kind::Reactive, wait, false, true, true};
  }
  bool operator==(const UpdateMode&) const = default;
};

/// The event loop's settings (a resource): the mode while a window of the
/// program has the keyboard focus, and the mode while none has it.
struct EventLoopSettings {
  UpdateMode focused_mode = UpdateMode::continuous();
  UpdateMode unfocused_mode = UpdateMode::continuous();
  bool operator==(const EventLoopSettings&) const = default;
};

/// What the loop does to wait for the next frame: poll, wait with a timeout, or
/// wait without limit.
struct WaitPlan {
  enum class Kind : std::uint8_t { Poll, Timeout, Forever };
  Kind kind = Kind::Poll;
  /// For `Timeout`: how long is left, in whole milliseconds rounded up.
  std::int32_t timeout_ms = 0;
  bool operator==(const WaitPlan&) const = default;
};

/// The wait after a frame that started `since_frame_start` ago, in `mode`;
/// `redraw_requested` runs the next frame at once.
WaitPlan plan_wait(const UpdateMode& mode, std::chrono::nanoseconds since_frame_start,
                   bool redraw_requested);

/// How an SDL event counts for ending a reactive wait.
enum class EventKind : std::uint8_t {
  /// Input and state of a window, and the quit request.
  Window,
  /// A wake-up or other user event.
  User,
  /// Raw devices: joysticks, controllers, sensors, audio devices, touch.
  Device,
};

/// An X server's key event carried by an SDL window-system event.
struct NativeKeyEvent {
  bool down = false;
  std::uint32_t x_keycode = 0;
};
/// The key event of an SDL window-system event; none for any other event.
std::optional<NativeKeyEvent> native_key_event(const SDL_Event& event);

/// The kind of an SDL event (`wake_up_type` is the loop's registered wake-up type).
EventKind classify_event(const SDL_Event& event, std::uint32_t wake_up_type);

/// True when an event of this kind ends a reactive wait in `mode`.
bool ends_wait(const UpdateMode& mode, EventKind kind);

/// A failure of SDL, with SDL's own text.
struct WindowError {
  std::string message;
};

/// What happens when windows close (a resource, from the plugin's settings).
struct WindowCloseSettings {
  enum class ExitCondition : std::uint8_t { OnAllClosed, OnPrimaryClosed, DontExit };
  ExitCondition exit_condition = ExitCondition::OnAllClosed;
  /// A close request marks the window `ClosingWindow` before the frame runs.
  bool close_when_requested = true;
};

/// A handle to the loop for any thread (a resource; copies post to the same loop).
class EventLoopProxy {
 public:
  /// A proxy not connected to a loop: every post fails.
  EventLoopProxy();

  /// Posts the wake-up event: the loop runs another frame, also while it waits.
  /// Never waits for the loop. Several posts before the loop has taken the first
  /// count as one. False when the loop has ended (callers ignore it).
  bool send_wake_up() const;

  struct Shared;
  explicit EventLoopProxy(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

/// Callbacks that see every raw SDL event first, before the loop turns it into
/// framework events (the UI toolkit's SDL back end wants them). A resource; runs
/// on the main thread.
struct SdlEventHooks {
  std::vector<std::function<void(const SDL_Event&)>> hooks;
  void add(std::function<void(const SDL_Event&)> hook) { hooks.push_back(std::move(hook)); }
};

}  // namespace kd::window
