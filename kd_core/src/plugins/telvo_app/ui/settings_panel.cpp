#include "plugins/telvo_app/ui/settings_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

using settings::AppSettings;
using settings::kDefaultAppSettings;

// The remembered content width, in the toolkit's memory of this window.
constexpr const char* kWidthKey = "settings_panel_width";

void with_font(ImFont* font, float scale, const auto& body) {
  if (font != nullptr) ImGui::PushFont(font);
  ImGui::SetWindowFontScale(scale);
  body();
  ImGui::SetWindowFontScale(1.0f);
  if (font != nullptr) ImGui::PopFont();
}

void action_buttons(SettingsPanelInputs& in) {
  if (small_icon_button(!settings_equal(in.edited, in.saved), 0xE248, "Save")) {
    // The saved copy follows only once the store reports the file written.
    if (in.save_request != nullptr) in.save_request->set(utils::SaveAppSettings{});
  }
  ImGui::SameLine();
  if (small_icon_button(!settings_equal(in.edited, in.saved), 0xE024, "Discard all changes made to the settings")) {
    in.edited = in.saved;
  }
  ImGui::SameLine();
  if (small_icon_button(!settings_equal(in.edited, kDefaultAppSettings), 0xE760,
                        "Reset all settings to their default value")) {
    in.edited = kDefaultAppSettings;
  }
  if (in.save_error) {
    ImGui::TextColored(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), "Failed to save settings");
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(in.save_error->c_str());
    ImGui::PopTextWrapPos();
  }
}

bool section(const char* title) {
  bool open = false;
  with_font(current_fonts().title, 24.0f / kTitleSize, [&] { open = ImGui::CollapsingHeader(title); });
  note_item(title);
  return open;
}

// A three-column grid (label, control, buttons) striped every second row.
bool begin_grid(const char* id) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(20.0f), points(4.0f)));
  const bool open = ImGui::BeginTable(id, 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit);
  if (!open) ImGui::PopStyleVar();
  return open;
}
// Returns the width the grid's columns want, whatever the panel gives it.
float end_grid() {
  const ImGuiTable* table = ImGui::GetCurrentTable();
  const float wanted = table != nullptr ? table->ColumnsAutoFitWidth : 0.0f;
  ImGui::EndTable();
  ImGui::PopStyleVar();
  return wanted;
}

}  // namespace

bool settings_field_equal(float a, float b) { return a == b; }


bool settings_equal(const AppSettings& a, const AppSettings& b) {
#define KD_FIELD_EQUAL(name) \
  if (!settings_field_equal(a.name, b.name)) return false;
  KD_APP_SETTINGS_FIELDS(KD_FIELD_EQUAL)
#undef KD_FIELD_EQUAL
  return true;
}

bool small_icon_button(bool enabled, char32_t icon, const char* hover_text) {
  ImGui::PushID(hover_text);
  ImGui::BeginDisabled(!enabled);
  // The toolkit only fades a disabled button a little; a grey icon says it plainly.
  if (!enabled) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  const bool clicked = icon_glyph_button(icon);
  if (!enabled) ImGui::PopStyleColor();
  note_item(hover_text);
  if (enabled && hovered_long_enough()) ImGui::SetTooltip("%s", hover_text);
  ImGui::EndDisabled();
  ImGui::PopID();
  return clicked && enabled;
}

void take_save_report(SettingsPanelInputs& in) {
  if (in.save_report == nullptr || in.save_report->serial == in.seen_save_serial) return;
  in.seen_save_serial = in.save_report->serial;
  if (in.save_report->saved) {
    in.saved = in.save_report->written;
    in.save_error.reset();
  } else {
    in.save_error = in.save_report->reason;
  }
}

float settings_panel_width() {
  // The contents' width of the previous frame, kept by the contents under their own key.
  ImGuiWindow* window = ImGui::FindWindowByName("##settings_panel");
  const float remembered = window != nullptr ? window->StateStorage.GetFloat(ImHashStr(kWidthKey, 0, window->ID), 0.0f) : 0.0f;
  // In points, as the side panels take their widths.
  return std::max(200.0f, (remembered + 2.0f * ImGui::GetStyle().WindowPadding.x) / points(1.0f));
}

bool settings_panel_contents(SettingsPanelInputs& in) {
  take_save_report(in);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID width_id = ImGui::GetID(kWidthKey);
  const float remembered = storage->GetFloat(width_id, 0.0f);
  if (remembered > 0.0f) ImGui::Dummy(ImVec2(remembered, 0.0f));

  panel_header("Settings", in.show);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, points(8.0f)));
  ImGui::Separator();
  ImGui::BeginGroup();
  action_buttons(in);
  ImGui::EndGroup();
  const float action_width = ImGui::GetItemRectSize().x;
  ImGui::Separator();

  bool capturing = false;
  bool changed = false;
  float content_width = 0.0f;
  if (ImGui::BeginChild("settings_sections", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, ImVec4(1.0f, 1.0f, 1.0f, 10.0f / 255.0f));
    ImGui::PushStyleColor(ImGuiCol_TableRowBg, ImVec4(0, 0, 0, 0));
    const auto grid = [&](const char* title, const char* id, const auto& rows) {
      if (!section(title)) return;
      if (!begin_grid(id)) return;
      rows();
      content_width = std::max(content_width, end_grid());
    };
    grid("General", "settings_general_section", [&] { changed |= general_settings_grid(in.edited, in.saved); });
    grid("Keybindings", "settings_keybindings_section", [&] { keybinding_settings_grid(in, capturing); });
    grid("Navigation", "settings_navigation_section", [&] { changed |= navigation_settings_grid(in.edited, in.saved); });
    grid("Find", "settings_find_section", [&] { changed |= find_settings_grid(in.edited, in.saved); });
    grid("Graphics", "settings_graphics_section", [&] { changed |= graphics_settings_grid(in.edited, in.saved); });
    ImGui::PopStyleColor(2);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // A typed value may lie outside what the program can use ("1e39", a zero
  // error bound): edits go through the same correction as the file's values.
  if (changed) in.edited = settings::sanitize_settings(in.edited);
  // Room for the vertical scroll bar, which follows the scale as the rest does.
  const float width = std::max(action_width, content_width + std::max(points(16.0f), ImGui::GetStyle().ScrollbarSize));
  // The panel takes the new width in the next frame, which must then come.
  in.redraw = width != remembered;
  storage->SetFloat(width_id, width);
  return capturing;
}

}  // namespace kd_core::plugins::telvo_app::ui
