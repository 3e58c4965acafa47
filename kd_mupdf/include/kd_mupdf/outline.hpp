#pragma once
// A document's outline copied out of MuPDF into an owned tree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kd_mupdf/wrappers.h"

namespace kd_mupdf {

/// `dest_kind` of a node without an internal destination.
inline constexpr uint32_t kNoDestination = 8;

/// One outline item with its subtree and resolved destination.
struct OutlineNode {
  std::string title;
  std::vector<OutlineNode> children;
  std::optional<std::string> uri;  // only for external links
  uint32_t dest_kind = kNoDestination;
  int32_t chapter = -1;
  int32_t page = -1;
  float x = 0, y = 0, w = 0, h = 0, zoom = 0;
};

/// A MuPDF destination resolved from an internal URI: kind 0-7, or 8 when the
/// URI could not be resolved (the resolution raised).
struct ResolvedDest {
  uint32_t kind = kNoDestination;
  int32_t chapter = -1;
  int32_t page = -1;
  float x = 0, y = 0, w = 0, h = 0, zoom = 0;
};

/// Resolves an internal URI under MuPDF's error handling.
ResolvedDest resolve_dest(fz_context* ctx, fz_document* doc, const char* uri, const KdPageTree* tree = nullptr);

/// True when MuPDF calls the URI external; false also when the check raised.
bool is_external_link(fz_context* ctx, const char* uri);

/// Per link of `links` (MuPDF's list for `page`): whether its destination
/// keeps the zoom (a PDF /XYZ zoom of 0 or null). All false when unknown.
std::vector<bool> links_keeping_zoom(fz_context* ctx, fz_page* page, const fz_link* links);

/// Copies `item` and its successors with their subtrees. A missing title
/// becomes an empty one. A destination that keeps the zoom gets zoom 0.
std::vector<OutlineNode> convert_outline(fz_context* ctx, fz_document* doc, const fz_outline* item,
                                         const KdPageTree* tree = nullptr);

}  // namespace kd_mupdf
