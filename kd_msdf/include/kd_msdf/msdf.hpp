#pragma once
// Multi-channel signed distance fields of outlines made of linear, quadratic and
// cubic segments: shapes, edge colouring, generation and error correction.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kd_msdf {

/// A point or direction in shape units.
struct Vector2 {
  double x = 0, y = 0;
};

/// The channels an edge contributes to: bit 0 red, bit 1 green, bit 2 blue.
enum class EdgeColor : std::uint8_t {
  Black = 0, Red = 1, Green = 2, Yellow = 3, Blue = 4, Magenta = 5, Cyan = 6, White = 7
};

/// The degree of an edge: a line, a quadratic or a cubic Bezier curve.
enum class SegmentKind : std::uint8_t { Linear, Quadratic, Cubic };

/// A distance with the orthogonality that ranks equally distant candidates: of two
/// equal distances, the one met more squarely (the smaller dot: the edge runs more
/// across the line to it) is the nearer.
struct SignedDistance {
  double distance = -std::numeric_limits<double>::max();
  double dot = 0;
};
/// True when `a` is nearer than `b`.
inline bool operator<(const SignedDistance& a, const SignedDistance& b) {
  const double fa = std::fabs(a.distance), fb = std::fabs(b.distance);
  return fa < fb || (fa == fb && a.dot < b.dot);
}

/// One edge: 2, 3 or 4 control points in p[0..] by kind.
struct EdgeSegment {
  SegmentKind kind = SegmentKind::Linear;
  EdgeColor color = EdgeColor::White;
  std::array<Vector2, 4> p{};

  static EdgeSegment linear(Vector2 a, Vector2 b, EdgeColor c = EdgeColor::White);
  static EdgeSegment quadratic(Vector2 a, Vector2 b, Vector2 c, EdgeColor col = EdgeColor::White);
  static EdgeSegment cubic(Vector2 a, Vector2 b, Vector2 c, Vector2 d,
                           EdgeColor col = EdgeColor::White);

  /// First and last control point.
  Vector2 start() const;
  Vector2 end() const;
  /// The point at parameter t in [0, 1].
  Vector2 point(double t) const;
  /// The (unnormalised) tangent at t; never zero at the ends of a curve whose
  /// control point coincides with an end point.
  Vector2 direction(double t) const;
  /// Signed distance from `origin` to the segment, positive right of the direction
  /// of travel, and the parameter of the nearest point (beyond 0 or 1 when an end
  /// point is nearest and the origin lies past it).
  SignedDistance signed_distance(Vector2 origin, double& param) const;
  /// Replaces a distance measured beyond an end point by the distance to the
  /// tangent line there, when that is nearer (pseudo-distance).
  void distance_to_pseudo_distance(SignedDistance& distance, Vector2 origin, double param) const;
  /// Grows [l, r] x [b, t] to hold the segment exactly.
  void bound(double& l, double& b, double& r, double& t) const;
  /// The three sections [0, 1/3], [1/3, 2/3], [2/3, 1], in the same colour.
  void split_in_thirds(EdgeSegment& first, EdgeSegment& second, EdgeSegment& third) const;
};

/// A closed sequence of edges.
struct Contour {
  std::vector<EdgeSegment> edges;
  /** +1 / -1 / 0: +1 when the inside lies right of the direction of travel
      (clockwise with y up), the orientation whose inside gets positive distances. */
  int winding() const;
  /// Grows [l, r] x [b, t] to hold every edge exactly.
  void bound(double& l, double& b, double& r, double& t) const;
};

/// Area enclosed by a contour, signed like `Contour::winding` (curves sampled).
double contour_signed_area(const Contour& contour);

/// A rectangle in shape units; an empty shape has l = b = +inf, r = t = -inf.
struct Bounds {
  double l, b, r, t;
};

/// An outline: contours filled where their winding is positive, so overlapping
/// contours of one orientation make their union.
struct Shape {
  std::vector<Contour> contours;
  /// Row 0 of a generated field at the largest y instead of the smallest.
  bool inverse_y_axis = false;

  /// Splits one-edge contours in three (colouring needs at least three edges
  /// to give a lone edge distinct colours at its corner).
  void normalize();
  /// Every contour closed (end of each edge = start of the next).
  bool validate() const;
  /// Exact bounds of all segments, no border.
  Bounds bounds() const;
  /// Edges of all contours.
  std::size_t edge_count() const;
};

/// The width of the shape's thinnest part, across the fill or across a gap
/// between two edges that face each other, when it is below `limit` (shape
/// units); `limit` otherwise. A part counts only where it stays that thin
/// along eight times its width of outline, so the tip of a wedge does not.
double thinnest_part(const Shape& shape, double limit);

/// Colours the edges so that every corner sharper than `angle_threshold`
/// (radians, the angle between the directions meeting there) separates two
/// colours that share exactly one channel. `seed` varies the colour choice.
void edge_coloring_simple(Shape& shape, double angle_threshold, std::uint64_t seed);

/// Shape to texel space: texel = (p + translate) * scale.
struct Projection {
  Vector2 scale{1, 1}, translate{0, 0};
};

/// The signed distances, in shape units, that encode as 0 and 1.
struct DistanceRange {
  double lower, upper;
};

/// Which texels error correction may flatten: none; any that makes an artifact;
/// first those away from the outline, texels at corners and edges only where the
/// exact distance confirms it (edge priority); or only texels at the outline.
enum class ErrorCorrectionMode { Disabled, Indiscriminate, EdgePriority, EdgeOnly };
/// Where a suspected artifact is confirmed against the exact distance of the shape.
enum class DistanceCheckMode { DoNotCheckDistance, CheckDistanceAtEdge, AlwaysCheckDistance };

/// Error correction: an interpolated median that strays from its texels' by
/// more than `min_deviation_ratio` texels' worth is an artifact; a checked one
/// is flattened only when that brings it `min_improve_ratio` times nearer.
struct ErrorCorrectionConfig {
  ErrorCorrectionMode mode = ErrorCorrectionMode::EdgePriority;
  DistanceCheckMode distance_check_mode = DistanceCheckMode::CheckDistanceAtEdge;
  double min_deviation_ratio = 10.0 / 9.0;
  double min_improve_ratio = 10.0 / 9.0;
};

/// Generation settings; overlap support makes overlapping contours one fill.
struct MsdfConfig {
  bool overlap_support = true;
  ErrorCorrectionConfig error_correction{};
};

/// Writes width*height texels of 3 floats; row 0 is the smallest shape y (y not
/// inverted), texels sampled at their centres. Each channel is
/// (d - lower) / (upper - lower), d the channel's signed pseudo-distance in shape
/// units, positive inside the shape. Error correction runs afterwards on the output.
/// Inside follows the fill whichever way the outer contours run (they are taken
/// to be the ones enclosing the larger area). A channel that no edge feeds holds
/// -1e6; encoded values are kept within +-1e6.
void generate_msdf(float* pixels, std::uint32_t width, std::uint32_t height, const Shape& shape,
                   const Projection& projection, DistanceRange range, const MsdfConfig& config);

/// The median of three values.
inline float median(float a, float b, float c) {
  float lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : (c > hi ? hi : c);
}

}  // namespace kd_msdf
