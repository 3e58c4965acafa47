#pragma once
// Colour meshes: the vertex record, the built mesh and the bits both builders share.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kd_tess/scalar.hpp"

namespace kd_tess {

/// The 16-byte vertex of vertex-colour meshes: position, depth word (blend
/// mode in the top byte, 0 here), RGBA bytes.
struct ColorVertex {
  float x;
  float y;
  std::uint32_t depth;
  std::uint8_t r, g, b, a;
};
static_assert(sizeof(ColorVertex) == 16);

/// What a mesh build reads of the paint state.
struct MeshPaint {
  float r = 0, g = 0, b = 0, alpha = 1;
  std::uint64_t layer = 0;
  std::uint32_t z = 0;
};

/// One built colour mesh: a triangle list (solid) or a line list (line).
struct ColorMesh {
  std::vector<ColorVertex> vertices;
  std::vector<std::uint32_t> indices;
  std::uint64_t layer = 0;
  std::uint32_t z = 0;
  std::array<float, 4> bbox{};  // min x, min y, max x, max y
  std::array<float, 3> color{};
  float alpha = 1;
};

/// c × 255 clamped to 0..255, rounded half away from zero; NaN gives 0.
inline std::uint8_t color_byte(float c) {
  float v = c * 255.0f;
  if (!(v > 0.0f)) return 0;  // negative, zero or NaN
  if (v > 255.0f) v = 255.0f;
  return static_cast<std::uint8_t>(std::round(v));
}

/// The depth word of a vertex: low 24 bits of z, blend field 0.
inline std::uint32_t depth_word(std::uint32_t z) { return z & 0xFFFFFFu; }

/// A bounding box grown with NaN-ignoring min and max.
struct BBox {
  float min_x = std::numeric_limits<float>::infinity();
  float min_y = std::numeric_limits<float>::infinity();
  float max_x = -std::numeric_limits<float>::infinity();
  float max_y = -std::numeric_limits<float>::infinity();

  static float nan_min(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (b < a ? b : a)); }
  static float nan_max(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (b > a ? b : a)); }
  void add(float x, float y) {
    min_x = nan_min(min_x, x);
    min_y = nan_min(min_y, y);
    max_x = nan_max(max_x, x);
    max_y = nan_max(max_y, y);
  }
  std::array<float, 4> to_array() const { return {min_x, min_y, max_x, max_y}; }
};

/// The vertex record every colour mesh writes for a point.
inline ColorVertex make_color_vertex(float x, float y, const MeshPaint& paint) {
  return ColorVertex{x, y, depth_word(paint.z), color_byte(paint.r), color_byte(paint.g),
                     color_byte(paint.b), 255};
}

}  // namespace kd_tess
