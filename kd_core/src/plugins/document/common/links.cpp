/*
 * Converts a page's MuPDF links and a document's outline tree into targets in page space.
 * convert_links and flatten_outline both send internal destinations through link_target_from_dest,
 * which joins chapter and page into one document-wide page index and negates y. A link or outline
 * node whose destination gives no page is still kept, as kind 2.
 */
#include "plugins/document/common/links.hpp"

#include <cmath>

#include "kd_mupdf/error.hpp"

namespace kd_core::plugins::document {

// Comparisons with NaN are false, so without the tests a NaN in `a` would be returned even when b
// is a number.
float nan_min(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

float nan_max(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

// Negating y swaps the lower and upper edge: y0 = 10, y1 = 30 become -30 and -10. Taking min and
// max again keeps the result ordered.
std::array<float, 4> flip_rect(float x0, float y0, float x1, float y1) {
  return {nan_min(x0, x1), nan_min(-y0, -y1), nan_max(x0, x1), nan_max(-y0, -y1)};
}

std::optional<LinkTarget> link_target_from_dest(const kd_mupdf::ResolvedDest& d,
                                                std::span<const uint64_t> chapter_first_pages,
                                                uint64_t page_count) {
  if (d.kind >= kd_mupdf::kNoDestination) return std::nullopt;
  // MuPDF gives chapter -1 for a destination it could not resolve.
  if (d.chapter < 0 || size_t(d.chapter) >= chapter_first_pages.size()) return std::nullopt;
  int64_t page = int64_t(chapter_first_pages[size_t(d.chapter)]) + int64_t(d.page);
  // d.page is tested by itself because a negative one could still add up to a valid page of an
  // earlier chapter: first page 12 with page -1 gives 11.
  if (d.page < 0 || page < 0 || uint64_t(page) >= page_count) return std::nullopt;
  LinkTarget t;
  t.page = uint64_t(page);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  switch (d.kind) {
    case 0:
    case 1: t.kind = LinkTargetKind::Fit; break;
    case 6:
      t.kind = LinkTargetKind::FitR;
      // The far edges are x + w and y + h before the flip: y = 100, h = 50 gives -150 as the lower
      // edge and -100 as the upper.
      t.params = {nan_min(d.x, d.x + d.w), nan_min(-d.y, -d.y - d.h), nan_max(d.x, d.x + d.w),
                  nan_max(-d.y, -d.y - d.h)};
      break;
    case 2:
    case 3:
      t.kind = LinkTargetKind::FitH;
      t.params[0] = -d.y;
      break;
    case 4:
    case 5:
      t.kind = LinkTargetKind::FitV;
      t.params[0] = d.x;
      break;
    default: {
      t.kind = LinkTargetKind::Xyz;
      t.params[0] = d.x;
      t.params[1] = -d.y;
      float z = d.zoom;
      // Percent to factor: 150 becomes 1.5. Zero means no zoom of its own and turns into NaN; NaN
      // and infinities pass through undivided.
      t.params[2] = z == 0.0f ? nan : (std::isfinite(z) ? z / 100.0f : z);
      break;
    }
  }
  return t;
}

std::vector<PageLink> convert_links(fz_context* ctx, fz_document* doc, fz_page* page, const fz_link* link,
                                    std::span<const uint64_t> chapter_first_pages, uint64_t page_count,
                                    const KdPageTree* tree) {
  std::vector<PageLink> out;
  out.reserve(4);
  const std::vector<bool> keeps_zoom = kd_mupdf::links_keeping_zoom(ctx, page, link);
  // keeps_zoom is indexed by position in the list, so i advances for external links too.
  for (size_t i = 0; link; link = link->next, ++i) {
    PageLink pl;
    const char* uri = link->uri ? link->uri : "";
    if (kd_mupdf::is_external_link(ctx, uri)) {
      pl.kind = 1;
      pl.uri = kd_mupdf::lossy_utf8(uri);
    } else {
      kd_mupdf::ResolvedDest dest = kd_mupdf::resolve_dest(ctx, doc, uri, tree);
      // Zero is the value link_target_from_dest turns into a NaN zoom.
      if (keeps_zoom[i]) dest.zoom = 0.0f;
      auto target = link_target_from_dest(dest, chapter_first_pages, page_count);
      if (target) {
        pl.kind = 0;
        pl.target = *target;
      } else {
        pl.kind = 2;
      }
    }
    pl.rect = flip_rect(link->rect.x0, link->rect.y0, link->rect.x1, link->rect.y1);
    out.push_back(std::move(pl));
  }
  return out;
}

std::vector<OutlineEntry> flatten_outline(std::vector<kd_mupdf::OutlineNode> nodes,
                                          std::span<const uint64_t> chapter_first_pages,
                                          uint64_t page_count) {
  struct Work {
    kd_mupdf::OutlineNode node;
    uint32_t level;
  };
  std::vector<Work> work;
  // An explicit stack replaces recursion, so deep outlines do not use up the call stack. Nodes go
  // on in reverse because the back is popped first.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) work.push_back({std::move(*it), 0});
  std::vector<uint32_t> open;
  std::vector<OutlineEntry> result;
  while (!work.empty()) {
    Work w = std::move(work.back());
    work.pop_back();
    uint32_t i = uint32_t(result.size());
    // `open` holds the ancestors still collecting descendants, with rising levels. An entry at the
    // same or a lower level closes them, and the end is exclusive: for levels 0, 1, 1, 0, entry 1
    // ends at 2, entries 2 and 0 at 3. Entries still open after the last node keep kNoSubtreeEnd.
    while (!open.empty() && result[open.back()].level >= w.level) {
      result[open.back()].subtree_end = i;
      open.pop_back();
    }
    open.push_back(i);
    OutlineEntry e;
    e.title = std::move(w.node.title);
    e.level = w.level;
    if (w.node.dest_kind < kd_mupdf::kNoDestination) {
      kd_mupdf::ResolvedDest d{w.node.dest_kind, w.node.chapter, w.node.page, w.node.x,
                               w.node.y,         w.node.w,       w.node.h,    w.node.zoom};
      if (auto t = link_target_from_dest(d, chapter_first_pages, page_count)) {
        e.kind = 0;
        e.target = *t;
      }
    } else if (w.node.uri) {
      e.kind = 1;
      e.uri = std::move(*w.node.uri);
    }
    result.push_back(std::move(e));
    auto& children = w.node.children;
    // `w` was moved off the stack, so growing `work` here does not invalidate `children`.
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back({std::move(*it), w.level + 1});
  }
  return result;
}

}  // namespace kd_core::plugins::document
