#include "kd_mupdf/outline.hpp"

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

std::vector<OutlineNode> convert_outline(fz_context* ctx, fz_document* doc, const fz_outline* item,
                                         const KdPageTree* tree) {
  std::vector<OutlineNode> out;
  for (; item; item = item->next) {
    OutlineNode node;
    node.title = lossy_utf8(item->title);  // null title: empty text
    if (item->uri) {
      if (is_external_link(ctx, item->uri)) {
        node.uri = lossy_utf8(item->uri);
      } else {
        ResolvedDest d = resolve_dest(ctx, doc, item->uri, tree);
        node.dest_kind = d.kind;
        node.chapter = d.chapter;
        node.page = d.page;
        node.x = d.x, node.y = d.y, node.w = d.w, node.h = d.h, node.zoom = d.zoom;
      }
    }
    if (item->down) node.children = convert_outline(ctx, doc, item->down, tree);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace kd_mupdf
