#pragma once
// Turns a page's ordered display list into bins that draw together without
// changing the picture: groups that change nothing are taken out, what needs
// no blending goes to the opaque lists, the rest fills the bins of one
// geometry merger per kept group, and a limit on transparent draws decides
// what stays transparent (its alpha and blend mode baked into its vertices).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "plugins/document/assets/geometry_merger.hpp"
#include "plugins/document/common/tessellation_shared.hpp"

namespace kd_core::plugins::document {

/// A kept group's merger, or the page's own.
struct MergedGroup {
  GeometryMerger merger;
  bool committed = false;
};

/// The page's transparent content: the root and every kept group, in the
/// order they closed; `Group` bins refer to them by index.
struct MergedTransparency {
  MergedGroup root;
  std::vector<MergedGroup> groups;
};

/// The page's opaque lists, which merging appends to.
struct OpaqueLists {
  std::vector<OpaqueMeshRecord>& solids;
  std::vector<OpaqueMeshRecord>& lines;
  std::vector<ImageGeometry>& images;
  std::vector<GlyphMesh>& glyphs;
};

/// Bin kinds of the merger.
enum BinKind : uint64_t { kLineBin = 0, kSolidBin = 1, kImageBin = 2, kGlyphBin = 3, kGroupBin = 4, kNoneBin = 5 };

/// Sorts the display list by order key (stable: equal keys keep list order).
void sort_ordered_items(std::vector<RawTransparentItem>& items);

/// Orders a line or solid bin's entries by their items' layer.
void order_bin_by_layer(std::vector<MergeEntry>& entries, std::span<const RawTransparentItem> items,
                        RawTransparentItem::Tag expected);

/// Merges the sorted list in place (items that leave it become `Taken`);
/// none when cancelled or when no transparent draw remains. `limit` is the
/// most transparent draws that may stay; `past_limit`, when given, is set to
/// the number of items that went to the opaque lists for want of a draw.
std::optional<MergedTransparency> merge_transparent_items(std::vector<RawTransparentItem>& items, OpaqueLists opaque,
                                                          uint64_t limit, const std::function<bool()>& cancelled,
                                                          uint64_t* past_limit = nullptr);

/// The item's blend mode, wherever its kind keeps it.
uint8_t& blend_mode_of(RawTransparentItem& item);
/// The alpha merging multiplies: the image alpha or the colour's.
float& alpha_of(RawTransparentItem& item);

}  // namespace kd_core::plugins::document
