// The rows of the settings panel's sections: a label with its hover text, the
// control, and the row's Discard and Reset buttons.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/settings_panel.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

using settings::AppSettings;
using settings::kDefaultAppSettings;

// In points: each use goes through points(), so the controls follow the interface scale. Combo
// boxes take 1.4 times this, 154 points.
constexpr float kFieldWidth = 110.0f;

// Speaks for the item drawn just before the call, so it must follow that item directly. The text
// wraps at 28 font heights, 448 pixels for a 16 pixel font. It is printed unformatted because
// several texts hold a percent sign, such as "100% zoom".
void hover_text(const char* text) {
  if (!hovered_long_enough()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// One row: label, control, buttons. `control` edits the field and says whether it changed it.
template <class T, class Control>
bool row(AppSettings& edited, const AppSettings& saved, T AppSettings::*field, const char* label, const char* hover,
         Control&& control) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  // Text has no frame of its own; this lowers the label so that its baseline meets that of the
  // framed control in the next column.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  hover_text(hover);
  // Most controls call themselves "##value" and each row has a "Discard" and a "Reset" button. The
  // label on the ID stack is what keeps their IDs apart, so two rows of one grid must not share a
  // label.
  ImGui::PushID(label);
  ImGui::TableNextColumn();
  // The control runs before the buttons, so Discard and Reset are enabled by the value as it
  // stands after this frame's edit.
  const bool changed = control(edited.*field);
  note_item(label);
  ImGui::TableNextColumn();
  // A click here writes the field but is not part of the result: the row reports only what its
  // control changed.
  settings_row_buttons(edited.*field, saved.*field, kDefaultAppSettings.*field, label);
  ImGui::PopID();
  return changed;
}

// A stored value outside the range is brought into it as soon as the row is shown.
template <class T>
bool limit(T& v, T low, T high) {
  // Both ends are allowed values. The result counts as a change of the setting, so a value
  // corrected here also makes the panel run sanitize_settings, though the user touched nothing.
  if (v < low) {
    v = low;
    return true;
  }
  if (v > high) {
    v = high;
    return true;
  }
  return false;
}

// Builds a control for row(). The bounds and the format pointer are captured by copy, so the
// returned lambda may outlive this call, while the format string itself must live on; the callers
// pass literals.
auto drag_float(float speed, float low, float high, const char* format) {
  return [=](float& v) {
    // The widget clamps what the user enters, not a value that was already outside when it was
    // drawn, hence the separate step before it.
    bool changed = limit(v, low, high);
    ImGui::SetNextItemWidth(points(kFieldWidth));
    // Joined with |= so that a correction made by limit is still reported in a frame without a
    // drag.
    changed |= ImGui::DragFloat("##value", &v, speed, low, high, format, ImGuiSliderFlags_AlwaysClamp);
    return changed;
  };
}

// Anything but uint64_t is taken as 32 bits unsigned, so T must be uint64_t or uint32_t. With
// another type the toolkit would read and write the field at the wrong size or sign.
template <class T>
constexpr ImGuiDataType data_type() {
  return std::is_same_v<T, uint64_t> ? ImGuiDataType_U64 : ImGuiDataType_U32;
}

// The whole-number counterpart of drag_float. DragScalar takes untyped pointers, so the value,
// both bounds and the data type must agree on T, and the format must fit it too: "%llu" for
// uint64_t, "%u" for uint32_t. At a speed of 0.25, four pixels of mouse movement make one unit.
template <class T>
auto drag_whole(float speed, T low, T high, const char* format) {
  return [=](T& v) {
    bool changed = limit(v, low, high);
    ImGui::SetNextItemWidth(points(kFieldWidth));
    changed |= ImGui::DragScalar("##value", data_type<T>(), &v, speed, &low, &high, format, ImGuiSliderFlags_AlwaysClamp);
    return changed;
  };
}

// Typed text is taken only when the field lets go of the keyboard; a drag is taken at once.
bool recent_files_field(uint64_t& v) {
  bool changed = limit<uint64_t>(v, 0, 256);
  // The widget works on a copy, because it reports a change while the text is still being typed.
  // Going from 10 to 120 by keyboard passes through 1 and 12, which stay in the copy; the setting
  // goes from 10 straight to 120.
  uint64_t shown = v;
  const uint64_t low = 0, high = 256;
  ImGui::SetNextItemWidth(points(kFieldWidth));
  const bool edited = ImGui::DragScalar("##value", ImGuiDataType_U64, &shown, 0.25f, &low, &high, "%llu",
                                        ImGuiSliderFlags_AlwaysClamp);
  // A drag field turns into a text field on Ctrl+click. This tells the two apart, and must come
  // right after the widget, since GetItemID names the last item.
  const bool typing = ImGui::TempInputIsActive(ImGui::GetItemID());
  // Three cases: a drag changes the setting at once, text still being typed is held back, and text
  // is taken in the frame in which the field is left after an edit.
  if (edited && (!typing || ImGui::IsItemDeactivatedAfterEdit())) {
    v = shown;
    changed = true;
  }
  return changed;
}

// The setting is a zoom factor, the field shows what it adds in percent: 1.25 appears as 25%, and
// 25 entered is stored as 25 / 100 + 1 = 1.25.
bool zoom_step_field(float& stored) {
  float shown = (stored - 1.0f) * 100.0f;
  ImGui::SetNextItemWidth(points(kFieldWidth));
  // Leaving early matters: converting to percent and back in floats could shift the stored factor
  // slightly, and the row would then differ from the saved copy without an edit.
  if (!ImGui::DragFloat("##value", &shown, 1.0f, 1.0f, 1000.0f, "%g%%", ImGuiSliderFlags_AlwaysClamp)) return false;
  stored = std::clamp(shown / 100.0f + 1.0f, 1.01f, 10.0f);
  return true;
}

// The setting is a fraction of the window's size, shown in percent: 0.05 appears as 5%. The slider
// ends at 99, so an edit leaves the margin below the whole window. The toolkit rounds to the shown
// format, so dragging moves in whole percents.
bool margin_slider(float& stored) {
  float shown = stored * 100.0f;
  ImGui::SetNextItemWidth(points(kFieldWidth));
  // As with the zoom step, an untouched slider writes nothing back, which keeps the stored
  // fraction exact.
  if (!ImGui::SliderFloat("##value", &shown, 0.0f, 99.0f, "%.0f%%", ImGuiSliderFlags_AlwaysClamp)) return false;
  stored = shown / 100.0f;
  return true;
}

// The logarithmic scale gives the small errors most of the slider's length: its middle is about
// 0.022, not 0.25. The lower end stays above zero, since a zero error bound is not usable. Unlike
// the drag fields, a stored value outside the range is left alone until the user moves the slider.
bool approximation_slider(float& v) {
  ImGui::SetNextItemWidth(points(kFieldWidth));
  return ImGui::SliderFloat("##value", &v, 0.001f, 0.5f, "%.3f",
                            ImGuiSliderFlags_Logarithmic | ImGuiSliderFlags_AlwaysClamp);
}

// The ID can be the same for each check box because row() has pushed the label.
bool check_box(bool& flag) { return ImGui::Checkbox("##value", &flag); }

struct Choice {
  const char* text;
  // May be null, in which case the entry gets no tooltip.
  const char* hover;
};

// Builds a control that picks an enum value from a table. The value's number is the index into the
// table, unchecked, so the entries must stand in the order of the enum and cover each value the
// field can hold. The table is captured by reference and must outlive the control; the ones used
// here are constants of this file.
template <class E, size_t N>
auto combo_box(const char* id, const Choice (&choices)[N]) {
  return [id, &choices](E& value) {
    bool changed = false;
    ImGui::SetNextItemWidth(points(kFieldWidth * 1.4f));
    // The closed box shows the current entry's text. BeginCombo is true only while the list is
    // open, and EndCombo may be called only then.
    if (ImGui::BeginCombo(id, choices[static_cast<size_t>(value)].text)) {
      for (size_t i = 0; i < N; ++i) {
        const bool current = static_cast<size_t>(value) == i;
        // Picking the entry that is already current closes the list without reporting a change.
        if (ImGui::Selectable(choices[i].text, current) && !current) {
          value = static_cast<E>(i);
          changed = true;
        }
        // Inside the loop, so that the tooltip belongs to the entry just drawn.
        if (choices[i].hover != nullptr) hover_text(choices[i].hover);
      }
      ImGui::EndCombo();
    }
    return changed;
  };
}

// Indexed by UiScaling: entry i reads 100 + 25 * i percent, so the value 4 shows "200%". A new
// step must go into the enum and this table at the same place.
constexpr Choice kScalings[] = {{"100%", nullptr}, {"125%", nullptr}, {"150%", nullptr}, {"175%", nullptr},
                                {"200%", nullptr}, {"225%", nullptr}, {"250%", nullptr}, {"275%", nullptr},
                                {"300%", nullptr}, {"325%", nullptr}, {"350%", nullptr}, {"375%", nullptr},
                                {"400%", nullptr}};
// Indexed by TransparencyMode; changing the order here would make the box set a different mode
// from the one it names.
constexpr Choice kTransparencyModes[] = {
    {"Off", "Makes all transparent graphics opaque. Maximizes performance at the cost of visual fidelity."},
    {"Images Only",
     "Preserves transparency in images but makes other graphics opaque. Strikes a balance between visual fidelity "
     "and performance, while prioritizing performance."},
    {"Geometry Only",
     "Preserves transparency in geometry and text but makes other graphics opaque. Strikes a balance between visual "
     "fidelity and performance, while prioritizing performance."},
    {"Images And Geometry",
     "Preserves transparency in simple graphics but ignores complex transparent effects. Maximizes visual fidelity "
     "without resorting to expensive calculations, thus striking a balance between visual fidelity and performance, "
     "while prioritizing visual fidelity."},
    {"Full",
     "Preserves all transparency, including complex effects. Maximizes fidelity but may significantly impact "
     "performance and VRAM usage."}};
// This table and the vertical one are both indexed by FindMatchCentering, so their entries must
// keep the same order.
constexpr Choice kHorizontalCentering[] = {
    {"Always", "Always center the match horizontally"},
    {"If Not Visible", "Center the match horizontally only if it's not currently visible"},
    {"Never", "Don't center horizontally; adjust the view as little as possible"}};
constexpr Choice kVerticalCentering[] = {
    {"Always", "Always center the match vertically"},
    {"If Not Visible", "Center the match vertically only if it's not currently visible"},
    {"Never", "Don't center vertically; adjust the view as little as possible"}};

// Bytes 0 to 255 become 0.0 to 1.0, the range the toolkit's color widgets use.
ImVec4 to_float(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}
// Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest byte. This makes
// the way through to_float and back exact: 128 becomes about 0.50196, then 128.5, then 128 again.
// The clamp keeps the cast within a byte's range.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

// The toolkit's picker works on sRGB values with straight alpha, the form the
// bytes are stored in, so a picker opened and closed writes nothing back.
bool srgba_button(settings::Srgba& c) {
  ImVec4 v = to_float(c.red, c.green, c.blue, c.alpha);
  // ColorEdit4 takes the address of four floats in a row, which the ImVec4 provides from x on.
  // Without a change the function returns before the bytes are written.
  if (!ImGui::ColorEdit4("##value", &v.x, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_AlphaPreviewHalf |
                                              ImGuiColorEditFlags_AlphaBar))
    return false;
  c = {to_byte(v.x), to_byte(v.y), to_byte(v.z), to_byte(v.w)};
  return true;
}

bool srgb_button(settings::Srgb& c) {
  // The 255 only fills the fourth component: ColorEdit3 reads and writes three floats, and the
  // alpha is dropped afterwards.
  ImVec4 v = to_float(c.red, c.green, c.blue, 255);
  if (!ImGui::ColorEdit3("##value", &v.x, ImGuiColorEditFlags_NoInputs)) return false;
  c = {to_byte(v.x), to_byte(v.y), to_byte(v.z)};
  return true;
}

}  // namespace

bool selectable_icon_button(settings::MouseMode& value, settings::MouseMode option, char32_t icon, const char* hover) {
  ImFont* icons = current_fonts().icons;
  // The icon font has to be active both for measuring and for drawing the glyph. It may be
  // missing, so the push and the pop are each tied to the same check.
  if (icons != nullptr) ImGui::PushFont(icons);
  const std::string text = icon_text(icon);
  // Given to the Selectable as its size, because by default it would stretch over the available
  // width and leave no room for a second icon beside it.
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  // Keeps the buttons of one group apart by their option, even if two used the same icon.
  ImGui::PushID(static_cast<int>(option));
  const bool clicked = ImGui::Selectable(text.c_str(), value == option, 0, size);
  ImGui::PopID();
  // Popped before the tooltip, whose words would otherwise be drawn in the icon font.
  if (icons != nullptr) ImGui::PopFont();
  hover_text(hover);
  // A click on the option already selected changes nothing and is not reported.
  if (clicked && value != option) {
    value = option;
    return true;
  }
  return false;
}

namespace {
bool mouse_mode_buttons(settings::MouseMode& mode) {
  bool changed = selectable_icon_button(mode, settings::MouseMode::Select, 0xE1DC, "Select Mode");
  ImGui::SameLine();
  // The |= evaluates its right side in any case. A short-circuiting || would skip drawing this
  // button in the frame in which the first one was clicked.
  changed |= selectable_icon_button(mode, settings::MouseMode::Pan, 0xE0A4, "Pan Mode");
  return changed;
}
}  // namespace

// Like the other grids, this draws its rows from top to bottom and gathers their results with |=,
// which still calls the later rows once one has changed. A true result makes
// settings_panel_contents pass the edited record through sanitize_settings.
bool general_settings_grid(AppSettings& e, const AppSettings& s) {
  bool c = false;
  c |= row(e, s, &AppSettings::ui_scaling, "UI Scaling", "Makes the interface larger",
           combo_box<settings::UiScaling>("##ui_scaling_combo", kScalings));
  // The lower bound of 1 keeps the density above zero.
  c |= row(e, s, &AppSettings::screen_dpi, "Screen DPI",
           "The physical pixel density (pixels per inch) of your screen. This value is used to calibrate zoom levels "
           "so that, when viewed at 100% zoom, the document will appear on your screen at the exact same size as it "
           "would if printed.",
           drag_float(1.0f, 1.0f, 65535.0f, "%g"));
  c |= row(e, s, &AppSettings::default_mouse_mode, "Default Mode", "The mode that is selected upon launch",
           mouse_mode_buttons);
  c |= row(e, s, &AppSettings::enable_dark_mode_by_default, "Enable Dark Mode By Default",
           "Should Dark Mode be enabled when starting the application?", check_box);
  c |= row(e, s, &AppSettings::text_selection_color, "Text Selection Color", "The color used to highlight selected text",
           srgba_button);
  c |= row(e, s, &AppSettings::background_color, "Background Color", "The color shown in the area around the document",
           srgb_button);
  // Has its own control instead of drag_whole, so that half-typed numbers do not reach the
  // setting.
  c |= row(e, s, &AppSettings::max_recent_files, "Maximum Recent Files",
           "The maximum number of files to display in the recent files list", recent_files_field);
  c |= row(e, s, &AppSettings::fit_maintain_rotation, "Keep Rotation When Fitting",
           "Should the current rotation be preserved when fitting the page in the window?", check_box);
  c |= row(e, s, &AppSettings::fit_margin, "Fit Margin",
           "When fitting the page in the window, how much margin to leave between the window's edge and the page, as "
           "a percentage of the window's size",
           margin_slider);
  c |= row(e, s, &AppSettings::fill_maintain_rotation, "Keep Rotation When Filling",
           "Should the current rotation be preserved when filling the window with the page?", check_box);
  c |= row(e, s, &AppSettings::fill_margin, "Fill Margin",
           "When filling the window with the page, how much margin to leave between the window's edge and the page, "
           "as a percentage of the window's size",
           margin_slider);
  return c;
}

bool navigation_settings_grid(AppSettings& e, const AppSettings& s) {
  bool c = false;
  // At least 1, so that a step always moves the view.
  c |= row(e, s, &AppSettings::keybindings_pan_step, "Keybindings Pan Step", "How much to pan when using the keybindings",
           drag_whole<uint64_t>(0.25f, 1, 100000, "%llupx"));
  c |= row(e, s, &AppSettings::keybindings_zoom_step, "Keybindings Zoom Step",
           "How much to zoom in and out when using the keybindings", zoom_step_field);
  // Zero and a full turn are both left out, since neither would change the view: the range ends at
  // 0.1 and 359.9 degrees.
  c |= row(e, s, &AppSettings::keybindings_rotation_step, "Keybindings Rotation Step",
           "How much to rotate when using the keybindings", drag_float(1.0f, 0.1f, 359.9f, "%g\u00B0"));
  // One control serves the five sensitivity rows. It holds just its bounds and format, and the
  // field comes in with each call, so sharing it is harmless.
  const auto sensitivity = drag_float(0.01f, 0.01f, 100.0f, "%.2f");
  c |= row(e, s, &AppSettings::mouse_pan_factor, "Mouse Pan Sensitivity",
           "Multiplier for the pan speed when using the mouse", sensitivity);
  c |= row(e, s, &AppSettings::mouse_pan_factor_alternate, "Mouse Pan Sensitivity (Alternate)",
           "Alternate multiplier for the pan speed when using the mouse (hold Alt while panning to use)", sensitivity);
  c |= row(e, s, &AppSettings::mouse_zoom_factor, "Mouse Zoom Sensitivity",
           "Multiplier for the zoom speed when using the mouse", sensitivity);
  c |= row(e, s, &AppSettings::mouse_zoom_factor_alternate, "Mouse Zoom Sensitivity (Alternate)",
           "Alternate multiplier for the zoom speed when using the mouse (hold Alt while zooming to use)", sensitivity);
  c |= row(e, s, &AppSettings::mouse_scroll_factor, "Mouse Scroll Sensitivity",
           "Multiplier for the scroll speed when using the mouse", sensitivity);
  return c;
}

bool find_settings_grid(AppSettings& e, const AppSettings& s) {
  bool c = false;
  // Zero is allowed here and stands for no characters around the match.
  c |= row(e, s, &AppSettings::find_context_length, "Context Length",
           "The number of additional characters shown before and after each match",
           drag_whole<uint64_t>(0.25f, 0, 1024, "%llu"));
  c |= row(e, s, &AppSettings::find_highlight_normal_color, "Match Highlight Color", "The color used to highlight matches",
           srgba_button);
  c |= row(e, s, &AppSettings::find_highlight_active_color, "Selected Match Highlight Color",
           "The color used to highlight the selected match", srgba_button);
  c |= row(e, s, &AppSettings::find_match_horizontal_centering, "Center Match Horizontally on Selection",
           "When should the selected match be centered horizontally?",
           combo_box<settings::FindMatchCentering>("##horizontal_centering_combo", kHorizontalCentering));
  c |= row(e, s, &AppSettings::find_match_vertical_centering, "Center Match Vertically on Selection",
           "When should the selected match be centered vertically?",
           combo_box<settings::FindMatchCentering>("##vertical_centering_combo", kVerticalCentering));
  c |= row(e, s, &AppSettings::find_match_maintain_rotation, "Keep Rotation When Selecting Match",
           "Should the current rotation be preserved when selecting a match?", check_box);
  c |= row(e, s, &AppSettings::find_match_maintain_zoom, "Keep Zoom When Selecting Match",
           "Should the current zoom be preserved when selecting a match?", check_box);
  c |= row(e, s, &AppSettings::find_match_margin, "Match Margin",
           "When selecting a match, how much space to leave between the match and the window's edge, as a percentage "
           "of the window's size",
           margin_slider);
  return c;
}

bool graphics_settings_grid(AppSettings& e, const AppSettings& s) {
  // The range is that of the type itself, so limit never changes these values; zero is a valid
  // entry. Shared by the three rows that take plain counts.
  const auto count = drag_whole<uint64_t>(0.25f, 0, std::numeric_limits<uint64_t>::max(), "%llu");
  bool c = false;
  c |= row(e, s, &AppSettings::transparency_mode, "Transparency Mode",
           "Controls how transparent graphics are rendered. Higher settings improve visual fidelity but may "
           "significantly increase VRAM usage, reduce performance, and increase load times. Changes require reloading "
           "the document.",
           combo_box<settings::TransparencyMode>("##transparency_combo", kTransparencyModes));
  c |= row(e, s, &AppSettings::max_transparent_items, "Maximum Transparent Objects",
           "The maximum number of transparent objects that will be rendered on a single page. Additional transparent "
           "objects will be rendered opaquely. Rendering many transparent objects can significantly degrade "
           "performance. Changes require reloading the document.",
           count);
  // This setting is 32 bits wide, unlike the counts around it, hence the other type and the "%u"
  // format.
  c |= row(e, s, &AppSettings::desired_glyph_size, "Text Quality",
           "Determines the resolution of each character. Higher values improve clarity (especially for thin or complex "
           "fonts) but increase load times, RAM, and VRAM usage. Changes require reloading the document.",
           drag_whole<uint32_t>(0.25f, 16, 192, "%u"));
  c |= row(e, s, &AppSettings::max_error, "Maximum Approximation Error",
           "The maximum allowed deviation (in points, or 1/72 inch) between curved shapes and their straight-line "
           "approximations. Lower values produce smoother curves but can significantly increase load times, RAM usage, "
           "VRAM usage, and reduce performance. Changes require reloading the document.",
           approximation_slider);
  c |= row(e, s, &AppSettings::max_edges_per_solid_batch, "Solids Merge Limit",
           "The maximum total number of vertices in a group of solid shapes before the group is processed. Increasing "
           "this value can reduce RAM and VRAM usage and improve rendering performance by merging compatible solid "
           "shapes. Currently, higher values may cause some shapes to fail to render, so it is recommended to keep "
           "this setting at 0 for best visual accuracy. Changes require reloading the document.",
           count);
  c |= row(e, s, &AppSettings::max_edges_per_line_batch, "Lines Merge Limit",
           "The maximum total number of vertices in a group of lines before the group is processed. Increasing this "
           "value can reduce RAM and VRAM usage and improve rendering performance by merging compatible lines. "
           "Currently, higher values may cause some lines to fail to render, so it is recommended to keep this "
           "setting at 0 for best visual accuracy. Changes require reloading the document.",
           count);
  return c;
}

namespace {
// One line of the keybinding table. The member pointer lets the same row be applied to the edited,
// the saved and the default record.
struct KeybindingRow {
  settings::Keybinding AppSettings::*field;
  const char* title;
  const char* description;
};
#define KD_ROW(name, title, description) {&AppSettings::name, title, description}
// The order here is the order on the panel. The titles also serve as the rows' IDs, so no two may
// be equal; the secondary and smooth variants differ from their plain ones by the suffix.
constexpr KeybindingRow kKeybindingRows[] = {
    KD_ROW(kb_pick_document, "Open File", "Opens the file picker"),
    KD_ROW(kb_reload_document, "Reload File", "Reloads the current file"),
    KD_ROW(kb_toggle_toolbar, "Toolbar", "Toggles the toolbar"),
    KD_ROW(kb_toggle_settings, "Settings", "Toggles the Settings panel"),
    KD_ROW(kb_toggle_outline, "Outline", "Toggles the Outline panel"),
    KD_ROW(kb_toggle_layers, "Layers", "Toggles the Layers panel"),
    KD_ROW(kb_show_find, "Find", "Opens the Find panel"),
    KD_ROW(kb_show_screenshot, "Screenshot", "Opens the Screenshot window"),
    KD_ROW(kb_toggle_dark_mode, "Dark Mode", "Toggles Dark Mode"),
    KD_ROW(kb_cycle_mouse_mode, "Cycle Mode", "Cycles between the Select and Pan modes"),
    KD_ROW(kb_prev_page, "Previous Page", "Goes to the previous page"),
    KD_ROW(kb_next_page, "Next Page", "Goes to the next page"),
    KD_ROW(kb_jump_to_page, "Jump To Page", "Jump to a page by typing its page number"),
    KD_ROW(kb_jump_backward, "Back", "Go back to the previous page you viewed"),
    KD_ROW(kb_jump_backward_secondary, "Back (Secondary)", "Secondary keybinding to go back to the previous page you viewed"),
    KD_ROW(kb_jump_forward, "Forward", "Go forward to the next page you viewed"),
    KD_ROW(kb_jump_forward_secondary, "Forward (Secondary)", "Secondary keybinding to go forward to the next page you viewed"),
    KD_ROW(kb_fit_page, "Fit Page", "Fits the page in the window"),
    KD_ROW(kb_fill_page, "Fill Page", "Fills the window with the page"),
    KD_ROW(kb_center_horizontally, "Center Horizontally", "Centers the page horizontally"),
    KD_ROW(kb_center_vertically, "Center Vertically", "Centers the page vertically"),
    KD_ROW(kb_pan_up_step, "Pan Up", "Pans up"),
    KD_ROW(kb_pan_down_step, "Pan Down", "Pans down"),
    KD_ROW(kb_pan_left_step, "Pan Left", "Pans left"),
    KD_ROW(kb_pan_right_step, "Pan Right", "Pans right"),
    KD_ROW(kb_pan_up_smooth, "Pan Up (Smooth)", "Pans up continuously"),
    KD_ROW(kb_pan_down_smooth, "Pan Down (Smooth)", "Pans down continuously"),
    KD_ROW(kb_pan_left_smooth, "Pan Left (Smooth)", "Pans left continuously"),
    KD_ROW(kb_pan_right_smooth, "Pan Right (Smooth)", "Pans right continuously"),
    KD_ROW(kb_zoom_out_step, "Zoom Out", "Zooms out"),
    KD_ROW(kb_zoom_in_step, "Zoom In", "Zooms in"),
    KD_ROW(kb_zoom_out_smooth, "Zoom Out (Smooth)", "Zooms out continuously"),
    KD_ROW(kb_zoom_in_smooth, "Zoom In (Smooth)", "Zooms in continuously"),
    KD_ROW(kb_set_zoom_100, "Actual Size", "Sets the zoom to 100%"),
    KD_ROW(kb_rotate_left_step, "Rotate Counterclockwise", "Rotates the page counterclockwise"),
    KD_ROW(kb_rotate_right_step, "Rotate Clockwise", "Rotates the page clockwise"),
    KD_ROW(kb_rotate_left_smooth, "Rotate Counterclockwise (Smooth)", "Rotates the page counterclockwise continuously"),
    KD_ROW(kb_rotate_right_smooth, "Rotate Clockwise (Smooth)", "Rotates the page clockwise continuously"),
    KD_ROW(kb_set_rotation_0, "Set Rotation To 0\u00B0", "Sets the rotation to 0\u00B0"),
    KD_ROW(kb_set_rotation_90, "Set Rotation To 90\u00B0", "Sets the rotation to 90\u00B0"),
    KD_ROW(kb_set_rotation_180, "Set Rotation To 180\u00B0", "Sets the rotation to 180\u00B0"),
    KD_ROW(kb_set_rotation_270, "Set Rotation To 270\u00B0", "Sets the rotation to 270\u00B0"),
    KD_ROW(kb_select_all_text, "Select All", "Selects all text on the current page"),
    KD_ROW(kb_copy_selected_text, "Copy", "Copies the selected text"),
    KD_ROW(kb_toggle_fullscreen, "Fullscreen", "Toggles fullscreen mode"),
    KD_ROW(kb_toggle_render_stats, "Render Stats", "Toggles the render stats"),
};
#undef KD_ROW
// Fails the build when an entry is added or lost without this number being changed too. It checks
// the count alone, not that each field appears once.
static_assert(std::size(kKeybindingRows) == 46);
}  // namespace

void keybinding_settings_grid(SettingsPanelInputs& in, bool& capturing) {
  // Done once, ahead of the rows, because the editors are handed the result. It reflects the
  // record before this frame's edits, so a binding changed below is compared with the others in
  // the next frame.
  mark_duplicate_keybindings(in.duplicates, in.edited);
  for (const KeybindingRow& r : kKeybindingRows) {
    row(in.edited, in.saved, r.field, r.title, r.description, [&](settings::Keybinding& binding) {
      // Gathered with |= so that a later row that is not capturing cannot clear what an earlier
      // one has set.
      capturing |= keybinding_editor(in.keys, in.mouse, in.duplicates, binding);
      // The row's result is not used here: this grid returns nothing, and a changed keybinding
      // does not send the record through sanitize_settings.
      return false;
    });
  }
}

}  // namespace kd_core::plugins::telvo_app::ui
