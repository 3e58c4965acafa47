/*
 * Serves two one-shot requests in the `HandleActions` stage. Each system first takes its request
 * and returns if none was made, so one request acts once. Select-all looks up the current page's
 * boxes through `page_box_range` and hands them to `select_range`, which works on the document's
 * selection; copy later reads the text stored in that same selection. Apart from the requests,
 * `Document` is all that the two systems share.
 */
#include "plugins/telvo_app/text_selection/text_selection_plugin.hpp"

#include "kd/assert.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "utils/actions.hpp"
#include "utils/follow_link.hpp"

namespace kd_core::plugins::telvo_app::text_selection {

using document::Document;

std::optional<std::pair<uint64_t, uint64_t>> page_box_range(const document::TextSource& texts, uint64_t page) {
  // No index gives `nullopt`, while an index without this page gives the empty range {0, 0}; the
  // caller skips only the first.
  const document::TextIndex* index = texts.index_of(page);
  if (index == nullptr) return std::nullopt;
  // A document index has one segment per page; a page's own index only its page's.
  for (const document::TextSegment& s : index->segments)
    if (s.page == page) return std::pair<uint64_t, uint64_t>{s.box_start, s.box_end};
  KD_ASSERT(!texts.is_document(), "page {} has no segment in the document's text", page);
  return std::pair<uint64_t, uint64_t>{0, 0};  // a page without text
}

void select_all_text(kd::app::SystemContext& ctx) {
  if (!ctx.resource_mut<utils::Action<utils::SelectAllText>>().take()) return;
  Document& doc = ctx.resource_mut<Document>();
  const uint64_t page = doc.current_page;
  if (const auto range = page_box_range(doc.page_text, page))
    document::text::select_range(doc.page_text, doc.selection, page, range->first, range->second,
                                 document::LayerVisibility(doc.layers));
  // Raised whether or not a range was found.
  doc.highlights_dirty = doc.rends_dirty = true;
}

void copy_selected_text(kd::app::SystemContext& ctx) {
  if (!ctx.resource_mut<utils::Action<utils::CopySelectedText>>().take()) return;
  const Document& doc = ctx.resource<Document>();
  // A failure is logged by the clipboard call; the selection stays.
  if (doc.selection) utils::copy_to_clipboard(doc.selection->text);
}

void TextSelectionPlugin::build(kd::app::App& app) {
  app.init_resource<utils::Action<utils::CopySelectedText>>();
  app.init_resource<utils::Action<utils::SelectAllText>>();
  // The systems fetch `Document` unconditionally, so the condition must hold before they run.
  app.add_systems(HandleActions, KD_SYSTEM(select_all_text).run_if(kd::app::resource_exists<Document>()));
  app.add_systems(HandleActions, KD_SYSTEM(copy_selected_text).run_if(kd::app::resource_exists<Document>()));
}

}  // namespace kd_core::plugins::telvo_app::text_selection
