#pragma once
// A text selection: a range of glyph boxes on one page, the text of the
// clusters they belong to (hidden layers left out) and quads over them.
#include <cstdint>
#include <optional>
#include <string>

#include "plugins/document/common/asset_storage.hpp"
#include "plugins/document/common/segments.hpp"
#include "plugins/document/common/text_index.hpp"
#include "plugins/telvo_render/mesh.hpp"

namespace kd_core::plugins::document {

/// The selected range of one page.
struct TextSelection {
  std::string text;  // of the visible clusters from the first to the last selected box
  AssetStorage<telvo_render::mesh::HighlightMesh> highlight;
  uint64_t page = 0;
  uint64_t start = 0;  // first selected box (document-wide in a document index)
  uint64_t end = 0;    // one past the last
  uint32_t index_count = 0;
};

namespace text {

/// Selects boxes [start, end) of a page: clears the selection for an empty
/// range, leaves it as it is while the page's text has not arrived, else
/// replaces it. A line of joined boxes gets one quad, as tall as its tallest
/// box; a new line, a box that does not join, or hidden content starts another.
void select_range(const TextSource& texts, std::optional<TextSelection>& selection, uint64_t page, uint64_t start,
                  uint64_t end, const LayerVisibility& layers);

}  // namespace text
}  // namespace kd_core::plugins::document
