/*
 * Ties an app to SDL. Building the plugin starts the backend, registers the window events and
 * input resources, may open a primary window, and installs the runner that then drives the frames.
 * Each pass of that loop clears the input edges, waits for and dispatches SDL events, updates the
 * app, then carries window changes and closes back to SDL. The loop borrows the backend from a
 * world resource, so the build has to come first.
 */
#include "kd/window/window_plugin.hpp"

#include <chrono>
#include <memory>

#include "sdl_backend.hpp"

namespace kd::window {
namespace {

// The main world's handle on SDL; destroyed with the app.
struct SdlBackendResource {
  std::unique_ptr<detail::SdlBackend> backend;
};

template <class... E>
void add_events(app::App& app) {
  (app.add_event<E>(), ...);
}

}  // namespace

void WindowPlugin::build(app::App& app) {
  auto started = detail::SdlBackend::start();
  KD_ASSERT(started.ok(), "{}", started.ok() ? std::string() : started.error().message);
  std::unique_ptr<detail::SdlBackend> backend = std::move(started.value());

  add_events<KeyboardInput, TextInput, MouseButtonInput, MouseWheel, CursorMoved, CursorEntered, CursorLeft,
             FileDropped, WindowFocused, WindowResized, WindowScaleFactorChanged, WindowMoved,
             WindowStateChanged, WindowCloseRequested, WindowClosed, WakeUp, RequestRedraw>(app);
  app.init_resource<ButtonInput<KeyCode>>();
  app.init_resource<ButtonInput<MouseButton>>();
  app.init_resource<EventLoopSettings>();
  app.init_resource<SdlEventHooks>();
  app.insert_resource(WindowCloseSettings{exit_condition, close_when_requested});
  app.insert_resource(backend->proxy());

  if (primary_window) {
    auto spawned = backend->spawn_window(app.world(), *primary_window, true);
    KD_ASSERT(spawned.ok(), "{}", spawned.ok() ? std::string() : spawned.error().message);
  }
  // Moved last: the proxy and the primary window above still need the local pointer, which is null
  // from here on.
  app.world().insert_resource(SdlBackendResource{std::move(backend)});
  app.set_runner(run_event_loop);
}

app::AppExit run_event_loop(app::App& app) {
  using clock = std::chrono::steady_clock;
  app::World& world = app.world();
  auto* holder = world.get_resource_untracked<SdlBackendResource>();
  KD_ASSERT(holder != nullptr && holder->backend, "the event loop runs without the window plugin");
  detail::SdlBackend& backend = *holder->backend;

  app::EventReader<RequestRedraw> redraw_reader;
  // The first frames run back to back, so that a window created hidden has been
  // drawn into before the program shows it.
  constexpr std::uint64_t unwaited_frames = 3;
  std::uint64_t frames = 0;
  bool redraw = false;
  clock::time_point frame_start = clock::now();
  app::AppExit result{};
  for (;;) {
    // Cleared before dispatch, so a press or release arriving in the wait below lasts through
    // exactly one update.
    if (auto* keys = world.get_resource_untracked<ButtonInput<KeyCode>>()) keys->clear();
    if (auto* buttons = world.get_resource_untracked<ButtonInput<MouseButton>>()) buttons->clear();

    const EventLoopSettings* settings = world.get_resource<EventLoopSettings>();
    const EventLoopSettings fallback{};
    if (settings == nullptr) settings = &fallback;
    const UpdateMode& mode = backend.any_focused(world) ? settings->focused_mode : settings->unfocused_mode;
    // The counter is 0, 1 and 2 on the first three passes, so the fourth is the first that may
    // wait. Time already spent since the last frame began is passed along.
    backend.wait_and_dispatch(world, mode, clock::now() - frame_start, frames < unwaited_frames || redraw);

    // Windows spawned before this frame exist in SDL when it runs (the first
    // frame's plugin finish steps make GPU surfaces on them).
    backend.create_new_windows(world);
    frame_start = clock::now();
    app.update();
    ++frames;

    const auto* redraws = world.get_resource<app::Events<RequestRedraw>>();
    // Read after the update, so a request sent during this frame spares the next pass its wait.
    redraw = redraws != nullptr && !redraw_reader.read(*redraws).empty();

    backend.create_new_windows(world);
    backend.apply_window_changes(world);
    // Closing comes before the exit check, so windows are handled in the last frame too. An
    // explicit exit supplies its own result; the exit condition alone returns the default one.
    const bool exit_condition_met = backend.close_windows(world);
    if (auto exit = app.should_exit()) {
      result = *exit;
      break;
    }
    if (exit_condition_met) break;
  }
  backend.end_loop();
  return result;
}

std::optional<app::Entity> primary_window(const app::World& world) {
  auto windows = world.entities_with<PrimaryWindow>();
  // Several primary windows count as none, since no single one could be chosen.
  if (windows.size() != 1) return std::nullopt;
  return windows.front();
}

}  // namespace kd::window
