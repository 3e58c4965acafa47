/*
 * Turns a MuPDF outline into a tree of OutlineNode values and answers questions about link
 * targets. convert_outline first gathers one keep-zoom flag per item, then walks the items again
 * and takes the flags in the same pre-order. Failures reported by the try_ wrappers end here: the
 * caller gets a default destination, a false answer or cleared flags, not an error.
 */
#include "kd_mupdf/outline.hpp"

#include <algorithm>

#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"

namespace kd_mupdf {

ResolvedDest resolve_dest(fz_context* ctx, fz_document* doc, const char* uri, const KdPageTree* tree) {
  ErrorSlot slot;
  fz_link_dest d = try_resolve_link_dest_in_tree(ctx, doc, uri, tree, slot.out());
  if (slot.take()) return ResolvedDest{};
  return ResolvedDest{uint32_t(d.type), d.loc.chapter, d.loc.page, d.x, d.y, d.w, d.h, d.zoom};
}

bool is_external_link(fz_context* ctx, const char* uri) {
  ErrorSlot slot;
  int r = try_is_external_link(ctx, uri, slot.out());
  if (slot.take()) return false;
  return r > 0;
}

std::vector<bool> links_keeping_zoom(fz_context* ctx, fz_page* page, const fz_link* links) {
  size_t n = 0;
  for (const fz_link* l = links; l; l = l->next) ++n;
  // Bytes, because vector<bool> has no data() that the C wrapper could fill.
  std::vector<uint8_t> keep(n);
  ErrorSlot slot;
  try_links_keep_zoom(ctx, page, links, keep.data(), n, slot.out());
  if (slot.take()) return std::vector<bool>(n, false);
  return std::vector<bool>(keep.begin(), keep.end());
}

namespace {

// Counts in pre-order: an item with two children and one sibling gives 1 + 2 + 1 = 4.
size_t count_items(const fz_outline* item) {
  size_t n = 0;
  for (; item; item = item->next) n += 1 + count_items(item->down);
  return n;
}

/// `keep` holds a flag per item in pre-order; `at` is the next item's place.
std::vector<OutlineNode> convert_items(fz_context* ctx, fz_document* doc, const fz_outline* item,
                                       const KdPageTree* tree, const std::vector<uint8_t>& keep, size_t& at) {
  std::vector<OutlineNode> out;
  for (; item; item = item->next) {
    OutlineNode node;
    const bool keeps_zoom = at < keep.size() && keep[at];
    // Advances for every item, with or without a link, so the flags stay in step.
    ++at;
    node.title = lossy_utf8(item->title);  // null title: empty text
    if (item->uri) {
      if (is_external_link(ctx, item->uri)) {
        node.uri = lossy_utf8(item->uri);
      } else {
        ResolvedDest d = resolve_dest(ctx, doc, item->uri, tree);
        node.dest_kind = d.kind;
        node.chapter = d.chapter;
        node.page = d.page;
        node.x = d.x, node.y = d.y, node.w = d.w, node.h = d.h;
        // Zero stands for keeping the current zoom, which d.zoom alone cannot tell, since MuPDF
        // may report it as 100.
        node.zoom = keeps_zoom ? 0.0f : d.zoom;
      }
    }
    if (item->down) node.children = convert_items(ctx, doc, item->down, tree, keep, at);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

std::vector<OutlineNode> convert_outline(fz_context* ctx, fz_document* doc, const fz_outline* item,
                                         const KdPageTree* tree) {
  std::vector<uint8_t> keep(count_items(item));
  ErrorSlot slot;
  try_outline_keeps_zoom(ctx, doc, item, keep.data(), keep.size(), slot.out());
  // A failure partway may leave some flags set; clearing them all makes every item use its own
  // zoom.
  if (slot.take()) std::fill(keep.begin(), keep.end(), 0);
  size_t at = 0;
  return convert_items(ctx, doc, item, tree, keep, at);
}

}  // namespace kd_mupdf
