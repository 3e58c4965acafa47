/*
 * Builds edge segments of the three kinds from their control points and reads their ends back. The
 * factories pack the points into p in order of travel, from the start at p[0] to the end at the
 * last slot the kind uses. The accessors depend on that packing, so the two must change together.
 */
#include "kd_msdf/msdf.hpp"

#include "kd/assert.hpp"

namespace kd_msdf {

bool operator<(const SignedDistance& a, const SignedDistance& b) {
  KD_ASSERT(false, "kd_msdf is not built yet ({} {})", a.distance, b.distance);
  return false;
}
EdgeSegment EdgeSegment::linear(Vector2 a, Vector2 b, EdgeColor c) {
  // The end point goes in p[1], not the last slot; p[2] and p[3] are only value-initialised and
  // mean nothing for a line.
  return EdgeSegment{SegmentKind::Linear, c, {a, b, {}, {}}};
}
EdgeSegment EdgeSegment::quadratic(Vector2 a, Vector2 b, Vector2 c, EdgeColor col) {
  // Here b is the control point and c the end, so the end sits in p[2].
  return EdgeSegment{SegmentKind::Quadratic, col, {a, b, c, {}}};
}
EdgeSegment EdgeSegment::cubic(Vector2 a, Vector2 b, Vector2 c, Vector2 d, EdgeColor col) {
  return EdgeSegment{SegmentKind::Cubic, col, {a, b, c, d}};
}
Vector2 EdgeSegment::start() const { return p[0]; }
// Relies on Linear, Quadratic and Cubic being numbered 0, 1 and 2, which selects p[1], p[2] and
// p[3]. Renumbering the enumerators would return a control point or an unused slot.
Vector2 EdgeSegment::end() const { return p[static_cast<int>(kind) + 1]; }
Vector2 EdgeSegment::point(double) const { KD_ASSERT(false, "not built yet"); return {}; }
Vector2 EdgeSegment::direction(double) const { KD_ASSERT(false, "not built yet"); return {}; }
SignedDistance EdgeSegment::signed_distance(Vector2, double&) const { KD_ASSERT(false, "not built yet"); return {}; }
void EdgeSegment::distance_to_pseudo_distance(SignedDistance&, Vector2, double) const { KD_ASSERT(false, "not built yet"); }
void EdgeSegment::bound(double&, double&, double&, double&) const { KD_ASSERT(false, "not built yet"); }
void EdgeSegment::split_in_thirds(EdgeSegment&, EdgeSegment&, EdgeSegment&) const { KD_ASSERT(false, "not built yet"); }
int Contour::winding() const { KD_ASSERT(false, "not built yet"); return 0; }
void Contour::bound(double&, double&, double&, double&) const { KD_ASSERT(false, "not built yet"); }
void Shape::normalize() { KD_ASSERT(false, "not built yet"); }
bool Shape::validate() const { KD_ASSERT(false, "not built yet"); return false; }
Bounds Shape::bounds() const { KD_ASSERT(false, "not built yet"); return {}; }
std::size_t Shape::edge_count() const { KD_ASSERT(false, "not built yet"); return 0; }
void edge_coloring_simple(Shape&, double, std::uint64_t) { KD_ASSERT(false, "not built yet"); }
void generate_msdf(float*, std::uint32_t, std::uint32_t, const Shape&, const Projection&,
                   DistanceRange, const MsdfConfig&) {
  KD_ASSERT(false, "not built yet");
}

}  // namespace kd_msdf
