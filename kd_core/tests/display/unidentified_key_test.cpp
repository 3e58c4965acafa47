// A key SDL has no name for reaches the window only as the X server's own key
// event; it must still be captured by a keybinding cell and fire its binding.
#include <SDL.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/window/events.hpp"
#include "kd/window/window_plugin.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/ui/keybinding_editor.hpp"
#include "support/scratch_folder.hpp"
// Last: Xlib's macros.
#include <SDL_syswm.h>

using namespace kd_core::plugins::telvo_app;

namespace {

[[maybe_unused]] const bool env_set = (kd_test::process_data_home(), true);

// An X key event as SDL hands it over; `then_sdl` follows it with SDL's own
// key event, as SDL does for a key it knows.
void push_x_key(unsigned keycode, bool down, std::optional<SDL_Scancode> then_sdl) {
  SDL_SysWMmsg msg{};
  SDL_VERSION(&msg.version);
  msg.subsystem = SDL_SYSWM_X11;
  msg.msg.x11.event.type = down ? KeyPress : KeyRelease;
  msg.msg.x11.event.xkey.keycode = keycode;
  SDL_Event e{};
  e.type = SDL_SYSWMEVENT;
  e.syswm.msg = &msg;
  SDL_PushEvent(&e);  // the queue keeps its own copy of the message
  if (then_sdl) {
    SDL_Event k{};
    k.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    k.key.keysym.scancode = *then_sdl;
    SDL_PushEvent(&k);
  }
}

struct Seen {
  bool pressed_native = false;
  std::optional<settings::Keybinding> captured;
  uint32_t fired = 0;
  bool known_recorded_as_native = false;
  bool released = false;
};

TEST(UnidentifiedKey, AKeyWithNoNameIsCapturedByItsCodeAndFiresItsBinding) {
  constexpr unsigned kNoName = 250, kKnownA = 38;
  kd::app::App app;
  kd::window::WindowPlugin window;
  window.primary_window = kd::window::Window{};
  window.primary_window->title = "unidentified key";
  window.primary_window->width = 200;
  window.primary_window->height = 120;
  app.add_plugin(std::move(window));

  const settings::Keybinding bound{true, false, false, false,
                                   settings::KeybindingButton::unidentified({settings::NativeKeyKind::Xkb, kNoName})};
  Seen seen;
  int frame = 0;
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    ++frame;
                    auto* keys = ctx.get_resource_mut<keybindings::Keys>();
                    ASSERT_NE(keys, nullptr);
                    if (frame == 3) {
                      // Ctrl held, then the key with no name, and a known key's X event.
                      SDL_Event ctrl{};
                      ctrl.type = SDL_KEYDOWN;
                      ctrl.key.keysym.scancode = SDL_SCANCODE_LCTRL;
                      SDL_PushEvent(&ctrl);
                      push_x_key(kNoName, true, std::nullopt);
                      push_x_key(kKnownA, true, SDL_SCANCODE_A);
                    } else if (frame == 4) {
                      seen.pressed_native = keys->just_pressed(kd::window::unidentified_key(kNoName));
                      seen.captured = ui::captured_binding(keys, nullptr);
                      seen.fired = keybindings::fire_count(bound, keybindings::InputTest::JustPressed,
                                                           keybindings::UiInputMask{}, keys, nullptr);
                      seen.known_recorded_as_native = keys->pressed(kd::window::unidentified_key(kKnownA));
                      push_x_key(kNoName, false, std::nullopt);
                    } else if (frame == 5) {
                      seen.released = keys->just_released(kd::window::unidentified_key(kNoName));
                      ctx.send_event(kd::app::AppExit{});
                    }
                    // Frames keep coming without input.
                    ctx.send_event(kd::window::RequestRedraw{});
                  }));
  app.run();

  EXPECT_TRUE(seen.pressed_native);
  ASSERT_TRUE(seen.captured.has_value());
  EXPECT_EQ(*seen.captured, bound);
  EXPECT_EQ(seen.fired, 1u);
  EXPECT_FALSE(seen.known_recorded_as_native) << "a key SDL names is not an unidentified one";
  EXPECT_TRUE(seen.released);
}

}  // namespace
