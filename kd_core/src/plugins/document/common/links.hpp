#pragma once
// Where links and outline entries lead, in the program's page space (y up).
#include <array>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "kd_mupdf/outline.hpp"
#include "utils/actions.hpp"
#include "utils/link.hpp"

namespace kd_core::plugins::document {

using utils::LinkTarget;
using utils::LinkTargetKind;
using utils::PageLink;

/// min and max that ignore a NaN operand (NaN only when both are).
float nan_min(float a, float b);
float nan_max(float a, float b);

/// A MuPDF rectangle flipped into page space and normalised.
std::array<float, 4> flip_rect(float x0, float y0, float x1, float y1);

/// The target of a resolved destination, or none when it does not resolve to
/// a page of the document (chapter outside the table, page before the first).
std::optional<LinkTarget> link_target_from_dest(const kd_mupdf::ResolvedDest& dest,
                                                std::span<const uint64_t> chapter_first_pages,
                                                uint64_t page_count);


/// One entry of the flattened outline.
struct OutlineEntry {
  static constexpr uint32_t kNoSubtreeEnd = std::numeric_limits<uint32_t>::max();
  std::string title;
  uint32_t kind = 2;  // 0 internal target, 1 external URI, 2 no target
  LinkTarget target;
  std::string uri;
  uint32_t subtree_end = kNoSubtreeEnd;
  uint32_t level = 0;
  bool expanded = false;
};

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using LinkPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using LinkBox = bg::model::box<LinkPoint>;

/// Indexes a link by its rectangle.
struct PageLinkIndexable {
  using result_type = LinkBox;
  LinkBox operator()(const PageLink& l) const {
    return LinkBox(LinkPoint(l.rect[0], l.rect[1]), LinkPoint(l.rect[2], l.rect[3]));
  }
};
struct PageLinkEqual {
  bool operator()(const PageLink& a, const PageLink& b) const {
    return a.rect == b.rect && a.kind == b.kind && a.uri == b.uri;
  }
};
/// The links of one page, queried by rectangle.
using PageLinkTree = bgi::rtree<PageLink, bgi::rstar<16>, PageLinkIndexable, PageLinkEqual>;

/// Converts the MuPDF link list of `page` (not released here).
std::vector<PageLink> convert_links(fz_context* ctx, fz_document* doc, fz_page* page, const fz_link* first,
                                    std::span<const uint64_t> chapter_first_pages, uint64_t page_count,
                                    const KdPageTree* tree = nullptr);

/// Flattens the outline tree into pre-order entries with levels and subtree ends.
std::vector<OutlineEntry> flatten_outline(std::vector<kd_mupdf::OutlineNode> nodes,
                                          std::span<const uint64_t> chapter_first_pages,
                                          uint64_t page_count);

}  // namespace kd_core::plugins::document
