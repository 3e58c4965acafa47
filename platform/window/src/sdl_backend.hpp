#pragma once
// The SDL side of the window module: SDL's video subsystem, the SDL windows behind
// window entities, and the translation of SDL events into framework events.
// Main thread only.
#include <SDL2/SDL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kd/app/world.hpp"
#include "kd/result.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/window.hpp"

namespace kd::window {

namespace detail {

/// SDL and its windows; a resource of the main world.
class SdlBackend {
 public:
  /// Starts SDL's video and event subsystems and registers the wake-up event.
  static Result<std::unique_ptr<SdlBackend>, WindowError> start();
  ~SdlBackend();
  SdlBackend(const SdlBackend&) = delete;
  SdlBackend& operator=(const SdlBackend&) = delete;

  /// Creates the SDL window for `window` and spawns its entity.
  Result<app::Entity, WindowError> spawn_window(app::World& world, Window window, bool primary);

  /// Creates SDL windows for window entities spawned by the program since the
  /// last call.
  void create_new_windows(app::World& world);

  /// Waits as `mode` says (a frame that started `since_frame_start` ago), then takes
  /// every pending SDL event into the world.
  void wait_and_dispatch(app::World& world, const UpdateMode& mode,
                         std::chrono::nanoseconds since_frame_start, bool redraw_requested);

  /// Applies the windows' changed settings to SDL.
  void apply_window_changes(app::World& world);

  /// Closes the windows marked `ClosingWindow` and those whose entity is gone: hides
  /// them, despawns their entities and keeps the SDL windows until destruction.
  /// Returns true when the exit condition is met.
  bool close_windows(app::World& world);

  /// The number of SDL windows alive.
  std::size_t window_count() const { return windows_.size(); }

  /// True while any window has the keyboard focus.
  bool any_focused(const app::World& world) const;

  /// The proxy of this loop.
  EventLoopProxy proxy() const;

  /// Ends the proxy's posts: the loop will not take them any more.
  void end_loop();

  std::uint32_t wake_up_type() const { return wake_up_type_; }

 private:
  struct Record {
    app::Entity entity;
    SDL_Window* sdl = nullptr;
    std::uint32_t id = 0;
    Window applied;  // the settings as SDL has them
    bool primary = false;
    // The normal rectangle before its last change, and when that change came (SDL
    // milliseconds): a window manager may resize a window it maximises before SDL
    // learns that it is maximised, and that size is not a normal one.
    WindowRect previous_normal_rect;
    std::uint32_t normal_rect_changed_at = 0;
  };

  SdlBackend() = default;
  Record* find_by_id(std::uint32_t id);
  Result<Record, WindowError> create_sdl_window(const Window& window);
  void dispatch(app::World& world, SDL_Event& event);
  // Records the X key event held back, if SDL sent no key event of its own for it.
  void flush_native_key(app::World& world);
  void dispatch_window_event(app::World& world, Record& record, const SDL_WindowEvent& event);
  void request_close(app::World& world, Record& record);
  void track_normal_rect_of(Record& record, Window& window, std::uint32_t timestamp);
  // Reads the window manager's frame extents into the window's record.
  void refresh_frame_offset(Record& record, Window& window);
  void refresh_sizes(app::World& world, Record& record, Window& window, bool send_events);
  void close(app::World& world, std::size_t index);

  std::vector<Record> windows_;
  // Closed windows, hidden; destroyed last so that GPU surfaces made on them can
  // be released first.
  std::vector<SDL_Window*> retired_;
  // Window entities SDL could not make a window for; not tried again.
  std::vector<app::Entity> failed_;
  std::uint32_t wake_up_type_ = 0;
  std::shared_ptr<EventLoopProxy::Shared> proxy_shared_;
  bool running_ = false;
  struct NativeKey {
    bool down = false;
    std::uint32_t x_keycode = 0;
  };
  std::optional<NativeKey> native_key_;
};

/// Applies an icon to an SDL window; false with SDL's error text on failure.
bool set_sdl_window_icon(SDL_Window* window, const WindowIcon& icon, std::string* error_text);

}  // namespace detail
}  // namespace kd::window
