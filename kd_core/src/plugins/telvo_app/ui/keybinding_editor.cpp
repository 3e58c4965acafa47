#include "plugins/telvo_app/ui/keybinding_editor.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "plugins/telvo_app/ui/binding_text.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

using settings::ButtonKind;
using settings::Keybinding;
using settings::KeybindingButton;

// Ends the capture as the toolkit ends a text field's editing.
void drop_focus(ImGuiID id) {
  if (ImGui::GetActiveID() == id) ImGui::ClearActiveID();
}

void consume(const Keybinding& binding, keybindings::Keys* keys, keybindings::MouseButtons* mouse) {
  const keybindings::BindingInput input = keybindings::to_input(binding.button);
  if (input.kind == keybindings::BindingInput::Kind::Key && keys != nullptr) keys->consume(input.key);
  if (input.kind == keybindings::BindingInput::Kind::Mouse && mouse != nullptr) mouse->consume(input.mouse);
}

}  // namespace

void mark_duplicate_keybindings(KeybindingDuplicates& map, const settings::AppSettings& s) {
  map.clear();
  settings::visit_fields(s, [&](const char*, const auto& field) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Keybinding>) {
      auto [it, fresh] = map.try_emplace(field, false);
      if (!fresh) it->second = true;
    }
  });
}

std::optional<Keybinding> captured_binding(const keybindings::Keys* keys, const keybindings::MouseButtons* mouse) {
  // A press carries the modifiers held when it was made: a chord let go
  // within one frame is still taken whole.
  std::optional<KeybindingButton> button;
  kd::window::Modifiers held;
  if (keys != nullptr) {
    // The press list keeps the frame's order, so the first key is well defined.
    for (const auto& press : keys->get_presses()) {
      if (press.repeat || !keys->just_pressed(press.button)) continue;
      if (auto kind = settings::button_kind_from_sdl_scancode(press.button)) {
        button = KeybindingButton::key(*kind);
        held = press.modifiers;
        break;
      }
      if (auto code = kd::window::unidentified_key_code(press.button)) {
        button = KeybindingButton::unidentified({settings::NativeKeyKind::Xkb, *code});
        held = press.modifiers;
        break;
      }
    }
  }
  if (!button && mouse != nullptr) {
    for (const auto& press : mouse->get_presses()) {
      if (press.repeat || !mouse->just_pressed(press.button)) continue;
      if (auto b = settings::button_from_sdl_mouse_button(static_cast<uint8_t>(press.button))) {
        button = *b;
        held = press.modifiers;
        break;
      }
    }
  }
  if (!button) return std::nullopt;
  return Keybinding{held.control, held.alt, held.shift, false, *button};
}

bool keybinding_editor(keybindings::Keys* keys, keybindings::MouseButtons* mouse,
                       const KeybindingDuplicates& duplicates, Keybinding& binding) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiID id = window->GetID("##keybinding");

  bool duplicate = false;
  if (!duplicates.empty()) {
    auto it = duplicates.find(binding);
    duplicate = it != duplicates.end() && it->second;
  }
  const std::string shown = binding_text(binding);
  const char* prompt = "Press a key";
  const ImVec2 prompt_size = ImGui::CalcTextSize(prompt);
  const ImVec2 text_size = ImGui::CalcTextSize(shown.c_str());
  const ImVec2 size{std::max({prompt_size.x, text_size.x, points(120.0f)}) + 2 * style.FramePadding.x,
                    std::max(prompt_size.y, text_size.y) + 2 * style.FramePadding.y};

  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size, style.FramePadding.y);
  const bool visible = ImGui::ItemAdd(bb, id);

  ImGuiContext& g = *ImGui::GetCurrentContext();
  const bool had_focus = g.ActiveIdPreviousFrame == id;
  bool hovered = false, held = false;
  if (g.ActiveId == id && !g.IO.MouseDown[0]) {
    ImGui::KeepAliveID(id);  // capturing: the button logic would let go of it
    hovered = ImGui::ItemHoverable(bb, id);
  } else if (visible) {
    if (ImGui::ButtonBehavior(bb, id, &hovered, &held)) {
      ImGui::SetActiveID(id, window);
      ImGui::SetFocusID(id, window);
    }
  }

  const bool focused = g.ActiveId == id;
  if (focused || had_focus) {
    // Tab moves on and Escape lets go, as in any other field; arrows stay bindable.
    const bool escape = keys != nullptr && keys->just_pressed(SDL_SCANCODE_ESCAPE);
    const bool tab = keys != nullptr && keys->just_pressed(SDL_SCANCODE_TAB);
    if (escape || tab) drop_focus(id);
    if (auto taken = captured_binding(keys, mouse); taken && taken->button.kind != ButtonKind::Escape && !tab) {
      binding = *taken;
      consume(binding, keys, mouse);
      drop_focus(id);
    }
  }

  if (visible) {
    const bool capturing = g.ActiveId == id && !held;
    const ImGuiCol fill = (held || capturing) ? ImGuiCol_ButtonActive : hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button;
    const ImU32 fill_colour = duplicate ? ImGui::GetColorU32(duplicate_cell_fill(fill)) : ImGui::GetColorU32(fill);
    ImGui::RenderFrame(bb.Min, bb.Max, fill_colour, true, style.FrameRounding);
    const char* text = capturing ? prompt : shown.c_str();
    ImGui::RenderTextClipped(ImVec2(bb.Min.x + style.FramePadding.x, bb.Min.y + style.FramePadding.y),
                             ImVec2(bb.Max.x - style.FramePadding.x, bb.Max.y - style.FramePadding.y), text, nullptr,
                             nullptr, ImVec2(0.5f, 0.5f), &bb);
  }
  return focused || had_focus;
}

ImVec4 duplicate_cell_fill(ImGuiCol state) {
  // The duplicate red fills the cell, darker at rest, in each state dark
  // enough for the light text: red text on the blue cells read at 1.2 : 1.
  const float k = state == ImGuiCol_ButtonActive ? 0.85f : state == ImGuiCol_ButtonHovered ? 0.7f : 0.55f;
  const ImVec4 red = ImGui::ColorConvertU32ToFloat4(kDuplicateColor);
  const ImGuiStyle& style = ImGui::GetStyle();
  return readable_fill(ImVec4(red.x * k, red.y * k, red.z * k, 1.0f), style.Colors[ImGuiCol_WindowBg],
                       style.Colors[ImGuiCol_Text]);
}

}  // namespace kd_core::plugins::telvo_app::ui
