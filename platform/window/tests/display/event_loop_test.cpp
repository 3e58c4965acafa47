// The event loop with a real SDL window; needs an X display (Xvfb in the tests).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "kd/app/app.hpp"
#include "kd/log.hpp"
#include "kd/window/window_plugin.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using kd::app::App;
using kd::app::SystemContext;
using kd::window::Window;

// Ends a loop that would otherwise hang: after `limit` it posts SDL's quit event,
// which closes every window.
class Watchdog {
 public:
  // The predicate covers both a spurious wake and a stop set before the thread began to wait, so
  // the quit event is posted only when the limit really runs out.
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!stop_cv_.wait_for(lock, limit, [this] { return stop_; })) {
        fired_ = true;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      }
    });
  }
  // The flag is set under the mutex so that the waiter cannot miss it between testing the
  // predicate and falling asleep. The join then keeps the mutex and the condition variable alive
  // until the thread is done with them.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  // Atomic because the tests read it after the loop while the watchdog thread may still be
  // waiting.
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

Window hidden_window(std::string title) {
  Window w;
  w.title = std::move(title);
  w.visible = false;
  return w;
}

// An app with the window plugin and one update system.
App make_app(Window window, std::function<void(SystemContext&)> update,
             kd::window::EventLoopSettings settings = {}) {
  App app;
  // Goes in before the plugin, whose build calls init_resource for the same type; tests with their
  // own modes rely on these values staying in place.
  app.insert_resource(settings);
  kd::window::WindowPlugin plugin;
  plugin.primary_window = std::move(window);
  app.add_plugin(std::move(plugin));
  app.add_systems(kd::app::Update, kd::app::system("test_update", std::move(update)));
  return app;
}

// Null when there is not exactly one primary window, or when that window has no SDL handle yet.
// Callers that run inside a frame can expect one, because the loop creates new windows before each
// update.
SDL_Window* sdl_of(kd::app::World& world) {
  auto e = kd::window::primary_window(world);
  if (!e) return nullptr;
  const auto* handle = world.get<kd::window::SdlWindowHandle>(*e);
  return handle ? handle->window : nullptr;
}

std::uint32_t sdl_id_of(kd::app::World& world) { return SDL_GetWindowID(sdl_of(world)); }

// Reads the window in frame 1, changes it in frame 3 and reads it again in frame 5. The loop
// applies changes after the update, so frame 3 itself could not see them, and frame 4 leaves SDL
// time to settle.
TEST(EventLoop, WindowOpensHiddenAndIsShownWithItsSettings) {
  Watchdog watchdog(20s);
  struct Seen {
    bool hidden_at_first = false;
    bool shown_later = false;
    std::string title_later;
    int width = 0, height = 0, min_w = 0, min_h = 0;
    std::uint32_t physical_width = 0;
    float scale = 0;
    std::size_t monitors = 0;
    kd::window::WindowRect normal;
  };
  // Shared with the update system, which the app stores, so the values can still be checked after
  // the loop has returned.
  auto seen = std::make_shared<Seen>();
  auto frames = std::make_shared<int>(0);
  Window window = hidden_window("First title");
  window.width = 640;
  window.height = 480;
  App app = make_app(window, [seen, frames](SystemContext& ctx) {
    auto& world = ctx.world();
    SDL_Window* sdl = sdl_of(world);
    ASSERT_NE(sdl, nullptr);
    auto e = *kd::window::primary_window(world);
    ++*frames;
    if (*frames == 1) {
      seen->hidden_at_first = (SDL_GetWindowFlags(sdl) & SDL_WINDOW_HIDDEN) != 0;
      const Window& w = *world.get<Window>(e);
      seen->physical_width = w.physical_width;
      seen->normal = w.normal_rect;
      seen->scale = w.scale_factor;
      seen->monitors = kd::window::list_monitors().size();
      SDL_GetWindowMinimumSize(sdl, &seen->min_w, &seen->min_h);
    } else if (*frames == 3) {
      Window& w = *world.get_mut<Window>(e);
      w.visible = true;
      w.title = "Second title";
    } else if (*frames == 5) {
      // Both flags are tested, so a window reported as shown and hidden at once would not pass.
      seen->shown_later = (SDL_GetWindowFlags(sdl) & SDL_WINDOW_SHOWN) != 0 &&
                          (SDL_GetWindowFlags(sdl) & SDL_WINDOW_HIDDEN) == 0;
      seen->title_later = SDL_GetWindowTitle(sdl);
      SDL_GetWindowSize(sdl, &seen->width, &seen->height);
      ctx.send_event(kd::app::AppExit{});
    }
  });
  app.run();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_TRUE(seen->hidden_at_first);
  EXPECT_TRUE(seen->shown_later);
  EXPECT_EQ(seen->title_later, "Second title");
  EXPECT_EQ(seen->width, 640);
  EXPECT_EQ(seen->height, 480);
  // The test sets no minimum size, so this pins the one a window gets without asking.
  EXPECT_EQ(seen->min_w, 180);
  EXPECT_EQ(seen->min_h, 120);
  // At the scale of 1 expected below, 640 logical units are also 640 physical pixels.
  EXPECT_EQ(seen->physical_width, 640u);
  EXPECT_FLOAT_EQ(seen->scale, 1.0f);
  EXPECT_GE(seen->monitors, 1u);
  // A window never shown still has a normal rectangle to save.
  EXPECT_EQ(seen->normal.width, 640u);
  EXPECT_EQ(seen->normal.height, 480u);
}

// A hidden window waking on everything, and a shown one that wakes only for wake-ups
// (its own window events are taken but do not start frames).
struct WakeCase {
  bool visible;
  bool react_to_window_events;
};

class WakeTest : public ::testing::TestWithParam<WakeCase> {};

// With no time limit on the wait, a lost wake-up would leave the loop asleep until the watchdog
// fires. The wake-up therefore has to be what starts the frame that ends the test.
TEST_P(WakeTest, WakeUpFromAnotherThreadEndsAWaitWithoutLimit) {
  Watchdog watchdog(20s);
  auto mode = kd::window::UpdateMode::reactive(kd::window::UpdateMode::no_limit());
  mode.react_to_window_events = GetParam().react_to_window_events;
  // The same mode serves both focus states, so whether the window happens to have focus does not
  // change the result.
  kd::window::EventLoopSettings settings{mode, mode};
  Window window = hidden_window("wake");
  window.visible = GetParam().visible;
  struct State {
    int frames = 0;
    std::thread poster;
    clock_type::time_point posted_at{};
    bool woke = false;
    std::chrono::nanoseconds gap{};
    kd::window::EventLoopProxy proxy;
  };
  auto state = std::make_shared<State>();
  App app = make_app(
      window,
      [state](SystemContext& ctx) {
        ++state->frames;
        // Read in every frame, so a wake-up is noticed in whichever frame it arrives, and frames
        // started by other events are passed over.
        const bool wake_seen = !ctx.read_events<kd::window::WakeUp>().empty();
        // Frame 3 is the last that runs without a wait. The next pass may sleep, and the 300 ms
        // delay gives it time to do so before the post.
        if (state->frames == 3) {
          state->proxy = ctx.resource<kd::window::EventLoopProxy>();
          // Posted from a thread of its own once the loop is asleep.
          state->poster = std::thread([state] {
            std::this_thread::sleep_for(300ms);
            // Taken just before the post, so the gap measures the way from post to frame and
            // leaves out the sleep.
            state->posted_at = clock_type::now();
            EXPECT_TRUE(state->proxy.send_wake_up());
          });
        } else if (state->frames > 3 && wake_seen) {
          state->woke = true;
          state->gap = clock_type::now() - state->posted_at;
          ctx.send_event(kd::app::AppExit{});
        }
      },
      settings);
  app.run();
  state->poster.join();
  EXPECT_FALSE(watchdog.fired()) << "the wake-up did not end the wait";
  EXPECT_TRUE(state->woke);
  // Well below the watchdog's 20 s, so a wait ended by the watchdog cannot pass for a prompt
  // wake-up.
  EXPECT_LT(state->gap, 5s);
  // After the loop has ended a post fails, and nothing breaks.
  EXPECT_FALSE(state->proxy.send_wake_up());
}

INSTANTIATE_TEST_SUITE_P(EventLoop, WakeTest,
                         ::testing::Values(WakeCase{false, true}, WakeCase{true, false}),
                         [](const auto& info) {
                           // Builds the test names HiddenAnyEvent and ShownWakeUpsOnly; GoogleTest
                           // wants suffixes that are unique and free of spaces.
                           return std::string(info.param.visible ? "Shown" : "Hidden") +
                                  (info.param.react_to_window_events ? "AnyEvent" : "WakeUpsOnly");
                         });

// Frames 2 and 4 post three wake-ups each while the loop is busy with the frame. Frames 3 and 5
// must then each see a single event, and frame 6 shows that nothing is left over.
TEST(EventLoop, WakeUpsPostedBeforeTheLoopTakesOneCountAsOne) {
  Watchdog watchdog(20s);
  struct State {
    int frames = 0;
    std::vector<std::size_t> wake_ups;
    bool posts_ok = true;
  };
  auto state = std::make_shared<State>();
  App app = make_app(hidden_window("coalesce"), [state](SystemContext& ctx) {
    ++state->frames;
    state->wake_ups.push_back(ctx.read_events<kd::window::WakeUp>().size());
    if (state->frames == 2 || state->frames == 4) {
      const auto& proxy = ctx.resource<kd::window::EventLoopProxy>();
      // The post stands on the left of the && so that it still happens after an earlier one has
      // failed; the flag keeps the failure.
      for (int i = 0; i < 3; ++i) state->posts_ok = proxy.send_wake_up() && state->posts_ok;
    }
    if (state->frames == 6) ctx.send_event(kd::app::AppExit{});
  });
  app.run();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_TRUE(state->posts_ok);
  EXPECT_EQ(state->wake_ups, (std::vector<std::size_t>{0, 0, 1, 0, 1, 0}));
}

// Nobody posts anything here, so the time limit of the wait has to bring each later frame about.
// Both focus states get the same 100 ms.
TEST(EventLoop, ReactiveWaitReturnsWithoutEvents) {
  Watchdog watchdog(20s);
  kd::window::EventLoopSettings settings{kd::window::UpdateMode::reactive(100ms),
                                         kd::window::UpdateMode::reactive(100ms)};
  auto starts = std::make_shared<std::vector<clock_type::time_point>>();
  App app = make_app(
      hidden_window("reactive"),
      [starts](SystemContext& ctx) {
        starts->push_back(clock_type::now());
        if (starts->size() == 8) ctx.send_event(kd::app::AppExit{});
      },
      settings);
  app.run();
  EXPECT_FALSE(watchdog.fired());
  ASSERT_EQ(starts->size(), 8u);
  // The first frames may be woken early by the window's own creation events.
  for (std::size_t i = 4; i < starts->size(); ++i) {
    const auto gap = (*starts)[i] - (*starts)[i - 1];
    // The loop counts its 100 ms from the start of the frame, while the system reads the clock
    // slightly later and by a varying amount. The 10 ms of slack absorbs that; the upper bound
    // leaves room for a busy machine.
    EXPECT_GE(gap, 90ms) << "frame " << i;
    EXPECT_LT(gap, 3s) << "frame " << i;
  }
}

// Moves and resizes a shown window in frame 2, then polls until the normal rectangle reports the
// new placement. SDL is asked for position and size as well, so the component cannot agree merely
// with itself.
TEST(EventLoop, PlacementChangesReachSdlAndComeBackAsTheNormalRect) {
  Watchdog watchdog(20s);
  struct State {
    int frames = 0;
    kd::window::WindowRect normal;
    int x = 0, y = 0, w = 0, h = 0;
  };
  auto state = std::make_shared<State>();
  Window window = hidden_window("placement");
  window.visible = true;
  App app = make_app(window, [state](SystemContext& ctx) {
    auto& world = ctx.world();
    auto e = *kd::window::primary_window(world);
    ++state->frames;
    if (state->frames == 2) {
      Window& w = *world.get_mut<Window>(e);
      w.position = kd::window::WindowPosition::at(100, 150);
      w.width = 500;
      w.height = 400;
    }
    // Placement is asynchronous under X: give the server a few frames.
    if (state->frames >= 3 && state->frames < 200) {
      const Window& w = *world.get<Window>(e);
      // A match jumps the counter to 200, so the closing block below runs in this same frame.
      // Without a match the counter gets there by itself after 197 tries, about a second of
      // sleeping, and the checks after the loop report the difference.
      if (w.normal_rect == kd::window::WindowRect{100, 150, 500, 400}) state->frames = 200;
      std::this_thread::sleep_for(5ms);
      // Makes the next pass skip its wait, so polling goes on even when no window event arrives.
      ctx.send_event(kd::window::RequestRedraw{});
    }
    if (state->frames >= 200) {
      state->normal = world.get<Window>(e)->normal_rect;
      SDL_GetWindowPosition(sdl_of(world), &state->x, &state->y);
      SDL_GetWindowSize(sdl_of(world), &state->w, &state->h);
      ctx.send_event(kd::app::AppExit{});
    }
  });
  app.run();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(state->normal, (kd::window::WindowRect{100, 150, 500, 400}));
  EXPECT_EQ(state->x, 100);
  EXPECT_EQ(state->y, 150);
  EXPECT_EQ(state->w, 500);
  EXPECT_EQ(state->h, 400);
}

// Focus is driven by events pushed into SDL's queue. Frame 3 pushes a key press and the focus
// gain, and frame 4 sees the focus. Frame 24 pushes the loss, frame 25 sees it, and frame 26 comes
// only after the posted wake-up.
TEST(EventLoop, FocusChoosesTheModeAndLosingItReleasesHeldKeys) {
  Watchdog watchdog(20s);
  kd::window::EventLoopSettings settings{kd::window::UpdateMode::continuous(),
                                         kd::window::UpdateMode::reactive(kd::window::UpdateMode::no_limit())};
  struct State {
    int frames = 0;
    int focused_at = -1;
    int lost_at = -1;
    bool released_on_loss = false;
    std::thread poster;
    clock_type::time_point lost_time{};
    std::chrono::nanoseconds wait_after_loss{};
  };
  auto state = std::make_shared<State>();
  App app = make_app(
      hidden_window("focus"),
      [state](SystemContext& ctx) {
        using namespace kd::window;
        ++state->frames;
        auto& world = ctx.world();
        const std::uint32_t id = sdl_id_of(world);
        auto push_window_event = [id](Uint8 what) {
          SDL_Event e{};
          e.type = SDL_WINDOWEVENT;
          e.window.event = what;
          e.window.windowID = id;
          SDL_PushEvent(&e);
        };
        // Records the frame in which each focus change is read; the later steps are timed from
        // these numbers. Both start at -1, so the tests for > 0 hold them back until the event has
        // come.
        for (const auto* f : ctx.read_events<WindowFocused>()) {
          if (f->focused) state->focused_at = state->frames;
          else state->lost_at = state->frames;
        }
        if (state->frames == 3) {
          // No matching key-up is ever pushed, so the key stays held until the focus is lost.
          SDL_Event key{};
          key.type = SDL_KEYDOWN;
          key.key.windowID = id;
          key.key.keysym.scancode = SDL_SCANCODE_LSHIFT;
          SDL_PushEvent(&key);
          push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
        }
        // Focused: frames run back to back without any event.
        if (state->focused_at > 0 && state->frames == state->focused_at + 20) {
          state->lost_time = clock_type::now();
          push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
        }
        if (state->lost_at > 0 && state->frames == state->lost_at) {
          // This release can only stem from the loss of focus, and it must show in the same frame
          // as the focus event.
          state->released_on_loss = ctx.resource<ButtonInput<KeyCode>>().just_released(SDL_SCANCODE_LSHIFT);
          // Unfocused: the loop now sleeps until woken.
          state->poster = std::thread([proxy = ctx.resource<EventLoopProxy>()] {
            std::this_thread::sleep_for(300ms);
            proxy.send_wake_up();
          });
          state->lost_time = clock_type::now();
        }
        if (state->lost_at > 0 && state->frames == state->lost_at + 1) {
          state->wait_after_loss = clock_type::now() - state->lost_time;
          ctx.send_event(kd::app::AppExit{});
        }
      },
      settings);
  app.run();
  if (state->poster.joinable()) state->poster.join();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(state->focused_at, 4);
  // The loss is pushed 20 frames after the gain was seen and is read one frame later, hence 21.
  EXPECT_EQ(state->lost_at, state->focused_at + 21);
  EXPECT_TRUE(state->released_on_loss);
  // The poster starts its 300 ms sleep before the clock is read, so the measured wait can come out
  // slightly shorter; 50 ms are allowed for that.
  EXPECT_GE(state->wait_after_loss, 250ms);
}

TEST(EventLoop, IconWithTooFewPixelsIsReportedAndTheLoopGoesOn) {
  Watchdog watchdog(20s);
  std::string captured;
  // The log writes into a local string, so capturing is switched off after the run, before the
  // string goes out of scope.
  kd::log::capture_into(&captured);
  auto frames = std::make_shared<int>(0);
  App app = make_app(hidden_window("icon"), [frames](SystemContext& ctx) {
    auto& world = ctx.world();
    auto e = *kd::window::primary_window(world);
    ++*frames;
    if (*frames == 2) {
      auto icon = std::make_shared<kd::window::WindowIcon>();
      icon->width = 16;
      icon->height = 16;
      // That is 64 bytes, where 16 by 16 pixels of four bytes need 1024.
      icon->rgba.assign(16 * 4, 255);  // one row only
      world.get_mut<Window>(e)->icon = icon;
    }
    if (*frames == 3) {
      auto icon = std::make_shared<kd::window::WindowIcon>();
      icon->width = 2;
      icon->height = 2;
      // All 16 bytes that 2 by 2 pixels need, so this icon must be taken without a warning and
      // shows that the earlier refusal has no lasting effect.
      icon->rgba.assign(2 * 2 * 4, 200);
      world.get_mut<Window>(e)->icon = icon;
    }
    if (*frames == 5) ctx.send_event(kd::app::AppExit{});
  });
  app.run();
  kd::log::capture_into(nullptr);
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(*frames, 5);
  // Only the short icon is refused.
  const std::string warning = "Failed to set the window icon: the icon's pixels do not fill its size";
  const auto first = captured.find(warning);
  EXPECT_NE(first, std::string::npos) << captured;
  // Searching on from just past the first match proves there is no second warning. If the first
  // search found nothing, npos + 1 wraps to 0 and this check passes; the one above reports the
  // failure.
  EXPECT_EQ(captured.find(warning, first + 1), std::string::npos) << captured;
}

// A plugin that describes its own window, as the program's window plugin does.
class OwnWindowPlugin final : public kd::app::Plugin {
 public:
  explicit OwnWindowPlugin(std::shared_ptr<bool> handle_at_finish) : handle_at_finish_(std::move(handle_at_finish)) {}
  // Spawns just the entity with its components. The SDL window follows when the loop calls
  // create_new_windows ahead of the first update.
  void build(App& app) override { app.world().spawn(hidden_window("own"), kd::window::PrimaryWindow{}); }
  // Looks for the SDL handle at the point where a plugin could first want to build something on
  // the window, and leaves the answer in the shared flag.
  void finish(App& app) override {
    auto e = kd::window::primary_window(app.world());
    *handle_at_finish_ = e && app.world().get<kd::window::SdlWindowHandle>(*e) != nullptr &&
                         app.world().get<kd::window::SdlWindowHandle>(*e)->window != nullptr;
  }

 private:
  std::shared_ptr<bool> handle_at_finish_;
};

TEST(EventLoop, WindowSpawnedWhilePluginsBuildExistsBeforeTheirFinish) {
  Watchdog watchdog(20s);
  auto handle_at_finish = std::make_shared<bool>(false);
  auto title_in_startup = std::make_shared<std::string>();
  App app;
  kd::window::WindowPlugin windowing;
  // Keeps the window plugin from opening a window of its own. With two primary windows,
  // primary_window would return nothing and the lookups here would fail.
  windowing.primary_window = std::nullopt;
  app.add_plugin(std::move(windowing));
  app.add_plugin(OwnWindowPlugin(handle_at_finish));
  // Startup reads the title back from SDL itself, which shows that the window made there carries
  // the spawned component's settings.
  app.add_systems(kd::app::Startup, kd::app::system("read_title", [title_in_startup](SystemContext& ctx) {
                    SDL_Window* sdl = sdl_of(ctx.world());
                    if (sdl != nullptr) *title_in_startup = SDL_GetWindowTitle(sdl);
                  }));
  app.add_systems(kd::app::Update,
                  kd::app::system("quit", [](SystemContext& ctx) { ctx.send_event(kd::app::AppExit{}); }));
  app.run();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_TRUE(*handle_at_finish);
  EXPECT_EQ(*title_in_startup, "own");
}

// How a close is asked for: the window's close button, SDL's quit event, SIGTERM
// raised on the main thread, SIGINT sent to the process from another thread while
// the loop waits without limit.
enum class CloseBy { WindowClose, Quit, Signal, SignalWhileWaiting };

class CloseTest : public ::testing::TestWithParam<CloseBy> {};

// The close is asked for in frame 3. Frame 4 must find the window marked as closing, and the loop
// must end right after it, so the frame count stops at 4. That one frame lets systems react while
// the window still exists.
TEST_P(CloseTest, LoopEndsAfterTheFrameThatSeesTheWindowClosing) {
  Watchdog watchdog(20s);
  struct State {
    int frames = 0;
    int asked_at = -1;
    int closing_seen_at = -1;
    int request_events = 0;
    std::thread signaller;
  };
  auto state = std::make_shared<State>();
  const CloseBy how = GetParam();
  // The program's own mode: nothing runs a frame but events.
  const auto wait = kd::window::UpdateMode::reactive(kd::window::UpdateMode::no_limit());
  App app = make_app(
      hidden_window("close"),
      [state, how](SystemContext& ctx) {
        ++state->frames;
        auto& world = ctx.world();
        state->request_events += static_cast<int>(ctx.read_events<kd::window::WindowCloseRequested>().size());
        // The entity can still be looked up in its closing frame; the first such frame is kept, so
        // any further ones would show up as a difference from the total.
        if (auto e = kd::window::primary_window(world); e && world.has<kd::window::ClosingWindow>(*e)) {
          if (state->closing_seen_at < 0) state->closing_seen_at = state->frames;
        }
        if (state->frames == 3) {
          state->asked_at = state->frames;
          if (how == CloseBy::Signal) {
            // raise runs the handler on this thread before it returns, so the request is already
            // pending when the frame ends.
            std::raise(SIGTERM);
          } else if (how == CloseBy::SignalWhileWaiting) {
            state->signaller = std::thread([] {
              // Long enough for the loop to have gone to sleep. The signal is then addressed to
              // the whole process rather than to one thread, and it has to end a wait that has no
              // limit.
              std::this_thread::sleep_for(200ms);
              ::kill(::getpid(), SIGINT);
            });
          } else {
            SDL_Event event{};
            if (how == CloseBy::Quit) {
              event.type = SDL_QUIT;
            } else {
              event.type = SDL_WINDOWEVENT;
              event.window.event = SDL_WINDOWEVENT_CLOSE;
              event.window.windowID = sdl_id_of(world);
            }
            SDL_PushEvent(&event);
          }
        }
        // A way out should closing not end the loop. The exit code 1 tells this case from a normal
        // end, which returns 0.
        if (state->frames > 50) ctx.send_event(kd::app::AppExit{1});
      },
      kd::window::EventLoopSettings{wait, wait});
  const kd::app::AppExit exit = app.run();
  if (state->signaller.joinable()) state->signaller.join();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(exit.code, 0) << "the loop did not end by itself";
  EXPECT_EQ(state->closing_seen_at, state->asked_at + 1);
  EXPECT_EQ(state->frames, state->closing_seen_at) << "frames ran after the closing one";
  EXPECT_EQ(state->request_events, 1);
  // By the time the runner returns, the closed window must no longer be found in the world.
  EXPECT_FALSE(kd::window::primary_window(app.world()).has_value());
}

INSTANTIATE_TEST_SUITE_P(EventLoop, CloseTest,
                         ::testing::Values(CloseBy::WindowClose, CloseBy::Quit, CloseBy::Signal,
                                           CloseBy::SignalWhileWaiting),
                         [](const auto& info) {
                           switch (info.param) {
                             case CloseBy::WindowClose: return std::string("WindowClose");
                             case CloseBy::Quit: return std::string("Quit");
                             case CloseBy::Signal: return std::string("Signal");
                             case CloseBy::SignalWhileWaiting: return std::string("SignalWhileWaiting");
                           }
                           return std::string("Unknown");
                         });

// Pushes raw SDL events in one frame and checks in the next what became of them, both as events
// and as held state. Frame 2 sends the first batch, frame 3 a key repeat and frame 4 the key
// release; frame 5 makes the last checks.
TEST(EventLoop, SdlInputBecomesInputStateAndEvents) {
  Watchdog watchdog(20s);
  struct State {
    int frames = 0;
    std::vector<std::string> log;
    int hook_calls = 0;
  };
  auto state = std::make_shared<State>();
  App app = make_app(hidden_window("input"), [state](SystemContext& ctx) {
    using namespace kd::window;
    ++state->frames;
    auto& world = ctx.world();
    const auto& keys = ctx.resource<ButtonInput<KeyCode>>();
    const auto& buttons = ctx.resource<ButtonInput<MouseButton>>();
    const std::uint32_t id = sdl_id_of(world);
    auto push = [](SDL_Event e) { SDL_PushEvent(&e); };
    auto& f = state->frames;
    if (f == 1) {
      // Added in frame 1, ahead of the first key event, so the hook sees the press from frame 2
      // and the repeat from frame 3. The key-up is of another type and is not counted, which gives
      // the 2 expected at the end.
      ctx.resource_mut<SdlEventHooks>().add([state](const SDL_Event& e) {
        if (e.type == SDL_KEYDOWN) ++state->hook_calls;
      });
    }
    if (f == 2) {
      SDL_Event key{};
      key.type = SDL_KEYDOWN;
      key.key.windowID = id;
      key.key.state = SDL_PRESSED;
      key.key.keysym.scancode = SDL_SCANCODE_F11;
      push(key);
      SDL_Event click{};
      click.type = SDL_MOUSEBUTTONDOWN;
      click.button.windowID = id;
      click.button.button = SDL_BUTTON_X1;
      click.button.state = SDL_PRESSED;
      click.button.x = 10;
      click.button.y = 20;
      push(click);
      SDL_Event text{};
      text.type = SDL_TEXTINPUT;
      text.text.windowID = id;
      // The letter takes two bytes in UTF-8, so the text has to come through as encoded bytes, not
      // as a single char.
      std::strcpy(text.text.text, "é");
      push(text);
      SDL_Event wheel{};
      wheel.type = SDL_MOUSEWHEEL;
      wheel.wheel.windowID = id;
      wheel.wheel.y = 2;
      wheel.wheel.preciseY = 2.0f;
      // A flipped wheel reports its values with the sign reversed, so the 2 sent here is expected
      // to arrive as -2.
      wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
      push(wheel);
      SDL_Event drop{};
      drop.type = SDL_DROPFILE;
      drop.drop.windowID = id;
      // Allocated with SDL's own allocator, because whoever handles a drop event has to release
      // the string with SDL_free.
      drop.drop.file = SDL_strdup("/tmp/dropped file.pdf");
      push(drop);
      SDL_Event motion{};
      motion.type = SDL_MOUSEMOTION;
      motion.motion.windowID = id;
      motion.motion.x = 33;
      motion.motion.y = 44;
      push(motion);
    }
    if (f == 3) {
      // The order of the log follows these checks, not the order in which the events were pushed.
      if (keys.just_pressed(SDL_SCANCODE_F11) && keys.pressed(SDL_SCANCODE_F11)) state->log.push_back("key down");
      if (buttons.just_pressed(MouseButton::Back)) state->log.push_back("back down");
      for (const auto* t : ctx.read_events<TextInput>()) state->log.push_back("text " + t->text);
      for (const auto* w : ctx.read_events<MouseWheel>()) state->log.push_back("wheel " + std::to_string(w->y));
      for (const auto* d : ctx.read_events<FileDropped>()) state->log.push_back("drop " + d->path.string());
      for (const auto* m : ctx.read_events<CursorMoved>())
        state->log.push_back("cursor " + std::to_string(static_cast<int>(m->x)) + "," +
                             std::to_string(static_cast<int>(m->y)));
      const Window& w = *world.get<Window>(*primary_window(world));
      // The position must also be stored on the window, so that a system can ask for it without
      // following the movement events.
      if (w.cursor_position && w.cursor_position->first == 33.0f) state->log.push_back("cursor kept");
      SDL_Event repeat{};
      repeat.type = SDL_KEYDOWN;
      repeat.key.windowID = id;
      repeat.key.repeat = 1;
      repeat.key.keysym.scancode = SDL_SCANCODE_F11;
      push(repeat);
    }
    if (f == 4) {
      // The press edge from frame 3 is gone by now, so what answers here is the repeat alone.
      if (!keys.just_pressed(SDL_SCANCODE_F11) && keys.just_pressed_or_repeated(SDL_SCANCODE_F11))
        state->log.push_back("repeat");
      SDL_Event up{};
      up.type = SDL_KEYUP;
      up.key.windowID = id;
      up.key.keysym.scancode = SDL_SCANCODE_F11;
      push(up);
    }
    if (f == 5) {
      if (keys.just_released(SDL_SCANCODE_F11) && !keys.pressed(SDL_SCANCODE_F11)) state->log.push_back("key up");
      // The button was never released: its edge lasted for frame 3, while the held state goes on.
      if (!buttons.just_pressed(MouseButton::Back) && buttons.pressed(MouseButton::Back))
        state->log.push_back("back held");
      ctx.send_event(kd::app::AppExit{});
    }
  });
  app.run();
  EXPECT_FALSE(watchdog.fired());
  const std::vector<std::string> expected = {"key down",      "back down",   "text é",     "wheel -2.000000",
                                             "drop /tmp/dropped file.pdf", "cursor 33,44", "cursor kept",
                                             "repeat",        "key up",      "back held"};
  EXPECT_EQ(state->log, expected);
  EXPECT_EQ(state->hook_calls, 2);
}

// A text drop carries a copy SDL made for the program to free. Each frame
// drops a batch; after a first batch (which may grow SDL's event queue) the
// outstanding SDL allocations must not grow by a batch a frame.
TEST(EventLoop, DroppedTextIsFreed) {
  // Batches are pushed in frames 2 to 5 and each is handled before the next frame begins. The
  // counts are taken at the start of frames 3 to 6, before that frame pushes its own batch.
  Watchdog watchdog(20s);
  constexpr int kBatch = 200;
  struct State {
    int frames = 0;
    int pushed = 0;
    std::vector<int> outstanding;  // SDL's count at the start of frames 3 to 6
  };
  auto state = std::make_shared<State>();
  App app = make_app(hidden_window("drop text"), [state](SystemContext& ctx) {
    const int f = ++state->frames;
    if (f >= 3) state->outstanding.push_back(SDL_GetNumAllocations());
    if (f >= 2 && f <= 5) {
      const std::uint32_t id = sdl_id_of(ctx.world());
      for (int i = 0; i < kBatch; ++i) {
        SDL_Event drop{};
        drop.type = SDL_DROPTEXT;
        drop.drop.windowID = id;
        drop.drop.file = SDL_strdup("some dragged text");
        // SDL_PushEvent returns 1 when the event was queued. A refused event has no receiver, so
        // its string is freed here; otherwise it would count as outstanding.
        if (SDL_PushEvent(&drop) == 1)
          ++state->pushed;
        else
          SDL_free(drop.drop.file);
      }
    }
    if (f == 6) ctx.send_event(kd::app::AppExit{});
  });
  app.run();
  EXPECT_FALSE(watchdog.fired());
  // All four batches must have been queued, or the comparison below would rest on fewer strings
  // than it assumes.
  ASSERT_EQ(state->pushed, 4 * kBatch);
  ASSERT_EQ(state->outstanding.size(), 4u);
  // Three batches handled between the first and the last count.
  EXPECT_LT(state->outstanding[3] - state->outstanding[0], kBatch)
      << "SDL allocations outstanding at frames 3..6: " << state->outstanding[0] << " " << state->outstanding[1]
      << " " << state->outstanding[2] << " " << state->outstanding[3];
}

// Each mode is set in one frame and its flags are read two frames later, because the change
// reaches SDL only after the update that made it.
TEST(EventLoop, ModeChangesReachSdl) {
  Watchdog watchdog(20s);
  auto flags_seen = std::make_shared<std::vector<Uint32>>();
  auto frames = std::make_shared<int>(0);
  App app = make_app(hidden_window("mode"), [flags_seen, frames](SystemContext& ctx) {
    auto& world = ctx.world();
    auto e = *kd::window::primary_window(world);
    ++*frames;
    if (*frames == 2) world.get_mut<Window>(e)->mode = kd::window::WindowMode::BorderlessFullscreen;
    if (*frames == 4) {
      flags_seen->push_back(SDL_GetWindowFlags(sdl_of(world)));
      world.get_mut<Window>(e)->mode = kd::window::WindowMode::Windowed;
    }
    if (*frames == 6) {
      flags_seen->push_back(SDL_GetWindowFlags(sdl_of(world)));
      ctx.send_event(kd::app::AppExit{});
    }
  });
  app.run();
  EXPECT_FALSE(watchdog.fired());
  ASSERT_EQ(flags_seen->size(), 2u);
  // This SDL constant has more than one bit, among them the plain fullscreen flag, so the masked
  // value is compared with the whole constant. Back in windowed mode none of its bits may remain.
  EXPECT_EQ((*flags_seen)[0] & SDL_WINDOW_FULLSCREEN_DESKTOP, static_cast<Uint32>(SDL_WINDOW_FULLSCREEN_DESKTOP));
  EXPECT_EQ((*flags_seen)[1] & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
}

}  // namespace
