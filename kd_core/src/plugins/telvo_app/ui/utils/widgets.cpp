#include "plugins/telvo_app/ui/utils/widgets.hpp"

#include <imgui_internal.h>

#include <cmath>

namespace kd_core::plugins::telvo_app::ui {
namespace {
float round32(float v) { return std::round(v * 32.0f) / 32.0f; }
}  // namespace

bool close_button(const char* id, ImVec2 min, ImVec2 max) {
  min = {round32(min.x), round32(min.y)};
  max = {round32(max.x), round32(max.y)};
  ImGui::SetCursorScreenPos(min);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(max.x - min.x, max.y - min.y));
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  const ImU32 colour = ImGui::GetColorU32(hot ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  const float thickness = hot ? 1.5f : 1.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 a{min.x + 2, min.y + 2}, b{max.x - 2, max.y - 2};
  draw->AddLine(a, b, colour, thickness);
  draw->AddLine({b.x, a.y}, {a.x, b.y}, colour, thickness);
  return clicked;
}

std::string reverse_code_points(bool reverse, std::string_view text) {
  if (!reverse) return std::string(text);
  std::string out;
  out.reserve((text.size() + 3) / 4);
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    // Back over continuation bytes to the lead byte (at most three).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    out.append(text.substr(start, end - start));
    end = start;
  }
  return out;
}

bool hovered_long_enough(float delay_seconds) {
  static ImGuiID item = 0;
  static double since = 0.0;
  if (!ImGui::IsItemHovered()) return false;
  const ImGuiID id = ImGui::GetItemID();
  const double now = ImGui::GetTime();
  if (id != item) {
    item = id;
    since = now;
  }
  return now - since >= delay_seconds;
}

}  // namespace kd_core::plugins::telvo_app::ui
