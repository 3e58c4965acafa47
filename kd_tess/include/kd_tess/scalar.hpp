#pragma once
// The tessellator's one number type and its two ways of comparing.
#include <cstdint>
#include <string>

namespace kd_tess {

/// Every coordinate, slope and curve parameter of the tessellator.
using Scalar = float;

/// A point in the plane.
struct Point {
  Scalar x = 0;
  Scalar y = 0;
  bool operator==(const Point&) const = default;
};

/// Shortest plain decimal that reads back to `v`: no exponent, no plus sign;
/// "NaN", "inf" and "-inf" for the special values.
std::string format_scalar(Scalar v);

/// Ends the computation that met a NaN in the total order.
[[noreturn]] void scalar_compare_failed(Scalar a, Scalar b);

/// Total order: -1, 0 or +1; a NaN operand ends the program with
/// "Partial compare for Scalar failed: (a, b)".
inline int scalar_cmp(Scalar a, Scalar b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  scalar_compare_failed(a, b);
}

/// Plain less-than: false whenever a NaN is involved, never fails.
inline bool scalar_lt(Scalar a, Scalar b) { return a < b; }

/// Orders points by y, then x, with the total order.
inline int point_cmp(Point a, Point b) {
  int c = scalar_cmp(a.y, b.y);
  return c != 0 ? c : scalar_cmp(a.x, b.x);
}

/// A shape's test of its winding number.
using WindingRule = bool (*)(std::int32_t);

inline bool inside_nonzero(std::int32_t w) { return w != 0; }
inline bool inside_even_odd(std::int32_t w) { return (w & 1) != 0; }
inline bool inside_positive(std::int32_t w) { return w > 0; }
inline bool inside_negative(std::int32_t w) { return w < 0; }

}  // namespace kd_tess
