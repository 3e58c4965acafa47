// The thinnest part of a shape: across a stroke or a ring, across a gap, and
// not at the tip of a wedge or across a short slab.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "shapes.hpp"

namespace kd_msdf {
namespace {

using test::polygon;
using test::reversed;
using test::v;

Shape of(std::vector<Contour> contours) {
  Shape s;
  s.contours = std::move(contours);
  return s;
}

Contour rect(double x0, double y0, double x1, double y1) { return polygon({v(x0, y0), v(x0, y1), v(x1, y1), v(x1, y0)}); }

// An isosceles wedge of `degrees` at its tip, 10 long.
Contour wedge(double degrees) {
  const double half = 10 * std::tan(degrees * std::numbers::pi / 360);
  return polygon({v(0, 0), v(10, half), v(10, -half)});
}

TEST(ThinnestPart, StrokesRingsAndGapsButNotTipsOrShortSlabs) {
  constexpr double kLimit = 3;
  struct Case {
    std::string name;
    Shape shape;
    double width;  // kLimit: nothing thinner
    double tolerance;
  } cases[] = {
      {"a ring 1 wide", of({test::circle(v(0, 0), 10), reversed(test::circle(v(0, 0), 9))}), 1, 0.05},
      {"the same ring run the other way", of({reversed(test::circle(v(0, 0), 10)), test::circle(v(0, 0), 9)}), 1, 0.05},
      {"a bar 0.5 thick", of({rect(0, 0, 20, 0.5)}), 0.5, 1e-9},
      {"a gap 0.4 wide between two squares", of({rect(0, 0, 10, 10), rect(10.4, 0, 20.4, 10)}), 0.4, 1e-9},
      {"a thick square", of({rect(0, 0, 10, 10)}), kLimit, 0},
      {"the tip of a 30 degree wedge", of({wedge(30)}), kLimit, 0},
      {"the tip of a 20 degree wedge", of({wedge(20)}), kLimit, 0},
      {"a slab three times as long as thick", of({rect(0, 0, 4.5, 1.5)}), kLimit, 0},
      // A speck within the limit every way is thin by its length.
      {"a speck", of({rect(0, 0, 1.5, 0.5)}), 1.5, 1e-9},
      {"a slab ten times as long as thick", of({rect(0, 0, 5, 0.5)}), 0.5, 1e-9},
      {"no contours", of({}), kLimit, 0},
      // Parts far apart against the limit share coarse cells of the search grid.
      {"a bar 0.5 thick and a square a million away", of({rect(0, 0, 20, 0.5), rect(1e6, 1e6, 1e6 + 10, 1e6 + 10)}), 0.5,
       1e-9},
      {"a gap 0.4 wide far from a third square",
       of({rect(0, 0, 10, 10), rect(10.4, 0, 20.4, 10), rect(-1e6, 5e5, -1e6 + 10, 5e5 + 10)}), 0.4, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(thinnest_part(c.shape, kLimit), c.width, c.tolerance);
  }
  // A very sharp wedge is thin all along its tip.
  EXPECT_LT(thinnest_part(of({wedge(6)}), kLimit), 1.0);
  // A limit that is not a positive number comes back unchanged.
  const Shape bar = of({rect(0, 0, 20, 0.5)});
  EXPECT_EQ(thinnest_part(bar, 0), 0);
  EXPECT_TRUE(std::isnan(thinnest_part(bar, std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace kd_msdf
