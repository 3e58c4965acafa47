/*
 * Draws the About panel with immediate-mode calls, rebuilding its contents in each frame it is
 * shown. `about_panel_contents` lays out the header, then `info_grid` with the version, build date
 * and link rows, then a scrolling child with two collapsible notices. Plain values and notices go
 * through `selectable_text`, links through `link_with_copy_button`. The links come from build-time
 * macros, and the notices are views over embedded byte arrays that are not copied.
 */
#include "plugins/telvo_app/ui/about_panel.hpp"

#include <imgui.h>

#include <string>

#include "plugins/telvo_app/cli_args.hpp"
#include "kd_date_core/calendar_date.hpp"
#include "kd_notices_licenses.embed.h"
#include "kd_notices_used.embed.h"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/settings_panel.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "utils/follow_link.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

std::string_view embedded(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A label whose text can be selected and copied: a read-only text field
// drawn like plain text.
void selectable_text(const char* id, std::string_view text, bool wide = false) {
  // The view's end is passed explicitly, so the measured size covers exactly its bytes.
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  // Room for a vertical scroll bar plus 2 keeps the longest line clear of the right edge; a wide
  // text gets one more line of height for its horizontal scroll bar.
  const ImVec2 box{size.x + style.ScrollbarSize + 2, size.y + (wide ? ImGui::GetTextLineHeight() : 0)};
  // The cast only satisfies the signature, as the read-only flag stops edits. The size counts a
  // terminator, so callers must pass a view whose next byte is a readable NUL.
  ImGui::InputTextMultiline(id, const_cast<char*>(text.data()), text.size() + 1, box,
                            ImGuiInputTextFlags_ReadOnly | (wide ? 0 : ImGuiInputTextFlags_NoHorizontalScroll));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void link_with_copy_button(const AboutLink& link) {
  if (link.shown.empty() || link.target.empty()) {
    ImGui::TextUnformatted("\u2014");
    return;
  }
  const std::string shown(link.shown);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.35f, 0.6f, 1.0f, 1.0f));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // Underlines the label along the bottom of its rectangle, in the text's own colour.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, ImGui::GetColorU32(ImVec4(0.35f, 0.6f, 1.0f, 1.0f)));
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Opened through the same opener as a document's links: web and mail only.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) {
      utils::open_external_uri(std::string(link.target));
    }
  }
  // The label makes the popup's id distinct for each row, as in "link_menu_Website".
  const std::string menu = "link_menu_" + std::string(link.label);
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup(menu.c_str());
  // Runs outside the hover test, because the pointer leaves the link to reach the button.
  // `EndPopup` may be called only when `BeginPopup` returned true.
  if (ImGui::BeginPopup(menu.c_str())) {
    if (ImGui::Button("Copy")) {
      utils::copy_to_clipboard(link.shown);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void info_grid() {
  if (!ImGui::BeginTable("about_info_grid", 2, ImGuiTableFlags_SizingFixedFit)) return;
  const std::string version = kProgramVersion.to_string();
  const std::string date = kd_date_core::fmt_date_with_month_name(kd_date_core::build_date());
  const auto text_row = [](const char* label, const std::string& value) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
    // The "##" prefix keeps the label out of the drawing but still gives each field its own id.
    selectable_text((std::string("##") + label).c_str(), value);
  };
  text_row("Version", version);
  text_row("Build Date", date);
  for (const AboutLink& link : {about_website(), about_documentation(), about_contact()}) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(std::string(link.label).c_str());
    ImGui::TableNextColumn();
    link_with_copy_button(link);
  }
  ImGui::EndTable();
}

}  // namespace

std::string_view third_party_used_notice() { return embedded(kd_notices_used, kd_notices_used_size); }
std::string_view third_party_licenses_notice() { return embedded(kd_notices_licenses, kd_notices_licenses_size); }

// The scheme is joined to the address at compile time. An empty address must give an empty target
// too, not a bare scheme, so that the row shows its dash.
AboutLink about_website() {
  return {"Website", KD_ABOUT_WEBSITE, std::string_view(KD_ABOUT_WEBSITE).empty() ? "" : "https://" KD_ABOUT_WEBSITE};
}
AboutLink about_documentation() {
  return {"Documentation", KD_ABOUT_DOCUMENTATION,
          std::string_view(KD_ABOUT_DOCUMENTATION).empty() ? "" : "https://" KD_ABOUT_DOCUMENTATION};
}
AboutLink about_contact() {
  return {"Contact", KD_ABOUT_CONTACT, std::string_view(KD_ABOUT_CONTACT).empty() ? "" : "mailto:" KD_ABOUT_CONTACT};
}

void about_panel_contents(bool& show) {
  panel_header("About", show);
  // Stays pushed for the whole panel, notices included; the matching pop comes after `EndChild`.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, points(4.0f)));
  ImGui::Separator();
  ImGui::TextUnformatted("Kelvadon");
  info_grid();
  ImGui::Separator();
  if (ImGui::BeginChild("about_notices", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    if (ImGui::CollapsingHeader("Third-Party Software Used")) selectable_text("##used", third_party_used_notice(), true);
    if (ImGui::CollapsingHeader("Third-Party Software Licenses")) {
      selectable_text("##licenses", third_party_licenses_notice(), true);
    }
  }
  // `EndChild` is due even when `BeginChild` returned false, unlike the table and popup calls
  // above.
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

}  // namespace kd_core::plugins::telvo_app::ui
