// Kept apart from the SDL code: Xlib's headers define macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "kd/log.hpp"
#include "x11_wake_errors.hpp"

namespace kd::window::detail {
namespace {

constexpr kd::log::Target log{"kd::window"};

// What Xlib had before SDL started (its default, which ends the process), and what
// SDL put in place over ours.
XErrorHandler handler_before_sdl = nullptr;
XErrorHandler sdl_handler = nullptr;

// SDL wakes a waiting loop by sending an event to one of its windows over a second
// display connection. A window destroyed before the server takes that request makes
// it fail with BadWindow, and Xlib's default handler would end the process the next
// time it reads that connection, at the latest when SDL quits.
bool is_late_wake_up(const XErrorEvent* error) {
  if (error->error_code != BadWindow || error->request_code != X_SendEvent) return false;
  log.debug("a wake-up went to window {:#x} after it was destroyed; ignored", error->resourceid);
  return true;
}

// Below SDL's handler: SDL hands errors on to the handler it found, and puts that one
// back before it closes its connections at exit, when a late failure is still read.
int below_sdl(Display* display, XErrorEvent* error) {
  if (is_late_wake_up(error)) return 0;
  return handler_before_sdl ? handler_before_sdl(display, error) : 0;
}

// Over SDL's handler while SDL runs, so that a forgiven error never reaches it.
int over_sdl(Display* display, XErrorEvent* error) {
  if (is_late_wake_up(error)) return 0;
  return sdl_handler ? sdl_handler(display, error) : 0;
}

}  // namespace

void ignore_late_x11_wake_ups_before_sdl() {
  static const bool installed = [] {
    handler_before_sdl = XSetErrorHandler(below_sdl);
    return true;
  }();
  (void)installed;
}

void ignore_late_x11_wake_ups() {
  // After SDL started: its own handler stays the one every other error reaches.
  static const bool installed = [] {
    sdl_handler = XSetErrorHandler(over_sdl);
    return true;
  }();
  (void)installed;
}

}  // namespace kd::window::detail
