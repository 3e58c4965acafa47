#pragma once
// Finds texels whose bilinear interpolation with a neighbour would put the
// median on the wrong side of the outline, and flattens them to their median.
#include <cstdint>

#include "distance_finder.hpp"
#include "kd_msdf/msdf.hpp"

namespace kd_msdf::detail {

/// Corrects `pixels` (as written by generate_msdf for the same arguments) in place.
void correct_errors(float* pixels, std::uint32_t width, std::uint32_t height, const Shape& shape,
                    DistanceFinder& finder, const Projection& projection, DistanceRange range,
                    const ErrorCorrectionConfig& config);

}  // namespace kd_msdf::detail
