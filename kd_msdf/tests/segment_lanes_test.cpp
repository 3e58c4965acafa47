// Distances measured side by side at several points, on both instruction
// paths, against the one-point measurement they must reproduce exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "lanes.hpp"
#include "segment_distance.hpp"
#include "shapes.hpp"

namespace kd_msdf {
namespace {

using test::on_each_path;
using test::v;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SegmentLanes, MatchTheOnePointMeasurementBitForBit) {
  // Curves whose distance has several minima (the S-curve, the hairpin, the
  // loop): there a lane's nearest start is not always the winner, and only
  // measuring such a lane again keeps it right.
  const std::vector<EdgeSegment> curves = {
      EdgeSegment::cubic(v(0, 0), v(1, 3), v(2, -3), v(3, 0)),
      EdgeSegment::cubic(v(0, 0), v(4, 1), v(4, 1.2), v(0, 0.2)),
      EdgeSegment::cubic(v(0, 0), v(3, 2), v(-2, 2), v(1, 0)),
      EdgeSegment::cubic(v(0, 0), v(0.1, 0.05), v(2.9, 0.05), v(3, 0)),
      EdgeSegment::cubic(v(0, 0), v(0, 0), v(1, 1), v(2, 0)),
      EdgeSegment::linear(v(0, 0), v(2, 1)),
      EdgeSegment::quadratic(v(0, 0), v(1, 2), v(2, 0))};
  on_each_path([&](const char* path) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.5, 4.5);
    for (std::size_t c = 0; c < curves.size(); ++c) {
      const detail::SegmentDistance segment(curves[c]);
      for (int n = 0; n < 1000; ++n) {
        // A run of neighbours, as texels along a row, of every length.
        const int count = 1 + n % detail::SegmentDistance::kLanes;
        const Vector2 start = v(u(rng), u(rng));
        Vector2 points[detail::SegmentDistance::kLanes];
        for (int k = 0; k < count; ++k) points[k] = v(start.x + 0.07 * k, start.y + 0.01 * k);
        SignedDistance lanes[detail::SegmentDistance::kLanes];
        double params[detail::SegmentDistance::kLanes];
        segment.signed_distance_lanes(points, count, lanes, params);
        for (int k = 0; k < count; ++k) {
          double param = 0;
          const SignedDistance one = segment.signed_distance(points[k], param);
          EXPECT_TRUE(same_bits(lanes[k].distance, one.distance) && same_bits(lanes[k].dot, one.dot) &&
                      same_bits(params[k], param))
              << path << " curve " << c << " lane " << k << " at " << points[k].x << "," << points[k].y
              << ": " << lanes[k].distance << " against " << one.distance;
        }
      }
    }
  });
}

TEST(SegmentLanes, FieldsAreTheSameOnEitherPath) {
  Shape shape;
  shape.contours.push_back(test::circle(v(0, 0), 1));
  shape.contours.push_back(test::reversed(test::circle(v(0.2, 0.1), 0.45)));
  shape.contours.push_back(test::star(v(1.2, 0.3), 0.9, 0.4, 5));
  shape.normalize();
  edge_coloring_simple(shape, 3.0, 0);
  const std::uint32_t w = 41, h = 29;
  const Projection projection{{16, 16}, {1.2, 1.1}};
  std::vector<std::vector<float>> fields;
  on_each_path([&](const char*) {
    std::vector<float> pixels(3 * w * h);
    generate_msdf(pixels.data(), w, h, shape, projection, {-0.25, 0.25}, MsdfConfig{});
    fields.push_back(pixels);
  });
  for (std::size_t i = 1; i < fields.size(); ++i)
    EXPECT_EQ(0, std::memcmp(fields[0].data(), fields[i].data(), fields[0].size() * sizeof(float)));
}

}  // namespace
}  // namespace kd_msdf
