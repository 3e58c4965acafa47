#pragma once
// The close request a window manager sends for a window's close button. Include
// last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace kd_testing {

/// Sends WM_DELETE_WINDOW to `window`; false when it could not be sent.
inline bool request_window_close(Display* display, Window window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &e) != 0;
  XFlush(display);
  return sent;
}

}  // namespace kd_testing
