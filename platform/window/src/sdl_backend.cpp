/*
 * Keeps two copies of each window's settings in step: the Window component the program edits, and
 * the applied copy in the backend's record, which stands for what SDL has. Events flow inward
 * through dispatch, which updates the component and then applied; program edits flow outward
 * through apply_window_changes, which sends SDL only the differences. Closing goes in stages:
 * request_close marks the entity, close_windows hides and retires the SDL window, and the
 * destructor destroys it. Wake-ups from other threads pass through a shared block guarded by a
 * mutex and an atomic flag.
 */
#include "sdl_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

#include "kd/app/events.hpp"
#include "kd/log.hpp"
#include "kd/window/events.hpp"
#include "kd/window/input.hpp"
#include "x11_wake_errors.hpp"

namespace kd::window {

// Shared between the loop and every proxy copy, on any thread.
struct EventLoopProxy::Shared {
  std::mutex alive_mutex;  // guards alive: no post may race SDL's shutdown
  bool alive = false;
  std::uint32_t type = 0;
  // A wake-up is queued and not yet taken: further posts add nothing.
  std::atomic<bool> pending{false};
};

// A default proxy belongs to no loop: its own Shared has alive false, so send_wake_up returns
// false.
EventLoopProxy::EventLoopProxy() : shared_(std::make_shared<Shared>()) {}

// True means a wake-up is queued, by this call or an earlier one not yet taken. The mutex is held
// across the push, so end_loop cannot return while a post is under way.
bool EventLoopProxy::send_wake_up() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->alive_mutex);
  if (!shared_->alive) return false;
  // The exchange lets one post through until dispatch clears the flag: ten posts during one frame
  // queue a single event.
  if (shared_->pending.exchange(true, std::memory_order_acq_rel)) return true;
  SDL_Event event{};
  event.type = shared_->type;
  if (SDL_PushEvent(&event) != 1) {
    // SDL refused or filtered the event. If the flag stayed set, later posts would report success
    // with nothing in the queue.
    shared_->pending.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

namespace detail {
namespace {

constexpr kd::log::Target log{"kd::window"};

Uint32 fullscreen_flags(WindowMode mode) {
  switch (mode) {
    case WindowMode::Windowed: return 0;
    case WindowMode::BorderlessFullscreen: return SDL_WINDOW_FULLSCREEN_DESKTOP;
    case WindowMode::Fullscreen: return SDL_WINDOW_FULLSCREEN;
  }
  return 0;
}

// Automatic and Centered give the same SDL constant for both axes; horizontal matters only for an
// explicit position.
int sdl_position(const WindowPosition& p, bool horizontal) {
  switch (p.kind) {
    case WindowPosition::Kind::Automatic: return SDL_WINDOWPOS_UNDEFINED;
    case WindowPosition::Kind::Centered: return SDL_WINDOWPOS_CENTERED;
    case WindowPosition::Kind::At: return horizontal ? p.x : p.y;
  }
  return SDL_WINDOWPOS_UNDEFINED;
}

// Keeps sizes within 1 to 65536, so the cast to int cannot overflow: 0 becomes 1 and 70000 becomes
// 65536.
int clamp_size(std::uint32_t v) {
  return static_cast<int>(std::clamp<std::uint32_t>(v, 1, 1u << 16));
}

// Limits in logical pixels to SDL's integers; an infinite maximum is a very large one
// (SDL has no way back to "unlimited" once a maximum was set).
int limit_to_int(float v, int fallback) {
  // Catches NaN as well as infinity, neither of which has a usable integer value. A finite 640.2
  // is rounded up to 641.
  if (!std::isfinite(v)) return fallback;
  return static_cast<int>(std::clamp(std::ceil(v), 1.0f, 65536.0f));
}

void apply_limits(SDL_Window* w, const WindowResizeConstraints& c) {
  const int min_w = limit_to_int(c.min_width, 1), min_h = limit_to_int(c.min_height, 1);
  SDL_SetWindowMinimumSize(w, min_w, min_h);
  // The maximum is raised to the minimum where they conflict: a minimum of 800 with a maximum of
  // 600 gives 800 for both.
  const int max_w = std::max(limit_to_int(c.max_width, 65536), min_w);
  const int max_h = std::max(limit_to_int(c.max_height, 65536), min_h);
  SDL_SetWindowMaximumSize(w, max_w, max_h);
}

// Drops the event when the world has no Events resource for its type, so callers need not check
// which events are registered.
template <class T>
void send(app::World& world, T event) {
  if (auto* events = world.get_resource_untracked<app::Events<T>>()) events->send(std::move(event));
}

}  // namespace

bool set_sdl_window_icon(SDL_Window* window, const WindowIcon& icon, std::string* error_text) {
  // Four bytes per pixel, so a 32 by 32 icon needs 4096. The product is taken in size_t because
  // two large 32-bit sides could overflow.
  const std::size_t needed = std::size_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < needed) {
    if (error_text) *error_text = "the icon's pixels do not fill its size";
    return false;
  }
  // The surface borrows the icon's pixels without copying them, which is why the const is cast
  // away and why icon must outlive the surface.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<std::uint8_t*>(icon.rgba.data()), static_cast<int>(icon.width),
      static_cast<int>(icon.height), 32, static_cast<int>(icon.width * 4), SDL_PIXELFORMAT_RGBA32);
  if (surface == nullptr) {
    if (error_text) *error_text = SDL_GetError();
    return false;
  }
  SDL_SetWindowIcon(window, surface);
  // SDL keeps its own copy of the icon, so the surface can go at once. Freeing it leaves the
  // borrowed pixels alone.
  SDL_FreeSurface(surface);
  return true;
}

// The hints are set before SDL_Init so that they are in force when the video subsystem and the
// first window come up. On failure nothing is returned but the error, and no backend exists.
Result<std::unique_ptr<SdlBackend>, WindowError> SdlBackend::start() {
  // A click that focuses the window also counts as a click.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Leave the desktop's compositor alone.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // Closing the last window is a close request like any other; the loop decides.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  ignore_late_x11_wake_ups_before_sdl();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return Err{WindowError{std::string("SDL could not start its video subsystem: ") + SDL_GetError()}};
  }
  // SDL closes the display connection when it quits, and the GPU layer's surfaces
  // use that connection until they are destroyed: SDL quits at process exit only.
  static const bool quit_at_exit = (std::atexit(SDL_Quit), true);
  (void)quit_at_exit;
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver && std::string_view(driver) == "x11") {
    ignore_late_x11_wake_ups();
  }
  const Uint32 type = SDL_RegisterEvents(1);
  if (type == static_cast<Uint32>(-1)) return Err{WindowError{"SDL has no user event type left for the wake-up"}};
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<SdlBackend> backend(new SdlBackend());
  backend->wake_up_type_ = type;
  backend->proxy_shared_ = std::make_shared<EventLoopProxy::Shared>();
  backend->proxy_shared_->type = type;
  backend->proxy_shared_->alive = true;
  backend->running_ = true;
  SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
  // SDL drops the keys it has no scancode for; the X server's own event still
  // names them by key code.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return backend;
}

SdlBackend::~SdlBackend() {
  // Without a finished start there is no proxy state, and end_loop would dereference a null
  // pointer.
  if (!running_) return;
  // Posts are stopped before the flush below, so no proxy can queue a wake-up after the queue was
  // emptied.
  end_loop();
  for (Record& r : windows_) SDL_DestroyWindow(r.sdl);
  windows_.clear();
  for (SDL_Window* w : retired_) SDL_DestroyWindow(w);
  retired_.clear();
  // Events of this app's windows must not reach a later app of the same process.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

// Takes the mutex send_wake_up holds while it posts: once this returns, no post is in progress and
// later ones return false. Calling it again changes nothing.
void SdlBackend::end_loop() {
  std::lock_guard lock(proxy_shared_->alive_mutex);
  proxy_shared_->alive = false;
}

EventLoopProxy SdlBackend::proxy() const { return EventLoopProxy(proxy_shared_); }

// Touches neither the world nor windows_. The caller owns the SDL window in the returned record
// and must fill in entity and primary and store it, or the window is never destroyed.
Result<SdlBackend::Record, WindowError> SdlBackend::create_sdl_window(const Window& window) {
  Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | fullscreen_flags(window.mode);
  flags |= window.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
  if (window.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (!window.decorations) flags |= SDL_WINDOW_BORDERLESS;
  if (window.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  const int x = sdl_position(window.position, true), y = sdl_position(window.position, false);
  const int w = clamp_size(window.width), h = clamp_size(window.height);
  // The hint is global to SDL and read when a window is shown, which creation may do, so it is set
  // for this window just beforehand.
  SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, window.focused ? "0" : "1");
  // The GPU layer makes a Vulkan surface on the window.
  SDL_Window* sdl = SDL_CreateWindow(window.title.c_str(), x, y, w, h, flags | SDL_WINDOW_VULKAN);
  if (sdl == nullptr) {
    log.warn("SDL could not create a Vulkan window ({}); trying a plain one", SDL_GetError());
    sdl = SDL_CreateWindow(window.title.c_str(), x, y, w, h, flags);
  }
  if (sdl == nullptr) return Err{WindowError{std::string("SDL could not create a window: ") + SDL_GetError()}};
  apply_limits(sdl, window.resize_constraints);
  if (window.icon) {
    std::string error;
    // A bad icon is only logged; the window is still usable without it.
    if (!set_sdl_window_icon(sdl, *window.icon, &error)) log.warn("Failed to set the window icon: {}", error);
  }
  Record record;
  record.sdl = sdl;
  record.id = SDL_GetWindowID(sdl);
  // Provisional: the callers replace it once the real sizes have been read back from SDL.
  record.applied = window;
  return record;
}

Result<app::Entity, WindowError> SdlBackend::spawn_window(app::World& world, Window window, bool primary) {
  auto created = create_sdl_window(window);
  if (!created.ok()) return Err{std::move(created.error())};
  Record record = std::move(created.value());
  // Reads the sizes SDL really gave, which may differ from those asked for. No scale event is
  // sent, since the record has no entity yet to name in it.
  refresh_sizes(world, record, window, false);
  track_normal_rect_of(record, window, SDL_GetTicks());
  // Copied after the sizes were read back; otherwise apply_window_changes would take the
  // difference for an edit by the program and resize the window.
  record.applied = window;
  const app::Entity e = world.spawn();
  world.insert(e, std::move(window));
  world.insert(e, SdlWindowHandle{record.sdl, record.id});
  if (primary) world.insert(e, PrimaryWindow{});
  record.entity = e;
  record.primary = primary;
  windows_.push_back(std::move(record));
  return e;
}

// Works in two passes. The first makes SDL windows while the query runs and only collects records;
// the second adds the handle components, so no entity gains a component during the iteration.
void SdlBackend::create_new_windows(app::World& world) {
  for (auto [e, window] : world.query<const Window>()) {
    if (world.has<SdlWindowHandle>(e)) continue;
    // Keeps a failed entity from being tried, and its error logged, on every frame.
    if (std::find(failed_.begin(), failed_.end(), e) != failed_.end()) continue;
    auto created = create_sdl_window(window);
    if (!created.ok()) {
      // Logged once: the entity stays without a window.
      log.error("{}", created.error().message);
      failed_.push_back(e);
      continue;
    }
    Record record = std::move(created.value());
    record.entity = e;
    record.primary = world.has<PrimaryWindow>(e);
    windows_.push_back(std::move(record));
  }
  for (Record& r : windows_) {
    // Only records added by the pass above lack the handle, so windows made earlier are left as
    // they are.
    if (!world.has<SdlWindowHandle>(r.entity)) {
      world.insert(r.entity, SdlWindowHandle{r.sdl, r.id});
      if (Window* w = world.get_mut<Window>(r.entity)) {
        refresh_sizes(world, r, *w, false);
        track_normal_rect_of(r, *w, SDL_GetTicks());
        r.applied = *w;
      }
    }
  }
}

// Null for an id that is not in windows_, such as that of a closed window whose last events are
// still arriving. The pointer is good only until windows_ changes.
SdlBackend::Record* SdlBackend::find_by_id(std::uint32_t id) {
  for (Record& r : windows_)
    if (r.id == id) return &r;
  return nullptr;
}

// Relies on has_focus, which dispatch_window_event keeps from SDL's focus events, rather than
// asking SDL.
bool SdlBackend::any_focused(const app::World& world) const {
  for (const Record& r : windows_) {
    const Window* w = world.get<Window>(r.entity);
    if (w != nullptr && w->has_focus) return true;
  }
  return false;
}

// First blocks until the plan says Poll, the time runs out or an event the mode reacts to arrives,
// then drains the queue without blocking. Events that do not end the wait are still dispatched as
// they come.
void SdlBackend::wait_and_dispatch(app::World& world, const UpdateMode& mode,
                                   std::chrono::nanoseconds since_frame_start, bool redraw_requested) {
  using clock = std::chrono::steady_clock;
  const auto wait_start = clock::now();
  SDL_Event event;
  for (;;) {
    // The plan is made anew on each turn with the time already waited, so ignored events do not
    // stretch the wait. With a 16 ms limit and 4 ms gone on entry, an ignored event after 5 ms
    // leaves 7 ms.
    const WaitPlan plan =
        plan_wait(mode, since_frame_start + (clock::now() - wait_start), redraw_requested);
    if (plan.kind == WaitPlan::Kind::Poll) break;
    // An unlimited wait is made of bounded ones that do not end it: SDL turns SIGINT
    // and SIGTERM into its quit event only when it pumps, and a signal taken by
    // another thread does not interrupt this one.
    constexpr int forever_slice_ms = 500;
    const bool forever = plan.kind == WaitPlan::Kind::Forever;
    const int got = SDL_WaitEventTimeout(&event, forever ? forever_slice_ms : plan.timeout_ms);
    if (got == 0) {
      // Only a slice ran out, not the wait, so the loop goes round again.
      if (forever) continue;
      break;
    }
    // Classified before dispatch, which lets hooks handle the event and frees the text of drops.
    const EventKind kind = classify_event(event, wake_up_type_);
    dispatch(world, event);
    if (ends_wait(mode, kind)) break;
  }
  while (SDL_PollEvent(&event) != 0) dispatch(world, event);
  // The queue is empty, so SDL has no key event of its own for a key still held back.
  flush_native_key(world);
}

// The exchange empties native_key_ before anything else, so a held key is recorded at most once.
void SdlBackend::flush_native_key(app::World& world) {
  const std::optional<NativeKey> key = std::exchange(native_key_, std::nullopt);
  if (!key) return;
  const KeyCode code = unidentified_key(key->x_keycode);
  if (auto* keys = world.get_resource_untracked<ButtonInput<KeyCode>>()) {
    if (key->down) keys->press(code, held_modifiers(*keys));
    else keys->release(code);
  }
  const Record* r = nullptr;
  // The held key carries no window id, so it is credited to the window SDL says has the keyboard
  // focus, or to the placeholder entity if that is none of ours.
  for (const Record& w : windows_)
    if (w.sdl == SDL_GetKeyboardFocus()) r = &w;
  send(world, KeyboardInput{r ? r->entity : app::Entity::placeholder(), code, SDLK_UNKNOWN,
                            key->down ? ButtonState::Pressed : ButtonState::Released, false});
}

// Hooks see every event first, wake-ups included. Then a held X key is settled, before the event
// itself is handled, so that key events reach the world in the order they happened.
void SdlBackend::dispatch(app::World& world, SDL_Event& event) {
  if (auto* hooks = world.get_resource_untracked<SdlEventHooks>()) {
    for (auto& hook : hooks->hooks) hook(event);
  }
  auto* keys = world.get_resource_untracked<ButtonInput<KeyCode>>();
  auto* buttons = world.get_resource_untracked<ButtonInput<MouseButton>>();

  if (event.type == wake_up_type_) {
    // Cleared before the app acts on WakeUp, so a post made during the coming update queues a new
    // event and is not lost.
    proxy_shared_->pending.store(false, std::memory_order_release);
    send(world, WakeUp{});
    // Leaves before the held key is looked at: a wake-up landing between an X key event and SDL's
    // own key event must not make the key count twice.
    return;
  }
  // SDL follows the X event of a key it knows with its own key event at once.
  if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) native_key_.reset();
  else flush_native_key(world);
  switch (event.type) {
    case SDL_SYSWMEVENT:
      // Only held back here. Recording it now would count a key twice if SDL's own event follows.
      if (auto key = native_key_event(event)) native_key_ = NativeKey{key->down, key->x_keycode};
      return;
    case SDL_QUIT:
      // Closes every window as its close button would, so whatever saves on close runs.
      for (Record& r : windows_) request_close(world, r);
      return;
    case SDL_WINDOWEVENT:
      if (Record* r = find_by_id(event.window.windowID)) dispatch_window_event(world, *r, event.window);
      return;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      Record* r = find_by_id(event.key.windowID);
      const bool down = event.type == SDL_KEYDOWN;
      const KeyCode code = event.key.keysym.scancode;
      // The key state changes even when the window is unknown. The modifiers are read before press
      // records the new key.
      if (keys) {
        if (!down)
          keys->release(code);
        else if (event.key.repeat)
          keys->repeat(code, held_modifiers(*keys));
        else
          keys->press(code, held_modifiers(*keys));
      }
      send(world, KeyboardInput{r ? r->entity : app::Entity::placeholder(), code, event.key.keysym.sym,
                                down ? ButtonState::Pressed : ButtonState::Released, event.key.repeat != 0});
      return;
    }
    case SDL_TEXTINPUT: {
      Record* r = find_by_id(event.text.windowID);
      send(world, TextInput{r ? r->entity : app::Entity::placeholder(), std::string(event.text.text)});
      return;
    }
    case SDL_MOUSEMOTION: {
      Record* r = find_by_id(event.motion.windowID);
      // A position means nothing without its window, so motion is dropped, whereas keys and
      // buttons are sent with the placeholder entity.
      if (r == nullptr) return;
      const float x = static_cast<float>(event.motion.x), y = static_cast<float>(event.motion.y);
      if (Window* w = world.get_mut<Window>(r->entity)) {
        w->cursor_position = std::pair{x, y};
        // Only this field is copied, so any other difference stays for apply_window_changes to
        // find.
        r->applied.cursor_position = w->cursor_position;
      }
      send(world, CursorMoved{r->entity, x, y, static_cast<float>(event.motion.xrel),
                              static_cast<float>(event.motion.yrel)});
      return;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      Record* r = find_by_id(event.button.windowID);
      const bool down = event.type == SDL_MOUSEBUTTONDOWN;
      const auto button = static_cast<MouseButton>(event.button.button);
      if (buttons) {
        // Without a keyboard resource the click is recorded with no modifiers.
        if (down)
          buttons->press(button, keys ? held_modifiers(*keys) : Modifiers{});
        else
          buttons->release(button);
      }
      send(world, MouseButtonInput{r ? r->entity : app::Entity::placeholder(), button,
                                   down ? ButtonState::Pressed : ButtonState::Released,
                                   static_cast<float>(event.button.x), static_cast<float>(event.button.y)});
      return;
    }
    case SDL_MOUSEWHEEL: {
      Record* r = find_by_id(event.wheel.windowID);
      float x = event.wheel.preciseX, y = event.wheel.preciseY;
      // SDL reports a flipped wheel with its signs reversed; negating gives the usual direction
      // again, so a flipped y of -1 is sent as 1.
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
        x = -x;
        y = -y;
      }
      send(world, MouseWheel{r ? r->entity : app::Entity::placeholder(), MouseScrollUnit::Line, x, y});
      return;
    }
    case SDL_DROPFILE: {
      Record* r = find_by_id(event.drop.windowID);
      if (event.drop.file != nullptr) {
        // The path is built from a copy of the text, because SDL's buffer is freed right after.
        send(world, FileDropped{r ? r->entity : app::Entity::placeholder(),
                                std::filesystem::path(std::string(event.drop.file))});
        SDL_free(event.drop.file);
        event.drop.file = nullptr;
      }
      return;
    }
    case SDL_DROPTEXT:
      // Text drops are not used, but SDL hands over a copy for us to free.
      SDL_free(event.drop.file);
      event.drop.file = nullptr;
      return;
    default:
      return;
  }
}

// Writes SDL's report into the component and sends the matching event, so readers of the event
// find the component already updated. A window whose entity has lost its Window component is
// skipped.
void SdlBackend::dispatch_window_event(app::World& world, Record& record, const SDL_WindowEvent& event) {
  Window* w = world.get_mut<Window>(record.entity);
  if (w == nullptr) return;
  const auto track_normal_rect = [&] { track_normal_rect_of(record, *w, event.timestamp); };
  switch (event.event) {
    case SDL_WINDOWEVENT_SHOWN:
      w->visible = true;
      track_normal_rect();
      break;
    case SDL_WINDOWEVENT_HIDDEN:
      w->visible = false;
      break;
    case SDL_WINDOWEVENT_MOVED:
      // A move in a fullscreen mode must not overwrite the position the window has when windowed.
      if (w->mode == WindowMode::Windowed) w->position = WindowPosition::at(event.data1, event.data2);
      track_normal_rect();
      send(world, WindowMoved{record.entity, event.data1, event.data2});
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      // Comes first, because WindowResized below takes its width and height from the refreshed
      // component.
      refresh_sizes(world, record, *w, true);
      track_normal_rect();
      send(world, WindowResized{record.entity, w->width, w->height});
      break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      refresh_sizes(world, record, *w, true);
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      w->minimized = true;
      send(world, WindowStateChanged{record.entity, WindowStateChanged::State::Minimized});
      break;
    case SDL_WINDOWEVENT_MAXIMIZED:
      // A rectangle taken just before is the maximised one, reported early.
      if (record.normal_rect_changed_at != 0 && event.timestamp - record.normal_rect_changed_at < 500 &&
          record.previous_normal_rect.width != 0) {
        w->normal_rect = record.previous_normal_rect;
        // Used up, so a second maximise event cannot put the same rectangle back again.
        record.normal_rect_changed_at = 0;
      }
      w->maximized = true;
      w->minimized = false;
      send(world, WindowStateChanged{record.entity, WindowStateChanged::State::Maximized});
      break;
    case SDL_WINDOWEVENT_RESTORED:
      // A window minimised while maximised can come back maximised, so the flag is read from SDL
      // instead of being cleared.
      w->maximized = (SDL_GetWindowFlags(record.sdl) & SDL_WINDOW_MAXIMIZED) != 0;
      w->minimized = false;
      track_normal_rect();
      send(world, WindowStateChanged{record.entity, WindowStateChanged::State::Restored});
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      w->has_focus = true;
      send(world, WindowFocused{record.entity, true});
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      w->has_focus = false;
      // Keys let go while another window had the focus never report their release.
      if (auto* keys = world.get_resource_untracked<ButtonInput<KeyCode>>()) keys->release_all();
      send(world, WindowFocused{record.entity, false});
      break;
    case SDL_WINDOWEVENT_ENTER:
      send(world, CursorEntered{record.entity});
      break;
    case SDL_WINDOWEVENT_LEAVE:
      // Outside the window there is no cursor position; the last one would look current.
      w->cursor_position.reset();
      send(world, CursorLeft{record.entity});
      break;
    case SDL_WINDOWEVENT_CLOSE:
      request_close(world, record);
      break;
    default:
      break;
  }
  // What SDL reports is what SDL has: nothing to apply back.
  record.applied = *w;
}

// Records the placement to return to after maximising or fullscreen. The frame offset is refreshed
// in every state, but the rectangle only while the window is in none of the three special ones.
// The timestamp must be in SDL's milliseconds, as SDL_GetTicks gives, to compare with event times.
void SdlBackend::track_normal_rect_of(Record& record, Window& w, std::uint32_t timestamp) {
  refresh_frame_offset(record, w);
  const Uint32 flags = SDL_GetWindowFlags(record.sdl);
  if (flags & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED | SDL_WINDOW_FULLSCREEN)) return;
  int x = 0, y = 0, width = 0, height = 0;
  SDL_GetWindowPosition(record.sdl, &x, &y);
  SDL_GetWindowSize(record.sdl, &width, &height);
  const WindowRect rect{x, y, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // An unchanged rectangle must leave the previous one and its time alone, or a repeated report
  // would erase what the maximise case goes back to.
  if (rect == w.normal_rect) return;
  record.previous_normal_rect = w.normal_rect;
  record.normal_rect_changed_at = timestamp;
  w.normal_rect = rect;
}

void SdlBackend::refresh_frame_offset(Record& record, Window& w) {
  int top = 0, left = 0, bottom = 0, right = 0;
  // The window manager's frame extents; SDL fails while it knows none.
  if (SDL_GetWindowBordersSize(record.sdl, &top, &left, &bottom, &right) != 0) top = left = 0;
  w.frame_offset = {left, top};
}

// Sizes are in logical units and physical ones in pixels; their ratio is the scale, so 1600 pixels
// over 800 units gives 2. A zero width gives 1 instead of a division by zero.
void SdlBackend::refresh_sizes(app::World& world, Record& record, Window& window, bool send_events) {
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(record.sdl, &w, &h);
  SDL_GetWindowSizeInPixels(record.sdl, &pw, &ph);
  window.width = static_cast<std::uint32_t>(std::max(w, 0));
  window.height = static_cast<std::uint32_t>(std::max(h, 0));
  window.physical_width = static_cast<std::uint32_t>(std::max(pw, 0));
  window.physical_height = static_cast<std::uint32_t>(std::max(ph, 0));
  const float scale = w > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 1.0f;
  if (scale != window.scale_factor) {
    window.scale_factor = scale;
    if (send_events) send(world, WindowScaleFactorChanged{record.entity, scale});
  }
}

// Sends the request and, unless the settings leave the decision to the program, marks the entity.
// The window itself stays until close_windows runs, so systems can still read it during the update
// in between.
void SdlBackend::request_close(app::World& world, Record& record) {
  // What saves on close reads the frame as it is now.
  if (Window* w = world.get_mut<Window>(record.entity)) refresh_frame_offset(record, *w);
  send(world, WindowCloseRequested{record.entity});
  const auto* settings = world.get_resource<WindowCloseSettings>();
  if (settings == nullptr || settings->close_when_requested) {
    if (world.is_alive(record.entity)) world.insert(record.entity, ClosingWindow{});
  }
}

// Compares each component with the applied copy and calls SDL only for what differs. The order
// matters: mode before size and position, those before showing, and maximising last.
void SdlBackend::apply_window_changes(app::World& world) {
  for (Record& r : windows_) {
    const Window* wp = world.get<Window>(r.entity);
    if (wp == nullptr) continue;
    const Window& want = *wp;
    Window& have = r.applied;
    SDL_Window* sdl = r.sdl;

    if (want.title != have.title) SDL_SetWindowTitle(sdl, want.title.c_str());
    if (want.icon != have.icon && want.icon) {
      std::string error;
      if (!set_sdl_window_icon(sdl, *want.icon, &error)) log.warn("Failed to set the window icon: {}", error);
    }
    if (want.resize_constraints != have.resize_constraints) apply_limits(sdl, want.resize_constraints);
    if (want.resizable != have.resizable) SDL_SetWindowResizable(sdl, want.resizable ? SDL_TRUE : SDL_FALSE);
    if (want.decorations != have.decorations) SDL_SetWindowBordered(sdl, want.decorations ? SDL_TRUE : SDL_FALSE);
    if (want.mode != have.mode) {
      // SDL keeps the windowed placement while fullscreen and returns to it.
      if (SDL_SetWindowFullscreen(sdl, fullscreen_flags(want.mode)) != 0)
        log.warn("SDL could not change the window mode: {}", SDL_GetError());
    }
    // Size and position are sent only for a windowed window; in the fullscreen modes SDL decides
    // the placement.
    if (want.mode == WindowMode::Windowed) {
      const bool rect_changed = want.width != have.width || want.height != have.height ||
                                (want.position != have.position && want.position.kind != WindowPosition::Kind::Automatic);
      // Restored first, so that the new size and position go to a normal window instead of a
      // maximised one.
      if (rect_changed && (SDL_GetWindowFlags(sdl) & SDL_WINDOW_MAXIMIZED)) SDL_RestoreWindow(sdl);
      if (want.width != have.width || want.height != have.height)
        SDL_SetWindowSize(sdl, clamp_size(want.width), clamp_size(want.height));
      // Automatic names no place, so changing to it leaves the window where it is.
      if (want.position != have.position && want.position.kind != WindowPosition::Kind::Automatic)
        SDL_SetWindowPosition(sdl, sdl_position(want.position, true), sdl_position(want.position, false));
      // SDL reports no event for a change it made itself when the server's answer
      // matches what it already assumed.
      if (rect_changed) {
        if (Window* w = world.get_mut<Window>(r.entity)) track_normal_rect_of(r, *w, SDL_GetTicks());
      }
    }
    // Shown after its geometry is set, so a hidden window does not appear in its old place first.
    if (want.visible != have.visible) {
      if (want.visible) {
        SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, want.focused ? "0" : "1");
        SDL_ShowWindow(sdl);
      } else {
        SDL_HideWindow(sdl);
      }
    }
    // Last, so that a frame changing both size and maximised sets the normal size first and then
    // maximises over it.
    if (want.maximized != have.maximized) {
      if (want.maximized)
        SDL_MaximizeWindow(sdl);
      else
        SDL_RestoreWindow(sdl);
    }
    // Copied even when SDL refused a change, so a failed mode switch is tried and logged once, not
    // on every frame.
    have = want;
  }
}

// The record is moved out before the erase, which destroys its slot and shifts later indexes down
// by one. WindowClosed follows the despawn, so its readers can use the entity only as a name.
void SdlBackend::close(app::World& world, std::size_t index) {
  Record record = std::move(windows_[index]);
  windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(index));
  SDL_HideWindow(record.sdl);
  retired_.push_back(record.sdl);
  if (world.is_alive(record.entity)) world.despawn(record.entity);
  send(world, WindowClosed{record.entity});
}

// Runs from the back because close erases as it goes: of windows 0, 1 and 2, closing 1 moves 2
// into its slot, which was already visited.
bool SdlBackend::close_windows(app::World& world) {
  bool primary_closed = false;
  for (std::size_t i = windows_.size(); i-- > 0;) {
    const app::Entity e = windows_[i].entity;
    if (!world.is_alive(e) || !world.has<Window>(e) || world.has<ClosingWindow>(e)) {
      // Read from the record, since the entity and its PrimaryWindow component may already be
      // gone.
      primary_closed = primary_closed || windows_[i].primary;
      close(world, i);
    }
  }
  const auto* settings = world.get_resource<WindowCloseSettings>();
  const auto condition = settings ? settings->exit_condition : WindowCloseSettings::ExitCondition::OnAllClosed;
  switch (condition) {
    case WindowCloseSettings::ExitCondition::OnAllClosed: return windows_.empty();
    // primary_closed covers only this call. The empty test also ends an app that never had a
    // primary window.
    case WindowCloseSettings::ExitCondition::OnPrimaryClosed: return primary_closed || windows_.empty();
    case WindowCloseSettings::ExitCondition::DontExit: return false;
  }
  return false;
}

}  // namespace detail

// Needs SDL's video subsystem and returns an empty list before it starts. A display whose bounds
// cannot be read is left out, so a position in the list need not equal SDL's display index.
std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return out;
  const int n = SDL_GetNumVideoDisplays();
  for (int i = 0; i < n; ++i) {
    SDL_Rect bounds{}, usable{};
    if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
    // Without a known work area the whole display counts as usable.
    if (SDL_GetDisplayUsableBounds(i, &usable) != 0) usable = bounds;
    const char* name = SDL_GetDisplayName(i);
    out.push_back(Monitor{name ? name : "",
                          WindowRect{bounds.x, bounds.y, static_cast<std::uint32_t>(bounds.w),
                                     static_cast<std::uint32_t>(bounds.h)},
                          WindowRect{usable.x, usable.y, static_cast<std::uint32_t>(usable.w),
                                     static_cast<std::uint32_t>(usable.h)}});
  }
  return out;
}

}  // namespace kd::window
