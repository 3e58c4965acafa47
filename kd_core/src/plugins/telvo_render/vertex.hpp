#pragma once
// The three vertex kinds of page meshes. The colour and image vertices are the
// tessellator's own, so tessellated geometry reaches a mesh without conversion.
#include <cstdint>

#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/image_vertex.hpp"

namespace kd_core::plugins::telvo_render::vertex {

/// 16 bytes: position, depth word, RGBA.
using ColorVertex = kd_tess::ColorVertex;
/// 28 bytes: the colour vertex, texture coordinates and mask record index.
using ImageVertex = kd_tess::ImageVertex;
/// The mask index of an image vertex that has no mask.
inline constexpr std::uint32_t kNoMask = kd_tess::kNoMask;

/// 8 bytes: a corner of a search or selection highlight quad, in page space.
struct HighlightVertex {
  float x = 0;
  float y = 0;
  bool operator==(const HighlightVertex&) const = default;
};

static_assert(sizeof(ColorVertex) == 16);
static_assert(sizeof(ImageVertex) == 28);
static_assert(sizeof(HighlightVertex) == 8);

}  // namespace kd_core::plugins::telvo_render::vertex
