/*
 * Fills a three-channel float buffer with distances to a shape's outline, encoded so that
 * range.lower maps to 0 and range.upper to 1. Each row becomes a path of texel centres in shape
 * space, which one finder measures as a whole before the results are scaled into the buffer. The
 * same finder then serves the correction pass, which edits the finished field in place.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "distance_finder.hpp"
#include "error_correction.hpp"
#include "kd/assert.hpp"
#include "kd_msdf/msdf.hpp"

namespace kd_msdf {

namespace {

// Keeps channels that no edge feeds finite, so that interpolating them stays a number.
constexpr double kEncodedLimit = 1e6;

}  // namespace

void generate_msdf(float* pixels, std::uint32_t width, std::uint32_t height, const Shape& shape,
                   const Projection& projection, DistanceRange range, const MsdfConfig& config) {
  // Returns ahead of the checks, so an empty field may come with a null buffer.
  if (width == 0 || height == 0) return;
  KD_ASSERT(pixels != nullptr, "generate_msdf: no output buffer for {}x{} texels", width, height);
  KD_ASSERT(range.upper != range.lower && std::isfinite(range.upper - range.lower),
            "generate_msdf: empty distance range {}..{}", range.lower, range.upper);
  KD_ASSERT(projection.scale.x != 0 && projection.scale.y != 0 &&
                std::isfinite(projection.scale.x) && std::isfinite(projection.scale.y),
            "generate_msdf: degenerate scale {}x{}", projection.scale.x, projection.scale.y);

  detail::DistanceFinder finder(shape, config.overlap_support);
  const double inv_range = 1 / (range.upper - range.lower);
  std::vector<Vector2> path(width);
  std::vector<double[3]> distances(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Only the storage row flips, while py still follows y: at height 4, y = 0 lands in row 3.
    const std::uint32_t row = shape.inverse_y_axis ? height - 1 - y : y;
    float* out = pixels + 3 * static_cast<std::size_t>(row) * width;
    // Undoes the projection at the texel centre: y = 3, scale 2 and translate 1 give 3.5 / 2 - 1 =
    // 0.75.
    const double py = (y + 0.5) / projection.scale.y - projection.translate.y;
    // Serpentine order keeps each texel next to the last, which keeps the
    // finder's per-edge bounds tight.
    auto column = [&](std::uint32_t col) { return y % 2 ? width - 1 - col : col; };
    for (std::uint32_t col = 0; col < width; ++col)
      path[col] = {(column(col) + 0.5) / projection.scale.x - projection.translate.x, py};
    finder.multi_path(path.data(), width, distances.data());
    for (std::uint32_t col = 0; col < width; ++col) {
      // Results come in path order, so the serpentine mapping is applied again to find the texel.
      const std::uint32_t x = column(col);
      for (int k = 0; k < 3; ++k) {
        // With a range of -2..2, a distance of 1 encodes as 0.75.
        const double v = (distances[col][k] - range.lower) * inv_range;
        out[3 * x + k] = static_cast<float>(std::clamp(v, -kEncodedLimit, kEncodedLimit));
      }
    }
  }
  detail::correct_errors(pixels, width, height, shape, finder, projection, range,
                         config.error_correction);
}

}  // namespace kd_msdf
