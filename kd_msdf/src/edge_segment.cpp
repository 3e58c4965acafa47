#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "kd/assert.hpp"
#include "kd_msdf/msdf.hpp"
#include "segment_distance.hpp"
#include "vector_math.hpp"

namespace kd_msdf {

namespace {

constexpr int kCubicSamples = detail::SegmentDistance::kCubicSamples;
constexpr int kCubicSearchSteps = 4;
constexpr double kCubicConverged = 1e-6;

void include_point(Vector2 p, double& l, double& b, double& r, double& t) {
  l = std::min(l, p.x);
  b = std::min(b, p.y);
  r = std::max(r, p.x);
  t = std::max(t, p.y);
}

// The section of a Bezier curve of degree n between parameters t0 and t1.
EdgeSegment sub_segment(const EdgeSegment& e, double t0, double t1) {
  const int n = static_cast<int>(e.kind) + 1;
  // Cut at t1 and keep what comes before, then cut that at t0/t1 and keep what follows.
  std::array<Vector2, 4> q = e.p;
  std::array<Vector2, 4> first{};
  {
    std::array<Vector2, 4> w = q;
    first[0] = w[0];
    for (int level = 1; level <= n; ++level) {
      for (int i = 0; i <= n - level; ++i) w[i] = mix(w[i], w[i + 1], t1);
      first[level] = w[0];
    }
  }
  EdgeSegment out = e;
  if (t1 == 0) {
    for (int i = 0; i <= n; ++i) out.p[i] = first[0];
    return out;
  }
  const double s = t0 / t1;
  std::array<Vector2, 4> w = first;
  std::array<Vector2, 4> second{};
  second[n] = w[n];
  for (int level = 1; level <= n; ++level) {
    for (int i = 0; i <= n - level; ++i) w[i] = mix(w[i], w[i + 1], s);
    second[n - level] = w[n - level];
  }
  for (int i = 0; i <= n; ++i) out.p[i] = second[i];
  // Keep exact end points so that split sections join without gaps.
  if (t0 == 0) out.p[0] = e.p[0];
  if (t1 == 1) out.p[n] = e.p[n];
  return out;
}

}  // namespace

EdgeSegment EdgeSegment::linear(Vector2 a, Vector2 b, EdgeColor c) {
  return EdgeSegment{SegmentKind::Linear, c, {a, b, Vector2{}, Vector2{}}};
}
EdgeSegment EdgeSegment::quadratic(Vector2 a, Vector2 b, Vector2 c, EdgeColor col) {
  return EdgeSegment{SegmentKind::Quadratic, col, {a, b, c, Vector2{}}};
}
EdgeSegment EdgeSegment::cubic(Vector2 a, Vector2 b, Vector2 c, Vector2 d, EdgeColor col) {
  return EdgeSegment{SegmentKind::Cubic, col, {a, b, c, d}};
}

Vector2 EdgeSegment::start() const { return p[0]; }
Vector2 EdgeSegment::end() const { return p[static_cast<int>(kind) + 1]; }

Vector2 EdgeSegment::point(double t) const {
  switch (kind) {
    case SegmentKind::Linear: return mix(p[0], p[1], t);
    case SegmentKind::Quadratic: return mix(mix(p[0], p[1], t), mix(p[1], p[2], t), t);
    case SegmentKind::Cubic: {
      Vector2 m = mix(p[1], p[2], t);
      return mix(mix(mix(p[0], p[1], t), m, t), mix(m, mix(p[2], p[3], t), t), t);
    }
  }
  KD_UNREACHABLE("segment kind {}", static_cast<int>(kind));
}

Vector2 EdgeSegment::direction(double t) const {
  switch (kind) {
    case SegmentKind::Linear: return p[1] - p[0];
    case SegmentKind::Quadratic: {
      Vector2 d = mix(p[1] - p[0], p[2] - p[1], t);
      if (d.x == 0 && d.y == 0) return p[2] - p[0];
      return d;
    }
    case SegmentKind::Cubic: {
      Vector2 d = mix(mix(p[1] - p[0], p[2] - p[1], t), mix(p[2] - p[1], p[3] - p[2], t), t);
      if (d.x == 0 && d.y == 0) {
        // A control point on an end point: the tangent there points at the other one.
        if (t == 0) return p[2] - p[0];
        if (t == 1) return p[3] - p[1];
      }
      return d;
    }
  }
  KD_UNREACHABLE("segment kind {}", static_cast<int>(kind));
}

SignedDistance EdgeSegment::signed_distance(Vector2 origin, double& param) const {
  return detail::SegmentDistance(*this).signed_distance(origin, param);
}

void EdgeSegment::distance_to_pseudo_distance(SignedDistance& distance, Vector2 origin,
                                              double param) const {
  detail::SegmentDistance(*this).distance_to_pseudo_distance(distance, origin, param);
}

namespace detail {

SegmentDistance::SegmentDistance(const EdgeSegment& segment)
    : segment_(segment), dir0_(segment.direction(0)), dir1_(segment.direction(1)) {
  const auto& p = segment_.p;
  unit_dir0_ = normalize(dir0_);
  unit_dir1_ = normalize(dir1_);
  ab_ = p[1] - p[0];
  switch (segment_.kind) {
    case SegmentKind::Linear: ab2_ = dot(ab_, ab_); break;
    case SegmentKind::Quadratic:
      br_ = p[2] - p[1] - ab_;
      ab2_ = 2 * dot(ab_, ab_);
      break;
    case SegmentKind::Cubic:
      br_ = p[2] - p[1] - ab_;
      as_ = (p[3] - p[2]) - (p[2] - p[1]) - br_;
      ab3_ = 3 * ab_;
      br3_ = 3 * br_;
      br6_ = 6 * br_;
      arc_ = 3 * std::max({length(p[1] - p[0]), length(p[2] - p[1]), length(p[3] - p[2])}) /
             kCubicSamples;
      for (int i = 0; i <= kCubicSamples; ++i) {
        const double t = static_cast<double>(i) / kCubicSamples;
        sample_offset_[i] = t * (ab3_ + t * (br3_ + t * as_));
      }
      break;
  }
}

SignedDistance SegmentDistance::beyond_end(double min_distance, double param, Vector2 qa,
                                           Vector2 origin) const {
  if (param >= 0 && param <= 1) return {min_distance, 0};
  if (param < 0.5) return {min_distance, std::fabs(dot(unit_dir0_, normalize(qa)))};
  return {min_distance, std::fabs(dot(unit_dir1_, normalize(segment_.end() - origin)))};
}

double SegmentDistance::nearer_end(Vector2 qa, Vector2 bq, Vector2 past_end, double& param) const {
  double min_distance = non_zero_sign(cross(dir0_, qa)) * length(qa);
  param = -dot(qa, dir0_) / dot(dir0_, dir0_);
  const double distance = length(bq);
  if (distance < std::fabs(min_distance)) {
    min_distance = non_zero_sign(cross(dir1_, bq)) * distance;
    param = dot(past_end, dir1_) / dot(dir1_, dir1_);
  }
  return min_distance;
}

SignedDistance SegmentDistance::quadratic(Vector2 origin, double& param) const {
  const auto& p = segment_.p;
  Vector2 qa = p[0] - origin;
  const double a = dot(br_, br_);
  const double b = 3 * dot(ab_, br_);
  const double c = ab2_ + dot(qa, br_);
  const double d = dot(qa, ab_);
  double roots[3];
  const int n = solve_cubic(roots, a, b, c, d);

  double min_distance = nearer_end(qa, p[2] - origin, origin - p[1], param);
  for (int i = 0; i < n; ++i) {
    const double t = roots[i];
    if (t > 0 && t < 1) {
      Vector2 qe = qa + 2 * t * ab_ + t * t * br_;
      const double distance = length(qe);
      if (distance <= std::fabs(min_distance)) {
        min_distance = non_zero_sign(cross(ab_ + t * br_, qe)) * distance;
        param = t;
      }
    }
  }
  return beyond_end(min_distance, param, qa, origin);
}

SignedDistance SegmentDistance::cubic(Vector2 origin, double& param) const {
  const auto& p = segment_.p;
  Vector2 qa = p[0] - origin;

  const Vector2 bq = p[3] - origin;
  // The ends' exact distances are needed only when no inner point is nearer.
  const double qa_sq = dot(qa, qa), bq_sq = dot(bq, bq);
  // Coarse samples find where the squared distance has local minima; Newton
  // steps from each refine it. Squared distances are compared throughout
  // and the root is taken once at the end.
  // The offset of a sample is qa plus its stored term, the same sum as here.
  auto offset = [&](double t) { return qa + t * (ab3_ + t * (br3_ + t * as_)); };
  double sample_sq[kCubicSamples + 1];
  for (int i = 0; i <= kCubicSamples; ++i) {
    const Vector2 qe = qa + sample_offset_[i];
    sample_sq[i] = dot(qe, qe);
  }
  double best_sq = std::min(qa_sq, bq_sq);
  double best_t = -1;
  // Starts: the samples that are local minima, and the ends when the curve
  // approaches there; the nearest first.
  int starts[kCubicSamples + 1];
  int start_count = 0;
  auto add_start = [&](int i) {
    int j = start_count++;
    for (; j > 0 && sample_sq[starts[j - 1]] > sample_sq[i]; --j) starts[j] = starts[j - 1];
    starts[j] = i;
  };
  // The minima as bits, found without a branch a sample, then taken in order.
  std::uint32_t minima = sample_sq[0] <= sample_sq[1];
  for (int i = 1; i < kCubicSamples; ++i) {
    const std::uint32_t left = sample_sq[i] <= sample_sq[i - 1], right = sample_sq[i] <= sample_sq[i + 1];
    minima |= (left & right) << i;
  }
  const std::uint32_t last_is_minimum = sample_sq[kCubicSamples] <= sample_sq[kCubicSamples - 1];
  minima |= last_is_minimum << kCubicSamples;
  for (; minima; minima &= minima - 1) add_start(std::countr_zero(minima));
  // No point within a sample step of a sample lies nearer than the sample's
  // distance less the step's longest possible arc: such starts cannot win.
  for (int n = 0; n < start_count; ++n) {
    const int i = starts[n];
    double t = static_cast<double>(i) / kCubicSamples;
    const double reach = std::sqrt(best_sq) + arc_;
    if (sample_sq[i] > reach * reach) break;
    if (sample_sq[i] < best_sq && i > 0 && i < kCubicSamples) {
      best_sq = sample_sq[i];
      best_t = t;
    }
    Vector2 qe = qa + sample_offset_[i];
    if (i > 0 && i < kCubicSamples) {
      // Newton starts where the parabola through the sample and its two
      // neighbours bottoms out, some steps nearer than the sample itself.
      const double curvature = sample_sq[i - 1] - 2 * sample_sq[i] + sample_sq[i + 1];
      if (curvature > 0) {
        t += 0.5 * (sample_sq[i - 1] - sample_sq[i + 1]) / (curvature * kCubicSamples);
        qe = offset(t);
      }
    }
    for (int step = 0; step < kCubicSearchSteps; ++step) {
      const Vector2 d1 = ab3_ + 6 * t * br_ + 3 * t * t * as_;
      const Vector2 d2 = br6_ + 6 * t * as_;
      const double denom = dot(d1, d1) + dot(qe, d2);
      if (denom == 0) break;
      const double dt = dot(qe, d1) / denom;
      t -= dt;
      if (!(t > 0 && t < 1)) break;
      qe = offset(t);
      const double sq = dot(qe, qe);
      if (sq < best_sq) {
        best_sq = sq;
        best_t = t;
      }
      // Newton converges quadratically: after a step this small the distance
      // is exact far beyond what the field keeps.
      if (std::fabs(dt) < kCubicConverged) break;
    }
  }
  if (best_t >= 0) {
    const double t = best_t;
    const Vector2 qe = qa + 3 * t * ab_ + 3 * t * t * br_ + t * t * t * as_;
    const double min_distance = non_zero_sign(cross(segment_.direction(t), qe)) * std::sqrt(best_sq);
    param = t;
    return {min_distance, 0};
  }
  const double min_distance = nearer_end(qa, bq, dir1_ - bq, param);
  return beyond_end(min_distance, param, qa, origin);
}

namespace {

using Lanes4 = double __attribute__((vector_size(32)));
constexpr double kInf = std::numeric_limits<double>::infinity();

std::atomic<bool> wide_lanes_allowed{true};

}  // namespace

bool wide_lanes() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && wide_lanes_allowed.load(std::memory_order_relaxed);
}

bool use_wide_lanes(bool wide) { return wide_lanes_allowed.exchange(wide); }

void SegmentDistance::signed_distance_lanes(const Vector2* origins, int count, SignedDistance* out,
                                            double* params) const {
  if (segment_.kind == SegmentKind::Cubic && count > 1) {
    if (wide_lanes())
      cubic_lanes_avx2(origins, count, out, params);
    else
      cubic_lanes_portable(origins, count, out, params);
    return;
  }
  for (int k = 0; k < count; ++k) out[k] = signed_distance(origins[k], params[k]);
}

// The cubic search of several origins in step: the same operations in the same
// order as `cubic`, lane by lane, so each lane's result is the one `cubic`
// gives. Each lane follows its nearest start only; a lane where another start
// could still be nearer is measured again by `cubic`.
template <class Lanes>
[[gnu::always_inline]] inline void SegmentDistance::cubic_lanes(const Vector2* origins, int count,
                                                                SignedDistance* out,
                                                                double* params) const {
  constexpr int n = kCubicSamples;
  const auto& p = segment_.p;
  Lanes ox{}, oy{};
  for (int k = 0; k < kLanes; ++k) {
    const Vector2 o = origins[k < count ? k : count - 1];
    ox[k] = o.x;
    oy[k] = o.y;
  }
  const Lanes qax = p[0].x - ox, qay = p[0].y - oy;
  const Lanes bqx = p[3].x - ox, bqy = p[3].y - oy;
  const Lanes qa_sq = qax * qax + qay * qay, bq_sq = bqx * bqx + bqy * bqy;
  Lanes sample_sq[n + 1];
  for (int i = 0; i <= n; ++i) {
    const Lanes x = qax + sample_offset_[i].x, y = qay + sample_offset_[i].y;
    sample_sq[i] = x * x + y * y;
  }
  // The nearest local minimum among the samples (ends included), the lowest
  // index of equal ones, with its neighbours; and the next nearest minimum.
  Lanes first = Lanes{} + kInf, second = first, first_i{}, prev_sq{}, next_sq{};
  for (int i = 0; i <= n; ++i) {
    const Lanes sq = sample_sq[i];
    const auto left = i > 0 ? sq <= sample_sq[i - 1] : sq == sq;
    const auto right = i < n ? sq <= sample_sq[i + 1] : sq == sq;
    const auto minimum = left & right;
    const auto take = minimum & (sq < first);
    second = take ? first : (minimum & (sq < second)) ? sq : second;
    first = take ? sq : first;
    first_i = take ? Lanes{} + i : first_i;
    prev_sq = take ? sample_sq[i > 0 ? i - 1 : i] : prev_sq;
    next_sq = take ? sample_sq[i < n ? i + 1 : i] : next_sq;
  }
  Lanes qex, qey;
  for (int k = 0; k < kLanes; ++k) {
    const Vector2 o = sample_offset_[static_cast<int>(first_i[k])];
    qex[k] = qax[k] + o.x;
    qey[k] = qay[k] + o.y;
  }
  Lanes best_sq = bq_sq < qa_sq ? bq_sq : qa_sq;
  Lanes best_t = Lanes{} - 1;
  Lanes t = first_i / n;
  Lanes reach = best_sq;
  for (int k = 0; k < kLanes; ++k) reach[k] = std::sqrt(reach[k]) + arc_;
  const auto active = ~(first > reach * reach);
  const auto inner = (first_i > 0) & (first_i < n);
  const auto nearer = active & inner & (first < best_sq);
  best_sq = nearer ? first : best_sq;
  best_t = nearer ? t : best_t;
  auto offset_x = [&](Lanes u) { return qax + u * (ab3_.x + u * (br3_.x + u * as_.x)); };
  auto offset_y = [&](Lanes u) { return qay + u * (ab3_.y + u * (br3_.y + u * as_.y)); };
  const Lanes curvature = prev_sq - 2 * first + next_sq;
  const auto bend = inner & (curvature > 0);
  t = bend ? t + 0.5 * (prev_sq - next_sq) / (curvature * n) : t;
  qex = bend ? offset_x(t) : qex;
  qey = bend ? offset_y(t) : qey;
  auto run = active;
  for (int step = 0; step < kCubicSearchSteps; ++step) {
    const Lanes d1x = ab3_.x + 6 * t * br_.x + 3 * t * t * as_.x;
    const Lanes d1y = ab3_.y + 6 * t * br_.y + 3 * t * t * as_.y;
    const Lanes d2x = br6_.x + 6 * t * as_.x, d2y = br6_.y + 6 * t * as_.y;
    const Lanes denom = (d1x * d1x + d1y * d1y) + (qex * d2x + qey * d2y);
    run &= denom != 0;
    const Lanes dt = (qex * d1x + qey * d1y) / denom;
    const Lanes moved = t - dt;
    t = run ? moved : t;
    run &= (moved > 0) & (moved < 1);
    qex = run ? offset_x(t) : qex;
    qey = run ? offset_y(t) : qey;
    const Lanes sq = qex * qex + qey * qey;
    const auto better = run & (sq < best_sq);
    best_sq = better ? sq : best_sq;
    best_t = better ? t : best_t;
    run &= ~((dt < kCubicConverged) & (dt > -kCubicConverged));
    bool any = false;
    for (int k = 0; k < kLanes; ++k) any |= run[k] != 0;
    if (!any) break;
  }
  // Another start within reach of the best so far would be searched too.
  Lanes after = best_sq;
  for (int k = 0; k < kLanes; ++k) after[k] = std::sqrt(after[k]) + arc_;
  const Lanes after_sq = after * after;
  const auto again = active & ~(second > after_sq);
  for (int k = 0; k < count; ++k) {
    const Vector2 origin = origins[k];
    if (again[k]) {
      out[k] = cubic(origin, params[k]);
      continue;
    }
    const Vector2 qa = p[0] - origin;
    if (best_t[k] >= 0) {
      const double u = best_t[k];
      const Vector2 qe = qa + 3 * u * ab_ + 3 * u * u * br_ + u * u * u * as_;
      out[k] = {non_zero_sign(cross(segment_.direction(u), qe)) * std::sqrt(best_sq[k]), 0};
      params[k] = u;
      continue;
    }
    const Vector2 bq = p[3] - origin;
    const double min_distance = nearer_end(qa, bq, dir1_ - bq, params[k]);
    out[k] = beyond_end(min_distance, params[k], qa, origin);
  }
}

void SegmentDistance::cubic_lanes_portable(const Vector2* origins, int count, SignedDistance* out,
                                           double* params) const {
  cubic_lanes<Lanes4>(origins, count, out, params);
}

__attribute__((target("avx2"))) void SegmentDistance::cubic_lanes_avx2(const Vector2* origins, int count,
                                                                     SignedDistance* out,
                                                                     double* params) const {
  cubic_lanes<Lanes4>(origins, count, out, params);
}

void SegmentDistance::distance_to_pseudo_distance(SignedDistance& distance, Vector2 origin,
                                                  double param) const {
  // Beyond an end, the distance to the tangent line there continues the edge's
  // field straight, which keeps corners sharp in every channel.
  if (param < 0) {
    Vector2 aq = origin - segment_.start();
    if (dot(aq, unit_dir0_) < 0) {
      const double pseudo = cross(aq, unit_dir0_);
      if (std::fabs(pseudo) <= std::fabs(distance.distance)) distance = {pseudo, 0};
    }
  } else if (param > 1) {
    Vector2 bq = origin - segment_.end();
    if (dot(bq, unit_dir1_) > 0) {
      const double pseudo = cross(bq, unit_dir1_);
      if (std::fabs(pseudo) <= std::fabs(distance.distance)) distance = {pseudo, 0};
    }
  }
}

}  // namespace detail

void EdgeSegment::bound(double& l, double& b, double& r, double& t) const {
  include_point(start(), l, b, r, t);
  include_point(end(), l, b, r, t);
  switch (kind) {
    case SegmentKind::Linear: return;
    case SegmentKind::Quadratic: {
      Vector2 bot = (p[1] - p[0]) - (p[2] - p[1]);
      if (bot.x != 0) {
        const double param = (p[1].x - p[0].x) / bot.x;
        if (param > 0 && param < 1) include_point(point(param), l, b, r, t);
      }
      if (bot.y != 0) {
        const double param = (p[1].y - p[0].y) / bot.y;
        if (param > 0 && param < 1) include_point(point(param), l, b, r, t);
      }
      return;
    }
    case SegmentKind::Cubic: {
      // Extremes where a coordinate's derivative a2 t^2 + a1 t + a0 vanishes.
      Vector2 a0 = p[1] - p[0];
      Vector2 a1 = 2 * (p[2] - p[1] - a0);
      Vector2 a2 = p[3] - 3 * p[2] + 3 * p[1] - p[0];
      double roots[2];
      int n = solve_quadratic(roots, a2.x, a1.x, a0.x);
      for (int i = 0; i < n; ++i)
        if (roots[i] > 0 && roots[i] < 1) include_point(point(roots[i]), l, b, r, t);
      n = solve_quadratic(roots, a2.y, a1.y, a0.y);
      for (int i = 0; i < n; ++i)
        if (roots[i] > 0 && roots[i] < 1) include_point(point(roots[i]), l, b, r, t);
      return;
    }
  }
}

void EdgeSegment::split_in_thirds(EdgeSegment& first, EdgeSegment& second,
                                  EdgeSegment& third) const {
  const Vector2 a = point(1.0 / 3.0), b = point(2.0 / 3.0);
  first = sub_segment(*this, 0, 1.0 / 3.0);
  second = sub_segment(*this, 1.0 / 3.0, 2.0 / 3.0);
  third = sub_segment(*this, 2.0 / 3.0, 1);
  // The sections meet exactly at the split points.
  const int n = static_cast<int>(kind) + 1;
  first.p[n] = a;
  second.p[0] = a;
  second.p[n] = b;
  third.p[0] = b;
}

namespace {

// Roots of x^3 + a x^2 + b x + c (trigonometric form for three real roots).
int solve_cubic_normed(double x[3], double a, double b, double c) {
  const double a2 = a * a;
  double q = (a2 - 3 * b) / 9;
  const double r = (a * (2 * a2 - 9 * b) + 27 * c) / 54;
  const double r2 = r * r;
  const double q3 = q * q * q;
  a /= 3;
  if (r2 < q3) {
    const double t = std::acos(std::clamp(r / std::sqrt(q3), -1.0, 1.0));
    q = -2 * std::sqrt(q);
    x[0] = q * std::cos(t / 3) - a;
    x[1] = q * std::cos((t + 2 * std::numbers::pi) / 3) - a;
    x[2] = q * std::cos((t - 2 * std::numbers::pi) / 3) - a;
    return 3;
  }
  const double u = -(r < 0 ? -1.0 : 1.0) * std::cbrt(std::fabs(r) + std::sqrt(r2 - q3));
  const double v = u == 0 ? 0 : q / u;
  x[0] = (u + v) - a;
  x[1] = -0.5 * (u + v) - a;
  x[2] = 0.5 * std::sqrt(3.0) * (u - v);
  return std::fabs(x[2]) < 1e-14 ? 2 : 1;
}

}  // namespace

int solve_cubic(double x[3], double a, double b, double c, double d) {
  if (a != 0) {
    const double bn = b / a;
    // A tiny leading term makes the normal form lose its precision.
    if (std::fabs(bn) < 1e6) return solve_cubic_normed(x, bn, c / a, d / a);
  }
  return solve_quadratic(x, b, c, d);
}

}  // namespace kd_msdf
