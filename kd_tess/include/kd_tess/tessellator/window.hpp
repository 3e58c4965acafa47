#pragma once
// Bringing edges within the bounds of what can be seen. Far outside those
// bounds coordinates are large and rounding is coarse, and the edges there
// can cross one another without end; laid onto the bounds they cannot.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kd_tess/tessellator/shapes.hpp"

namespace kd_tess {

/// Axis-aligned bounds of what can be seen, x0 <= x1 and y0 <= y1; the
/// default holds the whole plane.
struct Window {
  static constexpr Scalar kInf = std::numeric_limits<Scalar>::infinity();
  Scalar x0 = -kInf, y0 = -kInf, x1 = kInf, y1 = kInf;
  /// False for the whole plane (or a bound that is not a number).
  bool bounded() const {
    return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
  }
};

/// How much of something can be seen.
enum class Seen : std::uint8_t { none, part, all };

/// How the bounds of `pts` meet `w`: not at all, in part, or wholly inside.
/// A coordinate that is not a number counts as in part.
Seen seen_in(std::span<const Point> pts, const Window& w);

/// Brings the edges from `first` on within `w`. An edge of a shape loses its
/// parts above and below the window, and its parts left or right of it are
/// laid onto the window's left or right side: every point inside the window
/// keeps its winding number, so what a sweep fills there stays the same. A
/// free segment (shape kNone) loses every part outside. Edges that lie inside
/// keep their place; the pieces of the others follow them. An edge with a
/// coordinate that is not a number is kept as it is.
void clamp_edges(std::vector<Edge>& edges, std::size_t first, const Window& w);

}  // namespace kd_tess
