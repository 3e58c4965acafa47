/*
 * Counts the listed groups, then renames them one by one; a failed count yields an empty map, a
 * failed rename only leaves that group out.
 */
#include "kd_mupdf/layers.hpp"

#include <cstdlib>

#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"

namespace kd_mupdf {

LayerNames tag_layer_groups(fz_context* ctx, fz_document* doc) {
  LayerNames names;
  ErrorSlot slot;
  const int n = try_count_layer_groups(ctx, doc, slot.out());
  if (slot.take()) return names;
  for (int i = 0; i < n; ++i) {
    std::string tag = "kd-layer-" + std::to_string(i);
    char* former = try_tag_layer_group(ctx, doc, i, tag.c_str(), slot.out());
    const bool failed = slot.take().has_value();
    if (former && !failed) names.emplace(std::move(tag), lossy_utf8(former));
    // Null for a group without a name, which free accepts.
    std::free(former);
  }
  return names;
}

}  // namespace kd_mupdf
