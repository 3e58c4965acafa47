// Starts the assembled application on the display (Xvfb in CI) with a data
// folder of its own, runs real frames through the SDL event loop and closes the
// window the way its close button does.
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_app/load_document.hpp"
#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/telvo_app_plugin.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_app/window/placement_systems.hpp"
#include "plugins/telvo_app/window/window_placement.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "utils/actions.hpp"
#include "utils/directories.hpp"
#include "utils/render_plugin_wrapper.hpp"
// Last: X11's macros (None, Bool, Status, Always) clash with everything above.
#include <SDL2/SDL_syswm.h>

namespace {
using kd_test::close_window;
using kd_test::sdl_window;
namespace tw = kd_core::plugins::telvo_app::window;
using kd_core::plugins::telvo_app::HandleActions;
using kd_core::plugins::telvo_app::UiSchedule;
using kd_core::utils::Action;

// One data folder for the whole process: the data folder is located once.
kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
// The program's own folder below the scratch data home; the tests read and plant `Log.txt` and
// `Window.toml` here.
std::filesystem::path data_dir() { return data_home().path() / "Kelvadon"; }

class Environment : public ::testing::Environment {
 public:
  // Runs before the first test, and must: the data folder is located once per process, so a later
  // change would come too late. The final 1 replaces a value already set, which keeps the tests
  // out of the real user's data.
  void SetUp() override { ::setenv("XDG_DATA_HOME", data_home().path().c_str(), 1); }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the pointer, so nothing here deletes it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Environment);

// The icon as the X server holds it: width, height, then ARGB pixels.
std::vector<unsigned long> x11_icon(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL reads the version from the struct to know its layout, so it has to be filled in before the
  // call below.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return {};
  // Xlib is loaded at run time, so the test needs no link against it. An empty result stands for
  // "no X11 here" as well as "no icon".
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11) return {};
  auto intern = reinterpret_cast<Atom (*)(Display*, const char*, int)>(dlsym(x11, "XInternAtom"));
  auto get = reinterpret_cast<int (*)(Display*, ::Window, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                                      unsigned long*, unsigned char**)>(dlsym(x11, "XGetWindowProperty"));
  auto free_fn = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFree"));
  Display* d = info.info.x11.display;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  constexpr Atom cardinal = 6;  // XA_CARDINAL
  // Reads from offset 0, at most 1 << 20 units of 32 bits, and leaves the property in place. Xlib
  // returns 0 for success and hands 32-bit items over as an array of `long`, 8 bytes each on
  // 64-bit Linux, which is why the elements are `unsigned long` and not `uint32_t`.
  if (get(d, info.info.x11.window, intern(d, "_NET_WM_ICON", 0), 0, 1 << 20, 0, cardinal, &type, &format, &count,
          &after, &data) == 0 &&
      data) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    // Copied before `XFree`, because the buffer belongs to Xlib.
    out.assign(v, v + count);
    free_fn(data);
  }
  return out;
}

// What a test wants to do in one frame, and what it saw.
struct Probe {
  std::function<void(kd::app::SystemContext&, uint64_t frame)> ui;        // in UiSchedule
  std::function<void(kd::app::SystemContext&, uint64_t frame)> update;    // in Update
  std::function<void(kd::app::SystemContext&, uint64_t frame)> last;      // in Last
  // Frame in which `run_app` closes the window, counted from 1. Values a test wants to read must
  // be collected by then.
  uint64_t close_at = 12;
};

// Runs the program's application until its window closes.
void run_app(Probe probe) {
  kd::app::App app = kd_core::create_app(kd_core::CliArgs{});
  struct FrameNo {
    uint64_t value = 0;
  };
  app.insert_resource(FrameNo{});
  // Counting in `First` means that the probes of the first frame already see 1, and that all of
  // them see the same number within a frame.
  app.add_systems(kd::app::First, kd::app::system("count_frame", [](kd::app::SystemContext& ctx) {
                    ctx.resource_mut<FrameNo>().value += 1;
                  }));
  auto frame = [](kd::app::SystemContext& ctx) { return ctx.resource<FrameNo>().value; };
  // Each system keeps its own copy of the probe. What the probe's lambdas capture by reference
  // still points at the test's locals, which outlive the run.
  app.add_systems(UiSchedule, kd::app::system("probe_ui", [probe, frame](kd::app::SystemContext& ctx) {
                    if (probe.ui) probe.ui(ctx, frame(ctx));
                  }));
  app.add_systems(kd::app::Update, kd::app::system("probe_update", [probe, frame](kd::app::SystemContext& ctx) {
                    if (probe.update) probe.update(ctx, frame(ctx));
                  }));
  app.add_systems(kd::app::Last, kd::app::system("probe_last", [probe, frame](kd::app::SystemContext& ctx) {
                    uint64_t f = frame(ctx);
                    if (probe.last) probe.last(ctx, f);
                    // Keep frames coming without input; close once the test is through.
                    if (SDL_Window* w = sdl_window(ctx.world()); w && f == probe.close_at) close_window(w);
                    // A reactive loop would otherwise sleep until input arrives. With `close_at`
                    // 12, frames 1 to 11 each ask for a successor; frame 12 closes the window and
                    // asks for nothing.
                    if (f < probe.close_at) ctx.send_event(kd::window::RequestRedraw{});
                  }));
  // Returns once the window has closed, and the application is destroyed on leaving this function,
  // so file checks after `run_app` see what the closing left behind.
  app.run();
}

// Two runs share one data folder. The first starts with none, records every frame, moves the
// window and closes it; the second must come up from the file the first one saved. Between them a
// foreign line is added to the log, to show that a start does not carry on the old one.
TEST(AppWindow, FirstStartShowsInThirdFrameSavesOnCloseAndNextStartRestores) {
  std::filesystem::remove_all(data_dir());  // a first start: no data folder yet

  struct Seen {
    bool visible = false, shown = false, ready = false;
  };
  // One entry per frame, so frame n is `seen[n - 1]`.
  std::vector<Seen> seen;
  std::string title;
  int min_w = 0, min_h = 0, x = 0, y = 0, w = 0, h = 0;
  std::vector<unsigned long> icon;
  std::vector<tw::MonitorRect> monitors;  // the test display's, whatever its size
  run_app(Probe{
      .ui = nullptr,
      .update = nullptr,
      .last =
          [&](kd::app::SystemContext& ctx, uint64_t f) {
            auto& world = ctx.world();
            auto e = kd::window::primary_window(world);
            ASSERT_TRUE(e);
            SDL_Window* sdl = sdl_window(world);
            // `visible` is what the application asks for, `shown` what SDL has done about it. They
            // are kept apart because the request and its effect need not fall in the same frame:
            // the checks below look for the first in frame 3 and for the second in frame 4.
            seen.push_back({world.get<kd::window::Window>(*e)->visible,
                            sdl && (SDL_GetWindowFlags(sdl) & SDL_WINDOW_SHOWN) != 0,
                            ctx.resource<tw::PrimaryWindowReady>().value});
            // By now the window is up, so its first placement can be read. The reading has to come
            // before the move below, or 100, 50 would be taken for the built-in position. Six more
            // frames remain for the move to reach the application before it closes.
            if (f == 6) {
              monitors = tw::monitor_rects();
              title = SDL_GetWindowTitle(sdl);
              SDL_GetWindowMinimumSize(sdl, &min_w, &min_h);
              SDL_GetWindowPosition(sdl, &x, &y);
              SDL_GetWindowSize(sdl, &w, &h);
              icon = x11_icon(sdl);
              // Move and resize the way a user would; closing must save this.
              SDL_SetWindowPosition(sdl, 100, 50);
              SDL_SetWindowSize(sdl, 900, 600);
            }
          },
      .close_at = 12});

  // Guards the indexing below and shows that frame 6, where the other values are collected, was
  // reached.
  ASSERT_GE(seen.size(), 6u);
  // Frames 1 and 2 are drawn hidden; frame 3 shows it; ready follows in frame 4.
  for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(seen[i].visible || seen[i].shown) << "frame " << i + 1;
  EXPECT_TRUE(seen[2].visible);
  EXPECT_FALSE(seen[2].ready);
  EXPECT_TRUE(seen[3].shown);
  EXPECT_TRUE(seen[3].ready);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(seen[i].ready) << "frame " << i + 1;
  EXPECT_EQ(title, "Kelvadon");
  EXPECT_EQ(min_w, 180);
  EXPECT_EQ(min_h, 120);
  ASSERT_FALSE(monitors.empty());
  // The built-in placement, fitted to the display the test runs on.
  const tw::WindowState first = tw::place_window(tw::kDefaultWindowState, monitors);
  EXPECT_EQ(x, first.x);
  EXPECT_EQ(y, first.y);
  EXPECT_EQ(w, int(first.width));
  EXPECT_EQ(h, int(first.height));
  ASSERT_GE(icon.size(), 2u);
  EXPECT_EQ(icon[0], 256u);
  EXPECT_EQ(icon[1], 256u);
  // Two size entries plus one per pixel: 2 + 65536 = 65538.
  EXPECT_EQ(icon.size(), 2u + 256u * 256u);

  // The folder and Log.txt were created; the log holds only lines of the fixed format.
  auto check_log = [] {
    std::string log_text = kd_test::read_file(data_dir() / "Log.txt");
    EXPECT_FALSE(log_text.empty());
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);) {
      // The level is padded to five characters, hence the leading blank in " INFO" and " WARN";
      // one space and a non-blank character must follow.
      EXPECT_TRUE(std::regex_match(line, std::regex("(TRACE|DEBUG| INFO| WARN|ERROR) \\S.*"))) << line;
    }
    EXPECT_EQ(log_text.find('\r'), std::string::npos);
    return log_text;
  };
  check_log();

  // Compared as a whole text, so key order, integer formatting and the final newline are fixed
  // too. The numbers are those set in frame 6, not the first placement.
  EXPECT_EQ(kd_test::read_file(data_dir() / "Window.toml"),
            "x = 100\ny = 50\nwidth = 900\nheight = 600\nis_maximized = false\n");

  // The next start places the window where it was closed, on a fresh log.
  {
    // The line also breaks the log format, so if it survived the next start, both the format check
    // and the search at the end of this test would fail.
    std::ofstream append(data_dir() / "Log.txt", std::ios::app);
    append << "a line from an earlier run\n";
  }
  int x2 = 0, y2 = 0, w2 = 0, h2 = 0;
  run_app(Probe{.last =
                    [&](kd::app::SystemContext& ctx, uint64_t f) {
                      // Frame 4 is the one in which the first run required the window to be shown,
                      // so its geometry is read there and the run ends a frame later.
                      if (f != 4) return;
                      SDL_Window* sdl = sdl_window(ctx.world());
                      SDL_GetWindowPosition(sdl, &x2, &y2);
                      SDL_GetWindowSize(sdl, &w2, &h2);
                    },
                .close_at = 5});
  // The saved rectangle goes through `place_window` again, since a small test display may not hold
  // 900 by 600 at 100, 50. The expectation follows whatever fitting that does.
  const tw::WindowState again = tw::place_window(tw::WindowState{100, 50, 900, 600, false}, monitors);
  EXPECT_EQ(x2, again.x);
  EXPECT_EQ(y2, again.y);
  EXPECT_EQ(w2, int(again.width));
  EXPECT_EQ(h2, int(again.height));
  EXPECT_EQ(check_log().find("earlier run"), std::string::npos);
}

// Plants a state file that cannot be loaded and checks four things: the window falls back to the
// built-in placement, the file is left alone while the program runs, the log names the path and
// the kind of failure, and closing writes a good file.
TEST(AppWindow, CorruptStateFileGivesBuiltInPlacementAndAWarning) {
  // Needed when this test runs alone, with no earlier start to create the folder; it does nothing
  // if the folder exists.
  std::filesystem::create_directories(data_dir());
  // Well-formed TOML with a wrong type for `y`, so the failure is one of deserialization rather
  // than syntax. The valid `x` must not be used either: the whole built-in placement is expected.
  const std::string corrupt = "x = 10\ny = \"twenty\"\n";
  kd_test::write_file(data_dir() / "Window.toml", corrupt);
  int x = 0, y = 0, w = 0, h = 0;
  std::string file_while_running;
  std::vector<tw::MonitorRect> monitors;
  run_app(Probe{.last =
                    [&](kd::app::SystemContext& ctx, uint64_t f) {
                      if (f != 4) return;
                      monitors = tw::monitor_rects();
                      SDL_Window* sdl = sdl_window(ctx.world());
                      SDL_GetWindowPosition(sdl, &x, &y);
                      SDL_GetWindowSize(sdl, &w, &h);
                      // Has to be read during the run, because closing overwrites the file.
                      file_while_running = kd_test::read_file(data_dir() / "Window.toml");
                    },
                .close_at = 5});
  const tw::WindowState built_in = tw::place_window(tw::kDefaultWindowState, monitors);
  EXPECT_EQ(x, built_in.x);
  EXPECT_EQ(y, built_in.y);
  EXPECT_EQ(w, int(built_in.width));
  EXPECT_EQ(h, int(built_in.height));
  EXPECT_EQ(file_while_running, corrupt);  // the load never rewrites a file
  std::string log_text = kd_test::read_file(data_dir() / "Log.txt");
  // Begins with the padded level and stops after the error kind, which leaves the parser's own
  // wording out of the test.
  std::string expected = " WARN Failed to load window state at \"" + (data_dir() / "Window.toml").string() +
                         "\": (Deserialization) ";
  EXPECT_NE(log_text.find(expected), std::string::npos) << log_text;
  // Closing replaces the broken file with the real placement.
  EXPECT_EQ(kd_test::read_file(data_dir() / "Window.toml"), tw::window_state_to_toml(built_in));
}

// One run of 13 frames carries several checks that must not disturb each other: frame 1 gives the
// schedule order, frames 5 to 7 ask for update modes, frame 8 enters fullscreen and frame 11
// leaves it, and frame 12 posts two load requests. It builds the application itself instead of
// using `run_app`, as it adds systems to more schedules.
TEST(AppWindow, ScheduleOrderUpdateModesAndActionsInOneFrame) {
  std::vector<std::string> order;
  struct ModeSeen {
    kd::window::UpdateMode focused, unfocused;
    kd::window::PresentMode present;
    bool flags_cleared;
  };
  std::vector<ModeSeen> modes;
  std::vector<std::string> loaded;
  // These three start with the opposite of what is expected, so a check whose frame never ran
  // fails instead of passing by default.
  bool pending_after_handlers = true;
  kd::window::WindowMode mode_after_toggle = kd::window::WindowMode::Windowed;
  kd::window::WindowMode mode_after_second_toggle = kd::window::WindowMode::BorderlessFullscreen;
  bool sdl_fullscreen = false;
  int full_w = 0, back_w = 0, back_h = 0, back_x = 0, back_y = 0;
  tw::WindowState latest_on_entry;
  std::vector<tw::MonitorRect> monitors;

  kd::app::App app = kd_core::create_app(kd_core::CliArgs{});
  struct FrameNo {
    uint64_t value = 0;
  };
  for (const auto& label : {kd::app::PreStartup, kd::app::Startup, kd::app::PostStartup, kd::app::First,
                            kd::app::PreUpdate, kd::app::Update, UiSchedule, HandleActions, kd::app::PostUpdate,
                            kd::app::Last}) {
    // Ten entries are exactly one pass: the three start-up schedules, which run once, and the
    // seven of the first frame. The limit keeps later frames from adding to the list.
    app.add_systems(label, kd::app::system("order_" + label.name, [&order, name = label.name](kd::app::SystemContext&) {
                      if (order.size() < 10) order.push_back(name);
                    }));
  }
  // The payload kind's one handler (load_document) takes the last request of
  // the frame in HandleActions: by post-update it is gone, and the program's
  // own file, which opens its picture at once, has titled the window.
  app.add_systems(kd::app::PostUpdate, kd::app::system("taken_load", [&](kd::app::SystemContext& ctx) {
                    if (ctx.resource<FrameNo>().value != 12) return;
                    // A request still pending here adds no entry, so the comparison of `loaded`
                    // fails when the handler did not take it.
                    if (ctx.resource<Action<kd_core::utils::LoadDocument>>().is_pending()) return;
                    const auto* w = ctx.world().get<kd::window::Window>(*kd::window::primary_window(ctx.world()));
                    loaded.push_back(w->title);
                  }));
  app.insert_resource(FrameNo{});
  app.add_systems(kd::app::First, kd::app::system("count", [](kd::app::SystemContext& ctx) {
                    ctx.resource_mut<FrameNo>().value += 1;
                  }));
  app.add_systems(kd::app::Update, kd::app::system("ask_mode", [](kd::app::SystemContext& ctx) {
                    auto f = ctx.resource<FrameNo>().value;
                    auto& m = ctx.resource_mut<tw::UpdateModeManager>();
                    // Each of the frames 5, 6 and 7 sets its own flags and nothing sets them in
                    // frame 8, so that frame shows whether a request lasts for one frame only.
                    if (f == 5) m.continuous = true;
                    if (f == 6) m.short_wait = true;
                    if (f == 7) m.continuous = m.short_wait = true;
                  }));
  app.add_systems(UiSchedule, kd::app::system("post", [](kd::app::SystemContext& ctx) {
                    auto f = ctx.resource<FrameNo>().value;
                    // After the update-mode frames: two requests in one frame, of which the last is served.
                    if (f == 12) {
                      auto& load = ctx.resource_mut<Action<kd_core::utils::LoadDocument>>();
                      load.set({"/docs/first.pdf"});
                      // Resolves to the path of the running test program, which certainly exists.
                      // It replaces the request above before any handler runs, so the first path
                      // is never opened.
                      load.set({std::filesystem::read_symlink("/proc/self/exe")});
                    }
                    // Frame 8 enters fullscreen, frame 11 leaves it. Were both posts counted, each
                    // pair would cancel out and the mode would stay as it was.
                    if (f == 8 || f == 11) {
                      auto& toggle = ctx.resource_mut<Action<kd_core::utils::ToggleFullscreen>>();
                      toggle.set();
                      toggle.set();  // two posts in one frame are one toggle
                    }
                  }));
  app.add_systems(kd::app::PostUpdate, kd::app::system("after_handlers", [&](kd::app::SystemContext& ctx) {
                    auto f = ctx.resource<FrameNo>().value;
                    auto e = kd::window::primary_window(ctx.world());
                    const auto* w = ctx.world().get<kd::window::Window>(*e);
                    if (f == 8) {
                      // Read after `HandleActions` of the same frame, so it shows that the request
                      // was taken without waiting for the next one.
                      pending_after_handlers =
                          ctx.resource<Action<kd_core::utils::ToggleFullscreen>>().is_pending();
                      mode_after_toggle = w->mode;
                      // The placement remembered as fullscreen begins; it must still be the
                      // windowed one, or there would be nothing to return to.
                      latest_on_entry = ctx.resource<tw::LatestWindowState>().state;
                    }
                    if (f == 11) mode_after_second_toggle = w->mode;
                  }));
  app.add_systems(kd::app::Last, kd::app::system("watch", [&](kd::app::SystemContext& ctx) {
                    auto f = ctx.resource<FrameNo>().value;
                    auto& world = ctx.world();
                    const auto& s = ctx.resource<kd::window::EventLoopSettings>();
                    const auto& m = ctx.resource<tw::UpdateModeManager>();
                    auto e = kd::window::primary_window(world);
                    // Taken in `Last`, when this frame's flags have been turned into settings and
                    // cleared; an earlier look could find the flags still set.
                    modes.push_back({s.focused_mode, s.unfocused_mode, world.get<kd::window::Window>(*e)->present_mode,
                                     !m.continuous && !m.short_wait});
                    SDL_Window* sdl = sdl_window(world);
                    // Taken in the first frame, well before the switch to fullscreen.
                    if (f == 1) monitors = tw::monitor_rects();
                    // Two frames after entering and one before leaving, which gives the window
                    // system time to act. The desktop flag contains the plain fullscreen bit, so
                    // the whole mask is compared; a non-zero test would accept ordinary fullscreen
                    // as well.
                    if (f == 10 && sdl) {
                      sdl_fullscreen = (SDL_GetWindowFlags(sdl) & SDL_WINDOW_FULLSCREEN_DESKTOP) ==
                                       SDL_WINDOW_FULLSCREEN_DESKTOP;
                      SDL_GetWindowSize(sdl, &full_w, nullptr);
                    }
                    // Again two frames after the switch, this time back to a window.
                    if (f == 13 && sdl) {
                      SDL_GetWindowSize(sdl, &back_w, &back_h);
                      SDL_GetWindowPosition(sdl, &back_x, &back_y);
                    }
                    if (f == 13 && sdl) close_window(sdl);
                    // Frame 13 is the last, so it asks for no further redraw.
                    if (f < 13) ctx.send_event(kd::window::RequestRedraw{});
                  }));
  app.run();

  EXPECT_EQ(order, (std::vector<std::string>{"PreStartup", "Startup", "PostStartup", "First", "PreUpdate", "Update",
                                             "UiSchedule", "HandleActions", "PostUpdate", "Last"}));
  // Exactly one entry: the request was gone by post-update of frame 12 and the title had already
  // changed in that same frame.
  EXPECT_EQ(loaded, std::vector<std::string>{"Kelvadon -\xE5\xBF\x83-"});

  ASSERT_GE(modes.size(), 9u);
  using kd::window::UpdateMode;
  // Without a limit the loop waits for an event however long it takes; the short wait wakes after
  // at most 100 ms.
  const UpdateMode forever = UpdateMode::reactive(UpdateMode::no_limit());
  const UpdateMode short_wait = UpdateMode::reactive(std::chrono::milliseconds(100));
  // Frame 7 sets both flags and expects the continuous mode, so that one wins. Continuous drawing
  // goes with vsync, the waiting modes without it. Frames 4 and 8 are the idle state before and
  // after the requests.
  const struct {
    size_t frame;
    UpdateMode mode;
    kd::window::PresentMode present;
  } expected[] = {{4, forever, kd::window::PresentMode::AutoNoVsync},
                  {5, UpdateMode::continuous(), kd::window::PresentMode::AutoVsync},
                  {6, short_wait, kd::window::PresentMode::AutoNoVsync},
                  {7, UpdateMode::continuous(), kd::window::PresentMode::AutoVsync},
                  {8, forever, kd::window::PresentMode::AutoNoVsync}};
  for (const auto& ex : expected) {
    // Frames count from 1 and the vector from 0: frame 5 is `modes[4]`.
    const ModeSeen& got = modes[ex.frame - 1];
    EXPECT_EQ(got.focused, ex.mode) << "frame " << ex.frame;
    EXPECT_EQ(got.unfocused, ex.mode) << "frame " << ex.frame;
    EXPECT_EQ(got.present, ex.present) << "frame " << ex.frame;
    EXPECT_TRUE(got.flags_cleared) << "frame " << ex.frame;
  }
  EXPECT_FALSE(pending_after_handlers);
  EXPECT_EQ(mode_after_toggle, kd::window::WindowMode::BorderlessFullscreen);
  EXPECT_TRUE(sdl_fullscreen);
  ASSERT_FALSE(monitors.empty());
  const tw::WindowState placed = tw::place_window(tw::kDefaultWindowState, monitors);
  EXPECT_EQ(latest_on_entry, placed);
  EXPECT_EQ(mode_after_second_toggle, kd::window::WindowMode::Windowed);
  // Fullscreen covers the monitor the window is on.
  EXPECT_EQ(full_w, int(tw::nearest_monitor(monitors, placed.x, placed.y)->width));
  // Leaving fullscreen returns the window to where it was.
  EXPECT_EQ(back_w, int(placed.width));
  EXPECT_EQ(back_h, int(placed.height));
  EXPECT_EQ(back_x, placed.x);
  EXPECT_EQ(back_y, placed.y);
}
}  // namespace

namespace {
// Checks the application as `create_app` leaves it, without running it: the plugins are already
// built at that point, so both their order and the resources they put into the world can be
// inspected.
TEST(AppStart, PluginsBuildInTheirFixedOrder) {
  kd::app::App app = kd_core::create_app(kd_core::CliArgs{});
  std::vector<std::string> names = app.plugin_names();
  // Position of a plugin in build order, or -1 when it is absent.
  auto at = [&](std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<long>(i);
    return -1L;
  };
  // The log first, before the pools; the windowing layer before the program's plugins.
  EXPECT_EQ(at("kd_core::plugins::log::TelvoLogPlugin"), 0);
  // The framework's own log plugin must be absent, as the program brings its own.
  EXPECT_EQ(at("kd::app::LogPlugin"), -1);
  const char* chain[] = {"kd_core::plugins::log::TelvoLogPlugin",
                         "kd::app::TaskPoolPlugin",
                         "kd_core::utils::StartRenderSetupPlugin",
                         "kd::window::WindowPlugin",
                         "kd_core::plugins::telvo_app::OpenFromCommandLinePlugin",
                         "kd_core::utils::RenderPluginWrapper",
                         "kd::render::RenderPlugin",
                         "kd::render::WindowSurfacePlugin",
                         "kd::ui::UiToolkitPlugin",
                         "kd_res::plugin::SetWindowIconPlugin",
                         "kd_core::plugins::telvo_app::TelvoAppPlugin",
                         "kd_core::plugins::telvo_app::settings::AppSettingsPlugin",
                         "kd_core::plugins::telvo_app::RecentFilesPlugin",
                         "kd_core::plugins::telvo_app::FileDragAndDropPlugin",
                         "kd_core::plugins::telvo_app::PickDocumentPlugin",
                         "kd_core::plugins::telvo_app::LoaderPlugin",
                         "kd_core::plugins::document::DocumentPlugin",
                         "kd_core::plugins::telvo_app::window::AppWindowPlugin"};
  // Only the relative order counts, so other plugins may stand between two neighbours. The check
  // against 0 is needed because a missing name gives -1, which would pass as "before". A missing
  // last name still fails, since nothing found is less than -1.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_GE(at(chain[i]), 0) << chain[i];
    EXPECT_LT(at(chain[i]), at(chain[i + 1])) << chain[i] << " before " << chain[i + 1];
  }
  const auto* pools = app.world().get_resource<kd::app::TaskPoolOptions>();
  ASSERT_TRUE(pools);
  EXPECT_EQ(pools->io.max_threads, 0u);
  // Equal bounds pin the compute pool to two threads, whatever the machine has.
  EXPECT_EQ(pools->compute.min_threads, 2u);
  EXPECT_EQ(pools->compute.max_threads, 2u);
  const auto* args = app.world().get_resource<kd_core::CliArgs>();
  ASSERT_TRUE(args);
  // The device begun beside the windowing layer's start is the one both worlds use.
  EXPECT_FALSE(app.world().contains_resource<kd_core::utils::PendingRenderSetup>());
  EXPECT_TRUE(app.world().contains_resource<kd::render::RenderDevice>());
  EXPECT_TRUE(app.render_app().world().contains_resource<kd::render::RenderDevice>());
  // Without a document nothing is opened early.
  EXPECT_FALSE(app.world().contains_resource<kd_core::plugins::telvo_app::CommandLineOpen>());
}
}  // namespace
