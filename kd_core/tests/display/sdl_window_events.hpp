#pragma once
// The program's SDL window in display tests, and the events a test pushes into
// SDL's queue as the window system would send them.
#include <SDL2/SDL.h>

#include "kd/app/world.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"

namespace kd_test {

/// The primary window's SDL window; null while it does not exist.
inline SDL_Window* sdl_window(kd::app::World& world) {
  auto e = kd::window::primary_window(world);
  if (!e) return nullptr;
  const auto* h = world.get<kd::window::SdlWindowHandle>(*e);
  return h ? h->window : nullptr;
}

/// What the window's close button sends.
inline void close_window(SDL_Window* window) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  e.window.windowID = SDL_GetWindowID(window);
  SDL_PushEvent(&e);
}

/// A key going down (first press, no repeat) or up in `window`.
inline void push_key(SDL_Window* window, SDL_Scancode code, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(window);
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = code;
  e.key.keysym.sym = SDL_GetKeyFromScancode(code);
  SDL_PushEvent(&e);
}

}  // namespace kd_test
