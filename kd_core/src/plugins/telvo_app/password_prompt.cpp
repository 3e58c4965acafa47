/*
 * Draws the password window anew each frame and tells the caller what the user chose.
 * `PasswordFields` belongs to the caller and carries the text, visibility and focus request from
 * frame to frame, while `PasswordAnswer` starts at `None` each frame and is set by Enter or a
 * button. Drawing never tries the password: that is left to `authenticate`, which runs on the
 * calling thread's MuPDF context.
 */
#include "plugins/telvo_app/password_prompt.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>
#include <utility>

#include "plugins/telvo_app/load_windows.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

constexpr ImWchar kEyeOpen = 0xE220;
constexpr ImWchar kEyeClosed = 0xE222;

// The eye of the icon font where the UI has it, else a word; its font is
// pushed while it is measured and drawn.
struct EyeLabel {
  ImFont* font = nullptr;
  std::string text;
};
EyeLabel eye_label(bool shown) {
  const ImWchar icon = shown ? kEyeOpen : kEyeClosed;
  ImFont* icons = ui::current_fonts().icons;
  // The lookup without fallback matters: the ordinary one would return a substitute glyph, and the
  // word would never be used.
  if (icons != nullptr && icons->FindGlyphNoFallback(icon) != nullptr) return {icons, ui::icon_text(icon)};
  return {nullptr, shown ? "Hide" : "Show"};
}

float eye_width(bool shown) {
  const EyeLabel eye = eye_label(shown);
  if (eye.font != nullptr) ImGui::PushFont(eye.font);
  // Must match the size `eye_button` gets, so it uses the same label, font and padding: a 16 px
  // glyph with 4 px padding on each side makes 24.
  const float w = ImGui::CalcTextSize(eye.text.c_str()).x + ImGui::GetStyle().FramePadding.x * 2.0f;
  if (eye.font != nullptr) ImGui::PopFont();
  return w;
}

bool eye_button(bool shown) {
  const EyeLabel eye = eye_label(shown);
  if (eye.font != nullptr) ImGui::PushFont(eye.font);
  // The text after ## is not drawn but belongs to the button's ID. The visible part counts too, so
  // the ID changes when the label does.
  const bool clicked = ImGui::Button((eye.text + "##visibility").c_str());
  if (eye.font != nullptr) ImGui::PopFont();
  return clicked;
}

void centered_label(const char* text, const ImVec4* color = nullptr) {
  const float width = ImGui::CalcTextSize(text).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // A 200 px label in 440 px of space moves right by 120; one that does not fit starts at the left
  // edge.
  if (width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
  if (color != nullptr) ImGui::PushStyleColor(ImGuiCol_Text, *color);
  // A label wider than the window wraps instead of being cut off.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  if (color != nullptr) ImGui::PopStyleColor();
}

}  // namespace

void password_visibility_toggle(PasswordFields& fields, PasswordAnswer& answer) {
  // Right to left: the toggle at the row's end, the field taking the rest.
  const ImGuiStyle& style = ImGui::GetStyle();
  // Kept for the whole row, so the width, label and tooltip agree even on the frame of the click.
  const bool shown_at_start = fields.show;
  const float row_start = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  const float toggle_width = eye_width(shown_at_start);
  // With 424 px available, a 24 px toggle and 8 px spacing, the field gets 392. It never shrinks
  // below 40.
  const float field_width = std::max(40.0f, avail - toggle_width - style.ItemSpacing.x);

  ImGui::SetCursorPosX(row_start + field_width + style.ItemSpacing.x);
  const float row_y = ImGui::GetCursorPosY();
  if (eye_button(shown_at_start)) fields.show = !fields.show;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", shown_at_start ? "Hide password" : "Show password");

  // The button moved the cursor to the next line, so it goes back to the row's start for the
  // field.
  ImGui::SetCursorPos(ImVec2(row_start, row_y));
  ImGui::SetNextItemWidth(field_width);
  // The request is used up here, so focus is taken once and not on every frame. The call applies
  // to the next widget, so no other may come before the field.
  if (std::exchange(fields.focus_field, false)) ImGui::SetKeyboardFocusHere();
  // Taking the keyboard selects the text, so a retry types over the rejected one.
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll;
  // Reads the value after the toggle, so a click shows or hides the text in the same frame.
  if (!fields.show) flags |= ImGuiInputTextFlags_Password;
  // Enter leaves the field and submits; losing focus otherwise does not.
  if (ImGui::InputText("##password", &fields.password, flags)) answer = PasswordAnswer::Submit;
}

void password_window_contents(PasswordFields& fields, PasswordAnswer& answer) {
  centered_label("The document you are trying to open is protected by a password.");
  centered_label("Enter the password to view the document:");
  if (fields.incorrect) {
    const ImVec4 red(200 / 255.0f, 40 / 255.0f, 10 / 255.0f, 1.0f);
    centered_label("Incorrect password", &red);
  }
  password_visibility_toggle(fields, answer);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float column = (ImGui::GetContentRegionAvail().x - spacing) * 0.5f;
  if (ImGui::Button("OK", ImVec2(column, 0.0f))) answer = PasswordAnswer::Submit;
  ImGui::SameLine(0.0f, spacing);
  // Assigned last, so Cancel wins if the same frame also submitted.
  if (ImGui::Button("Cancel", ImVec2(column, 0.0f))) answer = PasswordAnswer::Cancel;
}

PasswordAnswer password_window(PasswordFields& fields) {
  PasswordAnswer answer = PasswordAnswer::None;
  begin_load_window("Password", 440.0f);
  password_window_contents(fields, answer);
  ImGui::End();
  return answer;
}

// Gives false for a password the document refuses and an error when the attempt itself fails. A
// password holding a NUL is an error, since `c_str()` would try only the part before it.
kd::Result<bool, kd_mupdf::DocumentError> authenticate(fz_document* doc, const std::string& password) {
  if (auto nul = kd_mupdf::check_c_string(password); std::holds_alternative<kd_mupdf::NulError>(nul))
    return kd::Err{kd_mupdf::DocumentError{std::get<kd_mupdf::NulError>(std::move(nul))}};
  kd_mupdf::ErrorSlot slot;
  const int ok = try_authenticate_password(kd_mupdf::thread_context(), doc, password.c_str(), slot.out());
  if (auto e = slot.take()) return kd::Err{kd_mupdf::DocumentError{std::move(*e)}};
  return ok != 0;
}

}  // namespace kd_core::plugins::telvo_app
