// The shortcuts on a real framework world with the default settings and a real
// document loaded from a generated PDF. Presses, repeats and releases go into
// the framework's key and mouse-button records as the window layer puts them.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/app/core_plugins.hpp"
#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/window/events.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/loaded_document.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "support/telvo_schedules.hpp"
#include "utils/actions.hpp"

namespace {
namespace kb = kd_core::plugins::telvo_app::keybindings;
namespace st = kd_core::plugins::telvo_app::settings;
namespace u = kd_core::utils;
using kd_core::plugins::document::Document;
using kd::window::MouseButton;
using namespace std::chrono_literals;

// ---- matching ---------------------------------------------------------------

st::Keybinding chord(st::ButtonKind kind, bool control = false, bool alt = false, bool shift = false,
                     bool cmd = false) {
  return st::Keybinding{control, alt, shift, cmd, st::KeybindingButton::key(kind)};
}

// A key going down as the window layer records it: with the modifiers held then.
void press(kb::Keys& keys, SDL_Scancode key) { keys.press(key, kd::window::held_modifiers(keys)); }

TEST(KeybindingMatching, ModifiersMustBeExactlyTheChordsOwn) {
  struct Case {
    const char* what;
    st::Keybinding binding;
    std::vector<SDL_Scancode> held;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"Ctrl+F, left Control", chord(st::ButtonKind::KeyF, true), {SDL_SCANCODE_LCTRL}, true},
      {"Ctrl+F, right Control", chord(st::ButtonKind::KeyF, true), {SDL_SCANCODE_RCTRL}, true},
      {"Ctrl+F, Control and Shift", chord(st::ButtonKind::KeyF, true), {SDL_SCANCODE_LCTRL, SDL_SCANCODE_RSHIFT}, false},
      {"Ctrl+F, no Control", chord(st::ButtonKind::KeyF, true), {}, false},
      {"F5 bare", chord(st::ButtonKind::F5), {}, true},
      {"F5 with Alt", chord(st::ButtonKind::F5), {SDL_SCANCODE_RALT}, false},
      {"F5 with Super", chord(st::ButtonKind::F5), {SDL_SCANCODE_LGUI}, false},
      {"Shift+Cmd+F5", chord(st::ButtonKind::F5, false, false, true, true), {SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RGUI}, true},
  };
  for (const Case& c : cases) {
    kb::Keys keys;
    for (SDL_Scancode m : c.held) press(keys, m);
    press(keys, SDL_SCANCODE_F);
    press(keys, SDL_SCANCODE_F5);
    EXPECT_EQ(kb::fires(c.binding, kb::InputTest::JustPressed, kb::UiInputMask{}, &keys, nullptr), c.fires) << c.what;
  }
}

TEST(KeybindingMatching, MouseButtonsObeyTheModifierRuleAndNumbers) {
  kb::Keys keys;
  kb::MouseButtons mouse;
  mouse.press(MouseButton::Back);
  mouse.press(static_cast<MouseButton>(6));
  const st::Keybinding back{false, false, false, false, st::KeybindingButton::key(st::ButtonKind::MouseBack)};
  EXPECT_TRUE(kb::fires(back, kb::InputTest::JustPressed, {}, &keys, &mouse));
  EXPECT_TRUE(kb::fires(back, kb::InputTest::Pressed, {}, &keys, &mouse));
  // Control going down after the click does not undo it; held now, it stops the held test.
  press(keys, SDL_SCANCODE_LCTRL);
  EXPECT_TRUE(kb::fires(back, kb::InputTest::JustPressed, {}, &keys, &mouse));
  EXPECT_FALSE(kb::fires(back, kb::InputTest::Pressed, {}, &keys, &mouse));
  const st::Keybinding six{false, false, false, false, st::KeybindingButton::mouse_other(6)};
  const st::Keybinding seven{false, false, false, false, st::KeybindingButton::mouse_other(7)};
  EXPECT_TRUE(kb::just_pressed(six, &keys, &mouse));
  EXPECT_FALSE(kb::just_pressed(seven, &keys, &mouse));
  // A click made with Control held is not the bare binding's.
  mouse.clear();
  mouse.release(MouseButton::Back);
  mouse.press(MouseButton::Back, kd::window::held_modifiers(keys));
  EXPECT_FALSE(kb::fires(back, kb::InputTest::JustPressed, {}, &keys, &mouse));
  EXPECT_TRUE(kb::fires({true, false, false, false, back.button}, kb::InputTest::JustPressed, {}, &keys, &mouse));
  // A native code this platform never reports is kept but never fires.
  const st::Keybinding native{false, false, false, false,
                              st::KeybindingButton::unidentified({st::NativeKeyKind::Windows, 42})};
  EXPECT_EQ(kb::to_input(native.button).kind, kb::BindingInput::Kind::None);
  EXPECT_FALSE(kb::pressed(native, &keys, &mouse));
  // An X key code is the key of its own that the window records for it.
  const auto x = kb::to_input(st::KeybindingButton::unidentified({st::NativeKeyKind::Xkb, 42}));
  EXPECT_EQ(x.kind, kb::BindingInput::Kind::Key);
  EXPECT_EQ(x.key, kd::window::unidentified_key(42));
}

TEST(KeybindingMatching, EachPressIsMatchedWithTheModifiersHeldWhenItWentDown) {
  // Event sequences as the window layer applies them; `|` ends a frame. The
  // counts are read in the last frame.
  enum Op { CtrlDown, CtrlUp, FDown, FUp, FRepeat, Frame };
  struct Case {
    const char* what;
    std::vector<Op> events;
    uint32_t ctrl_f, bare_f, ctrl_f_or_repeated, ctrl_f_held;
  };
  const std::vector<Case> cases = {
      {"a chord pressed and let go within the frame", {CtrlDown, FDown, CtrlUp, FUp}, 1, 0, 1, 0},
      {"Control let go first, F still down", {CtrlDown, FDown, CtrlUp}, 1, 0, 1, 0},
      {"Control held from an earlier frame", {CtrlDown, Frame, FDown}, 1, 0, 1, 1},
      {"F before Control is F alone", {FDown, CtrlDown}, 0, 1, 0, 1},
      {"Control tapped before F is F alone", {CtrlDown, CtrlUp, FDown, FUp}, 0, 1, 0, 0},
      {"two chords in one frame count twice", {CtrlDown, FDown, FUp, FDown, FUp, CtrlUp}, 2, 0, 2, 0},
      {"repeats count only where repeats do", {CtrlDown, FDown, Frame, FRepeat, FRepeat}, 0, 0, 2, 1},
      {"a repeat after Control was let go is F's", {CtrlDown, FDown, Frame, CtrlUp, FRepeat}, 0, 0, 0, 0},
  };
  const st::Keybinding ctrl_f = chord(st::ButtonKind::KeyF, true), bare_f = chord(st::ButtonKind::KeyF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kb::Keys keys;
    for (Op op : c.events) {
      switch (op) {
        case CtrlDown: press(keys, SDL_SCANCODE_LCTRL); break;
        case CtrlUp: keys.release(SDL_SCANCODE_LCTRL); break;
        case FDown: press(keys, SDL_SCANCODE_F); break;
        case FUp: keys.release(SDL_SCANCODE_F); break;
        case FRepeat: keys.repeat(SDL_SCANCODE_F, kd::window::held_modifiers(keys)); break;
        case Frame: keys.clear(); break;
      }
    }
    const kb::UiInputMask none{};
    EXPECT_EQ(kb::fire_count(ctrl_f, kb::InputTest::JustPressed, none, &keys, nullptr), c.ctrl_f);
    EXPECT_EQ(kb::fire_count(bare_f, kb::InputTest::JustPressed, none, &keys, nullptr), c.bare_f);
    EXPECT_EQ(kb::fire_count(ctrl_f, kb::InputTest::JustPressedOrRepeated, none, &keys, nullptr),
              c.ctrl_f_or_repeated);
    EXPECT_EQ(kb::fire_count(ctrl_f, kb::InputTest::Pressed, none, &keys, nullptr), c.ctrl_f_held);
    // The UI's mask still comes first.
    kb::UiInputMask everything;
    everything.state = kb::UiInputMask::State::Everything;
    EXPECT_EQ(kb::fire_count(ctrl_f, kb::InputTest::JustPressedOrRepeated, everything, &keys, nullptr), 0u);
  }
}

TEST(KeybindingMatching, TheUiMaskStopsWhatTheUiTook) {
  kb::UiInputMask find;  // the Find field while it has focus
  find.state = kb::UiInputMask::State::Partial;
  find.alt = find.shift = true;
  for (auto k : {st::ButtonKind::Enter, st::ButtonKind::ArrowDown, st::ButtonKind::ArrowLeft, st::ButtonKind::KeyA,
                 st::ButtonKind::KeyH, st::ButtonKind::Home})
    find.keys.push_back(st::KeybindingButton::key(k));
  kb::UiInputMask escape;  // the frame in which Escape closed a window
  escape.state = kb::UiInputMask::State::Partial;
  escape.keys.push_back(st::KeybindingButton::key(st::ButtonKind::Escape));
  kb::UiInputMask everything;
  everything.state = kb::UiInputMask::State::Everything;
  const kb::UiInputMask nothing{};  // the cases hold references: no temporaries
  struct Case {
    const char* what;
    const kb::UiInputMask& mask;
    st::Keybinding binding;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"find: H", find, chord(st::ButtonKind::KeyH), true},
      {"find: Alt+Left", find, chord(st::ButtonKind::ArrowLeft, false, true), true},
      {"find: Ctrl+F", find, chord(st::ButtonKind::KeyF, true), false},
      {"find: Ctrl+A", find, chord(st::ButtonKind::KeyA, true), true},
      {"escape: PageUp", escape, chord(st::ButtonKind::PageUp), true},
      {"escape: Ctrl+O", escape, chord(st::ButtonKind::KeyO, true), false},
      {"escape: Ctrl+Escape", escape, chord(st::ButtonKind::Escape, true), true},
      {"everything: Ctrl+O", everything, chord(st::ButtonKind::KeyO, true), true},
      {"nothing: F5", nothing, chord(st::ButtonKind::F5), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mask.is_masked(c.binding), c.masked) << c.what;
}

// ---- the two systems ----------------------------------------------------------

enum class Way { OneShot, Repeating, Held };

// One observable outcome: takes it from the world (as its handler would) and
// says whether it was there.
struct Probe {
  std::string name;
  std::function<bool(kd::app::World&)> take;
};

template <class T>
Probe action(std::string name) {
  return {std::move(name), [](kd::app::World& w) {
            auto* a = w.get_resource_mut<u::Action<T>>();
            return a != nullptr && static_cast<bool>(a->take());
          }};
}

template <class T, class Check>
Probe action_with(std::string name, Check check) {
  return {std::move(name), [check](kd::app::World& w) {
            auto* a = w.get_resource_mut<u::Action<T>>();
            if (a == nullptr) return false;
            auto v = a->take();
            if (v) EXPECT_TRUE(check(*v)) << "payload of " << typeid(T).name();
            return v.has_value();
          }};
}

Probe requested_page(std::string name, uint64_t page) {
  return {std::move(name), [page](kd::app::World& w) {
            auto* d = w.get_resource_mut<Document>();
            if (d == nullptr || d->requested_page != page) return false;
            d->requested_page.reset();
            return true;
          }};
}

std::vector<Probe> all_probes() {
  return {
      action<u::ToggleRenderStats>("render stats"),
      action<u::ToggleToolbar>("toolbar"),
      action<u::ToggleSettings>("settings"),
      action<u::ToggleOutline>("outline"),
      action<u::ToggleLayers>("layers"),
      action<u::ShowFind>("find"),
      action<u::ShowScreenshot>("screenshot"),
      action<u::ToggleDarkMode>("dark mode"),
      action<u::JumpToPage>("jump to page"),
      action<u::PickDocument>("pick"),
      action_with<u::LoadDocument>("reload", [](const u::LoadDocument& l) { return l.path == "gen.pdf"; }),
      requested_page("page 1", 1),  // shown: page 2 of 0..3
      requested_page("page 3", 3),
      action<u::JumpBackward>("back"),
      action<u::JumpForward>("forward"),
      action<u::CycleMouseMode>("mouse mode"),
      action<u::CenterHorizontally>("centre h"),
      action<u::CenterVertically>("centre v"),
      action<u::ScreenMoveCamera>("pan"),
      action<u::FitPage>("fit"),
      action<u::FillPage>("fill"),
      action_with<u::SetCameraZoom>("zoom 100", [](const u::SetCameraZoom& z) { return z.zoom == 1.0f; }),
      action<u::ZoomCamera>("zoom"),
      action<u::SetCameraRotation>("set rotation"),
      action<u::RotateCamera>("rotate"),
      action<u::SelectAllText>("select all"),
      action<u::CopySelectedText>("copy"),
      action<u::ToggleFullscreen>("fullscreen"),
  };
}

// What arrives from the window layer: a key with its modifiers, or a mouse button.
struct Press {
  std::vector<SDL_Scancode> modifiers;
  std::optional<SDL_Scancode> key;
  std::optional<MouseButton> button;
};

struct Rig {
  kd::app::App app;
  std::vector<Probe> probes = all_probes();

  Rig() {
    kd_test::add_telvo_schedules(app);
    app.insert_resource(st::AppSettings{});
    kd::app::Time time;
    time.manual_delta = std::chrono::duration<double>(0.05);
    app.insert_resource(time);
    app.add_plugin(kb::KeybindingPlugin{});
  }
  kb::Keys& keys() { return *app.world().get_resource_mut<kb::Keys>(); }
  kb::MouseButtons& mouse() { return *app.world().get_resource_mut<kb::MouseButtons>(); }

  // Runs a frame and names every outcome that came of it, taking them all.
  std::vector<std::string> frame() {
    app.update();
    keys().clear();
    mouse().clear();
    std::vector<std::string> seen;
    for (Probe& p : probes)
      if (p.take(app.world())) seen.push_back(p.name);
    return seen;
  }
  void down(const Press& p) {
    for (SDL_Scancode m : p.modifiers) press(keys(), m);
    if (p.key) press(keys(), *p.key);
    if (p.button) mouse().press(*p.button, kd::window::held_modifiers(keys()));
  }
  void repeat(const Press& p) {
    if (p.key) keys().repeat(*p.key, kd::window::held_modifiers(keys()));
    // every mouse press event counts
    if (p.button) mouse().press(*p.button, kd::window::held_modifiers(keys()));
  }
  void up(const Press& p) {
    if (p.key) keys().release(*p.key);
    if (p.button) mouse().release(*p.button);
    for (SDL_Scancode m : p.modifiers) keys().release(m);
  }
};

// Loads a generated four-page document into `app` and shows its third page.
void open_document(kd::app::App& app) {
  Document& d = kd_test::load_document(app.world(), kd_testing::mixed_document(4), "gen.pdf");
  ASSERT_EQ(d.load_state, kd_core::plugins::document::LoadState::Loaded);
  ASSERT_EQ(d.page_count, 4u);
  d.current_page = 2;
  d.requested_page.reset();
}

struct Row {
  const char* probe;
  Press press;
  Way way;
  bool needs_document;
};

constexpr SDL_Scancode kCtrl = SDL_SCANCODE_LCTRL;
constexpr SDL_Scancode kAlt = SDL_SCANCODE_RALT;

const std::vector<Row>& default_rows() {
  static const std::vector<Row> rows = {
      {"render stats", {{}, SDL_SCANCODE_F8, {}}, Way::OneShot, false},
      {"toolbar", {{}, SDL_SCANCODE_H, {}}, Way::OneShot, false},
      {"settings", {{kCtrl}, SDL_SCANCODE_COMMA, {}}, Way::OneShot, false},
      {"outline", {{kCtrl}, SDL_SCANCODE_T, {}}, Way::OneShot, false},
      {"layers", {{kCtrl}, SDL_SCANCODE_L, {}}, Way::OneShot, false},
      {"find", {{kCtrl}, SDL_SCANCODE_F, {}}, Way::OneShot, false},
      {"screenshot", {{kCtrl}, SDL_SCANCODE_P, {}}, Way::OneShot, false},
      {"dark mode", {{}, SDL_SCANCODE_I, {}}, Way::OneShot, false},
      {"jump to page", {{kCtrl}, SDL_SCANCODE_G, {}}, Way::OneShot, false},
      {"pick", {{kCtrl}, SDL_SCANCODE_O, {}}, Way::OneShot, false},
      {"reload", {{}, SDL_SCANCODE_F5, {}}, Way::OneShot, true},
      {"page 1", {{}, SDL_SCANCODE_PAGEUP, {}}, Way::Repeating, true},
      {"page 3", {{}, SDL_SCANCODE_PAGEDOWN, {}}, Way::Repeating, true},
      {"back", {{kAlt}, SDL_SCANCODE_LEFT, {}}, Way::Repeating, true},
      {"back", {{}, {}, MouseButton::Back}, Way::Repeating, true},
      {"forward", {{kAlt}, SDL_SCANCODE_RIGHT, {}}, Way::Repeating, true},
      {"forward", {{}, {}, MouseButton::Forward}, Way::Repeating, true},
      {"mouse mode", {{}, {}, MouseButton::Middle}, Way::OneShot, false},
      {"centre h", {{kCtrl}, SDL_SCANCODE_3, {}}, Way::Held, false},
      {"centre v", {{kCtrl}, SDL_SCANCODE_4, {}}, Way::Held, false},
      {"pan", {{kCtrl}, SDL_SCANCODE_UP, {}}, Way::Repeating, false},
      {"pan", {{kCtrl}, SDL_SCANCODE_DOWN, {}}, Way::Repeating, false},
      {"pan", {{kCtrl}, SDL_SCANCODE_LEFT, {}}, Way::Repeating, false},
      {"pan", {{kCtrl}, SDL_SCANCODE_RIGHT, {}}, Way::Repeating, false},
      {"pan", {{}, SDL_SCANCODE_UP, {}}, Way::Held, false},
      {"pan", {{}, SDL_SCANCODE_DOWN, {}}, Way::Held, false},
      {"pan", {{}, SDL_SCANCODE_LEFT, {}}, Way::Held, false},
      {"pan", {{}, SDL_SCANCODE_RIGHT, {}}, Way::Held, false},
      {"fit", {{kCtrl}, SDL_SCANCODE_1, {}}, Way::OneShot, false},
      {"fill", {{kCtrl}, SDL_SCANCODE_2, {}}, Way::OneShot, false},
      {"zoom 100", {{kCtrl}, SDL_SCANCODE_0, {}}, Way::OneShot, false},
      {"zoom", {{kCtrl}, SDL_SCANCODE_MINUS, {}}, Way::Repeating, false},
      {"zoom", {{kCtrl}, SDL_SCANCODE_EQUALS, {}}, Way::Repeating, false},
      {"zoom", {{}, SDL_SCANCODE_MINUS, {}}, Way::Held, false},
      {"zoom", {{}, SDL_SCANCODE_EQUALS, {}}, Way::Held, false},
      {"set rotation", {{}, SDL_SCANCODE_F1, {}}, Way::OneShot, false},
      {"set rotation", {{}, SDL_SCANCODE_F2, {}}, Way::OneShot, false},
      {"set rotation", {{}, SDL_SCANCODE_F3, {}}, Way::OneShot, false},
      {"set rotation", {{}, SDL_SCANCODE_F4, {}}, Way::OneShot, false},
      {"rotate", {{kCtrl}, SDL_SCANCODE_LEFTBRACKET, {}}, Way::Repeating, false},
      {"rotate", {{kCtrl}, SDL_SCANCODE_RIGHTBRACKET, {}}, Way::Repeating, false},
      {"rotate", {{}, SDL_SCANCODE_LEFTBRACKET, {}}, Way::Held, false},
      {"rotate", {{}, SDL_SCANCODE_RIGHTBRACKET, {}}, Way::Held, false},
      {"select all", {{kCtrl}, SDL_SCANCODE_A, {}}, Way::OneShot, false},
      {"copy", {{kCtrl}, SDL_SCANCODE_C, {}}, Way::OneShot, false},
      {"fullscreen", {{}, SDL_SCANCODE_F11, {}}, Way::OneShot, false},
  };
  return rows;
}

using Seen = std::vector<std::string>;

class KeybindingSystems : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

TEST_F(KeybindingSystems, EveryDefaultBindingReachesItsActionOncePerPressAndRepeatsOnlyWhereAllowed) {
  Rig rig;
  open_document(rig.app);
  rig.frame();  // whatever the load left
  EXPECT_EQ(default_rows().size(), 46u);
  for (const Row& row : default_rows()) {
    SCOPED_TRACE(row.probe);
    const Seen once{row.probe};
    rig.down(row.press);
    // A held binding only asks for the next frame in the first one.
    EXPECT_EQ(rig.frame(), row.way == Way::Held ? Seen{} : once) << "press";
    // Still down, no new event.
    EXPECT_EQ(rig.frame(), row.way == Way::Held ? once : Seen{}) << "held";
    rig.repeat(row.press);
    EXPECT_EQ(rig.frame(), row.way == Way::OneShot ? Seen{} : once) << "repeat";
    rig.up(row.press);
    EXPECT_EQ(rig.frame(), Seen{}) << "released";
  }
}

TEST_F(KeybindingSystems, ABindingActingAfterTheUiAsksForTheNextFrameEvenWhenTappedWithinOne) {
  // A mouse button's press and release often arrive together, and no later
  // input then brings the frame in which the UI shows the jump or the page.
  // The bindings handled before the UI are seen by it in their own frame.
  const std::set<std::string> before_ui = {"render stats", "toolbar",    "settings",  "outline",     "layers",
                                           "find",         "screenshot", "dark mode", "jump to page"};
  Rig rig;
  open_document(rig.app);
  rig.frame();
  const auto redraws = [&] {
    return rig.app.world().resource<kd::app::Events<kd::window::RequestRedraw>>().event_count();
  };
  uint64_t before = redraws();
  EXPECT_EQ(rig.frame(), Seen{});
  EXPECT_EQ(redraws() - before, 0u) << "an idle frame asks for another";
  for (const Row& row : default_rows()) {
    if (row.way == Way::Held) continue;  // these ask while held
    SCOPED_TRACE(row.probe);
    rig.down(row.press);
    rig.up(row.press);
    before = redraws();
    EXPECT_EQ(rig.frame(), Seen{row.probe});
    EXPECT_EQ(redraws() - before > 0, !before_ui.contains(row.probe));
  }
}

TEST_F(KeybindingSystems, AModifierLetGoBeforeItsKeyStartsTheBareHeldBindingAFrameLater) {
  // The stepped chord and the held binding of the same bare key: letting the
  // modifier go first must not act on the held one at once, with the time the
  // window sat idle taken for how long it was held.
  struct Case {
    const char* name;
    SDL_Scancode modifier, key;
    const char* chord;  // the chord's own outcome
    const char* bare;   // the held bare key's outcome
  };
  const Case cases[] = {
      {"Ctrl+[", kCtrl, SDL_SCANCODE_LEFTBRACKET, "rotate", "rotate"},
      {"Ctrl+=", kCtrl, SDL_SCANCODE_EQUALS, "zoom", "zoom"},
      {"Ctrl+Right", kCtrl, SDL_SCANCODE_RIGHT, "pan", "pan"},
      {"Alt+Left", kAlt, SDL_SCANCODE_LEFT, "back", "pan"},
      {"right Ctrl+Down", SDL_SCANCODE_RCTRL, SDL_SCANCODE_DOWN, "pan", "pan"},
  };
  Rig rig;
  open_document(rig.app);
  rig.frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.down({{c.modifier}, c.key, {}});
    EXPECT_EQ(rig.frame(), Seen{c.chord}) << "chord";
    rig.keys().release(c.modifier);
    EXPECT_EQ(rig.frame(), Seen{}) << "modifier let go";
    EXPECT_EQ(rig.frame(), Seen{c.bare}) << "bare key still held";
    // And back: the modifier going down again stops the held binding at once.
    press(rig.keys(), c.modifier);
    EXPECT_EQ(rig.frame(), Seen{}) << "modifier down again";
    rig.up({{c.modifier}, c.key, {}});
    EXPECT_EQ(rig.frame(), Seen{}) << "released";
  }
}

TEST_F(KeybindingSystems, WithoutADocumentOnlyTheDocumentFreeBindingsFire) {
  Rig rig;
  for (const Row& row : default_rows()) {
    SCOPED_TRACE(row.probe);
    rig.down(row.press);
    Seen first = rig.frame();
    Seen second = rig.frame();
    rig.up(row.press);
    rig.frame();
    Seen any = first;
    any.insert(any.end(), second.begin(), second.end());
    EXPECT_EQ(any, row.needs_document ? Seen{} : Seen{row.probe});
  }
}

TEST_F(KeybindingSystems, PanZoomAndRotationCarryTheirAmounts) {
  Rig rig;
  auto& world = rig.app.world();
  auto move = [&] { return world.resource_mut<u::Action<u::ScreenMoveCamera>>().take(); };
  // Ctrl+Left pans left by the whole step.
  rig.down({{kCtrl}, SDL_SCANCODE_LEFT, {}});
  rig.app.update();
  auto m = move();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->delta, (u::Vec2f{300.0f, 0.0f}));
  rig.up({{kCtrl}, SDL_SCANCODE_LEFT, {}});
  rig.keys().clear();

  // Left and Right held together cancel: no request at all.
  rig.down({{}, SDL_SCANCODE_LEFT, {}});
  rig.down({{}, SDL_SCANCODE_RIGHT, {}});
  rig.app.update();
  rig.keys().clear();
  rig.app.update();
  EXPECT_FALSE(move());
  rig.up({{}, SDL_SCANCODE_RIGHT, {}});
  rig.keys().clear();
  // Left alone held: 2 x dt x step per frame, dt being the clock's 0.05 s.
  rig.app.update();
  m = move();
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ(m->delta.x, 2.0f * 0.05f * 300.0f);
  rig.up({{}, SDL_SCANCODE_LEFT, {}});
  rig.keys().clear();

  // Both step zooms in one frame multiply to (1/Z) x Z.
  rig.down({{kCtrl}, SDL_SCANCODE_MINUS, {}});
  press(rig.keys(), SDL_SCANCODE_EQUALS);
  rig.app.update();
  auto z = world.resource_mut<u::Action<u::ZoomCamera>>().take();
  const float product = (1.0f / 1.5f) * 1.5f;
  EXPECT_EQ(z.has_value(), product != 1.0f);
  rig.up({{kCtrl}, SDL_SCANCODE_MINUS, {}});
  rig.keys().release(SDL_SCANCODE_EQUALS);
  rig.keys().clear();

  // F1 and F2 together: the later row wins.
  press(rig.keys(), SDL_SCANCODE_F1);
  press(rig.keys(), SDL_SCANCODE_F2);
  rig.app.update();
  auto r = world.resource_mut<u::Action<u::SetCameraRotation>>().take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->angle, 1.5707964f);
  rig.keys().release(SDL_SCANCODE_F1);
  rig.keys().release(SDL_SCANCODE_F2);
  rig.keys().clear();

  // Ctrl+] turns clockwise by the rotation step in radians, without a snap.
  rig.down({{kCtrl}, SDL_SCANCODE_RIGHTBRACKET, {}});
  rig.app.update();
  auto t = world.resource_mut<u::Action<u::RotateCamera>>().take();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->snap);
  EXPECT_NEAR(t->delta, 30.0 * M_PI / 180.0, 1e-6);
  rig.up({{kCtrl}, SDL_SCANCODE_RIGHTBRACKET, {}});
  rig.keys().clear();

  // A zero pan step never asks for a pan.
  world.resource_mut<st::AppSettings>().keybindings_pan_step = 0;
  rig.down({{kCtrl}, SDL_SCANCODE_UP, {}});
  rig.app.update();
  EXPECT_FALSE(move());
}

TEST_F(KeybindingSystems, PagesClampAndBothPageKeysEndOnTheNext) {
  Rig rig;
  open_document(rig.app);
  auto& d = rig.app.world().resource_mut<Document>();
  struct Case {
    uint64_t current;
    std::vector<SDL_Scancode> keys;
    uint64_t requested;
  };
  for (const Case& c : std::vector<Case>{{0, {SDL_SCANCODE_PAGEUP}, 0},
                                         {3, {SDL_SCANCODE_PAGEDOWN}, 3},
                                         {1, {SDL_SCANCODE_PAGEUP, SDL_SCANCODE_PAGEDOWN}, 2}}) {
    d.current_page = c.current;
    d.requested_page.reset();
    for (auto k : c.keys) press(rig.keys(), k);
    rig.app.update();
    for (auto k : c.keys) rig.keys().release(k);
    rig.keys().clear();
    EXPECT_EQ(d.requested_page, std::optional<uint64_t>(c.requested)) << "from page " << c.current;
  }
}

TEST_F(KeybindingSystems, EveryPressOfASlowFrameCounts) {
  // Whole presses (down and up) that all fall within one frame, as a chord
  // typed by a tool or a fast hand during a slow frame does.
  Rig rig;
  open_document(rig.app);
  rig.frame();
  auto& world = rig.app.world();
  auto& d = world.resource_mut<Document>();
  auto tap = [&](const Press& p, int times) {
    for (int i = 0; i < times; ++i) {
      rig.down(p);
      rig.up(p);
    }
  };
  auto run = [&] {
    rig.app.update();
    rig.keys().clear();
    rig.mouse().clear();
  };
  const Press page_down{{}, SDL_SCANCODE_PAGEDOWN, {}}, page_up{{}, SDL_SCANCODE_PAGEUP, {}};
  struct PageCase {
    uint64_t current;
    int downs, ups;
    uint64_t requested;
  };
  for (const PageCase& c : std::vector<PageCase>{{0, 2, 0, 2}, {3, 0, 2, 1}, {1, 5, 0, 3}, {1, 2, 1, 3}}) {
    SCOPED_TRACE("from page " + std::to_string(c.current));
    d.current_page = c.current;
    d.requested_page.reset();
    tap(page_up, c.ups);
    tap(page_down, c.downs);
    run();
    EXPECT_EQ(d.requested_page, std::optional<uint64_t>(c.requested));
  }
  d.requested_page.reset();

  // Ctrl+2 down and up, then Control up, within the frame: the view is filled.
  tap({{kCtrl}, SDL_SCANCODE_2, {}}, 1);
  run();
  EXPECT_TRUE(world.resource_mut<u::Action<u::FillPage>>().take());
  // Two step pans, two step zooms and two step turns, each within one frame.
  tap({{kCtrl}, SDL_SCANCODE_LEFT, {}}, 2);
  run();
  auto m = world.resource_mut<u::Action<u::ScreenMoveCamera>>().take();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->delta, (u::Vec2f{600.0f, 0.0f}));
  tap({{kCtrl}, SDL_SCANCODE_EQUALS, {}}, 2);
  run();
  auto z = world.resource_mut<u::Action<u::ZoomCamera>>().take();
  ASSERT_TRUE(z);
  EXPECT_FLOAT_EQ(z->factor, 1.5f * 1.5f);
  tap({{kCtrl}, SDL_SCANCODE_RIGHTBRACKET, {}}, 2);
  run();
  auto t = world.resource_mut<u::Action<u::RotateCamera>>().take();
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->delta, 60.0 * M_PI / 180.0, 1e-6);
  // A one-shot binding pressed twice still asks once: its request is a flag.
  tap({{}, SDL_SCANCODE_F11, {}}, 2);
  EXPECT_EQ(rig.frame(), Seen{"fullscreen"});
}

TEST_F(KeybindingSystems, AFocusedTextFieldStopsEveryBinding) {
  Rig rig;
  rig.app.world().resource_mut<kb::UiInputMask>().state = kb::UiInputMask::State::Everything;
  for (const Row& row : default_rows()) {
    rig.down(row.press);
    Seen a = rig.frame();
    Seen b = rig.frame();
    rig.up(row.press);
    rig.frame();
    EXPECT_TRUE(a.empty() && b.empty()) << row.probe;
  }
}

TEST_F(KeybindingSystems, TheUiSystemRunsBetweenTheTwoKeybindingSystems) {
  // A stand-in UI system added last: it must see the toolbar toggle of its
  // frame, and the mask it writes must stop the global bindings of that frame.
  Rig rig;
  bool saw_toggle = false, take_everything = false;
  rig.app.add_systems(kd_core::plugins::telvo_app::UiSchedule,
                      kd::app::system("ui", [&](kd::app::SystemContext& ctx) {
                        saw_toggle = ctx.resource_mut<u::Action<u::ToggleToolbar>>().take();
                        ctx.resource_mut<kb::UiInputMask>().state =
                            take_everything ? kb::UiInputMask::State::Everything : kb::UiInputMask::State::Nothing;
                      }));
  const Press toolbar{{}, SDL_SCANCODE_H, std::nullopt};
  rig.down(toolbar);
  rig.frame();
  rig.up(toolbar);
  EXPECT_TRUE(saw_toggle) << "the UI takes the toolbar toggle in the frame of the press";
  take_everything = true;  // say a text field gets the focus in this frame
  const Press open_dialog{{SDL_SCANCODE_LCTRL}, SDL_SCANCODE_O, std::nullopt};
  rig.down(open_dialog);
  const Seen seen = rig.frame();
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), std::string("pick")) == seen.end())
      << "Ctrl+O went through although the UI took everything in this frame";
}

}  // namespace
