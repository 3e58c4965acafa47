#pragma once
// The settings' shortcuts become requests once per frame, in `UiSchedule`:
// `handle_ui_keybindings` (panels, windows, dark mode, the page field) before
// the UI system, `handle_global_keybindings` (documents, pages, history, mouse
// mode, camera, selection, fullscreen) after it. Only the requested page of the
// open document is changed here; everything else is an `Action` for its handler.
#include <cstdint>

#include "kd/app/app.hpp"
#include "kd/app/system.hpp"

namespace kd_core::plugins::document {
struct Document;
}

namespace kd_core::plugins::telvo_app::keybindings {

/// Where the UI system runs in `UiSchedule`: after `handle_ui_keybindings`, so it
/// takes the panel toggles of the same frame, and before
/// `handle_global_keybindings`, which must see this frame's input mask. A system
/// named "ui" belongs to it by its name alone.
inline const kd::app::SystemSet UiSystemSet{"ui"};

/// Moves the requested page `step` pages from the shown one, kept on the
/// document's pages; nothing while the pages are not counted. Signed, so that
/// a step back from the first page stays there.
void request_page(document::Document& doc, int64_t step);

/// The nine UI bindings, one-shot.
void handle_ui_keybindings(kd::app::SystemContext& ctx);
/// The other bindings; the reload, page and history ones only with a document.
void handle_global_keybindings(kd::app::SystemContext& ctx);

/// Registers `UiInputMask`, the requests it writes and both systems.
class KeybindingPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app::keybindings
