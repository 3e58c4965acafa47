/*
 * Draws the toolbar as a top panel and turns its buttons and fields into actions, page requests or
 * direct changes to the UI state, the document and the camera effects. Each frame, toolbar sizes
 * the strip from the previous layout, draws the file menu button and, with a document present, the
 * remaining groups. Number fields go through value_field, whose unfinished edits live in UiState
 * between frames; the finished number is converted by page_for_field, zoom_for_field or
 * rotation_for_field before it is used. Drawing order matters, as hover texts, context popups and
 * focus requests refer to the item just drawn.
 */
#include "plugins/telvo_app/ui/toolbar/toolbar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <SDL2/SDL_scancode.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kd/render/camera.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"
#include "plugins/telvo_app/mouse/mouse_plugin.hpp"
#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_app/ui/find_panel.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/screenshot_window.hpp"
#include "plugins/telvo_app/ui/side_panels.hpp"
#include "plugins/telvo_app/ui/toolbar/file_menu.hpp"
#include "plugins/telvo_app/ui/toolbar/toolbar_buttons.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {
namespace {

namespace u = utils;
using document::Document;
using keybindings::Keys;
using settings::AppSettings;
using telvo_render::camera_effects::TelvoCameraEffects;

constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
const ImVec4 kFieldGrey{60 / 255.0f, 60 / 255.0f, 60 / 255.0f, 1.0f};

template <class T>
u::Action<T>& action(kd::app::SystemContext& ctx) {
  return ctx.resource_mut<u::Action<T>>();
}

void separator() {
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
}

// Fields and labels are centred on the icons' row by their vertical padding.
float row_padding() {
  // A 20 pixel icon beside 14 pixel text gives 3 pixels above and below the text. Without an icon
  // font the result is 0.
  const UiFonts& fonts = current_fonts();
  const float icon = fonts.icons != nullptr ? fonts.icons->FontSize : ImGui::GetFontSize();
  return std::max(0.0f, (icon - ImGui::GetFontSize()) * 0.5f);
}

// A drag field over a double; gives the value to act on: every step of a
// drag, and a typed value only when the typing ends (Enter or focus loss).
// The toolkit hands a typed value over with each keystroke and forgets it
// when the field is drawn anew from the view, so the edit is kept here.
std::optional<double> value_field(const char* id, double shown, float speed, double min, double max,
                                  const char* format, FieldEdit& edit, const Keys* keys, bool* confirmed_by_enter) {
  // An unfinished edit wins over the view's value, which would otherwise overwrite the typing in
  // the next frame.
  double v = edit.value.value_or(shown);
  // Read before the field is drawn; compared with the same test afterwards, it tells whether
  // typing began, went on or ended in this frame.
  const bool was_typing = ImGui::TempInputIsActive(ImGui::GetID(id));
  // Return as the frame's key events have it: a tap let go within the frame
  // is no longer held when the field ends its editing.
  const bool enter = keys != nullptr && (keys->just_pressed_or_repeated(SDL_SCANCODE_RETURN) ||
                                         keys->just_pressed_or_repeated(SDL_SCANCODE_KP_ENTER));
  ImGuiIO& io = ImGui::GetIO();
  if (edit.focus_frames > 0 && was_typing && !edit.typed_early.empty()) {
    // What was typed before the field had the focus goes in before this frame's text.
    // Copied by range: copying an empty ImVector hands memcpy a null pointer.
    const std::vector<ImWchar> queued(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
    io.InputQueueCharacters.resize(0);
    // The exchange empties the store, so the early characters are fed in once. An early "1"
    // followed by "2" in this frame reads "12".
    for (const char32_t c : std::exchange(edit.typed_early, {})) io.InputQueueCharacters.push_back(ImWchar(c));
    for (const ImWchar c : queued) io.InputQueueCharacters.push_back(c);
  }
  ImGui::PushStyleColor(ImGuiCol_FrameBg, kFieldGrey);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(points(2.0f), row_padding()));
  // The clamp flag applies the limits to typed numbers as well as to drags.
  const bool changed = ImGui::DragScalar(id, ImGuiDataType_Double, &v, speed, &min, &max, format,
                                         ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  const ImGuiID item = ImGui::GetItemID();
  const bool typing = ImGui::TempInputIsActive(item);
  // Typing before and after drawing means the field now reads its own input, so the wait ends.
  // Should the focus never come, the branch below counts the frames down to 0 and the clean-up at
  // the end drops the kept text.
  if (typing && was_typing) {
    edit.focus_frames = 0;
  } else if (edit.focus_frames > 0) {
    // The field takes text from the frame after it took the focus: keep
    // this frame's for it.
    if (!typing) --edit.focus_frames;
    for (const ImWchar c : io.InputQueueCharacters) edit.typed_early.push_back(char32_t(c));
    io.InputQueueCharacters.resize(0);
  }
  const bool escape = keys != nullptr && keys->just_pressed(SDL_SCANCODE_ESCAPE);
  // The last condition lets Escape discard a value that is still held although the text input has
  // already closed.
  if (typing || was_typing || (edit.value && escape)) {
    if (escape) {
      edit = {};
      // Leaving the field may still be reported as an edit; this mark makes that report yield
      // nothing.
      edit.cancelled = true;
    } else {
      // Remembered because the end of the edit can be reported in a later frame than the key
      // press.
      if (enter) edit.enter = true;
      if (changed && std::isfinite(v)) edit.value = v;
    }
  } else if (changed && ImGui::IsItemActive()) {
    // A drag step is returned at once and nothing is stored, so letting go of the mouse does not
    // deliver the last value a second time.
    edit = {};
    if (std::isfinite(v)) return v;
  }
  if (ImGui::IsItemDeactivatedAfterEdit()) {
    // Taking the edit out hands a typed value over once. After a drag or a cancelled edit there is
    // no value to hand over.
    const FieldEdit done = std::exchange(edit, {});
    if (done.cancelled || !done.value) return std::nullopt;
    if (confirmed_by_enter != nullptr) *confirmed_by_enter = done.enter || enter;
    return done.value;
  }
  // An idle field forgets its edit, except while focus is awaited, when the early characters must
  // be kept.
  if (!typing && !ImGui::IsItemActive() && edit.focus_frames == 0) edit = {};
  return std::nullopt;
}

// The camera the toolbar reads and turns.
struct CameraAccess {
  float angle = 0.0f;  ///< radians
  float zoom_percent = 100.0f;
  // Null unless exactly one camera matches; users must test it.
  TelvoCameraEffects* effects = nullptr;
};

CameraAccess camera_access(kd::app::SystemContext& ctx, float screen_dpi) {
  CameraAccess out;
  auto cameras = ctx.world().query<kd::render::Camera, kd::render::Transform, TelvoCameraEffects>();
  // With no camera, or several, the defaults stand: angle 0, 100 percent and no effects.
  if (cameras.size() != 1) return out;
  auto& [entity, cam, transform, effects] = cameras.front();
  out.angle = camera::camera_angle(transform->rotation);
  out.effects = &effects.write();
  const auto* projection = ctx.world().get<kd::render::OrthographicProjection>(entity);
  const auto physical = cam->physical_viewport_size();
  if (projection != nullptr && physical) {
    const float width = projection->area.max.x - projection->area.min.x;
    const float dpi = camera::valid_screen_dpi(screen_dpi);
    // The visible width counts 72 units to the inch. A width of 612 is 8.5 inches, or 816 pixels
    // at 96 dpi, so an 816 pixel viewport reads 100 percent and a 1632 pixel one 200.
    if (width > 0.0f) out.zoom_percent = float(physical->x) / ((width / 72.0f) * dpi) * 100.0f;
  }
  return out;
}

void page_items(kd::app::SystemContext& ctx, UiState& s, Document& doc, const AppSettings& st, HoverReport hover) {
  const Keys* keys = ctx.get_resource<Keys>();
  // Both numbers are capped at 2^53, up to which a double holds every whole number exactly, as
  // they pass through a double field.
  const int64_t n = int64_t(std::min<uint64_t>(doc.page_count, uint64_t(1) << 53));
  const int64_t current = int64_t(std::min<uint64_t>(doc.current_page, uint64_t(1) << 53));
  if (icon_button(0xE138, "Previous Page", {&st.kb_prev_page}, hover)) keybindings::request_page(doc, -1);
  ImGui::SameLine();

  // The field's popup frame sits 2 points tighter, as the buttons' do.
  ImGui::SetNextItemWidth(std::max(points(36.0f), ImGui::CalcTextSize(std::to_string(n).c_str()).x + points(12.0f)));
  bool enter = false;
  // The field counts from 1 and the document from 0. The upper limit is at least 1, so that it
  // does not fall below the lower one when there are no pages.
  const auto typed = value_field("##page", double(current + 1), 0.04f, 1.0, double(std::max<int64_t>(n, 1)), "%.0f",
                                 s.page_edit, keys, &enter);
  if (ImGui::IsItemHovered() && !ImGui::IsItemActive()) {
    ImGui::BeginTooltip();
    hover_row("Page", {&st.kb_jump_to_page});
    ImGui::EndTooltip();
    if (hover.shown != nullptr) *hover.shown = hover_words("Page", {&st.kb_jump_to_page});
  }
  if (action<u::JumpToPage>(ctx).take()) {
    // The -1 means the item before this point, the page field, so this has to stay ahead of the
    // Next button. Taking the request above also consumes it, so the focus is asked for once.
    ImGui::SetKeyboardFocusHere(-1);
    // The field takes the focus in the next frame; a digit typed with the
    // jump key, in this frame, waits for it.
    s.page_edit.focus_frames = 3;
    for (const ImWchar c : ImGui::GetIO().InputQueueCharacters) s.page_edit.typed_early.push_back(char32_t(c));
    ImGui::GetIO().InputQueueCharacters.resize(0);
  }
  if (typed) {
    if (const auto page = page_for_field(*typed, doc.page_count)) {
      // The request is a distance, not a target: with index 4 current, typing 10 gives index 9 and
      // a request of 5.
      keybindings::request_page(doc, int64_t(*page) - current);
      // Enter also asks for a history entry; leaving the field by a click elsewhere changes the
      // page without one.
      if (enter) action<u::SavePageLocationInHistory>(ctx).set();
    }
  }
  ImGui::SameLine();
  if (icon_button(0xE13A, "Next Page", {&st.kb_next_page}, hover)) keybindings::request_page(doc, 1);
  ImGui::SameLine();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(points(2.0f), row_padding()));
  ImGui::AlignTextToFramePadding();
  ImGui::Text("/ %llu", static_cast<unsigned long long>(doc.page_count));
  ImGui::PopStyleVar();
}

// A field's plain hover text, while it is not being dragged or typed into.
void field_hover(const char* label, HoverReport hover) {
  // Tests the item drawn last, so call this directly after the field it describes.
  if (!ImGui::IsItemHovered() || ImGui::IsItemActive()) return;
  ImGui::SetTooltip("%s", label);
  if (hover.shown != nullptr) *hover.shown = label;
}

void view_fields(kd::app::SystemContext& ctx, UiState& s, const AppSettings& st, const CameraAccess& cam,
                 HoverReport hover) {
  const Keys* keys = ctx.get_resource<Keys>();
  if (icon_button(0xE30E, "Zoom Out", {&st.kb_zoom_out_step}, hover))
    action<u::ZoomCamera>(ctx).set(u::ZoomCamera{1.0f / st.keybindings_zoom_step});
  ImGui::SameLine();
  ImGui::SetNextItemWidth(points(64.0f));
  // The limits stop at 0.1 percent below and are open above. The result is empty in frames without
  // a drag step or a finished edit, so the zoom is then left alone.
  const auto z = value_field("##zoom", double(cam.zoom_percent), 1.0f, 0.1, DBL_MAX, "%.0f%%", s.zoom_edit, keys, nullptr);
  if (z)
    if (const auto level = zoom_for_field(*z)) action<u::SetCameraZoom>(ctx).set(u::SetCameraZoom{*level});
  field_hover("Zoom", hover);
  // Opens on a right click on the zoom field, the last item drawn, so no other item may come
  // between them.
  if (ImGui::BeginPopupContextItem("##zoom_presets")) {
    if (const auto preset = zoom_presets(st)) action<u::SetCameraZoom>(ctx).set(u::SetCameraZoom{*preset});
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  if (icon_button(0xE310, "Zoom In", {&st.kb_zoom_in_step}, hover))
    action<u::ZoomCamera>(ctx).set(u::ZoomCamera{st.keybindings_zoom_step});
  separator();

  // The two rotate buttons send the same size, a quarter turn in radians, and differ in the sign
  // of the second number.
  if (icon_button(0xE038, "Rotate 90° Counterclockwise", {}, hover))
    action<u::RotateCamera>(ctx).set(u::RotateCamera{1.5707964f, -1.5707964f});
  ImGui::SameLine();
  ImGui::SetNextItemWidth(points(56.0f));
  // Adding a full turn before the remainder brings negative angles into range: -90 shows as 270.
  double degrees = std::fmod(double(cam.angle) / kRadiansPerDegree + 360.0, 360.0);
  // With one decimal 359.97 would print as 360.0, so values this close to a full turn show as 0.
  if (std::abs(degrees - 360.0) < 0.05) degrees = 0.0;
  // The limits are wide open because rotation_for_field wraps whatever comes in; 450 is accepted
  // and becomes 90.
  const auto r = value_field("##rotation", degrees, 1.0f, -DBL_MAX, DBL_MAX, "%.1f°", s.rotation_edit, keys, nullptr);
  if (r)
    if (const auto angle = rotation_for_field(*r)) action<u::SetCameraRotation>(ctx).set(u::SetCameraRotation{*angle});
  field_hover("Rotation", hover);
  if (ImGui::BeginPopupContextItem("##rotation_presets")) {
    if (const auto preset = rotation_presets(st)) action<u::SetCameraRotation>(ctx).set(u::SetCameraRotation{*preset});
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  if (icon_button(0xE036, "Rotate 90° Clockwise", {}, hover))
    action<u::RotateCamera>(ctx).set(u::RotateCamera{1.5707964f, 1.5707964f});
}

// Draws the groups from left to right. The camera is looked up once here and passed on, so the
// dark mode button and the view fields work from the same reading.
void document_items(kd::app::SystemContext& ctx, UiState& s, Document& doc, const AppSettings& st, HoverReport hover) {
  separator();
  if (icon_button(0xE0EC, "Outline", {&st.kb_toggle_outline}, hover)) s.outline.show = !s.outline.show;
  ImGui::SameLine();
  if (icon_button(0xE466, "Layers", {&st.kb_toggle_layers}, hover)) s.layers.show = !s.layers.show;
  ImGui::SameLine();
  auto annotations = doc.layers.find(document::kAnnotationsLayer);
  // Without an annotations layer the button reads as shown.
  const bool shown = annotations == doc.layers.end() || annotations->second.visible;
  // The button is drawn by the first operand, so it must stay ahead of the layer test; swapped,
  // the button would vanish when there is no such layer.
  if (icon_button(shown ? 0xE166 : 0xE162, shown ? "Hide Annotations" : "Show Annotations", {}, hover) &&
      annotations != doc.layers.end()) {
    annotations->second.visible = !annotations->second.visible;
    // What any change of layer visibility marks.
    doc.layers_changed = doc.text_changed = doc.highlights_dirty = doc.rends_dirty = doc.page_dirty = true;
  }
  ImGui::SameLine();
  if (icon_button(0xE30C, "Find", {&st.kb_show_find}, hover)) {
    // Closing needs just the flag, while opening goes through open_find.
    if (s.show_find) s.show_find = false;
    else open_find(s);
  }
  ImGui::SameLine();
  if (icon_button(0xE10E, "Screenshot", {&st.kb_show_screenshot}, hover)) screenshot::open_screenshot_window(ctx, s);
  ImGui::SameLine();
  const CameraAccess cam = camera_access(ctx, st.screen_dpi);
  const bool dark = cam.effects != nullptr && cam.effects->dark_mode;
  // Here too the button comes first in the condition, so it is drawn even without a camera, when a
  // click has no effect.
  if (icon_button(dark ? 0xE330 : 0xE472, dark ? "Disable Dark Mode" : "Enable Dark Mode", {&st.kb_toggle_dark_mode},
                  hover) &&
      cam.effects != nullptr)
    cam.effects->dark_mode = !cam.effects->dark_mode;
  separator();

  // Without this resource both mode buttons and their separator are left out.
  if (auto* mode = ctx.get_resource_mut<mouse::ActiveMouseMode>()) {
    mode_button(*mode, settings::MouseMode::Select, 0xE1DC, "Select Mode", st.kb_cycle_mouse_mode, hover);
    ImGui::SameLine();
    mode_button(*mode, settings::MouseMode::Pan, 0xE0A4, "Pan Mode", st.kb_cycle_mouse_mode, hover);
    separator();
  }

  page_items(ctx, s, doc, st, hover);
  separator();
  if (icon_button(0xE058, "Go Back", {&st.kb_jump_backward, &st.kb_jump_backward_secondary}, hover))
    action<u::JumpBackward>(ctx).set();
  ImGui::SameLine();
  if (icon_button(0xE06C, "Go Forward", {&st.kb_jump_forward, &st.kb_jump_forward_secondary}, hover))
    action<u::JumpForward>(ctx).set();
  separator();
  if (icon_button(0xE09A, "Fit page to window", {&st.kb_fit_page}, hover)) action<u::FitPage>(ctx).set();
  ImGui::SameLine();
  if (icon_button(0xE0A2, "Fill window with page", {&st.kb_fill_page}, hover)) action<u::FillPage>(ctx).set();
  ImGui::SameLine();
  if (icon_button(0xE530, "Center Horizontally", {&st.kb_center_horizontally}, hover))
    action<u::CenterHorizontally>(ctx).set();
  ImGui::SameLine();
  if (icon_button(0xE532, "Center Vertically", {&st.kb_center_vertically}, hover))
    action<u::CenterVertically>(ctx).set();
  separator();
  view_fields(ctx, s, st, cam, hover);
}

void file_menu_button(kd::app::SystemContext& ctx, UiState& s, const AppSettings& st) {
  if (icon_glyph_button(0xE2F0)) ImGui::OpenPopup("##file_menu");
  // Hung from the button, wherever the pointer was.
  ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y), ImGuiCond_Appearing);
  // The position set above reads the button's rectangle, so no item may be drawn between the
  // button and this call. EndPopup belongs inside the branch, as ImGui wants it just for an open
  // popup.
  if (ImGui::BeginPopup("##file_menu")) {
    file_menu(st, FileMenuTargets{s.show_settings, s.show_about, ctx.get_resource_mut<RecentFiles>(),
                                  action<u::LoadDocument>(ctx), action<u::PickDocument>(ctx)});
    ImGui::EndPopup();
  }
}

}  // namespace

// Turns a one-based number into a page index. With 10 pages, 3.4 gives index 2, 0 gives 0 and 99
// gives 9. A count of 0 returns nothing, before page_count - 1 could wrap around.
std::optional<uint64_t> page_for_field(double value, uint64_t page_count) {
  if (page_count == 0 || !std::isfinite(value)) return std::nullopt;
  const double last = double(page_count - 1);
  return uint64_t(std::clamp(std::round(value) - 1.0, 0.0, last));
}

// Percent to factor: 250 gives 2.5, and 0 is raised to 0.1 percent, giving 0.001, so the zoom is
// never zero or negative. Finiteness is tested after narrowing, since a large double can become
// infinite as a float.
std::optional<float> zoom_for_field(double percent) {
  const float p = float(percent);
  if (!std::isfinite(p)) return std::nullopt;
  return std::max(p, 0.1f) / 100.0f;
}

// Wraps into one turn and converts to radians: -90 leaves the remainder -90, becomes 270 and gives
// about 4.712.
std::optional<float> rotation_for_field(double degrees) {
  const float d = float(degrees);
  if (!std::isfinite(d)) return std::nullopt;
  double r = std::fmod(double(d), 360.0);
  if (r < 0.0) r += 360.0;
  // A tiny negative remainder plus 360 can round to exactly 360, which is the same as 0.
  if (r >= 360.0) r = 0.0;
  return float(r * kRadiansPerDegree);
}

// Without settings nothing is drawn and no space is taken from the free area. Without a document
// the strip shows the file menu button alone.
void toolbar(kd::app::SystemContext& ctx, UiState& s) {
  const AppSettings* st = ctx.get_resource<AppSettings>();
  if (st == nullptr) return;
  Document* doc = ctx.get_resource_mut<Document>();
  // Cleared in each drawn frame, so the text lasts no longer than the hover that fills it in.
  s.toolbar_hover.clear();
  HoverReport hover{&s.toolbar_hover};

  const UiFonts& fonts = current_fonts();
  const float icon = fonts.icons != nullptr ? fonts.icons->FontSize : ImGui::GetFontSize();
  const ImGuiStyle& style = ImGui::GetStyle();
  float height = std::max(icon, ImGui::GetFontSize()) + 2 * style.WindowPadding.y;
  // In the first frame there is no such window yet and the estimate from the font sizes stands.
  if (const ImGuiWindow* last = ImGui::FindWindowByName(kToolbarWindow); last != nullptr) {
    // As tall as the row drew last time, so that no vertical scroll bar
    // appears; the sideways one takes room of its own when the row is too wide.
    height = std::max(height, std::ceil(last->ContentSize.y) + 2 * style.WindowPadding.y);
    // The half pixel of slack keeps rounding from making room for a scroll bar when the row just
    // fits.
    if (last->ContentSize.x + 2 * style.WindowPadding.x > last->Size.x + 0.5f) height += style.ScrollbarSize;
  }
  s.toolbar_height = height;

  const bool open = begin_top_panel(s, kToolbarWindow, height, ImGuiWindowFlags_HorizontalScrollbar);
  if (open) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(points(4.0f), style.ItemSpacing.y));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(points(2.0f), 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    // Pushed on top of the spacing above for the file menu button alone, and popped before the
    // document's groups are drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    file_menu_button(ctx, s, *st);
    ImGui::PopStyleVar();
    if (doc != nullptr) document_items(ctx, s, *doc, *st, hover);
    ImGui::PopStyleColor();
    // The three left are the item spacing, the frame padding and the border size.
    ImGui::PopStyleVar(3);
  }
  // Called even when the panel reports itself closed: ImGui needs an End for each Begin, and the
  // strip's height still has to be taken from the free area.
  end_top_panel(s);
}

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
