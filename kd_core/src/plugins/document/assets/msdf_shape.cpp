#include "plugins/document/assets/msdf_shape.hpp"

#include "kd/assert.hpp"

namespace kd_core::plugins::document {

namespace {

using kd_msdf::EdgeSegment;
using kd_msdf::Vector2;

// MuPDF hands out floats; everything below works on their exact double values.
Vector2 point(float x, float y) { return {static_cast<double>(x), static_cast<double>(y)}; }
bool same(Vector2 a, Vector2 b) { return a.x == b.x && a.y == b.y; }
double cross(Vector2 u, Vector2 v) { return u.x * v.y - u.y * v.x; }
Vector2 sub(Vector2 a, Vector2 b) { return {a.x - b.x, a.y - b.y}; }
// A NaN product counts as a bend, not as a straight line.
bool straight(Vector2 u, Vector2 v) { return cross(u, v) == 0.0; }

MsdfWalkState& walk_state(void* arg) {
  KD_ASSERT(arg != nullptr, "path walker called without its state");
  auto& state = *static_cast<MsdfWalkState*>(arg);
  KD_ASSERT(state.shape != nullptr, "path walker state has no shape");
  return state;
}

void start_contour(MsdfWalkState& s) {
  s.shape->contours.emplace_back();
  // The vector may have moved: point at the new last contour.
  s.contour = &s.shape->contours.back();
}

Vector2 current(const MsdfWalkState& s) { return {s.x, s.y}; }

void add_edge(MsdfWalkState& s, const EdgeSegment& edge) {
  // MuPDF starts every subpath with a move; a path that does not is given a
  // contour rather than losing its edges.
  if (!s.contour) start_contour(s);
  s.contour->edges.push_back(edge);
  const Vector2 end = edge.end();
  s.x = end.x;
  s.y = end.y;
}

}  // namespace

void msdf_path_moveto(fz_context*, void* arg, float x, float y) noexcept {
  MsdfWalkState& s = walk_state(arg);
  // An empty current contour is reused, so repeated moves make one contour.
  if (!s.contour || !s.contour->edges.empty()) start_contour(s);
  s.x = x;
  s.y = y;
}

void msdf_path_lineto(fz_context*, void* arg, float x, float y) noexcept {
  MsdfWalkState& s = walk_state(arg);
  const Vector2 p0 = current(s), p1 = point(x, y);
  if (same(p0, p1)) return;
  add_edge(s, EdgeSegment::linear(p0, p1));
}

void msdf_path_quadto(fz_context*, void* arg, float x1, float y1, float x2, float y2) noexcept {
  MsdfWalkState& s = walk_state(arg);
  const Vector2 p0 = current(s), p1 = point(x1, y1), p2 = point(x2, y2);
  if (same(p0, p2)) return;
  if (straight(sub(p1, p0), sub(p2, p1)))
    add_edge(s, EdgeSegment::linear(p0, p2));
  else
    add_edge(s, EdgeSegment::quadratic(p0, p1, p2));
}

void msdf_path_curveto(fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3,
                       float y3) noexcept {
  MsdfWalkState& s = walk_state(arg);
  const Vector2 p0 = current(s), p1 = point(x1, y1), p2 = point(x2, y2), p3 = point(x3, y3);
  // A loop back to the start that encloses nothing.
  if (same(p3, p0) && straight(sub(p1, p3), sub(p2, p3))) return;
  if (straight(sub(p1, p0), sub(p2, p1)) && straight(sub(p2, p1), sub(p3, p2))) {
    add_edge(s, EdgeSegment::linear(p0, p3));
    return;
  }
  // A cubic raised from a quadratic has both controls at 1.5 q - 0.5 end.
  const Vector2 q0{1.5 * p1.x - 0.5 * p0.x, 1.5 * p1.y - 0.5 * p0.y};
  const Vector2 q1{1.5 * p2.x - 0.5 * p3.x, 1.5 * p2.y - 0.5 * p3.y};
  if (same(q0, q1))
    add_edge(s, EdgeSegment::quadratic(p0, q0, p3));
  else
    add_edge(s, EdgeSegment::cubic(p0, p1, p2, p3));
}

void msdf_path_closepath(fz_context*, void* arg) noexcept {
  MsdfWalkState& s = walk_state(arg);
  if (!s.contour || s.contour->edges.empty()) return;
  const Vector2 start = s.contour->edges.front().start();
  if (!same(current(s), start)) add_edge(s, EdgeSegment::linear(current(s), start));
  start_contour(s);
}

void msdf_path_rectto(fz_context*, void* arg, float x0, float y0, float x1, float y1) noexcept {
  MsdfWalkState& s = walk_state(arg);
  if (x0 == x1 || y0 == y1) return;
  if (!s.contour || !s.contour->edges.empty()) start_contour(s);
  const Vector2 a = point(x0, y0), b = point(x1, y0), c = point(x1, y1), d = point(x0, y1);
  s.contour->edges.push_back(EdgeSegment::linear(a, b));
  s.contour->edges.push_back(EdgeSegment::linear(b, c));
  s.contour->edges.push_back(EdgeSegment::linear(c, d));
  s.contour->edges.push_back(EdgeSegment::linear(d, a));
  s.x = a.x;
  s.y = a.y;
}

const fz_path_walker& msdf_path_walker() {
  static const fz_path_walker walker = {msdf_path_moveto, msdf_path_lineto,  msdf_path_curveto,
                                        msdf_path_closepath, msdf_path_quadto, nullptr,
                                        nullptr,             msdf_path_rectto};
  return walker;
}

void msdf_shape_destroy(kd_msdf::Shape& shape) {
  // Swapping with an empty vector frees the storage, not just the elements.
  std::vector<kd_msdf::Contour>().swap(shape.contours);
}

void msdf_generate(const kd_msdf::Shape& shape, float* pixels, std::uint32_t width,
                   std::uint32_t height, double sx, double sy, double tx, double ty, double lower,
                   double upper) {
  kd_msdf::MsdfConfig config;
  config.overlap_support = true;
  config.error_correction.mode = kd_msdf::ErrorCorrectionMode::EdgePriority;
  config.error_correction.distance_check_mode = kd_msdf::DistanceCheckMode::CheckDistanceAtEdge;
  config.error_correction.min_deviation_ratio = 10.0 / 9.0;
  config.error_correction.min_improve_ratio = 10.0 / 9.0;
  kd_msdf::generate_msdf(pixels, width, height, shape, kd_msdf::Projection{{sx, sy}, {tx, ty}},
                         kd_msdf::DistanceRange{lower, upper}, config);
}

}  // namespace kd_core::plugins::document
