/*
 * Runs a one-button popup whose open flag, position and screen area live in `UiState` between
 * frames. Each call first settles from the mouse whether the menu opens, moves or closes, then
 * draws it if open and records its area. The next call uses that area to tell clicks inside the
 * menu from clicks elsewhere. Nothing happens until `copy_link_text` has been set.
 */
#include "plugins/telvo_app/ui/copy_link_menu.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "utils/follow_link.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

constexpr const char* kMenuId = "##copy_link_menu";

// Closes the menu's popup (and any opened from it), leaving other popups be.
void close_menu_popup() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // The id depends on the current window and id stack, so this must run in the same scope as the
  // `OpenPopup` call.
  const ImGuiID id = ImGui::GetID(kMenuId);
  for (int level = 0; level < g.OpenPopupStack.Size; ++level) {
    if (g.OpenPopupStack[level].PopupId == id) {
      ImGui::ClosePopupToLevel(level, false);
      return;
    }
  }
}

}  // namespace

void copy_link_menu(UiState& state, bool requested) {
  if (!state.copy_link_text) return;
  CopyLinkMenu& menu = state.copy_link_menu;
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 p = io.MousePos;
  // The area was stored by the last drawn frame; its right and bottom edges are exclusive.
  const bool inside = menu.open && p.x >= menu.area[0] && p.y >= menu.area[1] && p.x < menu.area[2] &&
                      p.y < menu.area[3];
  bool pressed = false;
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseClicked); ++b) pressed = pressed || io.MouseClicked[b];
  if (!ImGui::IsMousePosValid()) {
    // Nothing changes while the pointer is outside the window.
  } else if (inside) {
  } else if (requested) {
    menu.open = true;
    menu.position[0] = p.x;
    menu.position[1] = p.y;
    // Closed first so that a right click on another link opens the popup afresh at the new
    // position.
    close_menu_popup();
    ImGui::OpenPopup(kMenuId);
  } else if (menu.open && (pressed || ImGui::IsMouseDown(ImGuiMouseButton_Left))) {
    menu.open = false;
    close_menu_popup();
  }
  if (!menu.open) return;
  if (!ImGui::IsPopupOpen(kMenuId)) ImGui::OpenPopup(kMenuId);
  ImGui::SetNextWindowPos(ImVec2(menu.position[0], menu.position[1]));
  if (!ImGui::BeginPopup(kMenuId, ImGuiWindowFlags_NoSavedSettings)) {
    // The toolkit closed it (Escape).
    menu.open = false;
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(points(4.0f), points(4.0f)));
  // At least 150 points wide; the 8 points added to the text are the 4 of padding on either side.
  const float width = std::max(points(150.0f), ImGui::CalcTextSize("Copy Link").x + points(8.0f));
  if (ImGui::Button("Copy Link", ImVec2(width, 0.0f))) {
    // The clipboard path logs a failure and tells the user; the menu closes either way.
    utils::copy_to_clipboard(*state.copy_link_text);
    menu.open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::PopStyleVar();
  const ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  // A window at (100, 200) of size 160 by 30 is stored as 100, 200, 260, 230.
  menu.area[0] = min.x;
  menu.area[1] = min.y;
  menu.area[2] = min.x + size.x;
  menu.area[3] = min.y + size.y;
  ImGui::EndPopup();
}

}  // namespace kd_core::plugins::telvo_app::ui
