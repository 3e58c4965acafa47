#include <algorithm>
#include <cmath>
#include <numbers>

#include "kd/assert.hpp"
#include "kd_msdf/msdf.hpp"
#include "vector_math.hpp"

namespace kd_msdf {

namespace {

// A cubic's nearest point: Newton iterations from the local minima among this
// many evenly spread samples.
constexpr int kCubicSamples = 16;
constexpr int kCubicSearchSteps = 4;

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

bool operator<(const SignedDistance& a, const SignedDistance& b) {
  const double fa = std::fabs(a.distance), fb = std::fabs(b.distance);
  return fa < fb || (fa == fb && a.dot < b.dot);
}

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
  switch (kind) {
    case SegmentKind::Linear: {
      Vector2 aq = origin - p[0];
      Vector2 ab = p[1] - p[0];
      const double ab2 = dot(ab, ab);
      param = ab2 > 0 ? dot(aq, ab) / ab2 : 0;
      Vector2 eq = (param > 0.5 ? p[1] : p[0]) - origin;
      const double endpoint_distance = length(eq);
      if (param > 0 && param < 1) {
        const double ortho = cross(aq, normalize(ab));
        if (std::fabs(ortho) < endpoint_distance) return {ortho, 0};
      }
      return {non_zero_sign(cross(aq, ab)) * endpoint_distance,
              std::fabs(dot(normalize(ab), normalize(eq)))};
    }
    case SegmentKind::Quadratic: {
      Vector2 qa = p[0] - origin;
      Vector2 ab = p[1] - p[0];
      Vector2 br = p[2] - p[1] - ab;
      const double a = dot(br, br);
      const double b = 3 * dot(ab, br);
      const double c = 2 * dot(ab, ab) + dot(qa, br);
      const double d = dot(qa, ab);
      double roots[3];
      const int n = solve_cubic(roots, a, b, c, d);

      Vector2 dir0 = direction(0);
      double min_distance = non_zero_sign(cross(dir0, qa)) * length(qa);
      param = -dot(qa, dir0) / dot(dir0, dir0);
      {
        Vector2 dir1 = direction(1);
        Vector2 bq = p[2] - origin;
        const double distance = length(bq);
        if (distance < std::fabs(min_distance)) {
          min_distance = non_zero_sign(cross(dir1, bq)) * distance;
          param = dot(origin - p[1], dir1) / dot(dir1, dir1);
        }
      }
      for (int i = 0; i < n; ++i) {
        const double t = roots[i];
        if (t > 0 && t < 1) {
          Vector2 qe = qa + 2 * t * ab + t * t * br;
          const double distance = length(qe);
          if (distance <= std::fabs(min_distance)) {
            min_distance = non_zero_sign(cross(ab + t * br, qe)) * distance;
            param = t;
          }
        }
      }
      if (param >= 0 && param <= 1) return {min_distance, 0};
      if (param < 0.5) return {min_distance, std::fabs(dot(normalize(dir0), normalize(qa)))};
      return {min_distance, std::fabs(dot(normalize(direction(1)), normalize(p[2] - origin)))};
    }
    case SegmentKind::Cubic: {
      Vector2 qa = p[0] - origin;
      Vector2 ab = p[1] - p[0];
      Vector2 br = p[2] - p[1] - ab;
      Vector2 as = (p[3] - p[2]) - (p[2] - p[1]) - br;

      Vector2 dir0 = direction(0);
      double min_distance = non_zero_sign(cross(dir0, qa)) * length(qa);
      param = -dot(qa, dir0) / dot(dir0, dir0);
      {
        Vector2 dir1 = direction(1);
        Vector2 bq = p[3] - origin;
        const double distance = length(bq);
        if (distance < std::fabs(min_distance)) {
          min_distance = non_zero_sign(cross(dir1, bq)) * distance;
          param = dot(dir1 - bq, dir1) / dot(dir1, dir1);
        }
      }
      // Coarse samples find where the squared distance has local minima; Newton
      // steps from each refine it. Squared distances are compared throughout
      // and the root is taken once at the end.
      auto offset = [&](double t) { return qa + t * (3 * ab + t * (3 * br + t * as)); };
      double sample_sq[kCubicSamples + 1];
      for (int i = 0; i <= kCubicSamples; ++i) {
        const Vector2 qe = offset(static_cast<double>(i) / kCubicSamples);
        sample_sq[i] = dot(qe, qe);
      }
      double best_sq = min_distance * min_distance;
      double best_t = -1;
      // Starts: the samples that are local minima, and the ends when the curve
      // approaches there; the nearest first.
      int starts[kCubicSamples + 1];
      int start_count = 0;
      for (int i = 0; i <= kCubicSamples; ++i) {
        const bool left = i == 0 || sample_sq[i] <= sample_sq[i - 1];
        const bool right = i == kCubicSamples || sample_sq[i] <= sample_sq[i + 1];
        if (!(left && right)) continue;
        int j = start_count++;
        for (; j > 0 && sample_sq[starts[j - 1]] > sample_sq[i]; --j) starts[j] = starts[j - 1];
        starts[j] = i;
      }
      // No point within a sample step of a sample lies nearer than the sample's
      // distance less the step's longest possible arc: such starts cannot win.
      const double speed = 3 * std::max({length(p[1] - p[0]), length(p[2] - p[1]), length(p[3] - p[2])});
      const double arc = speed / kCubicSamples;
      for (int n = 0; n < start_count; ++n) {
        const int i = starts[n];
        double t = static_cast<double>(i) / kCubicSamples;
        const double reach = std::sqrt(best_sq) + arc;
        if (sample_sq[i] > reach * reach) break;
        if (sample_sq[i] < best_sq && i > 0 && i < kCubicSamples) {
          best_sq = sample_sq[i];
          best_t = t;
        }
        Vector2 qe = offset(t);
        for (int step = 0; step < kCubicSearchSteps; ++step) {
          const Vector2 d1 = 3 * ab + 6 * t * br + 3 * t * t * as;
          const Vector2 d2 = 6 * br + 6 * t * as;
          const double denom = dot(d1, d1) + dot(qe, d2);
          if (denom == 0) break;
          t -= dot(qe, d1) / denom;
          if (!(t > 0 && t < 1)) break;
          qe = offset(t);
          const double sq = dot(qe, qe);
          if (sq < best_sq) {
            best_sq = sq;
            best_t = t;
          }
        }
      }
      if (best_t >= 0) {
        const double t = best_t;
        const Vector2 qe = qa + 3 * t * ab + 3 * t * t * br + t * t * t * as;
        min_distance = non_zero_sign(cross(direction(t), qe)) * std::sqrt(best_sq);
        param = t;
        return {min_distance, 0};
      }
      if (param >= 0 && param <= 1) return {min_distance, 0};
      if (param < 0.5) return {min_distance, std::fabs(dot(normalize(dir0), normalize(qa)))};
      return {min_distance, std::fabs(dot(normalize(direction(1)), normalize(p[3] - origin)))};
    }
  }
  KD_UNREACHABLE("segment kind {}", static_cast<int>(kind));
}

void EdgeSegment::distance_to_pseudo_distance(SignedDistance& distance, Vector2 origin,
                                              double param) const {
  // Beyond an end, the distance to the tangent line there continues the edge's
  // field straight, which keeps corners sharp in every channel.
  if (param < 0) {
    Vector2 dir = normalize(direction(0));
    Vector2 aq = origin - start();
    if (dot(aq, dir) < 0) {
      const double pseudo = cross(aq, dir);
      if (std::fabs(pseudo) <= std::fabs(distance.distance)) distance = {pseudo, 0};
    }
  } else if (param > 1) {
    Vector2 dir = normalize(direction(1));
    Vector2 bq = origin - end();
    if (dot(bq, dir) > 0) {
      const double pseudo = cross(bq, dir);
      if (std::fabs(pseudo) <= std::fabs(distance.distance)) distance = {pseudo, 0};
    }
  }
}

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
