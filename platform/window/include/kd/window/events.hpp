#pragma once
// The framework events that the event loop makes from SDL's events. Each is sent
// before the frame's first schedule runs, in the order SDL delivered them.
#include <cstdint>
#include <filesystem>
#include <string>

#include "kd/app/world.hpp"
#include "kd/window/input.hpp"

namespace kd::window {

using kd::app::Entity;

enum class ButtonState : std::uint8_t { Pressed, Released };

/// A key went down, repeated or went up.
struct KeyboardInput {
  Entity window;
  KeyCode key_code;
  /// SDL's key symbol under the current layout.
  std::int32_t logical_key = 0;
  ButtonState state = ButtonState::Pressed;
  /// An auto-repeat of a held key.
  bool repeat = false;
};

/// Text typed into the window (UTF-8, may hold several characters).
struct TextInput {
  Entity window;
  std::string text;
};

/// A mouse button went down or up.
struct MouseButtonInput {
  Entity window;
  MouseButton button;
  ButtonState state = ButtonState::Pressed;
  /// Logical pixels from the client area's top-left corner.
  float x = 0.0f;
  float y = 0.0f;
};

/// The unit of a wheel movement.
enum class MouseScrollUnit : std::uint8_t { Line, Pixel };

/// The wheel turned. Positive y is away from the user, positive x to the right.
struct MouseWheel {
  Entity window;
  MouseScrollUnit unit = MouseScrollUnit::Line;
  float x = 0.0f;
  float y = 0.0f;
};

/// The cursor moved over the client area (logical pixels).
struct CursorMoved {
  Entity window;
  float x = 0.0f;
  float y = 0.0f;
  /// The movement since the previous event.
  float delta_x = 0.0f;
  float delta_y = 0.0f;
};

/// The cursor entered or left the client area.
struct CursorEntered {
  Entity window;
};
struct CursorLeft {
  Entity window;
};

/// A file (or folder) was dropped on the window.
struct FileDropped {
  Entity window;
  std::filesystem::path path;
};

/// The window gained or lost the keyboard focus.
struct WindowFocused {
  Entity window;
  bool focused = false;
};

/// The client area changed its logical size.
struct WindowResized {
  Entity window;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Physical pixels per logical pixel changed (the window moved to another monitor).
struct WindowScaleFactorChanged {
  Entity window;
  float scale_factor = 1.0f;
};

/// The window moved; the position of its client area in desktop coordinates.
struct WindowMoved {
  Entity window;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

/// The window was maximised, minimised or restored by the user or the system.
struct WindowStateChanged {
  enum class State : std::uint8_t { Maximized, Minimized, Restored };
  Entity window;
  State state = State::Restored;
};

/// The user (or SDL's quit event) asked to close the window.
struct WindowCloseRequested {
  Entity window;
};

/// The window was destroyed; its entity is gone.
struct WindowClosed {
  Entity window;
};

/// A wake-up posted through the event-loop proxy arrived before this frame.
struct WakeUp {};

/// Asks for another frame at once, whatever the update mode (send it every frame
/// for as long as frames are needed).
struct RequestRedraw {};

}  // namespace kd::window
