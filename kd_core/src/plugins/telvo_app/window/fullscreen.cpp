#include "plugins/telvo_app/window/fullscreen.hpp"

#include <SDL2/SDL_scancode.h>

#include <cstdint>
#include <utility>

#include "kd/window/input.hpp"
#include "kd/window/window_plugin.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_app/window/placement_systems.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::window {
namespace {

// SDL returns a window to its earlier rectangle only where a window manager
// keeps it, so the record asks for the placement saved on entry. That is the
// frame's corner; a move places the client area, which lay `frame` further in.
void leave_fullscreen(kd::window::Window& w, const WindowState& before, std::pair<std::int32_t, std::int32_t> frame) {
  w.mode = kd::window::WindowMode::Windowed;
  w.position = kd::window::WindowPosition::at(before.x + frame.first, before.y + frame.second);
  w.width = before.width;
  w.height = before.height;
  w.maximized = before.is_maximized;
}

}  // namespace

void handle_fullscreen(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto primary = kd::window::primary_window(world);
  if (!primary) return;  // the request stays pending
  auto* w = world.get_mut<kd::window::Window>(*primary);
  if (w == nullptr) return;

  // The frame offset on entry: a fullscreen window has no frame.
  auto& frame = ctx.local<std::pair<std::int32_t, std::int32_t>>();
  if (ctx.resource_mut<utils::Action<utils::ToggleFullscreen>>().take()) {
    // Exclusive: entering must not fall through into leaving in the same run.
    if (w->mode == kd::window::WindowMode::Windowed) {
      if (auto placement = windowed_placement(*w)) {
        ctx.resource_mut<LatestWindowState>().state = *placement;
        frame = w->frame_offset;
      }
      w->mode = kd::window::WindowMode::BorderlessFullscreen;
    } else {
      leave_fullscreen(*w, ctx.resource<LatestWindowState>().state, frame);
    }
  }

  using Keys = kd::window::ButtonInput<kd::window::KeyCode>;
  const Keys* keys = ctx.get_resource<Keys>();
  if (keys == nullptr) return;
  for (const kd::window::KeyCode m : kd::window::kModifierKeys) {
    if (keys->pressed(m)) return;
  }
  // An Escape that closed something of the UI, or went to a text field, is not ours.
  static constexpr settings::Keybinding kEscape{false, false, false, false,
                                                settings::KeybindingButton::key(settings::ButtonKind::Escape)};
  if (const auto* mask = ctx.get_resource<keybindings::UiInputMask>(); mask != nullptr && mask->is_masked(kEscape)) return;
  if (keys->just_pressed(SDL_SCANCODE_ESCAPE) && w->mode != kd::window::WindowMode::Windowed) {
    leave_fullscreen(*w, ctx.resource<LatestWindowState>().state, frame);
  }
}

}  // namespace kd_core::plugins::telvo_app::window
