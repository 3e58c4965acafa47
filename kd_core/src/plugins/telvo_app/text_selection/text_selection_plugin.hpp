#pragma once
// Select-all and copy: the two text requests of the keybindings, handled in
// `HandleActions` while a document is open. Dragging a selection is the
// mouse controller's; both end in `text::select_range`.
//
//   Ctrl+A  -> Action<SelectAllText>    -> select_all_text:    the shown page's boxes
//   Ctrl+C  -> Action<CopySelectedText> -> copy_selected_text: its text to the clipboard
#include <cstdint>
#include <optional>
#include <utility>

#include "kd/app/app.hpp"
#include "kd/app/system.hpp"
#include "plugins/document/common/text_index.hpp"

namespace kd_core::plugins::telvo_app::text_selection {

/// The boxes [first, end) of a page in the index that holds its text; none
/// while that text has not arrived.
std::optional<std::pair<uint64_t, uint64_t>> page_box_range(const document::TextSource& texts, uint64_t page);

/// Selects every box of the current page and asks for new highlights.
void select_all_text(kd::app::SystemContext& ctx);
/// Puts the selected text, even an empty one, on the clipboard.
void copy_selected_text(kd::app::SystemContext& ctx);

/// Registers both requests and both systems.
class TextSelectionPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app::text_selection
