#pragma once
// The vertex of textured meshes (glyph quads and image pieces).
#include <cstdint>

namespace kd_tess {

/// 28 bytes: the colour vertex's 16, then texture coordinates and the index of
/// the mask record (all ones: no mask).
struct ImageVertex {
  float x;
  float y;
  std::uint32_t depth;
  std::uint8_t r, g, b, a;
  float u;
  float v;
  std::uint32_t mask;
};
static_assert(sizeof(ImageVertex) == 28);

inline constexpr std::uint32_t kNoMask = 0xFFFFFFFFu;

}  // namespace kd_tess
