#pragma once
// Stroke outlines: segment normals, miter, round and bevel joins, butt, round
// and square caps, dots, and arcs flattened in output space. Every outline
// polygon goes straight into a solid tessellator's edge list.
#include <cstdint>
#include <span>
#include <vector>

#include "kd_tess/scalar.hpp"
#include "kd_tess/tessellator/shapes.hpp"
#include "kd_tess/tessellator/window.hpp"

namespace kd_tess {

/// Maps stroke space to output space: (a·x + c·y + e, b·x + d·y + f).
struct Transform {
  Scalar a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  Scalar determinant() const { return a * d - b * c; }
};

enum class JoinKind : std::uint8_t { Miter, Round, Bevel };
struct JoinStyle {
  JoinKind kind = JoinKind::Miter;
  Scalar miter_limit = 10;
};
enum class CapStyle : std::uint8_t { Butt, Round, Square };

/// What every outline operation needs besides the points.
struct StrokeParams {
  Scalar half_width = 0.5f;
  JoinStyle join{};
  CapStyle cap = CapStyle::Butt;
  Scalar tolerance = 0.25f;  // output space
  Transform transform{};
  /// Output-space bounds of what can be seen: parts of arcs outside it stay
  /// their chords.
  Window window{};
};

/// The smallest arc tolerance; a zero, negative or NaN one would never end.
inline constexpr Scalar kMinArcTolerance = 1.0f / 1024.0f;
/// Arc bisection levels at most.
inline constexpr int kMaxArcDepth = 16;

/// Receives output-space points and appends the edges of closed polygons.
struct OutlineBuilder {
  Tessellator* tess;
  std::uint64_t shape;
  Point first{};
  Point last{};
  bool started = false;

  OutlineBuilder(Tessellator& t, std::uint64_t s) : tess(&t), shape(s) {}
  /// Adds an output-space point; a point that is not finite is dropped.
  void add(Point q);
  /// Closes the current polygon.
  void close();
};

/// Normal of the segment a→b, (D.y, −D.x)/|D|; false for a zero-length segment.
bool segment_normal(Point a, Point b, Point& n);

/// The normal at one end of the chord a→b: that of the curve's tangent `t`
/// there when it is usable (finite, not zero, not against the chord, and
/// turning a pen of `half_width` by at most half the chord's length), else the
/// chord's own, else (1, 0) for a chord without length. `from_tangent` tells
/// whether the tangent gave a normal other than the chord's.
Point end_normal(Point a, Point b, Point t, Scalar half_width = 0, bool* from_tangent = nullptr);

/// Adds the flattened arc around `c` from c + r·from to c + r·to.
void emit_round_arc(Point c, Point from, Point to, Scalar r, const StrokeParams& p,
                    OutlineBuilder& out);

/// The exact directions in which curves leave and reach one polyline point.
/// Joins and caps take a curve's tangent there rather than its first or last
/// chord; a zero vector (a line's end) keeps the chord's own direction.
struct PointTangents {
  Point in{};   // the direction of the curve that ends at the point
  Point out{};  // the direction of the curve that starts at the point
};

/// One closed polygon: an open piece with both caps and its joins. `tangents`
/// is empty or holds one entry per point.
void outline_piece(std::span<const Point> pts, const StrokeParams& p, OutlineBuilder& out,
                   std::span<const PointTangents> tangents = {});
/// Two closed polygons, one per side, of a closed contour; no caps.
void outline_closed_contour(std::span<const Point> pts, const StrokeParams& p, OutlineBuilder& out,
                            std::span<const PointTangents> tangents = {});
/// The cap shape of a piece without length at `pt` with normal `n`.
void outline_dot(Point pt, Point n, const StrokeParams& p, OutlineBuilder& out);

/// A subpath as the stroke builder hands it over (points in stroke space).
struct StrokeSubpath {
  std::span<const Point> points;
  bool closed = false;
  bool has_segment = false;
  std::span<const PointTangents> tangents{};  // empty, or one per point
};

/// The dash pattern of a stroke; empty: undashed.
struct DashPattern {
  std::span<const Scalar> entries;
  Scalar phase = 0;
};

/// Appends the outline shape of one subpath (rule by the sign of the output
/// transform's determinant) and returns its index.
std::uint64_t add_outline_shape(Tessellator& solid, const Transform& t, bool is_clip);

/// Outlines one subpath into `solid` under `shape`, dashed when the pattern
/// has a usable dash; with `centre_line` also appends its centre line (dashed
/// alike) as free segments.
void stroke_subpath(Tessellator& solid, std::uint64_t shape, std::vector<Edge>* centre_line,
                    const StrokeSubpath& sp, const StrokeParams& p, const DashPattern& dash);

}  // namespace kd_tess
