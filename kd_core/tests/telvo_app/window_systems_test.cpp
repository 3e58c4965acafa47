// The window module's systems on a real framework world, without a display:
// the window record stands in for SDL, whose side the display tests cover.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "kd/app/app.hpp"
#include "kd/window/input.hpp"
#include "kd/window/window.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_app/window/fullscreen.hpp"
#include "plugins/telvo_app/window/placement_systems.hpp"
#include "support/scratch_folder.hpp"
#include "utils/actions.hpp"
#include "utils/directories.hpp"

namespace {
namespace tw = kd_core::plugins::telvo_app::window;
using kd::window::WindowMode;
using Keys = kd::window::ButtonInput<kd::window::KeyCode>;
using Toggle = kd_core::utils::Action<kd_core::utils::ToggleFullscreen>;

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
// Points the data folder at a scratch folder for the whole process, so that saving a placement
// here cannot overwrite the one in the user's own data folder.
class Environment : public ::testing::Environment {
 public:
  // The last argument replaces a value already set in the caller's environment.
  void SetUp() override { ::setenv("XDG_DATA_HOME", data_home().path().c_str(), 1); }
};
// Registered while globals are initialised, so `SetUp` runs before the first test. GoogleTest owns
// the object and deletes it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Environment);

// Differs from the rectangle in `windowed()` in all four numbers, so a test can tell a placement
// that was recorded from one left untouched.
const tw::WindowState kStartup{320, 180, 1280, 720, false};

// A world with one window and the two systems under test. `LatestWindowState` begins as
// `kStartup`, and no UI input mask is inserted, so most tests also show that the fullscreen system
// works without one.
struct Rig {
  kd::app::App app;
  kd::app::Entity window;
  // With `primary` false the window lacks the marker component, which leaves the systems with no
  // primary window to act on.
  explicit Rig(kd::window::Window w, bool primary = true) {
    app.insert_resource(Keys{});
    app.insert_resource(Toggle{});
    app.insert_resource(tw::LatestWindowState{kStartup});
    app.add_systems(kd::app::Update, KD_SYSTEM(tw::handle_fullscreen));
    app.add_systems(kd::app::PostUpdate, KD_SYSTEM(tw::store_primary_window_state));
    window = primary ? app.world().spawn(std::move(w), kd::window::PrimaryWindow{}) : app.world().spawn(std::move(w));
  }
  kd::window::Window& record() { return *app.world().get_mut<kd::window::Window>(window); }
  Keys& keys() { return *app.world().get_resource_mut<Keys>(); }
  // Runs one update and then ends the key presses of that frame. Keys stay held; without the
  // clear, an Escape from one frame would count as newly pressed in the next.
  void frame() {
    app.update();
    keys().clear();  // as the event loop does before the next frame's input
  }
};

// A window whose normal rectangle is known. When `maximized` is set the rectangle stays the same,
// since it describes the size to return to.
kd::window::Window windowed(bool maximized = false) {
  kd::window::Window w;
  w.mode = WindowMode::Windowed;
  w.maximized = maximized;
  w.normal_rect = {-8, 12, 1000, 700};
  return w;
}

// Entering fullscreen records the placement in `LatestWindowState`; leaving only reads it. Escape
// leaves fullscreen only when it went down in this frame and no modifier is held.
TEST(Fullscreen, RequestsAndEscape) {
  struct Case {
    const char* name;
    WindowMode before;
    bool maximized;
    bool request;
    std::vector<SDL_Scancode> held_before;  // held from an earlier frame
    std::vector<SDL_Scancode> pressed;      // went down in this frame
    WindowMode after;
    tw::WindowState latest;
  };
  const tw::WindowState normal{-8, 12, 1000, 700, false};
  const tw::WindowState normal_max{-8, 12, 1000, 700, true};
  const auto F = WindowMode::BorderlessFullscreen;
  const auto W = WindowMode::Windowed;
  // In the row with both request and Escape the window ends as it began, yet the placement is
  // recorded: the toggle enters fullscreen first and Escape then leaves it in the same run.
  // Exclusive fullscreen counts as fullscreen too, so a request leaves it rather than switching to
  // the borderless kind.
  const Case cases[] = {
      {"windowed, request: fullscreen, placement kept", W, false, true, {}, {}, F, normal},
      {"maximised, request: normal rectangle and maximised", W, true, true, {}, {}, F, normal_max},
      {"fullscreen, request: windowed, placement untouched", F, false, true, {}, {}, W, kStartup},
      {"fullscreen, Escape alone: windowed", F, false, false, {}, {SDL_SCANCODE_ESCAPE}, W, kStartup},
      {"windowed, Escape: nothing", W, false, false, {}, {SDL_SCANCODE_ESCAPE}, W, kStartup},
      {"windowed, request and Escape: stays windowed", W, false, true, {}, {SDL_SCANCODE_ESCAPE}, W, normal},
      {"fullscreen, Shift+Escape", F, false, false, {}, {SDL_SCANCODE_LSHIFT, SDL_SCANCODE_ESCAPE}, F, kStartup},
      {"fullscreen, Control+Escape", F, false, false, {SDL_SCANCODE_RCTRL}, {SDL_SCANCODE_ESCAPE}, F, kStartup},
      {"fullscreen, Alt+Escape", F, false, false, {SDL_SCANCODE_LALT}, {SDL_SCANCODE_ESCAPE}, F, kStartup},
      {"fullscreen, Super+Escape", F, false, false, {SDL_SCANCODE_RGUI}, {SDL_SCANCODE_ESCAPE}, F, kStartup},
      {"fullscreen, Escape held down", F, false, false, {SDL_SCANCODE_ESCAPE}, {}, F, kStartup},
      {"exclusive fullscreen, request: windowed", WindowMode::Fullscreen, false, true, {}, {}, W, kStartup},
  };
  for (const auto& c : cases) {
    kd::window::Window w = windowed(c.maximized);
    w.mode = c.before;
    Rig rig(w);
    for (auto k : c.held_before) rig.keys().press(k);
    // Turns the keys pressed so far into ones merely held, as they would be a frame later. This is
    // what sets "Escape held down" apart from a fresh press.
    rig.keys().clear();
    for (auto k : c.pressed) rig.keys().press(k);
    if (c.request) {
      rig.app.world().resource_mut<Toggle>().set();
      rig.app.world().resource_mut<Toggle>().set();  // one toggle, not two
    }
    rig.frame();
    EXPECT_EQ(rig.record().mode, c.after) << c.name;
    EXPECT_EQ(rig.app.world().resource<tw::LatestWindowState>().state, c.latest) << c.name;
    // The request is used up whichever way the toggle went, so it cannot fire again in the next
    // frame.
    EXPECT_FALSE(rig.app.world().resource<Toggle>().is_pending()) << c.name;
    // Leaving fullscreen asks for the placement saved on entry.
    if (c.before != W && c.after == W) {
      // The target is `kStartup`, not the window's own normal rectangle of -8, 12, 1000 x 700,
      // which shows that leaving goes by the stored placement.
      const auto& r = rig.record();
      EXPECT_EQ(r.position, kd::window::WindowPosition::at(kStartup.x, kStartup.y)) << c.name;
      EXPECT_EQ(r.width, kStartup.width) << c.name;
      EXPECT_EQ(r.height, kStartup.height) << c.name;
    }
  }
}

// An Escape that closed a UI window or went to a text field must not also end fullscreen. The mask
// blocks it either by listing the key or by covering all input; an empty mask lets it through.
TEST(Fullscreen, EscapeTheUiTookStaysWithTheUi) {
  namespace kb = kd_core::plugins::telvo_app::keybindings;
  kb::UiInputMask closed_a_window;
  closed_a_window.state = kb::UiInputMask::State::Partial;
  closed_a_window.keys.push_back(kd_core::plugins::telvo_app::settings::KeybindingButton::key(
      kd_core::plugins::telvo_app::settings::ButtonKind::Escape));
  kb::UiInputMask text_field;
  text_field.state = kb::UiInputMask::State::Everything;
  for (const kb::UiInputMask& mask : {closed_a_window, text_field, kb::UiInputMask{}}) {
    kd::window::Window w = windowed();
    w.mode = WindowMode::BorderlessFullscreen;
    Rig rig(w);
    rig.app.insert_resource(mask);
    rig.keys().press(SDL_SCANCODE_ESCAPE);
    rig.frame();
    const bool ui_took_it = mask.state != kb::UiInputMask::State::Nothing;
    EXPECT_EQ(rig.record().mode, ui_took_it ? WindowMode::BorderlessFullscreen : WindowMode::Windowed);
  }
}

// One request toggles once in each direction, and a frame without a request changes nothing.
TEST(Fullscreen, RoundTripAndNoPrimaryWindow) {
  Rig rig(windowed());
  rig.app.world().resource_mut<Toggle>().set();
  rig.frame();
  EXPECT_EQ(rig.record().mode, WindowMode::BorderlessFullscreen);
  rig.frame();  // no request: stays
  EXPECT_EQ(rig.record().mode, WindowMode::BorderlessFullscreen);
  rig.app.world().resource_mut<Toggle>().set();
  rig.frame();
  EXPECT_EQ(rig.record().mode, WindowMode::Windowed);

  // The window exists but is not marked primary. The request must stay pending, because taking it
  // here would lose the user's key press.
  Rig none(windowed(), /*primary=*/false);
  none.app.world().resource_mut<Toggle>().set();
  none.frame();
  EXPECT_TRUE(none.app.world().resource<Toggle>().is_pending());  // kept for a later run
  EXPECT_EQ(none.record().mode, WindowMode::Windowed);
}

// Looked up on each call rather than stored in a global, which would be initialised before the
// environment sets the data folder.
std::filesystem::path state_file() { return *kd_core::utils::directories::window_state_file_path(); }

// Each case runs one ordinary frame, which must write nothing, and then one with the closing
// marker, which may write.
TEST(StoreOnClose, SavesOnlyInTheClosingFrame) {
  std::filesystem::remove(state_file());
  struct Case {
    const char* name;
    kd::window::Window window;
    std::optional<std::string> saved;
  };
  // Still flagged as maximised, yet the file holds `kStartup` with false: in fullscreen the whole
  // stored placement is used and the window's own fields are ignored.
  kd::window::Window full = windowed(true);
  full.mode = WindowMode::BorderlessFullscreen;
  // Also carries the maximised flag, but being minimised overrides it, so false is written.
  kd::window::Window minimised = windowed(true);
  minimised.minimized = true;
  kd::window::Window unknown = windowed();
  // An empty rectangle means the normal placement is not known. Nothing is saved then, since zeros
  // would replace a usable file.
  unknown.normal_rect = {};
  const Case cases[] = {
      {"windowed", windowed(), "x = -8\ny = 12\nwidth = 1000\nheight = 700\nis_maximized = false\n"},
      {"maximised", windowed(true), "x = -8\ny = 12\nwidth = 1000\nheight = 700\nis_maximized = true\n"},
      {"fullscreen saves the placement from before", full,
       "x = 320\ny = 180\nwidth = 1280\nheight = 720\nis_maximized = false\n"},
      {"minimised is not maximised", minimised,
       "x = -8\ny = 12\nwidth = 1000\nheight = 700\nis_maximized = false\n"},
      {"no known rectangle saves nothing", unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    // Removes what the previous case wrote, or the check before the close would find that file.
    std::filesystem::remove(state_file());
    Rig rig(c.window);
    rig.frame();
    EXPECT_FALSE(std::filesystem::exists(state_file())) << c.name << ": saved before the close";
    // Marks the window as closing; the next update is the one in which the placement is stored.
    rig.app.world().insert(rig.window, kd::window::ClosingWindow{});
    rig.frame();
    if (c.saved) {
      EXPECT_EQ(kd_test::read_file(state_file()), *c.saved) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(state_file())) << c.name;
    }
  }
}
}  // namespace
