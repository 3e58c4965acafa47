#pragma once
// The stack triangulation of y-monotone contours, as a template so that each
// vertex kind's emitter is called directly, not through a function object.
#include <cmath>
#include <cstdint>
#include <vector>

#include "kd_tess/tessellator/contours.hpp"

namespace kd_tess {

/// The side a contour vertex lies on when it belongs to the right chain.
inline constexpr std::uint8_t kMonotoneRightSide = 1;

/// Triangles whose doubled area is this or less (in magnitude) are dropped.
inline constexpr double kMonotoneFlatTurn = 2.384185791015625e-7;  // 2^-22

/// Triangulates y-monotone contours into a triangle list; `emit(x, y)` gives
/// a point its vertex index and is called once per contour vertex; `indices`
/// is any list with resize and data.
/// A stack entry remembers the index its point was given, so the emitter is
/// asked once per contour vertex rather than once per corner.
template <class Emit, class Indices = std::vector<std::uint32_t>>
void triangulate_monotone(const ContourList& contours, Emit&& emit, Indices& indices) {
  constexpr double eps = kMonotoneFlatTurn;
  struct Entry {
    Scalar x;
    Scalar y;
    std::uint8_t side;
    bool known;
    std::uint32_t index;
  };
  thread_local std::vector<Entry> stack;
  // In double: float products of large coordinates would overflow to NaN.
  auto turn = [](const Entry& a, const Entry& b, const Entry& v) {
    return (double(a.x) - b.x) * (double(b.y) - v.y) - (double(a.y) - b.y) * (double(b.x) - v.x);
  };
  auto index_of = [&](Entry& e) {
    if (!e.known) {
      e.index = emit(e.x, e.y);
      e.known = true;
    }
    return e.index;
  };
  auto write = [&](Entry& v, Entry& a, Entry& b) {
    const std::uint32_t iv = index_of(v);
    const std::uint32_t ib = index_of(b);
    const std::uint32_t ia = index_of(a);
    const std::size_t at = indices.size();
    indices.resize(at + 3);
    std::uint32_t* out = indices.data() + at;
    out[0] = iv;
    if (b.side == kMonotoneRightSide) {
      out[1] = ia;
      out[2] = ib;
    } else {
      out[1] = ib;
      out[2] = ia;
    }
  };
  auto entry = [](const ContourVertex& c) { return Entry{c.x, c.y, c.side, false, 0}; };
  for (const Contour& c : contours) {
    const auto& vs = c.vertices;
    if (vs.size() < 3) continue;
    stack.clear();
    stack.push_back(entry(vs[0]));
    stack.push_back(entry(vs[1]));
    for (std::size_t k = 2; k < vs.size(); ++k) {
      Entry v = entry(vs[k]);
      if (v.side != stack.back().side) {
        for (std::size_t u = 0; u + 1 < stack.size(); ++u) {
          double d = turn(stack[u], stack[u + 1], v);
          if (!(std::fabs(d) <= eps)) write(v, stack[u], stack[u + 1]);
        }
        const Entry prev = stack.back();
        stack.clear();
        stack.push_back(prev);
        stack.push_back(v);
        continue;
      }
      while (stack.size() >= 2) {
        Entry& a = stack[stack.size() - 2];
        Entry& b = stack.back();
        double d = turn(a, b, v);
        // A NaN turn (coordinates at infinity) counts as reflex.
        bool convex = v.side == kMonotoneRightSide ? d > eps : d < -eps;
        if (convex) {
          write(v, a, b);
          stack.pop_back();
        } else if (d >= -eps && d <= eps) {
          stack.pop_back();
        } else {
          break;
        }
      }
      stack.push_back(v);
    }
  }
}

}  // namespace kd_tess
