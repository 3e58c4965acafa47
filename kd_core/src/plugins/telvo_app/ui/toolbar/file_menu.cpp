/*
 * Draws the rows of the file menu and turns a click into a queued action, a flag set through a
 * reference or a call to show the log. The entry point is file_menu, which hands the Recent
 * submenu to recent_files_menu. There each path goes through recent_label, which repairs its bytes
 * with valid_text and then cuts them with the two shorten functions. Repair comes before cutting
 * because the cut counts code points by their lead bytes.
 */
#include "plugins/telvo_app/ui/toolbar/file_menu.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "plugins/telvo_app/ui/toolbar/log_file.hpp"
#include "plugins/telvo_app/ui/toolbar/toolbar_buttons.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {
namespace {

namespace u = utils;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacement = "\uFFFD";

// Byte offsets of each code point's start, and the text's end.
std::vector<size_t> code_point_starts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  // With the end stored too, the number of code points is starts.size() - 1, and empty text gives
  // the single entry 0 and a count of 0.
  starts.push_back(text.size());
  return starts;
}

// Bytes that are not UTF-8 become U+FFFD, one for each such byte.
std::string valid_text(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's top bits give the sequence length: 0xC3 gives 2, 0xE2 gives 3. A
    // continuation byte such as 0x80 gives 0 and is replaced.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The bounds test comes before substr, which would silently shorten a sequence cut off by the
    // end of the text.
    if (n != 0 && i + n <= bytes.size() && u::directories::is_valid_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // One byte is skipped, not n, so a good character after a broken lead byte survives: 0xE2
      // followed by "A" gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// A row with a label and a chord, highlighted over the menu's whole width.
bool menu_row(const char* label, const settings::Keybinding& binding) {
  const ImVec2 at = ImGui::GetCursorPos();
  // The clickable row goes in first under a hidden "##" label and the text and chord are drawn
  // over it, hence the overlap flag.
  const bool clicked = ImGui::Selectable((std::string("##") + label).c_str(), false, ImGuiSelectableFlags_AllowItemOverlap,
                                         ImVec2(0, ImGui::GetFrameHeight()));
  // Kept so that the next row starts below the selectable, wherever drawing the label and the
  // chord leaves the cursor.
  const ImVec2 after = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(at.x + ImGui::GetStyle().FramePadding.x, at.y));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  // The offset counts from the window's left edge, not from the label's end, so the chords line up
  // in a column.
  ImGui::SameLine(at.x + 120.0f);
  keycap(binding);
  ImGui::SetCursorPos(after);
  return clicked;
}

void recent_files_menu(RecentFiles& recent, u::Action<u::LoadDocument>& load) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
  if (recent.paths().empty()) {
    ImGui::TextDisabled("No recent files");
    ImGui::PopStyleVar();
    return;
  }
  const auto& paths = recent.paths();
  // All labels are built before the child begins, because its width has to be known by then.
  std::vector<std::string> shown;
  float width = 0.0f;
  for (const auto& path : paths) {
    const RecentLabel label = recent_label(path);
    shown.push_back(label.folder.empty() ? label.name : label.name + "      " + label.folder);
    width = std::max(width, ImGui::CalcTextSize(shown.back().c_str()).x);
  }
  // The list's child area does not grow the menu: it is sized here, with
  // room for its scroll bar once the list passes 300 points.
  const ImGuiStyle& style = ImGui::GetStyle();
  // With 13 pixel text and the menu's spacing of 4 a row takes 17: 17 rows make 289 and fit, 18
  // make 306 and scroll.
  const float row = ImGui::GetTextLineHeight() + style.ItemSpacing.y;
  const float full = row * float(paths.size());
  const float height = std::min(300.0f, full);
  width += 2 * style.FramePadding.x + (full > height ? style.ScrollbarSize : 0.0f);
  if (ImGui::BeginChild("##recent_list", ImVec2(width, height), false)) {
    for (size_t i = 0; i < paths.size(); ++i) {
      // Two paths can shorten to the same text; the index keeps their ids apart.
      ImGui::PushID(int(i));
      if (ImGui::Selectable(shown[i].c_str())) {
        load.set(u::LoadDocument{paths[i]});
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
  }
  // ImGui wants EndChild even when BeginChild returned false.
  ImGui::EndChild();
  ImGui::Separator();
  if (ImGui::Selectable("Clear")) {
    // `paths` refers to the list being cleared, so this stays after its last use.
    recent.clear();
    ImGui::CloseCurrentPopup();
  }
  ImGui::PopStyleVar();
}

}  // namespace

// "abcdef" with limit 4 is cut at starts[3], giving "abc…". A limit of 0 returns the text whole,
// which also keeps limit - 1 from wrapping around.
std::string shorten_front(std::string_view text, size_t limit) {
  const auto starts = code_point_starts(text);
  if (starts.size() - 1 <= limit || limit == 0) return std::string(text);
  return std::string(text.substr(0, starts[limit - 1])) + std::string(kEllipsis);
}

// "abcdef" with limit 4 keeps the text from starts[6 - 3], giving "…def". With limit 1 the index
// is that of the stored end, so just the ellipsis remains.
std::string shorten_back(std::string_view text, size_t limit) {
  const auto starts = code_point_starts(text);
  const size_t count = starts.size() - 1;
  if (count <= limit || limit == 0) return std::string(text);
  std::string out(kEllipsis);
  out += text.substr(starts[count - (limit - 1)]);
  return out;
}

// "/docs/a.pdf" gives "a.pdf" and "(/docs)". A path without a file name, such as "/", becomes the
// name itself, uncut, with no folder.
RecentLabel recent_label(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty()) return {valid_text(path.native()), {}};
  RecentLabel out{shorten_front(valid_text(name.native()), 60), {}};
  out.folder = '(';
  out.folder += shorten_back(valid_text(path.parent_path().native()), 40);
  out.folder += ')';
  return out;
}

// The targets are passed by value, but their flags and actions are references, so writes reach the
// caller. A null `recent` leaves out the submenu.
void file_menu(const settings::AppSettings& settings, FileMenuTargets t) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 2));
  if (menu_row("Open", settings.kb_pick_document)) {
    t.pick.set();
    ImGui::CloseCurrentPopup();
  }
  if (menu_row("Settings", settings.kb_toggle_settings)) {
    t.show_settings = true;
    ImGui::CloseCurrentPopup();
  }
  if (ImGui::Selectable("About")) {
    t.show_about = true;
    ImGui::CloseCurrentPopup();
  }
  if (ImGui::Selectable("Logs")) {
    if (const auto& path = u::directories::log_file_path()) show_log_file(*path);
    ImGui::CloseCurrentPopup();
  }
  if (t.recent != nullptr && ImGui::BeginMenu("Recent")) {
    recent_files_menu(*t.recent, t.load);
    ImGui::EndMenu();
  }
  ImGui::PopStyleVar(2);
}

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
