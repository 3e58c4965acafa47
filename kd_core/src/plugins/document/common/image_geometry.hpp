#pragma once
// The triangles that show an image's tiles on the page: each tile's part of
// the image square, through the image matrix, clipped by the clip in force.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "kd_tess/tessellator/image_vertex.hpp"
#include "kd_tess/tessellator/shapes.hpp"

namespace kd_core::plugins::document {

/// The clipped triangles of one image tile; u and v run 0..1 across the
/// tile's picture. (image, tile) is the image cache's key of its picture.
struct ImageGeometry {
  std::vector<kd_tess::ImageVertex> vertices;
  std::vector<uint32_t> indices;
  uint64_t layer = 0;
  uint32_t depth = 0;
  uint64_t image = 0;  // the MuPDF image's address
  uint64_t tile = 0;   // index in the cached image's tile list
};
using ImageDraw = ImageGeometry;

/// What drawing an image gives per tile that shows any area.
struct ImagePiece {
  ImageGeometry geometry;
  std::array<float, 4> bounds{};  // min x, min y, max x, max y of the vertices
  float alpha = 1;
  bool translucent = false;  // the image has translucent pixels or masks, or alpha < 1
};
using ImagePieces = boost::container::small_vector<ImagePiece, 1>;

/// One tile's rectangle in pixels of the picture the tiles were cut from.
struct TileRect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

/// What the geometry needs of the image item.
struct ImageDrawParams {
  std::array<float, 6> matrix{};   // a, b, c, d, e, f: the unit square to the page
  std::array<float, 6> inverse{};  // the page back to the unit square
  std::array<uint8_t, 3> rgb{255, 255, 255};
  float alpha = 1;
  uint32_t depth = 0;
  uint64_t layer = 0;
  uint64_t image = 0;
};

/// Appends one piece per tile that covers any area inside `clip`. A tile whose
/// corners are not finite gives none.
void build_image_geometry(ImagePieces& out, std::span<const TileRect> tiles, uint32_t W, uint32_t H, bool translucent,
                          const ImageDrawParams& params, const kd_tess::SolidTessellator& clip);

/// The inverse of an affine matrix (a, b, c, d, e, f); the caller checks the determinant.
std::array<float, 6> invert_image_matrix(const std::array<float, 6>& m);

}  // namespace kd_core::plugins::document
