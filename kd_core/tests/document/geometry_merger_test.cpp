#include <gtest/gtest.h>

#include <random>

#include "plugins/document/assets/geometry_merger.hpp"

using namespace kd_core::plugins::document;

namespace {
bool strict_overlap(const Rect& a, const Rect& b) { return a[2] > b[0] && a[3] > b[1] && a[0] < b[2] && a[1] < b[3]; }
}  // namespace

TEST(GeometryMerger, ItemsJoinTheFirstGroupAfterEverythingTheyOverlap) {
  GeometryMerger m;
  m.add_solid({0, 0, 10, 10}, true, false, 0);
  ASSERT_EQ(m.groups.size(), 1u);
  // A glyph elsewhere makes group 1; a solid not overlapping it still joins group 0.
  m.add_kind3(m.first_group_after_overlap({50, 50, 60, 60}, {50, 50, 60, 60}), {50, 50, 60, 60}, true, true, 1);
  m.add_solid({20, 0, 30, 10}, false, false, 2);
  ASSERT_EQ(m.groups.size(), 2u);
  EXPECT_EQ(m.groups[0].entries.size(), 2u);
  EXPECT_FALSE(m.groups[0].all_flag);
  EXPECT_TRUE(m.groups[1].any_flag);
  EXPECT_EQ(m.groups[0].bounds, (Rect{0, 0, 30, 10}));
  // A solid over the glyph goes after it: no solid group follows, so a new one.
  m.add_solid({55, 55, 70, 70}, true, false, 3);
  ASSERT_EQ(m.groups.size(), 3u);
  EXPECT_EQ(m.groups[2].kind, 1u);
  // Touching edges do not overlap.
  EXPECT_EQ(m.first_group_after_overlap({10, 0, 20, 10}, {10, 0, 20, 10}), 0u);
}

TEST(GeometryMerger, LinesAreTestedExactly) {
  GeometryMerger m;
  m.add_lines({0, 0, 10, 10}, {{0, 0, 10, 10}}, true, false, 0);  // a diagonal
  m.add_solid({100, 100, 110, 110}, true, false, 1);             // group 1, far away
  // Inside the diagonal's box but not crossing it: joins line group 0.
  m.add_lines({6, 0, 10, 3}, {{6, 0, 10, 3}}, true, false, 2);
  EXPECT_EQ(m.groups[0].entries.size(), 2u);
  // A plus sign over the diagonal must come after it: a new line group.
  m.add_lines({0, 5, 10, 5}, {{0, 5, 10, 5}}, true, false, 3);
  ASSERT_EQ(m.groups.size(), 3u);
  EXPECT_EQ(m.groups[2].kind, 0u);
  EXPECT_TRUE(segments_intersect({0, 0, 10, 0}, {5, 0, 15, 0}));   // collinear overlap
  EXPECT_FALSE(segments_intersect({0, 0, 10, 0}, {0, 1, 10, 1}));  // parallel, 1 apart
  EXPECT_TRUE(segment_intersects_rect({0, 0, 10, 10}, {-5, 5, 15, 5}));
  EXPECT_TRUE(segment_intersects_rect({0, 0, 10, 10}, {10, -5, 10, 15}));  // on the edge
  EXPECT_FALSE(segment_intersects_rect({0, 0, 10, 10}, {11, -5, 11, 15}));
}

TEST(GeometryMerger, RandomItemsKeepPaintOrderWhereTheyOverlap) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(0, 1000), size(1, 120);
  for (int round = 0; round < 20; ++round) {
    GeometryMerger m;
    std::vector<Rect> rects;
    std::vector<uint64_t> kinds;
    for (int i = 0; i < 300; ++i) {
      float x = pos(rng), y = pos(rng);
      Rect r{x, y, x + size(rng), y + size(rng)};
      rects.push_back(r);
      if (rng() % 3 == 0) {
        m.add_kind2(r, true, false, uint64_t(i));
        kinds.push_back(2);
      } else {
        m.add_solid(r, true, false, uint64_t(i));
        kinds.push_back(1);
      }
    }
    std::vector<size_t> group_of(rects.size());
    size_t placed = 0;
    for (size_t g = 0; g < m.groups.size(); ++g)
      for (const auto& e : m.groups[g].entries) {
        group_of[e.value] = g;
        EXPECT_EQ(m.groups[g].kind, kinds[e.value]);
        ++placed;
      }
    ASSERT_EQ(placed, rects.size());
    for (size_t i = 0; i < rects.size(); ++i)
      for (size_t j = i + 1; j < rects.size(); ++j)
        if (strict_overlap(rects[i], rects[j])) {
          ASSERT_LT(group_of[i], group_of[j]) << "items " << i << " and " << j << " round " << round;
        }
    // Merging happened at all: far fewer groups than items.
    EXPECT_LT(m.groups.size(), rects.size() / 2);
  }
}
