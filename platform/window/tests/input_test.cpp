/*
 * Checks the input and event-loop rules on plain values, without starting SDL or opening a window:
 * SDL supplies just key codes, event numbers and the event struct. The button tests play frames by
 * hand, where press, repeat and release change the state and clear() ends the frame, so the place
 * of each clear() decides what still counts as "just". The last two tests run tables of cases
 * through plan_wait, which turns an update mode and the time already spent into a wait, and
 * through classify_event and ends_wait, which decide whether an event cuts that wait short.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <vector>

#include "kd/window/event_loop.hpp"
#include "kd/window/input.hpp"

namespace {

using namespace std::chrono_literals;
using kd::window::ButtonInput;
using kd::window::KeyCode;
using kd::window::MouseButton;

TEST(ButtonInput, FrameSetsFollowPressRepeatAndRelease) {
  ButtonInput<KeyCode> keys;
  keys.press(SDL_SCANCODE_F11);
  EXPECT_TRUE(keys.pressed(SDL_SCANCODE_F11));
  EXPECT_TRUE(keys.just_pressed(SDL_SCANCODE_F11));
  EXPECT_TRUE(keys.just_pressed_or_repeated(SDL_SCANCODE_F11));
  EXPECT_FALSE(keys.just_released(SDL_SCANCODE_F11));

  // Next frame: held, no longer "just".
  keys.clear();
  EXPECT_TRUE(keys.pressed(SDL_SCANCODE_F11));
  EXPECT_FALSE(keys.just_pressed(SDL_SCANCODE_F11));
  EXPECT_FALSE(keys.just_pressed_or_repeated(SDL_SCANCODE_F11));

  // Auto-repeat counts only for the "or repeated" set.
  keys.clear();
  keys.repeat(SDL_SCANCODE_F11);
  EXPECT_FALSE(keys.just_pressed(SDL_SCANCODE_F11));
  EXPECT_TRUE(keys.just_pressed_or_repeated(SDL_SCANCODE_F11));

  // A second press while held (a missed release) is a repeat, not a new press.
  keys.clear();
  keys.press(SDL_SCANCODE_F11);
  EXPECT_FALSE(keys.just_pressed(SDL_SCANCODE_F11));
  EXPECT_TRUE(keys.just_pressed_or_repeated(SDL_SCANCODE_F11));

  keys.clear();
  keys.release(SDL_SCANCODE_F11);
  EXPECT_FALSE(keys.pressed(SDL_SCANCODE_F11));
  EXPECT_TRUE(keys.just_released(SDL_SCANCODE_F11));
  // Releasing what is not held reports nothing.
  keys.clear();
  // The clear() before this matters: F11 would still be in the released set, and the set would not
  // be empty even though A was never held.
  keys.release(SDL_SCANCODE_A);
  EXPECT_TRUE(keys.get_just_released().empty());
}

TEST(ButtonInput, PressAndReleaseInOneFrameShowBoth) {
  ButtonInput<MouseButton> buttons;
  // With no clear() between the two calls, a tap shorter than a frame stays visible in both "just"
  // sets although the button is no longer held.
  buttons.press(MouseButton::Middle);
  buttons.release(MouseButton::Middle);
  EXPECT_FALSE(buttons.pressed(MouseButton::Middle));
  EXPECT_TRUE(buttons.just_pressed(MouseButton::Middle));
  EXPECT_TRUE(buttons.just_released(MouseButton::Middle));
  EXPECT_FALSE(kd::window::is_other(MouseButton::Forward));
  EXPECT_TRUE(kd::window::is_other(static_cast<MouseButton>(9)));
}

TEST(ButtonInput, ReleaseAllLetsGoOfEveryHeldKey) {
  ButtonInput<KeyCode> keys;
  keys.press(SDL_SCANCODE_LCTRL);
  keys.press(SDL_SCANCODE_C);
  keys.clear();
  // Both presses are already a frame old, so release_all has to work from the held keys, not from
  // this frame's presses.
  keys.release_all();
  EXPECT_FALSE(keys.any_pressed());
  EXPECT_EQ(keys.get_just_released().size(), 2u);
}

TEST(ButtonInput, EachPressKeepsItsModifiersUntilTheFrameEnds) {
  using kd::window::held_modifiers;
  using kd::window::Modifiers;
  ButtonInput<KeyCode> keys;
  struct Case {
    // The four flags stand in the order Ctrl, Alt, Shift, GUI; Tab sets none of them.
    SDL_Scancode key;
    Modifiers modifiers;
  };
  // Either key of a pair counts, and each pair only for its own flag.
  for (Case c : {Case{SDL_SCANCODE_RCTRL, {true, false, false, false}}, Case{SDL_SCANCODE_LALT, {false, true, false, false}},
                 Case{SDL_SCANCODE_RSHIFT, {false, false, true, false}}, Case{SDL_SCANCODE_LGUI, {false, false, false, true}},
                 Case{SDL_SCANCODE_TAB, {}}}) {
    // Without this the key of the previous case would still be held, and its flag would show up
    // beside the new one.
    keys.reset_all();
    keys.press(c.key);
    EXPECT_EQ(held_modifiers(keys), c.modifiers) << "scancode " << c.key;
  }
  keys.reset_all();
  // The argument is evaluated before the press takes effect, so Ctrl's own press is recorded
  // without the Ctrl flag, while the next press sees Ctrl held.
  keys.press(SDL_SCANCODE_LCTRL, held_modifiers(keys));
  keys.press(SDL_SCANCODE_2, held_modifiers(keys));
  // Ctrl goes up before the presses are read, which shows that p[1] keeps the modifiers of its own
  // moment. Releasing 2 as well makes its next press a new one, not a repeat.
  keys.release(SDL_SCANCODE_LCTRL);
  keys.release(SDL_SCANCODE_2);
  keys.press(SDL_SCANCODE_2, held_modifiers(keys));
  keys.repeat(SDL_SCANCODE_2, held_modifiers(keys));
  const Modifiers ctrl{true, false, false, false};
  const auto& p = keys.get_presses();
  // Three presses and one repeat make four entries; the releases add none. ASSERT stops the test
  // here on a mismatch, before p[3] could be read out of range.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_TRUE(p[0].button == SDL_SCANCODE_LCTRL && p[0].modifiers == Modifiers{} && !p[0].repeat);
  EXPECT_TRUE(p[1].button == SDL_SCANCODE_2 && p[1].modifiers == ctrl && !p[1].repeat);
  EXPECT_TRUE(p[2].button == SDL_SCANCODE_2 && p[2].modifiers == Modifiers{} && !p[2].repeat);
  EXPECT_TRUE(p[3].button == SDL_SCANCODE_2 && p[3].repeat);
  keys.clear();
  EXPECT_TRUE(keys.get_presses().empty());
  // A press of a held key (its release missed) is a repeat.
  keys.press(SDL_SCANCODE_2);
  ASSERT_EQ(keys.get_presses().size(), 1u);
  EXPECT_TRUE(keys.get_presses()[0].repeat);
}

TEST(PlanWait, FollowsTheUpdateMode) {
  using kd::window::UpdateMode;
  using kd::window::WaitPlan;
  using Kind = WaitPlan::Kind;
  struct Case {
    const char* name;
    UpdateMode mode;
    std::chrono::nanoseconds since;
    bool redraw;
    WaitPlan expected;
  };
  // Times are in milliseconds. 100 - 30.2 leaves 69.8, which becomes 70, as 69 would wake too
  // early. 400 days are 34,560,000,000 ms, more than the int that SDL's timeout takes
  // (2,147,483,647, about 24.8 days).
  const std::vector<Case> cases = {
      {"continuous polls", UpdateMode::continuous(), 0ns, false, {Kind::Poll, 0}},
      {"no limit waits forever", UpdateMode::reactive(UpdateMode::no_limit()), 5ms, false, {Kind::Forever, 0}},
      {"short wait counts from the frame start", UpdateMode::reactive(100ms), 30ms, false, {Kind::Timeout, 70}},
      {"a partial millisecond rounds up", UpdateMode::reactive(100ms), 30ms + 200us, false, {Kind::Timeout, 70}},
      {"a wait already used up polls", UpdateMode::reactive(100ms), 150ms, false, {Kind::Poll, 0}},
      {"redraw beats waiting", UpdateMode::reactive(UpdateMode::no_limit()), 0ns, true, {Kind::Poll, 0}},
      {"a wait beyond SDL's range is unlimited", UpdateMode::reactive(std::chrono::hours(24 * 400)), 0ns, false,
       {Kind::Forever, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kd::window::plan_wait(c.mode, c.since, c.redraw), c.expected) << c.name;
  }
}

TEST(ClassifyEvent, DeviceEventsDoNotEndAReactiveWait) {
  using kd::window::EventKind;
  // SDL hands out user event numbers at run time, so the wake-up's number is passed to
  // classify_event as an argument.
  const std::uint32_t wake = SDL_USEREVENT + 3;
  struct Case {
    std::uint32_t type;
    EventKind kind;
  };
  const kd::window::UpdateMode reactive = kd::window::UpdateMode::reactive(std::chrono::milliseconds(100));
  for (Case c : {Case{SDL_KEYDOWN, EventKind::Window}, Case{SDL_MOUSEMOTION, EventKind::Window},
                 Case{SDL_WINDOWEVENT, EventKind::Window}, Case{SDL_QUIT, EventKind::Window},
                 Case{SDL_DROPFILE, EventKind::Window}, Case{wake, EventKind::User},
                 Case{SDL_JOYAXISMOTION, EventKind::Device}, Case{SDL_CONTROLLERBUTTONDOWN, EventKind::Device},
                 Case{SDL_AUDIODEVICEADDED, EventKind::Device}}) {
    // Everything but the type stays zero, so the kind has to follow from the type alone.
    SDL_Event event{};
    event.type = c.type;
    const EventKind kind = kd::window::classify_event(event, wake);
    EXPECT_EQ(kind, c.kind) << "event type " << c.type;
    // Window and user events both end a reactive wait. The expectation comes from the table's
    // kind, not the computed one, so a wrong classification cannot hide a wrong answer here.
    EXPECT_EQ(kd::window::ends_wait(reactive, kind), c.kind != EventKind::Device) << "event type " << c.type;
  }
}

}  // namespace
