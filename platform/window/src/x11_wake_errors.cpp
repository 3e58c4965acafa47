// Kept apart from the SDL code: Xlib's headers define macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "kd/log.hpp"
#include "x11_wake_errors.hpp"

namespace kd::window::detail {
namespace {

constexpr kd::log::Target log{"kd::window"};

XErrorHandler previous_handler = nullptr;

// SDL wakes a waiting loop by sending an event to one of its windows over a second
// display connection. A window destroyed before the server takes that request makes
// it fail with BadWindow, and Xlib's default handler would end the process the next
// time it reads that connection, at the latest when SDL quits.
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) {
    log.debug("a wake-up went to window {:#x} after it was destroyed; ignored", error->resourceid);
    return 0;
  }
  return previous_handler ? previous_handler(display, error) : 0;
}

}  // namespace

void ignore_late_x11_wake_ups() {
  // After SDL started: its own handler stays the one every other error reaches.
  static const bool installed = [] {
    previous_handler = XSetErrorHandler(on_x_error);
    return true;
  }();
  (void)installed;
}

}  // namespace kd::window::detail
