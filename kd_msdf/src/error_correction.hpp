#pragma once
// Finds texels whose bilinear interpolation with a neighbour would put the
// median on the wrong side of the outline, and flattens them to their median.
#include <cstdint>

#include "distance_finder.hpp"
#include "kd_msdf/msdf.hpp"

namespace kd_msdf::detail {

/// How the corrector gets there; every choice gives the same field.
struct CorrectorOptions {
  /// Skips texels and pairs that provably hold no artifact; off, every pair
  /// of every texel is tested.
  bool shortcuts = true;
  /// Runs the whole-field passes with AVX2 where the processor has it.
  bool wide = true;
};

/// Corrects `pixels` (as written by generate_msdf for the same arguments) in place.
void correct_errors(float* pixels, std::uint32_t width, std::uint32_t height, const Shape& shape,
                    DistanceFinder& finder, const Projection& projection, DistanceRange range,
                    const ErrorCorrectionConfig& config, CorrectorOptions options = {});

}  // namespace kd_msdf::detail
