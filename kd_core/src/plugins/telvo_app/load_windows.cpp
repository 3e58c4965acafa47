/*
 * Draws the small windows of document opening in ImGui's immediate mode: each call builds its
 * window anew and returns whether its button was clicked in that frame, so the caller keeps the
 * state and stops calling to make a window vanish. A non-null result from `primary_ui_context` has
 * to come first, because it makes current the context that the other functions draw into.
 */
#include "plugins/telvo_app/load_windows.hpp"

#include <imgui.h>

#include <cmath>
#include <string>

#include "kd/ui/ui_plugin.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

constexpr ImGuiWindowFlags kLoadWindowFlags =
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings;

// Shifts the cursor by half the spare width: text 100 wide with 300 available starts 100 further
// right. Wider text stays at the left edge, where the caller's wrap position breaks it. The end
// pointer is passed because a `string_view` need not be null-terminated.
void centered_text(std::string_view text) {
  const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  if (width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

}  // namespace

kd::ui::UiContext* primary_ui_context(kd::app::SystemContext& ctx) {
  auto* state = ctx.world().get_resource_untracked<kd::ui::UiToolkitState>();
  if (state == nullptr || !state->frame_open || state->get() == nullptr) return nullptr;
  state->get()->make_current();
  return state->get();
}

void begin_load_window(const char* title, float width) {
  const ImGuiIO& io = ImGui::GetIO();
  // The 0.5 pivot puts the window's centre, not its corner, on the midpoint, whatever height the
  // contents give it.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // A zero height fits the window to its contents.
  ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Always);
  ImGui::Begin(title, nullptr, kLoadWindowFlags);
}

bool show_error_window(std::string_view message, std::string_view detail, const char* window_id) {
  begin_load_window(window_id, 400.0f);
  // Long texts wrap inside the fixed width.
  ImGui::PushTextWrapPos(0.0f);
  centered_text(message);
  centered_text(detail);
  ImGui::PopTextWrapPos();
  const bool close = ImGui::Button("Close", ImVec2(ImGui::GetContentRegionAvail().x, 0.0f));
  // ImGui requires `End` after every `Begin`, so the click is kept in a local and returned
  // afterwards.
  ImGui::End();
  return close;
}

bool show_waiting_window() {
  begin_load_window("Loading...", 100.0f);
  spinner(30.0f);
  const bool cancel = ImGui::Button("Cancel", ImVec2(ImGui::GetContentRegionAvail().x, 0.0f));
  ImGui::End();
  return cancel;
}

void spinner(float size) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // Read before `Dummy`, which reserves the row and moves the cursor on.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float left = start.x + std::max(0.0f, (avail - size) * 0.5f);
  ImGui::Dummy(ImVec2(avail, size));
  // For size 30 the radius is 13; half of the 3-pixel stroke reaches 14.5, inside the 15
  // available.
  const float radius = size * 0.5f - 2.0f;
  const ImVec2 centre(left + size * 0.5f, start.y + size * 0.5f);
  const float t = float(ImGui::GetTime());
  // Six radians a second is about one turn a second; the arc spans 4.2 radians, leaving a gap that
  // makes the turning visible.
  const float a0 = t * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(centre, radius, a0, a0 + 4.2f, 24);
  dl->PathStroke(ImGui::GetColorU32(ImGuiCol_ButtonActive), 0, 3.0f);
}

}  // namespace kd_core::plugins::telvo_app
