#pragma once
// A window's pixels read back from the X server. Include last: Xlib defines
// macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kd_test {

struct WindowImage {
  int width = 0, height = 0;
  std::vector<std::array<uint8_t, 3>> rgb;
  std::array<uint8_t, 3> at(int x, int y) const { return rgb[size_t(y) * size_t(width) + size_t(x)]; }
};

/// The window's pixels, or nothing while it is not shown.
inline std::optional<WindowImage> grab_window(Display* dpy, Window w) {
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, w, &a) == 0 || a.map_state != IsViewable) return std::nullopt;
  XImage* im = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (im == nullptr) return std::nullopt;
  WindowImage out{a.width, a.height, std::vector<std::array<uint8_t, 3>>(size_t(a.width) * size_t(a.height))};
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(im, x, y);
      out.rgb[size_t(y) * size_t(a.width) + size_t(x)] = {uint8_t((p >> 16) & 0xFF), uint8_t((p >> 8) & 0xFF),
                                                           uint8_t(p & 0xFF)};
    }
  }
  XDestroyImage(im);
  return out;
}

}  // namespace kd_test
