#include "kd_tess/arrays.hpp"

namespace kd_tess {

std::uint64_t new_chain(std::vector<Contour>& contours, Scalar lx, Scalar rx, Scalar y) {
  Contour c;
  c.vertices.reserve(4);
  c.vertices.push_back({lx, y, 0});
  // A NaN makes the points differ, as plain equality says.
  if (!(lx == rx && y == y)) c.vertices.push_back({rx, y, 1});
  contours.push_back(std::move(c));
  return contours.size() - 1;
}

}  // namespace kd_tess
