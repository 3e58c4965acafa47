#pragma once
// The Find panel: a left side panel with the query field, the match counter
// and the list of matches with their context. The document side runs the
// search; the panel hands it the query and steps the active match:
//
//   query "fox", matches on pages 2 and 5, Enter in the field  ->  page 2's
//   match active, FitRect on its rectangle, a history entry; Enter again ->
//   page 5; Shift+Enter on the first match -> the last one.
#include <cstdint>
#include <string>
#include <string_view>

#include "kd/app/system.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// The panel's fixed window id (its query field's is `kFindQueryField`).
inline constexpr const char* kFindWindow = "##find_panel";

/// Opens the panel with its query field focused and its text selected.
void open_find(UiState& state);

/// Hands a change of `show_find` to the document: the match highlights are
/// shown or hidden and the active match is dropped.
void sync_find_shown(UiState& state, document::Document& doc);

/// Draws the panel while `show_find` is set.
void find_panel(kd::app::SystemContext& ctx, UiState& state, document::Document& doc);

/// The keys the query field claims while it has the focus: those it edits and
/// moves with, alone or with Ctrl, and the clipboard keys, whose global
/// bindings would otherwise overwrite what the field just copied.
void claim_query_keys(keybindings::UiInputMask& mask);

}  // namespace kd_core::plugins::telvo_app::ui

namespace kd_core::plugins::telvo_app::ui::text_search {

enum class Direction : uint8_t { Previous, Next };

/// Steps the active match (wrapping at both ends), or picks the first match on
/// or after the current page when none is active, then asks for its page, a
/// history entry and the fit of its rectangle. Nothing happens without matches.
void select_match(document::Document& doc, Direction direction, const settings::AppSettings& settings,
                  utils::Action<utils::FitRect>& fit, utils::Action<utils::SavePageLocationInHistory>& history);

/// Asks for the match's page, a history entry and the fit of its rectangle,
/// also when it was active already.
void jump_to_match(document::Document& doc, const document::SearchMatch& m, const settings::AppSettings& settings,
                   utils::Action<utils::FitRect>& fit, utils::Action<utils::SavePageLocationInHistory>& history);

/// The page label of a result row: "p" and the 1-based page, padded with
/// zeros to the digits of the page count.
std::string page_label(uint64_t page, uint64_t page_count);

/// A result row's three pieces, all views into the page text.
struct RowText {
  std::string_view before, match, after;
};
/// The match with up to `context` code points on each side, never past its
/// segment. Empty pieces when the page's text is not at hand.
RowText row_text(const document::Document& doc, const document::SearchMatch& m, uint64_t context);

/// The counter row's text: "Match: a / n", "Matches: n", or nothing.
std::string counter_text(const document::Document& doc, std::string_view query);

}  // namespace kd_core::plugins::telvo_app::ui::text_search
