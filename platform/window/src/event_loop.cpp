/*
 * Makes the decisions behind the event loop's wait: how long to block, which group an SDL event
 * belongs to and whether that group cuts the wait short. The backend asks plan_wait before each
 * wait, passes the event it receives through classify_event, and gives the group to ends_wait.
 * Nothing here keeps state or touches the world, so the results depend on the arguments alone.
 */
#include "kd/window/event_loop.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <algorithm>
#include <limits>

namespace kd::window {

// With a 16 ms wait and 10.4 ms gone since the frame started, 5.6 ms are left and the timeout is 6
// ms. From 16 ms on the answer is Poll.
WaitPlan plan_wait(const UpdateMode& mode, std::chrono::nanoseconds since_frame_start,
                   bool redraw_requested) {
  if (redraw_requested || mode.kind == UpdateMode::Kind::Continuous) return {WaitPlan::Kind::Poll, 0};
  // Taken out before the subtraction, which would treat the no-limit value as a finite wait.
  if (mode.wait == UpdateMode::no_limit()) return {WaitPlan::Kind::Forever, 0};
  const auto left = mode.wait - std::max(since_frame_start, std::chrono::nanoseconds::zero());
  if (left <= std::chrono::nanoseconds::zero()) return {WaitPlan::Kind::Poll, 0};
  // Rounded up: waking a little late is harmless, waking early costs an extra frame.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The timeout is a 32-bit count of milliseconds, so a wait above about 24.8 days becomes Forever
  // instead of overflowing the cast.
  if (ms > std::numeric_limits<std::int32_t>::max()) return {WaitPlan::Kind::Forever, 0};
  return {WaitPlan::Kind::Timeout, static_cast<std::int32_t>(ms)};
}

std::optional<NativeKeyEvent> native_key_event(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr) return std::nullopt;
  const SDL_SysWMmsg& msg = *event.syswm.msg;
  // The x11 member of the message union may be read only when the subsystem is X11.
  if (msg.subsystem != SDL_SYSWM_X11) return std::nullopt;
  const XEvent& x = msg.msg.x11.event;
  if (x.type != KeyPress && x.type != KeyRelease) return std::nullopt;
  return NativeKeyEvent{x.type == KeyPress, static_cast<std::uint32_t>(x.xkey.keycode)};
}

EventKind classify_event(const SDL_Event& event, std::uint32_t wake_up_type) {
  // Tested before the switch, since the wake-up type is a run-time value and cannot be a case
  // label.
  if (event.type == wake_up_type || event.type >= SDL_USEREVENT) return EventKind::User;
  switch (event.type) {
    case SDL_JOYAXISMOTION:
    case SDL_JOYBALLMOTION:
    case SDL_JOYHATMOTION:
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED:
    case SDL_JOYBATTERYUPDATED:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEREMAPPED:
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
    case SDL_CONTROLLERSENSORUPDATE:
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
    case SDL_DOLLARGESTURE:
    case SDL_DOLLARRECORD:
    case SDL_MULTIGESTURE:
    case SDL_AUDIODEVICEADDED:
    case SDL_AUDIODEVICEREMOVED:
    case SDL_SENSORUPDATE:
    case SDL_KEYMAPCHANGED:
      return EventKind::Device;
    case SDL_SYSWMEVENT:
      // Only a key SDL has no name for is input among the X server's own events.
      return native_key_event(event) ? EventKind::Window : EventKind::Device;
    default:
      return EventKind::Window;
  }
}

bool ends_wait(const UpdateMode& mode, EventKind kind) {
  switch (kind) {
    case EventKind::Window: return mode.react_to_window_events;
    case EventKind::User: return mode.react_to_user_events;
    case EventKind::Device: return mode.react_to_device_events;
  }
  return true;
}

}  // namespace kd::window
