#include <cmath>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "vector_math.hpp"

namespace kd_msdf {

namespace {

EdgeColor operator&(EdgeColor a, EdgeColor b) {
  return static_cast<EdgeColor>(static_cast<int>(a) & static_cast<int>(b));
}

// A corner is a turn of more than the threshold, or any turn back past 90 degrees.
bool is_corner(Vector2 a, Vector2 b, double cross_threshold) {
  return dot(a, b) <= 0 || std::fabs(cross(a, b)) > cross_threshold;
}

// The next colour: always two channels, never the one before, and never sharing
// two channels with `banned` when one is given. Consumes bits of the seed.
void switch_color(EdgeColor& color, std::uint64_t& seed, EdgeColor banned = EdgeColor::Black) {
  const EdgeColor combined = color & banned;
  if (combined == EdgeColor::Red || combined == EdgeColor::Green || combined == EdgeColor::Blue) {
    color = static_cast<EdgeColor>(static_cast<int>(combined) ^ static_cast<int>(EdgeColor::White));
    return;
  }
  if (color == EdgeColor::Black || color == EdgeColor::White) {
    static constexpr EdgeColor start[3] = {EdgeColor::Cyan, EdgeColor::Magenta, EdgeColor::Yellow};
    color = start[seed % 3];
    seed /= 3;
    return;
  }
  const int shifted = static_cast<int>(color) << (1 + (seed & 1));
  color = static_cast<EdgeColor>((shifted | shifted >> 3) & static_cast<int>(EdgeColor::White));
  seed >>= 1;
}

EdgeColor initial_color(std::uint64_t& seed) {
  static constexpr EdgeColor start[3] = {EdgeColor::Cyan, EdgeColor::Magenta, EdgeColor::Yellow};
  EdgeColor color = start[seed % 3];
  seed /= 3;
  return color;
}

// Spreads positions 0..n-1 over -1, 0, +1 symmetrically around the middle.
int symmetrical_trichotomy(int position, int n) {
  return static_cast<int>(3 + 2.875 * position / (n - 1) - 1.4375 + 0.5) - 3;
}

}  // namespace

void edge_coloring_simple(Shape& shape, double angle_threshold, std::uint64_t seed) {
  const double cross_threshold = std::sin(angle_threshold);
  EdgeColor color = initial_color(seed);
  std::vector<int> corners;
  for (Contour& contour : shape.contours) {
    if (contour.edges.empty()) continue;
    corners.clear();
    {
      Vector2 prev_direction = contour.edges.back().direction(1);
      int index = 0;
      for (const EdgeSegment& e : contour.edges) {
        if (is_corner(normalize(prev_direction), normalize(e.direction(0)), cross_threshold))
          corners.push_back(index);
        prev_direction = e.direction(1);
        ++index;
      }
    }

    if (corners.empty()) {
      // Smooth: one colour all round.
      switch_color(color, seed);
      for (EdgeSegment& e : contour.edges) e.color = color;
    } else if (corners.size() == 1) {
      // One corner (a teardrop): three colours, white in the middle, so both
      // sides of the corner differ in two channels.
      EdgeColor colors[3];
      switch_color(color, seed);
      colors[0] = color;
      colors[1] = EdgeColor::White;
      switch_color(color, seed);
      colors[2] = color;
      const int corner = corners[0];
      const int m = static_cast<int>(contour.edges.size());
      if (m >= 3) {
        for (int i = 0; i < m; ++i)
          contour.edges[(corner + i) % m].color = colors[1 + symmetrical_trichotomy(i, m)];
      } else {
        // Too few edges for three colours: split them.
        EdgeSegment thirds[6];
        contour.edges[0].split_in_thirds(thirds[0 + 3 * corner], thirds[1 + 3 * corner],
                                         thirds[2 + 3 * corner]);
        int count = 3;
        if (m >= 2) {
          contour.edges[1].split_in_thirds(thirds[3 - 3 * corner], thirds[4 - 3 * corner],
                                           thirds[5 - 3 * corner]);
          thirds[0].color = thirds[1].color = colors[0];
          thirds[2].color = thirds[3].color = colors[1];
          thirds[4].color = thirds[5].color = colors[2];
          count = 6;
        } else {
          thirds[0].color = colors[0];
          thirds[1].color = colors[1];
          thirds[2].color = colors[2];
        }
        contour.edges.assign(thirds, thirds + count);
      }
    } else {
      // Several corners: a new colour at every corner; the last spline avoids
      // the first one's colour so that the closing corner is sharp too.
      const int corner_count = static_cast<int>(corners.size());
      const int m = static_cast<int>(contour.edges.size());
      const int start = corners[0];
      int spline = 0;
      switch_color(color, seed);
      const EdgeColor initial = color;
      for (int i = 0; i < m; ++i) {
        const int index = (start + i) % m;
        if (spline + 1 < corner_count && corners[spline + 1] == index) {
          ++spline;
          switch_color(color, seed, spline == corner_count - 1 ? initial : EdgeColor::Black);
        }
        contour.edges[index].color = color;
      }
    }
  }
}

}  // namespace kd_msdf
