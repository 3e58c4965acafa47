/*
 * Turns posted failure messages into one timed line of text. A call first moves the latest message
 * into the state, then drops a notice whose time is up, and draws what is left; the result tells
 * the caller whether a notice is still there.
 */
#include "plugins/telvo_app/ui/user_notice.hpp"

#include <imgui.h>

#include "plugins/telvo_app/ui/side_panels.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "utils/user_notices.hpp"

namespace kd_core::plugins::telvo_app::ui {

bool user_notice(UiState& state, Instant now) {
  if (std::vector<std::string> posted = utils::take_user_notices(); !posted.empty()) {
    state.notice = UserNotice{std::move(posted.back()), now + kNoticeShownFor};
  }
  if (state.notice && now >= state.notice->until) state.notice.reset();
  if (!state.notice) return false;
  const FreeRect free = free_rect(state);
  const float margin = points(8.0f);
  // The pivot (0, 1) pins the window's bottom left corner, so its automatic height grows upwards.
  ImGui::SetNextWindowPos(ImVec2(free.min.x + margin, free.max.y - margin), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0.9f);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("##user_notice", nullptr, flags)) {
    // The status colour for a warning.
    ImGui::TextColored(ImVec4(1.0f, 127 / 255.0f, 0.0f, 1.0f), "%s", state.notice->text.c_str());
  }
  // ImGui needs this call even when Begin returned false.
  ImGui::End();
  return true;
}

}  // namespace kd_core::plugins::telvo_app::ui
