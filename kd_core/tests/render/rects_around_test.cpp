// The parts of a view the output pass draws from the main texture when the
// composited pixels come from the page's side buffer: every pixel once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "plugins/telvo_render/graph/output.hpp"
#include "plugins/telvo_render/graph/transparent.hpp"

namespace kd_core::plugins::telvo_render::graph {
namespace {

TEST(RectsAround, TheViewOutsideTheRectIsCoveredOnceAndTheRectNever) {
  struct Case {
    const char* name;
    PixelRect r;
    uint32_t width, height;
    size_t parts;
  };
  // The expected number of parts is the number of sides with view left over. {90, 70, 50, 50} runs
  // to 140 by 120 in a 100 by 80 view, so only the strips above and to the left remain: 2.
  const Case cases[] = {
      {"in the middle", {10, 20, 30, 40}, 100, 80, 4},
      {"at the top left corner", {0, 0, 30, 40}, 100, 80, 2},
      {"along the whole top", {0, 0, 100, 10}, 100, 80, 1},
      {"the whole view", {0, 0, 100, 80}, 100, 80, 0},
      {"reaching past the right and bottom edges", {90, 70, 50, 50}, 100, 80, 2},
      {"one pixel", {99, 0, 1, 1}, 100, 80, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PixelRect> parts = rects_around(c.r, c.width, c.height);
    EXPECT_EQ(parts.size(), c.parts);
    std::vector<int> covered(size_t(c.width) * c.height, 0);
    for (const PixelRect& p : parts) {
      // An empty part would add nothing to the counts below, so it has to be caught here.
      EXPECT_FALSE(p.empty());
      EXPECT_LE(p.x + p.w, c.width);
      EXPECT_LE(p.y + p.h, c.height);
      for (uint32_t y = p.y; y < p.y + p.h; ++y)
        for (uint32_t x = p.x; x < p.x + p.w; ++x) covered[size_t(y) * c.width + x] += 1;
    }
    // Mismatches are summed so that a bad case reports one failure instead of one per pixel.
    int wrong = 0;
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) {
        // The rect needs no clipping to the view here, since the loops visit only the view's own
        // pixels. Inside it the count must be 0, elsewhere exactly 1.
        const bool inside = x >= c.r.x && x < c.r.x + c.r.w && y >= c.r.y && y < c.r.y + c.r.h;
        wrong += covered[size_t(y) * c.width + x] != (inside ? 0 : 1);
      }
    EXPECT_EQ(wrong, 0) << "pixels drawn twice, or left out, or drawn inside the rect";
  }
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render::graph
