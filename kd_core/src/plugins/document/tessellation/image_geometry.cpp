/*
 * Places an image's unit square on the page and turns it into clipped, textured triangles, with a
 * piece for each tile that keeps some area. The tile's corners go through `p.matrix` to make a
 * quad, the quad is cut by the clip, and the texture coordinates come from taking positions back
 * through `p.inverse`. The two matrices must therefore be inverses of each other, or the picture
 * shifts inside its outline.
 */
#include "plugins/document/common/image_geometry.hpp"

#include <cmath>

#include "kd/log.hpp"

#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "plugins/document/tessellation/textured_quad.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::tessellation"};

kd_tess::Point apply(const std::array<float, 6>& m, float u, float v) {
  return {m[0] * u + m[2] * v + m[4], m[1] * u + m[3] * v + m[5]};
}

/// Clips one tile's quad against `clip` and appends its piece when any area is left.
void build_piece(ImagePieces& out, const kd_tess::SolidTessellator& clip, const kd_tess::Point (&quad)[4],
                 const ImageDrawParams& p, uint64_t tile, float ua, float va, float su, float sv, bool translucent) {
  ImagePiece piece;
  ImageGeometry& g = piece.geometry;
  kd_tess::BBox bbox;
  const std::array<float, 6>& inv = p.inverse;
  thread_local kd_tess::SolidTessellator sweep;
  auto clipped = clip_textured_quad(
      clip, sweep, quad, QuadPaint{kd_tess::depth_word(p.depth), {p.rgb[0], p.rgb[1], p.rgb[2]}},
      [&](float x, float y) {
        const float u = inv[0] * x + inv[2] * y + inv[4], v = inv[1] * x + inv[3] * y + inv[5];
        // Rescales image coordinates to the tile's own 0..1: with `ua` 0.5 and `su` 0.25, u =
        // 0.625 becomes 0.5.
        return std::array<float, 2>{(u - ua) / su, (v - va) / sv};
      },
      g.vertices, g.indices, bbox);
  if (!clipped) {
    // One tile lost is better than the page.
    log.warn("Dropped image tile {}: {}", tile, clipped.error().message);
    return;
  }
  // A tile clipped away adds nothing, so a piece's position in `out` may differ from its tile
  // index, which `g.tile` keeps.
  if (g.vertices.empty() || g.indices.empty()) return;
  g.vertices.shrink_to_fit();
  g.indices.shrink_to_fit();
  g.layer = p.layer;
  g.depth = p.depth;
  g.image = p.image;
  g.tile = tile;
  piece.bounds = bbox.to_array();
  piece.alpha = p.alpha;
  piece.translucent = translucent || p.alpha < 1.0f;
  out.push_back(std::move(piece));
}

}  // namespace

// The determinant must not be zero, as every entry is divided by it. For example {2, 0, 0, 4, 10,
// 20} gives {0.5, 0, 0, 0.25, -5, -5}.
std::array<float, 6> invert_image_matrix(const std::array<float, 6>& m) {
  const float det = m[0] * m[3] - m[1] * m[2];
  const float a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
  return {a, b, c, d, -(m[4] * a + m[5] * c), -(m[4] * b + m[5] * d)};
}

void build_image_geometry(ImagePieces& out, std::span<const TileRect> tiles, uint32_t W, uint32_t H, bool translucent,
                          const ImageDrawParams& p, const kd_tess::SolidTessellator& clip) {
  if (tiles.size() == 1 && tiles[0].w == W && tiles[0].h == H) {
    const kd_tess::Point quad[4] = {apply(p.matrix, 0, 0), apply(p.matrix, 1, 0), apply(p.matrix, 1, 1),
                                    apply(p.matrix, 0, 1)};
    build_piece(out, clip, quad, p, 0, 0, 0, 1, 1, translucent);
    return;
  }
  const float fw = float(W), fh = float(H);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const TileRect& t = tiles[i];
    const float ua = float(t.x) / fw, va = float(t.y) / fh;
    // Summed in 64 bits so that the far edge cannot wrap. A neighbour starting at that pixel
    // divides the same integer, so both get an identical edge and no gap opens.
    const float ub = float(uint64_t(t.x) + t.w) / fw, vb = float(uint64_t(t.y) + t.h) / fh;
    const kd_tess::Point quad[4] = {apply(p.matrix, ua, va), apply(p.matrix, ub, va), apply(p.matrix, ub, vb),
                                    apply(p.matrix, ua, vb)};
    build_piece(out, clip, quad, p, i, ua, va, float(t.w) / fw, float(t.h) / fh, translucent);
  }
}

}  // namespace kd_core::plugins::document
