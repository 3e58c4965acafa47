/*
 * Turns one tessellated page into mesh tasks and text, and keeps the page's progress counts in
 * step with them. Transparent content is sorted and merged first, because the merge can move items
 * to the opaque lists, and only then are those lists handed to their tasks. The expected count is
 * set before the merge and again after it, and the page is marked post-processed once that number
 * is final. A cancelled page returns early and may leave its progress unfinished.
 */
#include "plugins/document/assets/post_processing.hpp"

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "plugins/document/assets/page_mesh_tasks.hpp"
#include "plugins/document/assets/transparency_merging.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "plugins/document/common/task_priority.hpp"
#include "plugins/document/common/text_index.hpp"

namespace kd_core::plugins::document {
namespace {
constexpr kd::log::Target log{"kd_core::plugins::document::assets"};
}  // namespace

void post_process_page(PostProcessInput in, PostProcessCounts* counts) {
  auto cancelled = [&] { return in.cookie && in.cookie->aborted(); };
  if (cancelled() || !in.progress) return;
  PageResults& r = in.results;
  TimelineScope span(TimelineStep::PostProcess, r.page_index);
  PageProgress& slot = (*in.progress)[r.page_index];
  // Counts the non-empty opaque lists at the time of the call; it runs again after the merge,
  // which may have filled a list that was empty.
  auto opaque_lists = [&] {
    return uint64_t(!r.opaque_solids.empty()) + uint64_t(!r.opaque_lines.empty()) + uint64_t(!r.images.empty()) +
           uint64_t(!r.glyphs.empty());
  };
  slot.meshes_expected.store(uint64_t(!r.transparent.empty()) + opaque_lists(), std::memory_order_release);

  using Tag = RawTransparentItem::Tag;
  auto geometry_items = [&] {
    uint64_t n = 0;
    for (const RawTransparentItem& t : r.transparent)
      n += t.tag == Tag::Solid || t.tag == Tag::Line || t.tag == Tag::Image || t.tag == Tag::Glyph;
    return n;
  };
  // Group markers are not drawn items, so geometry_items() leaves them out of the sum.
  if (counts)
    counts->items.fetch_add(r.opaque_solids.size() + r.opaque_lines.size() + r.images.size() + r.glyphs.size() +
                            geometry_items());
  MeshTaskContext ctx{in.sender, in.shared, in.settings, in.cookie, in.progress, r.page_index};
  const int64_t priority = page_task_priority(r.page_index);
  if (!r.transparent.empty()) {
    TimelineScope merge_span(TimelineStep::MergeTransparency, r.page_index, r.transparent.size());
    // The merge reads the list as painting order and pairs group markers by position, so the sort
    // has to come first.
    sort_ordered_items(r.transparent);
    if (cancelled()) return;
    uint64_t past_limit = 0;
    std::optional<MergedTransparency> merged =
        merge_transparent_items(r.transparent, OpaqueLists{r.opaque_solids, r.opaque_lines, r.images, r.glyphs},
                                in.settings.max_transparent_items, cancelled, &past_limit);
    if (cancelled()) return;
    if (past_limit)
      log.warn("<p.{}> Transparent objects drawn opaque: {}, as the page needs more transparent draws than "
               "max_transparent_items ({}) allows",
               r.page_index, past_limit, in.settings.max_transparent_items);
    // The merge counts as one result; the tasks it leaves add theirs.
    slot.meshes_done.fetch_add(1, std::memory_order_acq_rel);
    // A page with only transparent items starts at 1 expected. If the merge keeps some and sends
    // glyphs to the empty opaque list, this becomes 1 + 1 + 1 = 3, with 1 already done.
    slot.meshes_expected.store(1 + uint64_t(merged.has_value()) + opaque_lists(), std::memory_order_release);
    // Items the merge made opaque are tagged Taken and no longer count. This has to run before the
    // task below moves the list away.
    if (counts && merged) counts->transparent_items.fetch_add(geometry_items());
    if (merged) {
      kd::app::spawn_prioritized(priority, [ctx, m = std::move(*merged), items = std::move(r.transparent)]() mutable {
        transparent_mesh_task(std::move(ctx), std::move(m), std::move(items));
      });
    }
  }
  // The release store comes after the last change to meshes_expected, so a thread that reads true
  // with acquire order also sees the final count.
  slot.post_processed.store(true, std::memory_order_release);
  // These four tests match the ones in opaque_lists(), so each expected mesh has a task that is
  // started for it.
  if (!r.opaque_solids.empty())
    kd::app::spawn_prioritized(priority, [ctx, l = std::move(r.opaque_solids)]() mutable {
      solid_mesh_task(std::move(ctx), std::move(l));
    });
  if (!r.opaque_lines.empty())
    kd::app::spawn_prioritized(priority, [ctx, l = std::move(r.opaque_lines)]() mutable {
      line_mesh_task(std::move(ctx), std::move(l));
    });
  if (!r.images.empty())
    kd::app::spawn_prioritized(priority, [ctx, l = std::move(r.images)]() mutable {
      image_mesh_task(std::move(ctx), std::move(l));
    });
  if (!r.glyphs.empty())
    kd::app::spawn_prioritized(priority, [ctx, l = std::move(r.glyphs)]() mutable {
      glyph_mesh_task(std::move(ctx), std::move(l));
    });
  if (cancelled()) return;
  build_page_text(r.page_index, std::move(r.text_pieces), *in.cookie, in.shared->page_texts, in.sender);
}

}  // namespace kd_core::plugins::document
