#pragma once
// The UI shell: its state, the fonts and look given to the UI context before
// its first frame, and the main UI system, once a frame in `UiSchedule`.
#include <imgui.h>

#include "kd/app/app.hpp"
#include "kd/app/system.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// The style colours that text is drawn on, in every state of a widget.
inline constexpr ImGuiCol kTextBackgrounds[] = {
    ImGuiCol_Button,   ImGuiCol_ButtonHovered,   ImGuiCol_ButtonActive,   ImGuiCol_Header,
    ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive, ImGuiCol_FrameBg,  ImGuiCol_FrameBgHovered,
    ImGuiCol_FrameBgActive, ImGuiCol_TitleBgActive, ImGuiCol_Tab,     ImGuiCol_TabHovered,
    ImGuiCol_TabActive,     ImGuiCol_TextSelectedBg};

/// Gives a context that has not had it yet the first frames' font atlas for
/// the UI scale and the fixed style, and starts the whole atlas on the async
/// pool; once that is built, swaps it in. Runs between frames, after the
/// context's making and before each frame opens.
void configure_ui(kd::app::SystemContext& ctx);

/// The main UI system (set "ui" of the keybindings).
void ui(kd::app::SystemContext& ctx);

/// `fonts` is the font library's list; without it the toolkit's own font is used.
class UiPlugin final : public kd::app::Plugin {
 public:
  explicit UiPlugin(FontSource fonts = nullptr) : fonts_(fonts) {}
  void build(kd::app::App& app) override;

 private:
  FontSource fonts_;
};

}  // namespace kd_core::plugins::telvo_app::ui
