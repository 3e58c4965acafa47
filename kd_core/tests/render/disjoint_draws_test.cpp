// Which object draws may share a render pass: only those whose scissors share no pixel.
#include <gtest/gtest.h>

#include <vector>

#include "plugins/telvo_render/graph/transparent.hpp"

namespace kd_core::plugins::telvo_render::graph {
namespace {

/// The pass number each draw lands in, as the transparency passes hand them out.
std::vector<int> passes_of(const std::vector<PixelRect>& draws) {
  DisjointDraws open;
  std::vector<int> out;
  // Starts at -1 because the first draw finds the set empty and takes the branch below, which
  // raises the number to 0.
  int pass = -1;
  for (const PixelRect& r : draws) {
    // A refused draw closes the current pass for good: the set is emptied and restarted with that
    // draw, so later draws are tested only against the new pass and pass numbers never go down.
    if (open.empty() || !open.join(r)) {
      open.clear();
      open.join(r);
      ++pass;
    }
    out.push_back(pass);
  }
  return out;
}

TEST(DisjointDraws, DrawsShareAPassUntilOneMeetsAPixelAlreadyDrawn) {
  struct Case {
    const char* name;
    std::vector<PixelRect> draws;
    std::vector<int> passes;
  };
  // Scissors are half-open: {0, 0, 10, 10} covers pixels 0 to 9, so a neighbour at x = 10 shares
  // none, while one at {9, 9} shares pixel (9, 9).
  const Case cases[] = {
      {"apart in a row", {{0, 0, 10, 10}, {20, 0, 10, 10}, {40, 0, 10, 10}}, {0, 0, 0}},
      {"edge to edge share no pixel", {{0, 0, 10, 10}, {10, 0, 10, 10}, {0, 10, 10, 10}}, {0, 0, 0}},
      {"one pixel in common", {{0, 0, 10, 10}, {9, 9, 10, 10}}, {0, 1}},
      {"the third meets the first, not the second", {{0, 0, 10, 10}, {50, 0, 10, 10}, {5, 5, 10, 10}}, {0, 0, 1}},
      {"a new pass forgets the old one's pixels", {{0, 0, 10, 10}, {0, 0, 10, 10}, {50, 0, 5, 5}, {0, 0, 10, 10}},
       {0, 1, 1, 2}},
      {"one inside another", {{0, 0, 100, 100}, {40, 40, 5, 5}}, {0, 1}},
      {"an empty scissor never joins", {{0, 0, 10, 10}, {30, 30, 0, 5}}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes_of(c.draws), c.passes);
  }
}

TEST(DisjointDraws, APassTakesABoundedNumberOfDraws) {
  std::vector<PixelRect> grid;
  // One-pixel scissors at x = 0, 2, 4 and so on never meet, so only the limit on the count can end
  // the pass.
  for (uint32_t i = 0; i < DisjointDraws::kMostDraws + 10; ++i) grid.push_back({i * 2, 0, 1, 1});
  const std::vector<int> passes = passes_of(grid);
  EXPECT_EQ(passes[DisjointDraws::kMostDraws - 1], 0);
  EXPECT_EQ(passes[DisjointDraws::kMostDraws], 1);
  EXPECT_EQ(passes.back(), 1);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render::graph
