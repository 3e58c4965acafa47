#pragma once
// An edge with what every distance query needs of it worked out once: the
// polynomial coefficients, the end tangents and the cubic's sample step bound.
// Answers exactly as EdgeSegment does, float for float.
#include <array>

#include "kd/assert.hpp"
#include "kd_msdf/msdf.hpp"
#include "vector_math.hpp"

namespace kd_msdf::detail {

class SegmentDistance {
 public:
  /// A cubic's nearest point: Newton iterations from the local minima among
  /// this many evenly spread samples (and the two ends).
  static constexpr int kCubicSamples = 16;

  explicit SegmentDistance(const EdgeSegment& segment);

  /// The points a lane-parallel measurement takes at once.
  static constexpr int kLanes = 4;

  const EdgeSegment& segment() const { return segment_; }
  /// As EdgeSegment::signed_distance.
  SignedDistance signed_distance(Vector2 origin, double& param) const;
  /// signed_distance at `count` (1..kLanes) origins, float for float; a
  /// cubic's are measured side by side.
  void signed_distance_lanes(const Vector2* origins, int count, SignedDistance* out,
                             double* params) const;
  /// As EdgeSegment::distance_to_pseudo_distance.
  void distance_to_pseudo_distance(SignedDistance& distance, Vector2 origin, double param) const;

 private:
  template <class Lanes>
  void cubic_lanes(const Vector2* origins, int count, SignedDistance* out, double* params) const;
  void cubic_lanes_portable(const Vector2* origins, int count, SignedDistance* out,
                            double* params) const;
  void cubic_lanes_avx2(const Vector2* origins, int count, SignedDistance* out,
                        double* params) const;
  SignedDistance linear(Vector2 origin, double& param) const;
  SignedDistance quadratic(Vector2 origin, double& param) const;
  SignedDistance cubic(Vector2 origin, double& param) const;
  // The signed distance to the nearer end point (qa, bq: from the origin to
  // the start and the end), and in `param` where the origin lies along the
  // tangent there; past the end, `past_end` projected on the end tangent.
  double nearer_end(Vector2 qa, Vector2 bq, Vector2 past_end, double& param) const;
  // The distance measured from an end point, ranked by how head-on it is met.
  SignedDistance beyond_end(double min_distance, double param, Vector2 qa, Vector2 origin) const;

  EdgeSegment segment_;
  Vector2 ab_{}, br_{}, as_{};          // the curve is p0 + n t ab + ... (by degree)
  Vector2 ab3_{}, br3_{}, br6_{};       // the multiples the cubic's terms use
  Vector2 dir0_{}, dir1_{};             // direction(0), direction(1)
  Vector2 unit_dir0_{}, unit_dir1_{};   // their unit vectors
  double ab2_ = 0;                      // line: |ab|^2; quadratic: 2 |ab|^2
  double arc_ = 0;                      // cubic: the longest arc of one sample step
  // Cubic: the curve at each sample less p0, which does not depend on the origin.
  std::array<Vector2, kCubicSamples + 1> sample_offset_{};
};

// Inline: the finder measures a line for most of its queries.
inline SignedDistance SegmentDistance::signed_distance(Vector2 origin, double& param) const {
  switch (segment_.kind) {
    case SegmentKind::Linear: return linear(origin, param);
    case SegmentKind::Quadratic: return quadratic(origin, param);
    case SegmentKind::Cubic: return cubic(origin, param);
  }
  KD_UNREACHABLE("segment kind {}", static_cast<int>(segment_.kind));
}

inline SignedDistance SegmentDistance::linear(Vector2 origin, double& param) const {
  const auto& p = segment_.p;
  Vector2 aq = origin - p[0];
  param = ab2_ > 0 ? dot(aq, ab_) / ab2_ : 0;
  Vector2 eq = (param > 0.5 ? p[1] : p[0]) - origin;
  const double endpoint_distance = length(eq);
  if (param > 0 && param < 1) {
    const double ortho = cross(aq, unit_dir0_);
    if (std::fabs(ortho) < endpoint_distance) return {ortho, 0};
  }
  return {non_zero_sign(cross(aq, ab_)) * endpoint_distance,
          std::fabs(dot(unit_dir0_, normalize(eq)))};
}

/// Whether lane-parallel measurements use AVX2 (where the processor has it);
/// off, they take the portable path. For tests; returns the previous choice.
bool use_wide_lanes(bool wide);
/// True when lane-parallel work takes the AVX2 path.
bool wide_lanes();

}  // namespace kd_msdf::detail
