#pragma once
// Places rectangular cells into one atlas: the occupied area is a closed block
// at the top left, one open row below it and one open column to its right. A
// cell joins the open row or column, or opens a new one, turned by 90 degrees
// where that lies better; when nothing fits the atlas is full.
#include <cstdint>
#include <optional>

namespace kd_core::plugins::document {

/// Where a cell went; `rotated`: placed width is the requested height.
struct AtlasPlacement {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool rotated = false;
  bool operator==(const AtlasPlacement&) const = default;
};

class AtlasPacker {
 public:
  /// An atlas of at most max_w × max_h whose first cell (first_w × first_h,
  /// already within the limits) sits at (0, 0).
  AtlasPacker(uint32_t max_w, uint32_t max_h, uint32_t first_w, uint32_t first_h)
      : max_width(max_w), max_height(max_h), closed_width(first_w), closed_height(first_h) {}

  /// Places an a × b cell, or none (the packer is then unchanged).
  std::optional<AtlasPlacement> insert(uint32_t a, uint32_t b);

  /// The atlas size the placed cells need.
  uint32_t width() const { return closed_width + column_width; }
  uint32_t height() const { return closed_height + row_height; }

  uint32_t max_width, max_height;
  uint32_t closed_width, closed_height;
  uint32_t row_width = 0, row_height = 0;
  uint32_t column_height = 0, column_width = 0;
};

}  // namespace kd_core::plugins::document
