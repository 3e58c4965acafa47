/*
 * Draws the toolbar's buttons and preset menus and the hover texts that go with them. A button is
 * submitted first and its click kept; show_hover then asks about that same item, and a tooltip of
 * label and keycaps opens if the pointer has rested long enough. The same words go to the
 * HoverReport as plain text when it has a string to fill. The preset menus reuse keycap beside
 * their buttons, close the popup on a choice and hand the value back to the caller, which has to
 * apply it.
 */
#include "plugins/telvo_app/ui/toolbar/toolbar_buttons.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "plugins/telvo_app/ui/binding_text.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {
namespace {

using settings::Keybinding;

constexpr ImU32 kKeycapOutline = IM_COL32(96, 96, 96, 255);
constexpr ImU32 kKeycapText = IM_COL32(160, 160, 160, 255);
constexpr ImU32 kOverrideOutline = IM_COL32(230, 150, 70, 255);

// The tooltip frame sits 2 points tighter above and below than other popups.
void begin_tight_tooltip() {
  const ImVec2 p = ImGui::GetStyle().WindowPadding;
  // A window takes its padding when it begins, so the value is popped right after BeginTooltip and
  // the contents keep the normal style. A padding of 8 becomes 6 at scale 1, and never less than
  // 0. The caller ends the tooltip.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(p.x, std::max(0.0f, p.y - points(2.0f))));
  ImGui::BeginTooltip();
  ImGui::PopStyleVar();
}

// Asks about the last submitted item, so it has to be called before another widget is drawn.
bool show_hover() { return ImGui::IsItemHovered() && hovered_long_enough(); }

void hover_label(std::string_view label) {
  // Lowers the text by the frame padding, level with the keycaps' text. The trailing SameLine
  // leaves the cursor on this row for the first keycap.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::SameLine(0.0f, points(8.0f));
}

}  // namespace

std::string hover_words(std::string_view label, std::initializer_list<const Keybinding*> bindings) {
  std::string out(label);
  for (const Keybinding* b : bindings) {
    out += ' ';
    out += binding_text(*b);
  }
  return out;
}

void keycap(const Keybinding& binding) {
  const std::string text = binding_text(binding);
  const ImVec2 pad{points(4.0f), ImGui::GetStyle().FramePadding.y};
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect bb(at, ImVec2(at.x + size.x + 2 * pad.x, at.y + size.y + 2 * pad.y));
  // Space is reserved before the visibility test, so a clipped keycap still takes its place in the
  // row. The id 0 makes it an item that cannot be activated.
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRect(bb.Min, bb.Max, kKeycapOutline, points(4.0f), 0, points(1.0f));
  draw->AddText(ImVec2(bb.Min.x + pad.x, bb.Min.y + pad.y), kKeycapText, text.c_str());
}

void hover_row(std::string_view label, std::initializer_list<const Keybinding*> bindings) {
  hover_label(label);
  bool first = true;
  for (const Keybinding* b : bindings) {
    // Skipped for the first keycap: hover_label has already continued the row, and a second
    // SameLine would replace its 8-point gap with the default spacing.
    if (!first) ImGui::SameLine();
    keycap(*b);
    first = false;
  }
}

bool icon_button(char32_t glyph, std::string_view label, std::initializer_list<const Keybinding*> bindings,
                 HoverReport report) {
  const bool clicked = icon_glyph_button(glyph);
  if (show_hover()) {
    begin_tight_tooltip();
    hover_row(label, bindings);
    ImGui::EndTooltip();
    // Written only while the hover text shows; otherwise the caller's string keeps its old
    // contents.
    if (report.shown != nullptr) *report.shown = hover_words(label, bindings);
  }
  return clicked;
}

void mode_button(mouse::ActiveMouseMode& active, settings::MouseMode mode, char32_t glyph, std::string_view label,
                 const Keybinding& binding, HoverReport report) {
  const UiFonts& fonts = current_fonts();
  if (fonts.icons != nullptr) ImGui::PushFont(fonts.icons);
  const std::string text = icon_text(glyph);
  // Measured while the icon font is pushed, because Selectable gets an explicit size here: a 16 by
  // 16 glyph with padding 4 by 3 gives 24 by 22.
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const bool clicked =
      ImGui::Selectable(text.c_str(), active.selected == mode, 0, ImVec2(size.x + 2 * pad.x, size.y + 2 * pad.y));
  // Popped before the tooltip, so the label and help table are not drawn in the icon font. The
  // condition must match the push above.
  if (fonts.icons != nullptr) ImGui::PopFont();
  // A click on the chosen mode leaves it chosen; it does not toggle off.
  if (clicked && active.selected != mode) active.selected = mode;
  // Kept now, while the button is the last item, for the outline drawn after the tooltip.
  const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (show_hover()) {
    begin_tight_tooltip();
    hover_row(label, {&binding});
    ImGui::Separator();
    const auto help = mouse::mouse_help(mode);
    // The columns stand 24 points apart through the cells' own padding, which
    // the table measures, so that the hover text grows to the longest line.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(12.0f), ImGui::GetStyle().CellPadding.y));
    if (ImGui::BeginTable("##mouse_help", 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
      for (size_t i = 0; i < help.size(); ++i) {
        ImGui::TableNextRow();
        if (i % 2 == 0) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, IM_COL32(10, 10, 10, 0));
        ImGui::TableSetColumnIndex(0);
        ImGui::TextUnformatted(help[i].name.data(), help[i].name.data() + help[i].name.size());
        ImGui::TableSetColumnIndex(1);
        ImGui::TextUnformatted(help[i].description.data(), help[i].description.data() + help[i].description.size());
      }
      ImGui::EndTable();
    }
    // Stands outside the table's if, so the push is undone even when BeginTable returns false.
    ImGui::PopStyleVar();
    ImGui::EndTooltip();
    if (report.shown != nullptr) *report.shown = hover_words(label, {&binding});
  }
  // Drawn after EndTooltip, when the current draw list is the toolbar's again. It is independent
  // of the selection, so one button can be selected while another is outlined.
  if (active.override_mode == mode) {
    ImGui::GetWindowDrawList()->AddRect(ImVec2(rect.Min.x + 1, rect.Min.y + 1), ImVec2(rect.Max.x - 1, rect.Max.y - 1),
                                        kOverrideOutline, 2.0f, 0, 2.0f);
  }
}

namespace {

// A preset's row: a button 36 points wide and the chord that does the same.
bool preset_item(const char* text, const Keybinding& binding) {
  const bool clicked = ImGui::Button(text, ImVec2(points(36.0f), 0.0f));
  ImGui::SameLine();
  keycap(binding);
  return clicked;
}

}  // namespace

std::optional<float> rotation_presets(const settings::AppSettings& s) {
  // The nearest floats to the quarter turns: pi itself gives the half turn.
  struct Preset {
    const char* text;
    const Keybinding* binding;
    float angle;
  };
  const Preset presets[] = {{"0°", &s.kb_set_rotation_0, 0.0f},
                            {"90°", &s.kb_set_rotation_90, 1.5707964f},
                            {"180°", &s.kb_set_rotation_180, 3.1415927f},
                            {"270°", &s.kb_set_rotation_270, 4.712389f}};
  for (const Preset& p : presets) {
    if (preset_item(p.text, *p.binding)) {
      ImGui::CloseCurrentPopup();
      // Returns at once, so the rows after the clicked one are missing from this frame, in which
      // the popup is closing anyway. The 90° row gives 1.5707964.
      return p.angle;
    }
  }
  return std::nullopt;
}

std::optional<float> zoom_presets(const settings::AppSettings& s) {
  // Held until the end rather than returned at once, so the keycap is drawn in the click's frame
  // too. The level is a factor, 1.0 for 100 %.
  std::optional<float> out;
  if (ImGui::Button("100%")) {
    out = 1.0f;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  keycap(s.kb_set_zoom_100);
  return out;
}

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
