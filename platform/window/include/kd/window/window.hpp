#pragma once
// The window record: what the program asks of a window, and what the window
// reports back.
//
// A window is an entity with a `Window` component (the primary one also carries
// `PrimaryWindow`). Systems change the public settings fields; after every frame the
// event loop applies what changed to SDL on the main thread, in this order: title,
// icon, size limits, resizable, decorations, mode, position and size, visibility,
// maximised state. The fields marked "reported" are written by the event loop from
// SDL's events before the frame's systems run; writing them has no effect.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SDL_Window;

namespace kd::window {

/// Windowed, or covering the monitor the window is on.
enum class WindowMode : std::uint8_t {
  Windowed,
  /// Borderless, the size of the monitor's desktop (no video mode change).
  BorderlessFullscreen,
  /// Exclusive fullscreen with the window's own size as the video mode.
  Fullscreen,
};

/// How frames reach the screen; the GPU layer reads it for the window's surface.
enum class PresentMode : std::uint8_t {
  /// Vertical sync: FIFO relaxed where offered, else FIFO.
  AutoVsync,
  /// No vertical sync where the surface offers one: immediate, else mailbox, else FIFO.
  AutoNoVsync,
  Fifo,
  FifoRelaxed,
  Immediate,
  Mailbox,
};

/// Where the window is placed when created or when the field changes.
struct WindowPosition {
  enum class Kind : std::uint8_t { Automatic, Centered, At };
  Kind kind = Kind::Automatic;
  std::int32_t x = 0;
  std::int32_t y = 0;

  static WindowPosition automatic() { return {}; }
  static WindowPosition centered() { return {Kind::Centered, 0, 0}; }
  static WindowPosition at(std::int32_t x, std::int32_t y) { return {Kind::At, x, y}; }
  bool operator==(const WindowPosition&) const = default;
};

/// Limits of the window's size in logical pixels; the maximum is infinite when
/// unlimited.
struct WindowResizeConstraints {
  float min_width = 180.0f;
  float min_height = 120.0f;
  float max_width = std::numeric_limits<float>::infinity();
  float max_height = std::numeric_limits<float>::infinity();
  bool operator==(const WindowResizeConstraints&) const = default;
};

/// A window icon: row-major RGBA pixels, 8 bits a channel, width × height × 4 bytes.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

/// A rectangle in the desktop's coordinates.
struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

/// One window's settings and reported state.
struct Window {
  // Settings.
  std::string title = "Window";
  /// Shown on screen. A window created hidden appears when this becomes true.
  bool visible = true;
  WindowMode mode = WindowMode::Windowed;
  WindowPosition position = WindowPosition::automatic();
  /// Logical size of the client area (SDL screen coordinates).
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  WindowResizeConstraints resize_constraints;
  bool resizable = true;
  bool decorations = true;
  /// Maximised; writing it maximises or restores the window.
  bool maximized = false;
  /// Takes the keyboard focus when shown; false asks SDL not to activate the window
  /// (where the system supports it).
  bool focused = true;
  PresentMode present_mode = PresentMode::AutoVsync;
  /// The most frames the surface lets wait for presentation (0: the GPU layer's default).
  std::uint32_t desired_maximum_frame_latency = 0;
  /// The icon; replaced as a whole (compared by identity).
  std::shared_ptr<const WindowIcon> icon;

  // Reported.
  /// Physical pixels per logical pixel.
  float scale_factor = 1.0f;
  /// Size of the drawable area in physical pixels.
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  bool minimized = false;
  /// The last rectangle the window had while windowed, neither maximised nor
  /// minimised: what a restore returns to and what a placement should save.
  WindowRect normal_rect;
  /// How far the client area's top-left corner lies right of and below that of
  /// the window manager's frame (its border and title bar); zero without one. A
  /// new window's position places the frame, so a placement that is to come
  /// back where it was is `normal_rect`'s corner less this.
  std::pair<std::int32_t, std::int32_t> frame_offset{0, 0};
  /// The cursor in logical pixels from the client area's top-left corner, absent
  /// while the cursor is outside.
  std::optional<std::pair<float, float>> cursor_position;
  /// True while the window has the keyboard focus (also reported).
  bool has_focus = false;
};

/// Marks the program's primary window.
struct PrimaryWindow {};

/// Marks a window whose close has been requested: it is removed after this frame.
struct ClosingWindow {};

/// The SDL window behind a window entity; only the main thread calls SDL with it.
struct SdlWindowHandle {
  SDL_Window* window = nullptr;
  /// SDL's window id, as in SDL's events.
  std::uint32_t id = 0;
};

/// One monitor as SDL lists it.
struct Monitor {
  std::string name;
  /// Position and size in the desktop's coordinates.
  WindowRect bounds;
  /// The area not covered by panels and docks.
  WindowRect usable_bounds;
};

/// The monitors, in SDL's order (the first is the primary one). Main thread only;
/// empty when the video subsystem is not running.
std::vector<Monitor> list_monitors();

}  // namespace kd::window
