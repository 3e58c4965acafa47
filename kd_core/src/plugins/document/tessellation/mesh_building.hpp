#pragma once
// The batch side's calls into the tessellator: mesh builds and glyph outlines.
#include <functional>
#include <optional>

#include "kd_tess/tessellator/color_mesh.hpp"
#include "plugins/document/tessellation/batch_tessellator.hpp"
#include "plugins/document/common/glyph_cache.hpp"

namespace kd_core::plugins::document {

using kd_tess::MeshPaint;

/// Builds the working pair's pending fills into one triangle mesh and resets
/// its solid part to the clip `top`. None when nothing is filled.
std::optional<kd_tess::ColorMesh> build_solid_mesh(TessellatorPair& working, const TessellatorPair& top,
                                                   const MeshPaint& paint);

/// Builds the pending centre lines, clipped, into one line-list mesh and resets
/// the line part to `top`. None when no centre line is pending.
std::optional<kd_tess::ColorMesh> build_line_mesh(TessellatorPair& working, const TessellatorPair& top,
                                                  const MeshPaint& paint);

}  // namespace kd_core::plugins::document
