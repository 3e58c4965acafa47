#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kd/app/core_plugins.hpp"
#include "kd/window/events.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::keybindings {
namespace {

using settings::AppSettings;
using settings::Keybinding;
namespace u = utils;

// The nearest 32-bit floats to the quarter turns, and to pi/180.
constexpr float kQuarterTurns[4] = {0.0f, 1.5707964f, 3.1415927f, 4.712389f};
constexpr float kRadiansPerDegree = 0.017453292f;

// One frame's view of the input, for the three ways of firing.
struct Frame {
  kd::app::SystemContext& ctx;
  const UiInputMask& mask;
  const Keys* keys;
  const MouseButtons* mouse;
  // Set for the bindings that run after the UI: what they change shows only in
  // the next frame, which no later input may bring (a mouse button's press and
  // release can arrive together).
  bool ask_next_frame = false;

  bool one_shot(const Keybinding& b) const { return fires(b, InputTest::JustPressed, mask, keys, mouse); }
  bool repeating(const Keybinding& b) const { return repeats(b) > 0; }
  // A repeating binding with an amount acts once for every press and repeat of
  // the frame: a slow frame must not swallow a second PageDown.
  uint32_t repeats(const Keybinding& b) const {
    return fire_count(b, InputTest::JustPressedOrRepeated, mask, keys, mouse);
  }
  // Held: the first frame of a press only asks for the next frame; the action
  // runs from the second frame on while the key stays down. A modifier going
  // down or up starts a chord as well (Ctrl let go before its key leaves the
  // bare key held), and the time since the last frame of an idle window is no
  // measure of how long that chord was held.
  bool held(const Keybinding& b) const {
    if (!fires(b, InputTest::Pressed, mask, keys, mouse)) return false;
    ctx.send_event(kd::window::RequestRedraw{});
    return !just_pressed(b, keys, mouse) && !modifier_changed();
  }
  bool modifier_changed() const { return keys != nullptr && kd::window::modifier_changed(*keys); }

  template <class T>
  void raise() const {
    ctx.resource_mut<u::Action<T>>().set();
    acted();
  }
  template <class T>
  void store(T value) const {
    ctx.resource_mut<u::Action<T>>().set(std::move(value));
    acted();
  }
  void step_page(document::Document& doc, int64_t step) const {
    request_page(doc, step);
    acted();
  }
  void acted() const {
    if (ask_next_frame) ctx.send_event(kd::window::RequestRedraw{});
  }
};

const UiInputMask& mask_of(kd::app::SystemContext& ctx) {
  static const UiInputMask kNothingTaken{};
  const UiInputMask* mask = ctx.get_resource<UiInputMask>();
  return mask != nullptr ? *mask : kNothingTaken;
}

}  // namespace

// Computed from the shown page, not from a pending request, so that both keys
// in one frame end on the next page. `step` is a count of presses, far below
// the margin kept here.
void request_page(document::Document& doc, int64_t step) {
  if (doc.page_count == 0) return;
  const int64_t last = static_cast<int64_t>(std::min<uint64_t>(doc.page_count - 1, INT64_MAX));
  const int64_t current = static_cast<int64_t>(std::min<uint64_t>(doc.current_page, INT64_MAX / 2));
  doc.requested_page = static_cast<uint64_t>(std::clamp<int64_t>(current + step, 0, last));
}

void handle_ui_keybindings(kd::app::SystemContext& ctx) {
  const AppSettings* s = ctx.get_resource<AppSettings>();
  if (s == nullptr) return;
  const Frame f{ctx, mask_of(ctx), ctx.get_resource<Keys>(), ctx.get_resource<MouseButtons>()};
  if (f.one_shot(s->kb_toggle_render_stats)) f.raise<u::ToggleRenderStats>();
  if (f.one_shot(s->kb_toggle_toolbar)) f.raise<u::ToggleToolbar>();
  if (f.one_shot(s->kb_toggle_settings)) f.raise<u::ToggleSettings>();
  if (f.one_shot(s->kb_toggle_outline)) f.raise<u::ToggleOutline>();
  if (f.one_shot(s->kb_toggle_layers)) f.raise<u::ToggleLayers>();
  if (f.one_shot(s->kb_show_find)) f.raise<u::ShowFind>();
  if (f.one_shot(s->kb_show_screenshot)) f.raise<u::ShowScreenshot>();
  if (f.one_shot(s->kb_toggle_dark_mode)) f.raise<u::ToggleDarkMode>();
  if (f.one_shot(s->kb_jump_to_page)) f.raise<u::JumpToPage>();
}

void handle_global_keybindings(kd::app::SystemContext& ctx) {
  const AppSettings* s = ctx.get_resource<AppSettings>();
  if (s == nullptr) return;
  const Frame f{ctx, mask_of(ctx), ctx.get_resource<Keys>(), ctx.get_resource<MouseButtons>(), true};
  const kd::app::Time* time = ctx.get_resource<kd::app::Time>();
  const float dt = time != nullptr ? static_cast<float>(time->delta_seconds()) : 0.0f;

  if (f.one_shot(s->kb_pick_document)) f.raise<u::PickDocument>();

  if (auto* doc = ctx.get_resource_mut<document::Document>()) {
    if (f.one_shot(s->kb_reload_document)) f.store(u::LoadDocument{std::filesystem::path(doc->path)});
    if (const uint32_t n = f.repeats(s->kb_prev_page)) f.step_page(*doc, -int64_t{n});
    if (const uint32_t n = f.repeats(s->kb_next_page)) f.step_page(*doc, int64_t{n});
    if (f.repeating(s->kb_jump_backward)) f.raise<u::JumpBackward>();
    if (f.repeating(s->kb_jump_backward_secondary)) f.raise<u::JumpBackward>();
    if (f.repeating(s->kb_jump_forward)) f.raise<u::JumpForward>();
    if (f.repeating(s->kb_jump_forward_secondary)) f.raise<u::JumpForward>();
  }

  if (f.one_shot(s->kb_cycle_mouse_mode)) f.raise<u::CycleMouseMode>();
  if (f.held(s->kb_center_horizontally)) f.raise<u::CenterHorizontally>();
  if (f.held(s->kb_center_vertically)) f.raise<u::CenterVertically>();

  // Positive x pans left and positive y up: the camera handler moves the page
  // right by x and down by y.
  const float p = static_cast<float>(s->keybindings_pan_step);
  const float smooth_pan = (dt * p) * 2.0f;
  float y = static_cast<float>(f.repeats(s->kb_pan_up_step)) * p;
  y -= static_cast<float>(f.repeats(s->kb_pan_down_step)) * p;
  float x = static_cast<float>(f.repeats(s->kb_pan_left_step)) * p;
  x -= static_cast<float>(f.repeats(s->kb_pan_right_step)) * p;
  if (f.held(s->kb_pan_up_smooth)) y += smooth_pan;
  if (f.held(s->kb_pan_down_smooth)) y -= smooth_pan;
  if (f.held(s->kb_pan_left_smooth)) x += smooth_pan;
  if (f.held(s->kb_pan_right_smooth)) x -= smooth_pan;
  if (x != 0.0f || y != 0.0f) f.store(u::ScreenMoveCamera{{x, y}});

  if (f.one_shot(s->kb_fit_page)) f.raise<u::FitPage>();
  if (f.one_shot(s->kb_fill_page)) f.raise<u::FillPage>();
  if (f.one_shot(s->kb_set_zoom_100)) f.store(u::SetCameraZoom{1.0f});

  const float z = s->keybindings_zoom_step;
  float factor = 1.0f;
  for (uint32_t n = f.repeats(s->kb_zoom_out_step); n > 0; --n) factor *= 1.0f / z;
  for (uint32_t n = f.repeats(s->kb_zoom_in_step); n > 0; --n) factor *= z;
  if (f.held(s->kb_zoom_out_smooth)) factor *= std::pow(1.0f / z, dt + dt);
  if (f.held(s->kb_zoom_in_smooth)) factor *= std::pow(z, dt + dt);
  if (factor != 1.0f) f.store(u::ZoomCamera{factor});

  const Keybinding* set_rotation[4] = {&s->kb_set_rotation_0, &s->kb_set_rotation_90, &s->kb_set_rotation_180,
                                       &s->kb_set_rotation_270};
  for (int i = 0; i < 4; ++i) {
    if (f.one_shot(*set_rotation[i])) f.store(u::SetCameraRotation{kQuarterTurns[i]});
  }

  const float a = s->keybindings_rotation_step;
  const float smooth_turn = (dt * a) * 2.0f;
  float degrees = 0.0f - static_cast<float>(f.repeats(s->kb_rotate_left_step)) * a;
  degrees += static_cast<float>(f.repeats(s->kb_rotate_right_step)) * a;
  if (f.held(s->kb_rotate_left_smooth)) degrees -= smooth_turn;
  if (f.held(s->kb_rotate_right_smooth)) degrees += smooth_turn;
  if (degrees != 0.0f) f.store(u::RotateCamera{std::nullopt, degrees * kRadiansPerDegree});

  if (f.one_shot(s->kb_select_all_text)) f.raise<u::SelectAllText>();
  if (f.one_shot(s->kb_copy_selected_text)) f.raise<u::CopySelectedText>();
  if (f.one_shot(s->kb_toggle_fullscreen)) f.raise<u::ToggleFullscreen>();
}

void KeybindingPlugin::build(kd::app::App& app) {
  app.init_resource<UiInputMask>();
  app.init_resource<Keys>();
  app.init_resource<MouseButtons>();
  app.add_event<kd::window::RequestRedraw>();
  app.init_resource<u::Action<u::ToggleRenderStats>>();
  app.init_resource<u::Action<u::ToggleToolbar>>();
  app.init_resource<u::Action<u::ToggleSettings>>();
  app.init_resource<u::Action<u::ToggleOutline>>();
  app.init_resource<u::Action<u::ToggleLayers>>();
  app.init_resource<u::Action<u::ShowFind>>();
  app.init_resource<u::Action<u::ShowScreenshot>>();
  app.init_resource<u::Action<u::ToggleDarkMode>>();
  app.init_resource<u::Action<u::JumpToPage>>();
  app.init_resource<u::Action<u::PickDocument>>();
  app.init_resource<u::Action<u::LoadDocument>>();
  app.init_resource<u::Action<u::JumpBackward>>();
  app.init_resource<u::Action<u::JumpForward>>();
  app.init_resource<u::Action<u::CycleMouseMode>>();
  app.init_resource<u::Action<u::CenterHorizontally>>();
  app.init_resource<u::Action<u::CenterVertically>>();
  app.init_resource<u::Action<u::ScreenMoveCamera>>();
  app.init_resource<u::Action<u::FitPage>>();
  app.init_resource<u::Action<u::FillPage>>();
  app.init_resource<u::Action<u::SetCameraZoom>>();
  app.init_resource<u::Action<u::ZoomCamera>>();
  app.init_resource<u::Action<u::SetCameraRotation>>();
  app.init_resource<u::Action<u::RotateCamera>>();
  app.init_resource<u::Action<u::SelectAllText>>();
  app.init_resource<u::Action<u::CopySelectedText>>();
  app.init_resource<u::Action<u::ToggleFullscreen>>();
  app.add_systems(UiSchedule, KD_SYSTEM(handle_ui_keybindings));
  app.add_systems(UiSchedule,
                  KD_SYSTEM(handle_global_keybindings).after(kd::app::SystemSet{"handle_ui_keybindings"}));
  app.configure_sets(UiSchedule, kd::app::configure(UiSystemSet)
                                     .after(kd::app::SystemSet{"handle_ui_keybindings"})
                                     .before(kd::app::SystemSet{"handle_global_keybindings"}));
}

}  // namespace kd_core::plugins::telvo_app::keybindings
