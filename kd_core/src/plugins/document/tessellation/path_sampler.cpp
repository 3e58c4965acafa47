#include "plugins/document/tessellation/path_sampler.hpp"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <new>

#include "kd/assert.hpp"
#include "kd/log.hpp"

namespace kd_core::plugins::document {

namespace {

static constexpr kd::log::Target log{"kd_core::plugins::document::path_sampler"};

using kd_tess::Point;
using kd_tess::Scalar;

Point map(const fz_matrix& m, Point p) {
  return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

// Distance of q from the line through s and e. A chord of zero length (the
// range returns to its start) measures the distance from s instead, so a
// closed loop is still followed.
Scalar deviation(Point s, Point e, Point q) {
  Scalar dx = e.x - s.x, dy = e.y - s.y;
  Scalar len = std::sqrt(dx * dx + dy * dy);
  if (!(len > 0)) return std::hypot(q.x - s.x, q.y - s.y);
  return std::fabs(dx * (s.y - q.y) - dy * (s.x - q.x)) / len;
}

struct Curve {
  const fz_matrix* m;
  Point p[4];
  int order;  // 2 quadratic, 3 cubic
  bool device;  // emit device-space points (fill set)
  const SampleWindow* window;  // null: everything can be seen

  Point at(Scalar t) const {
    Scalar u = 1 - t;
    if (order == 2)
      return {u * u * p[0].x + 2 * t * u * p[1].x + t * t * p[2].x,
              u * u * p[0].y + 2 * t * u * p[1].y + t * t * p[2].y};
    Scalar a = u * u * u, b = 3 * t * u * u, c = 3 * t * t * u, d = t * t * t;
    return {a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x,
            a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y};
  }

  // The curve's value with its parameter taken as u, v (and w) at the
  // successive steps of de Casteljau's construction (its blossom): the part
  // t0..t1 has the control points f(t0, t0, t0), f(t0, t0, t1), f(t0, t1, t1),
  // f(t1, t1, t1).
  Point blossom(Scalar u, Scalar v, Scalar w) const {
    auto lerp = [](Point a, Point b, Scalar t) { return Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; };
    Point q[3];
    for (int i = 0; i < order; ++i) q[i] = lerp(p[i], p[i + 1], u);
    for (int i = 0; i + 1 < order; ++i) q[i] = lerp(q[i], q[i + 1], v);
    if (order == 3) q[0] = lerp(q[0], q[1], w);
    return q[0];
  }

  // Whether the part t0..t1, widened by the window's reach, meets the
  // window: judged by the device-space box of its control points' box.
  kd_tess::Seen seen(Scalar t0, Scalar t1) const {
    Point h[4];
    if (order == 2) {
      h[0] = blossom(t0, t0, 0), h[1] = blossom(t0, t1, 0), h[2] = blossom(t1, t1, 0);
    } else {
      h[0] = blossom(t0, t0, t0), h[1] = blossom(t0, t0, t1), h[2] = blossom(t0, t1, t1), h[3] = blossom(t1, t1, t1);
    }
    Scalar x0 = h[0].x, y0 = h[0].y, x1 = x0, y1 = y0;
    for (int i = 1; i <= order; ++i) {
      x0 = std::min(x0, h[i].x), x1 = std::max(x1, h[i].x);
      y0 = std::min(y0, h[i].y), y1 = std::max(y1, h[i].y);
    }
    const Scalar r = window->reach;
    return seen_box(*m, {x0 - r, y0 - r, x1 + r, y1 + r}, window->bounds);
  }
};

// Emits the inner points of the range t0..t1 whose device chord is s..e;
// `clipped`: the range may reach outside the window.
void subdivide(const Curve& c, PathSampler& out, Scalar t0, Scalar t1, Point s, Point e, Scalar tol, int depth,
               bool clipped) {
  for (;;) {
    if (depth >= kMaxSubdivisionDepth || out.points.size() >= kMaxSubdividedPoints) return;
    if (clipped) {
      // A part that cannot be seen keeps its chord; the parts of one that
      // is wholly seen are seen too, and need no further test.
      const kd_tess::Seen v = c.seen(t0, t1);
      if (v == kd_tess::Seen::none) return;
      clipped = v == kd_tess::Seen::part;
    }
    Scalar d = (t1 - t0) / 3;
    Scalar ta = t0 + d, tb = ta + d;
    Point a = c.at(ta), b = c.at(tb);
    Point ad = map(*c.m, a), bd = map(*c.m, b);
    if (!(tol < deviation(s, e, ad)) && !(tol < deviation(s, e, bd))) return;
    subdivide(c, out, t0, ta, s, ad, tol, depth + 1, clipped);
    out.line_to(c.device ? ad : a);
    subdivide(c, out, ta, tb, ad, bd, tol, depth + 1, clipped);
    out.line_to(c.device ? bd : b);
    // The last third in this loop: recursion grows only with the first two.
    t0 = tb;
    t1 = tb + d;
    s = bd;
    ++depth;
  }
}

struct WalkContext {
  const fz_matrix* m;
  PathSampler* sampler;
  Point current{0, 0};  // path space (fill set)
  Scalar tolerance;
  const SampleWindow* window;  // null: everything can be seen
  bool failed_alloc = false;

  // Emits the inner points of the whole curve c, whose device chord is s..e.
  void follow(const Curve& c, Point s, Point e) const {
    subdivide(c, *sampler, 0, 1, s, e, tolerance, 0, window != nullptr);
  }
};

// Callbacks run inside MuPDF's C walker: nothing may unwind through it.
template <class F>
void guarded(void* arg, F&& f) {
  auto* w = static_cast<WalkContext*>(arg);
  if (w->failed_alloc) return;
  try {
    f(*w);
  } catch (const std::bad_alloc&) {
    w->failed_alloc = true;
  }
}

Point last_point(const WalkContext& w) {
  KD_ASSERT(!w.sampler->points.empty(), "a path segment with no stored point");
  return w.sampler->points.back();
}

// Fill set: points mapped into device space.
void fill_move(fz_context*, void* arg, float x, float y) {
  guarded(arg, [&](WalkContext& w) {
    w.current = {x, y};
    w.sampler->move_to(map(*w.m, w.current));
  });
}
void fill_line(fz_context*, void* arg, float x, float y) {
  guarded(arg, [&](WalkContext& w) {
    w.current = {x, y};
    w.sampler->line_to(map(*w.m, w.current));
  });
}
void fill_curve(fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3, float y3) {
  guarded(arg, [&](WalkContext& w) {
    Curve c{w.m, {w.current, {x1, y1}, {x2, y2}, {x3, y3}}, 3, true, w.window};
    w.current = {x3, y3};
    Point e = map(*w.m, w.current);
    w.follow(c, last_point(w), e);
    w.sampler->line_to(e);
  });
}
void fill_quad(fz_context*, void* arg, float x1, float y1, float x2, float y2) {
  guarded(arg, [&](WalkContext& w) {
    Curve c{w.m, {w.current, {x1, y1}, {x2, y2}, {}}, 2, true, w.window};
    w.current = {x2, y2};
    Point e = map(*w.m, w.current);
    w.follow(c, last_point(w), e);
    w.sampler->line_to(e);
  });
}
void any_close(fz_context*, void* arg) {
  guarded(arg, [&](WalkContext& w) { w.sampler->close(); });
}
void fill_rect(fz_context*, void* arg, float x0, float y0, float x1, float y1) {
  guarded(arg, [&](WalkContext& w) {
    w.sampler->move_to(map(*w.m, {x0, y0}));
    w.sampler->line_to(map(*w.m, {x1, y0}));
    w.sampler->line_to(map(*w.m, {x1, y1}));
    w.sampler->line_to(map(*w.m, {x0, y1}));
    w.sampler->close();
    w.current = {x0, y1};
  });
}

// Stroke set: points stay in path space.
void stroke_move(fz_context*, void* arg, float x, float y) {
  guarded(arg, [&](WalkContext& w) { w.sampler->move_to({x, y}); });
}
void stroke_line(fz_context*, void* arg, float x, float y) {
  guarded(arg, [&](WalkContext& w) { w.sampler->line_to({x, y}); });
}
// A curve's direction at its start and at its end: towards the first control
// point that differs from the end point, as joins and caps take it.
Point start_direction(const Curve& c) {
  for (int i = 1; i <= c.order; ++i)
    if (!(c.p[i] == c.p[0])) return {c.p[i].x - c.p[0].x, c.p[i].y - c.p[0].y};
  return {0, 0};
}
Point end_direction(const Curve& c) {
  const Point e = c.p[c.order];
  for (int i = c.order - 1; i >= 0; --i)
    if (!(c.p[i] == e)) return {e.x - c.p[i].x, e.y - c.p[i].y};
  return {0, 0};
}

// Stroke set: the curve's points, then its exact end directions on the points
// where it starts and ends.
void stroke_curve_points(WalkContext& w, const Curve& c) {
  PathSampler& s = *w.sampler;
  const std::size_t points = s.points.size(), subpaths = s.subpaths.size();
  const Point end = c.p[c.order];
  w.follow(c, map(*w.m, c.p[0]), map(*w.m, end));
  s.line_to(end);
  s.mark_curve(points, subpaths, start_direction(c), end_direction(c));
}

void stroke_curve(fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3, float y3) {
  guarded(arg, [&](WalkContext& w) {
    stroke_curve_points(w, Curve{w.m, {last_point(w), {x1, y1}, {x2, y2}, {x3, y3}}, 3, false, w.window});
  });
}
void stroke_quad(fz_context*, void* arg, float x1, float y1, float x2, float y2) {
  guarded(arg, [&](WalkContext& w) {
    stroke_curve_points(w, Curve{w.m, {last_point(w), {x1, y1}, {x2, y2}, {}}, 2, false, w.window});
  });
}
void stroke_rect(fz_context*, void* arg, float x0, float y0, float x1, float y1) {
  guarded(arg, [&](WalkContext& w) {
    w.sampler->move_to({x0, y0});
    w.sampler->line_to({x1, y0});
    w.sampler->line_to({x1, y1});
    w.sampler->line_to({x0, y1});
    w.sampler->close();
  });
}

const fz_path_walker kFillWalker = {fill_move, fill_line, fill_curve, any_close,
                                    fill_quad, nullptr,   nullptr,    fill_rect};
const fz_path_walker kStrokeWalker = {stroke_move, stroke_line, stroke_curve, any_close,
                                      stroke_quad, nullptr,     nullptr,      stroke_rect};

// The one place a MuPDF error can jump to: no C++ object lives in this frame.
bool walk_caught(fz_context* ctx, const fz_path* path, const fz_path_walker* walker, void* arg,
                 int* code, char* message, std::size_t message_size) {
  volatile bool ok = true;
  fz_try(ctx) { fz_walk_path(ctx, path, walker, arg); }
  fz_catch(ctx) {
    ok = false;
    *code = fz_caught(ctx);
    std::strncpy(message, fz_caught_message(ctx), message_size - 1);
    message[message_size - 1] = '\0';
  }
  return ok;
}

bool finite_matrix(const fz_matrix& m) {
  return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
         std::isfinite(m.e) && std::isfinite(m.f);
}

kd::Status<PathSampleError> sample(fz_context* ctx, const fz_path* path, const fz_matrix& m, float tolerance,
                                   PathSampler& out, const SampleWindow& window, const fz_path_walker* walker,
                                   bool mapped) {
  out.clear();
  out.keep_tangents = !mapped;
  // A NaN, zero or negative tolerance never ends the subdivision.
  if (!(tolerance >= kMinTolerance)) tolerance = kMinTolerance;
  if (!finite_matrix(m)) {
    return kd::Err(PathSampleError{PathSampleError::Kind::non_finite, 0, "the path's matrix is not finite"});
  }
  const bool bounded = window.bounds.bounded() && std::isfinite(window.reach);
  WalkContext w{&m, &out, {0, 0}, tolerance, bounded ? &window : nullptr};
  int code = 0;
  char message[256] = {0};
  if (!walk_caught(ctx, path, walker, &w, &code, message, sizeof message)) {
    out.clear();
    return kd::Err(PathSampleError{PathSampleError::Kind::walk, code, message});
  }
  KD_ASSERT(!w.failed_alloc, "out of memory while flattening a path");
  // Coordinates that are not finite (here or once mapped) would break the
  // sweep's order; the whole item is given up.
  for (const Point& p : out.points) {
    Point d = mapped ? p : map(m, p);
    if (!std::isfinite(d.x) || !std::isfinite(d.y)) {
      out.clear();
      return kd::Err(PathSampleError{PathSampleError::Kind::non_finite, 0, "the path has coordinates that are not finite"});
    }
  }
  return kd::Unit{};
}

}  // namespace

kd_tess::Seen seen_box(const fz_matrix& m, std::array<float, 4> box, const kd_tess::Window& window) {
  // In double, so that corners far outside come out as large numbers, not
  // as infinities met by cancellation.
  Point corners[4];
  for (int i = 0; i < 4; ++i) {
    const double px = box[i & 1 ? 2 : 0], py = box[i & 2 ? 3 : 1];
    corners[i] = {Scalar(double(m.a) * px + double(m.c) * py + double(m.e)),
                  Scalar(double(m.b) * px + double(m.d) * py + double(m.f))};
  }
  return kd_tess::seen_in(corners, window);
}

void PathSampler::move_to(Point p) {
  if (!subpaths.empty() && subpaths.back().has_segment == 0) {
    // A move after a move only shifts the pending start point.
    KD_ASSERT(!points.empty(), "a subpath record with no stored point");
    points.back() = p;
    return;
  }
  points.push_back(p);
  if (keep_tangents) tangents.emplace_back();
  subpaths.push_back({points.size(), 0, 0});
}

void PathSampler::line_to(Point p) {
  KD_ASSERT(!subpaths.empty() && !points.empty(), "a line with no subpath record");
  SubpathRecord* c = &subpaths.back();
  if (c->closed && c->has_segment) {
    // A line after a close starts a new subpath at the last stored point.
    Point last = points.back();
    points.push_back(last);
    if (keep_tangents) tangents.emplace_back();
    subpaths.push_back({points.size(), 0, 0});
    c = &subpaths.back();
  }
  c->has_segment = 1;
  if (p == points.back()) return;
  points.push_back(p);
  if (keep_tangents) tangents.emplace_back();
  c->end = points.size();
}

void PathSampler::close() {
  if (subpaths.empty()) return;
  KD_ASSERT(!points.empty(), "a close with no stored point");
  SubpathRecord& c = subpaths.back();
  std::uint64_t first = subpaths.size() == 1 ? 0 : subpaths[subpaths.size() - 2].end;
  std::uint64_t n = c.end - first;
  c.closed = 1;
  c.has_segment = 1;
  if (n >= 2 && points.back() == points[first]) {
    points.pop_back();
    c.end -= 1;
    if (keep_tangents) {
      // The closing segment is now the last one that reached the dropped point.
      tangents[first].in = tangents.back().in;
      tangents.pop_back();
    }
  }
}

void PathSampler::mark_curve(std::size_t points_before, std::size_t subpaths_before, Point start_dir, Point end_dir) {
  if (!keep_tangents || points.size() <= points_before) return;
  // A curve after a close starts a subpath of its own at a copy of the last point.
  const std::size_t start = subpaths.size() > subpaths_before ? points_before : points_before - 1;
  const std::size_t end = points.size() - 1;
  if (end <= start) return;
  tangents[start].out = start_dir;
  tangents[end].in = end_dir;
}

kd::Status<PathSampleError> sample_fill_path(fz_context* ctx, const fz_path* path, const fz_matrix& m,
                                             float tolerance, PathSampler& out, const SampleWindow& window) {
  return sample(ctx, path, m, tolerance, out, window, &kFillWalker, true);
}

kd::Status<PathSampleError> sample_stroke_path(fz_context* ctx, const fz_path* path, const fz_matrix& m,
                                               float tolerance, PathSampler& out, const SampleWindow& window) {
  return sample(ctx, path, m, tolerance, out, window, &kStrokeWalker, false);
}

bool report_sample_failure(const kd::Status<PathSampleError>& status, const char* what) {
  if (status.ok()) return true;
  const PathSampleError& e = status.error();
  if (e.kind == PathSampleError::Kind::walk)
    log.warn("Failed to walk path {}: {}", what, e.message);
  else
    log.warn("Skipped a path {}: {}", what, e.message);
  return false;
}

}  // namespace kd_core::plugins::document
