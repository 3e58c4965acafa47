#pragma once
// Bringing edges within the bounds of what can be seen. Far outside those
// bounds coordinates are large and rounding is coarse, and the edges there
// can cross one another without end; laid onto the bounds they cannot.
#include <cstddef>
#include <vector>

#include "kd_tess/tessellator/shapes.hpp"

namespace kd_tess {

/// Axis-aligned bounds, x0 <= x1 and y0 <= y1.
struct Window {
  Scalar x0, y0, x1, y1;
};

/// Brings the edges from `first` on within `w`. An edge of a shape loses its
/// parts above and below the window, and its parts left or right of it are
/// laid onto the window's left or right side: every point inside the window
/// keeps its winding number, so what a sweep fills there stays the same. A
/// free segment (shape kNone) loses every part outside. Edges that lie inside
/// keep their place; the pieces of the others follow them. An edge with a
/// coordinate that is not a number is kept as it is.
void clamp_edges(std::vector<Edge>& edges, std::size_t first, const Window& w);

}  // namespace kd_tess
