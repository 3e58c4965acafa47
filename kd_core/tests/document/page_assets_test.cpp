// The pieces of mesh building: the builder and its chunks, atlas packing,
// mask records and the merging of crossing lines.
#include <gtest/gtest.h>

#include <random>

#include "support/built_page.hpp"
#include "plugins/document/assets/atlas_packer.hpp"
#include "plugins/document/assets/atlases.hpp"
#include "plugins/document/assets/image_mask.hpp"
#include "plugins/document/assets/mesh_builder.hpp"
#include "plugins/document/assets/transparency_merging.hpp"

using namespace kd_core::plugins::document;
using kd_tess::ColorVertex;
using kd_tess::ImageVertex;

namespace {

// Holds what the mesh helpers are given in these tests. Only vertices, indices and layer are ever
// set; z stays 0.
struct Item {
  std::vector<ImageVertex> vertices;
  std::vector<uint32_t> indices;
  uint64_t layer = 0;
  uint32_t z = 0;
};

// Builds an item with exact counts, since the tests care about sizes and not shapes.
Item item(size_t vertices, size_t indices, uint64_t layer = 0) {
  Item it;
  it.vertices.resize(vertices);
  // Indices cycle through the vertices, so item(3, 6) gives 0, 1, 2, 0, 1, 2. The max keeps the
  // modulo off zero when there are no vertices; the indices are then 0 and point at nothing, which
  // is one of the empty items tested below.
  for (size_t k = 0; k < indices; ++k) it.indices.push_back(uint32_t(k % std::max<size_t>(1, vertices)));
  it.layer = layer;
  return it;
}

}  // namespace

TEST(MeshBuilder, PushRebasesIndicesAndSkipsItemsWithoutGeometry) {
  // Sized for the two pushes that carry indices: 4 + 3 vertices and 3 + 3 indices. The push
  // between them must add nothing, or full() would not hold at the end.
  MeshBuilder<ImageVertex> b(7, 6);
  std::vector<ImageVertex> four(4), three(3);
  const std::vector<uint32_t> tri{0, 1, 2};
  b.push(four, tri);
  b.push(three, {});  // nothing at all
  EXPECT_EQ(b.vertex_count(), 4u);
  EXPECT_EQ(b.index_count(), 3u);
  b.push(three, tri);
  ASSERT_TRUE(b.full());
  const auto mesh = b.build();
  // The second triangle's 0, 1, 2 become 4, 5, 6 because four vertices were already in the
  // builder.
  EXPECT_EQ(*mesh.indices, (std::vector<uint32_t>{0, 1, 2, 4, 5, 6}));
  EXPECT_FALSE(mesh.build_immediately);
}

TEST(MeshBuilder, SegmentsFollowLayerRunsThatAddIndices) {
  // In the first case the two leading items of layer 1 join into 6 + 3 = 9 indices. The item of
  // layer 2 adds no index and gets no segment, yet it still ends the run, so the last item of
  // layer 1 opens a segment of its own.
  struct Case {
    std::vector<std::pair<uint64_t, size_t>> items;  // layer, indices
    std::vector<MeshSegment> segments;
  } cases[] = {
      {{{1, 6}, {1, 3}, {2, 0}, {1, 6}}, {{1, 9}, {1, 6}}},
      {{{1, 6}, {2, 3}, {1, 6}}, {{1, 6}, {2, 3}, {1, 6}}},
      {{{5, 0}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    uint64_t v = 0, i = 0;
    for (auto [layer, n] : c.items) {
      items.push_back(item(n ? 3 : 0, n, layer));
      // Counts only items that add indices, so the builder's capacity matches what the pushes
      // write. In the last case both totals are 0, and a builder of no capacity must count as full
      // at once.
      if (n) v += 3, i += n;
    }
    MeshBuilder<ImageVertex> b(v, i);
    std::vector<MeshSegment> segments;
    push_items_with_segments(b, std::span(items), segments);
    EXPECT_EQ(segments, c.segments);
    EXPECT_TRUE(b.full());
  }
}

TEST(MeshBuilder, ChunksStayWithinTheLimitAndEveryBuilderFills) {
  // An item costs 28 bytes a vertex and 4 an index. 20 vertices with 30 indices make 560 + 120 =
  // 680 bytes, so two exceed 1000 and split; 10 with 15 make 340, so two fit in one chunk.
  // chunk_items lists how many items each callback receives, empty ones included; a list of only
  // empty items makes no callback.
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> items;  // vertices, indices
    uint64_t limit;
    std::vector<size_t> chunk_items;
  } cases[] = {
      {"two that do not fit together", {{20, 30}, {20, 30}}, 1000, {1, 1}},
      {"two that do", {{10, 15}, {10, 15}}, 1000, {2}},
      // Items without indices or without vertices count for nothing, so the
      // builder sized from the counts is exactly filled by the pushes.
      {"empty items ride along", {{3, 0}, {10, 15}, {0, 6}, {10, 15}}, 1000, {4}},
      {"only empty items", {{3, 0}, {0, 3}}, 1000, {}},
      {"nothing", {}, 1000, {}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    for (auto [v, i] : c.items) items.push_back(item(v, i));
    std::vector<size_t> got;
    split_into_chunks(std::span(items), c.limit, 28, [] { return false; },
                      [&](uint64_t v, uint64_t i, std::span<Item> run) {
                        EXPECT_LE(v * 28 + i * 4, c.limit) << c.name;
                        MeshBuilder<ImageVertex> b(v, i);
                        std::vector<MeshSegment> segments;
                        push_items_with_segments(b, run, segments);
                        // The counts passed to the callback must equal what pushing that same run
                        // writes, so a builder can be sized from them before any push.
                        EXPECT_TRUE(b.full()) << c.name;
                        got.push_back(run.size());
                      });
    EXPECT_EQ(got, c.chunk_items) << c.name;
  }
  // A cancel between chunks stops the rest.
  std::vector<Item> items{item(20, 30), item(20, 30), item(20, 30)};
  int calls = 0;
  // Each item takes 680 bytes and so its own chunk. The cancel check turns true after two
  // callbacks, and the third chunk is never handed out.
  split_into_chunks(std::span(items), 1000, 28, [&] { return calls == 2; },
                    [&](uint64_t, uint64_t, std::span<Item>) { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(MeshBuilder, AnItemLargerThanABufferIsCutAtTriangles) {
  // 300 triangles of their own vertices: 900 × 32 bytes, cut under 2000 bytes.
  Item big;
  for (uint32_t k = 0; k < 900; ++k) {
    ImageVertex v{};
    // The number in x marks each vertex, so its order can still be checked after the pieces have
    // renumbered their indices.
    v.x = float(k);
    big.vertices.push_back(v);
    big.indices.push_back(k);
  }
  std::vector<Item> items{item(3, 3), big};
  const kd::log::Target log{"test"};
  // The result counts dropped items, not cuts. At 32 bytes a corner, a piece holds at most 20
  // whole triangles: 60 × 32 = 1920, while 63 × 32 = 2016 is over the limit.
  EXPECT_EQ(split_oversize_items(items, 2000, 28, 3, log), 0u);
  size_t indices = 0;
  std::vector<float> seen;
  for (const Item& it : items) {
    EXPECT_LE(item_bytes(it, 28), 2000u);
    EXPECT_EQ(it.indices.size() % 3, 0u);
    indices += it.indices.size();
    // at() throws if a piece's index still refers to the uncut item's numbering, so this also
    // checks that each piece points into its own vertices.
    for (uint32_t i : it.indices) seen.push_back(it.vertices.at(i).x);
  }
  EXPECT_EQ(indices, 903u);
  // The triangles are all there, in order, through their own vertices.
  for (size_t k = 0; k < 900; ++k) EXPECT_EQ(seen[3 + k], float(k));
  // A primitive larger than the limit cannot be cut: it is dropped and told.
  std::vector<Item> one{item(3, 3)};
  // One triangle needs 3 × 28 + 3 × 4 = 96 bytes, above the limit of 50.
  EXPECT_EQ(split_oversize_items(one, 50, 28, 3, log), 1u);
  EXPECT_TRUE(one.empty());
}

TEST(AtlasPacker, PlacesCellsAsTheMovesSay) {
  AtlasPacker p(1024, 1024, 10, 20);
  // The constructor's last two arguments are the first cell, placed at the origin. This insert
  // therefore lands to its right at x = 10 and starts a column 7 high.
  EXPECT_EQ(p.insert(5, 7), (AtlasPlacement{10, 0, 5, 7, false}));
  EXPECT_EQ(p.closed_width, 10u);
  EXPECT_EQ(p.column_height, 7u);
  AtlasPacker q(1024, 1024, 10, 20);
  // A placement's width and height are those after turning: 7 × 5 goes in as 5 × 7 with the flag
  // set.
  EXPECT_EQ(q.insert(7, 5), (AtlasPlacement{10, 0, 5, 7, true}));

  AtlasPacker grid(100, 100, 10, 10);
  // The sheet grows in turn: a cell below the first, a column of two, a row of two, then the start
  // of the next column.
  const AtlasPlacement expected[] = {{0, 10, 10, 10, false},  {10, 0, 10, 10, false}, {10, 10, 10, 10, false},
                                     {0, 20, 10, 10, false},  {10, 20, 10, 10, false}, {20, 0, 10, 10, false}};
  for (const AtlasPlacement& e : expected) EXPECT_EQ(grid.insert(10, 10), e);
  EXPECT_EQ(grid.width(), 30u);
  EXPECT_EQ(grid.height(), 30u);

  AtlasPacker turned(64, 64, 30, 20);
  // Turned, the cell covers the full width of 30 below the first one and ends at height 40;
  // upright it would end at 50.
  EXPECT_EQ(turned.insert(20, 30), (AtlasPlacement{0, 20, 30, 20, true}));
  // As wide as tall, no open row or column: a new column is not tried.
  AtlasPacker full(100, 64, 60, 60);
  // Below the first cell even the shorter side gives 60 + 5 = 65, past the height of 64. The
  // refused insert must leave the width as it was.
  EXPECT_EQ(full.insert(5, 10), std::nullopt);
  EXPECT_EQ(full.width(), 60u);
}

TEST(AtlasPacker, PlacementsNeverOverlapAndStayWithinTheLimits) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    const uint32_t W = 16 + rng() % 240, H = 16 + rng() % 240;
    // No side exceeds its own limit, so the first cell, which the constructor takes without a
    // result to check, fits the sheet.
    auto side = [&](uint32_t max) { return 1 + rng() % std::min(max, 48u); };
    const uint32_t a0 = side(W), b0 = side(H);
    AtlasPacker p(W, H, a0, b0);
    std::vector<AtlasPlacement> placed{{0, 0, a0, b0, false}};
    for (int k = 0; k < 80; ++k) {
      const uint32_t a = side(W), b = side(H);
      // A copy to compare with, since a refused insert must not change the sheet's size.
      const AtlasPacker before = p;
      auto r = p.insert(a, b);
      if (!r) {
        EXPECT_EQ(p.width(), before.width());
        EXPECT_EQ(p.height(), before.height());
        continue;
      }
      // The cell may have been turned, so the sides are compared without regard to which is the
      // width.
      EXPECT_EQ(std::minmax(r->width, r->height), std::minmax(a, b));
      // Two cells overlap only if they do so on both axes. The strict comparisons let neighbours
      // share an edge, such as 0 to 10 beside 10 to 20.
      for (const AtlasPlacement& q : placed)
        ASSERT_FALSE(r->x < q.x + q.width && q.x < r->x + r->width && r->y < q.y + q.height && q.y < r->y + r->height)
            << trial;
      placed.push_back(*r);
    }
    ASSERT_LE(p.width(), W);
    ASSERT_LE(p.height(), H);
    // Cells are held to the size the packer reports, which is tighter than the limits.
    for (const AtlasPlacement& q : placed) {
      ASSERT_LE(q.x + q.width, p.width());
      ASSERT_LE(q.y + q.height, p.height());
    }
  }
}

TEST(MaskRecords, SampleTheTexelsOfTheirTilesMask) {
  // A 60 × 44 picture with a 37 × 29 mask: the ratio is odd and every tile's
  // share of the mask starts at its own sample, unlike its picture.
  const uint32_t W = 60, H = 44, mw = 37, mh = 29;
  std::vector<uint8_t> samples(size_t(W) * H * 3, 200);
  std::vector<uint8_t> mask(size_t(mw) * mh);
  for (uint32_t y = 0; y < mh; ++y)
    for (uint32_t x = 0; x < mw; ++x) mask[size_t(y) * mw + x] = uint8_t((x * 37 + y * 91) % 256);
  const CachedImage tiles = build_masked_tiles(samples, W, H, 3, mask, mw, mh, 8, 16, 16, 1u << 20);
  ASSERT_GT(tiles.tiles.size(), 4u);
  size_t checked = 0, wrong = 0, shifted = 0;
  for (const ImageTile& tile : tiles.tiles) {
    if (!tile.mask.bits_per_pixel) continue;
    // Counts tiles whose mask does not start at sample 0, 0. The check after the loops needs at
    // least one, or the offset would go untested.
    shifted += tile.mask.x != 0 || tile.mask.y != 0;
    for (bool rotated : {false, true}) {
      // The tile at (13, 7) of a 64 × 48 atlas, turned or not.
      const uint32_t AW = 64, AH = 48, px = 13, py = 7;
      // Three words are left before the record, so a reader that ignored its start offset would
      // fail.
      std::vector<uint32_t> buffer(mask_record_words(tile) + 3, 0);
      write_mask_record(buffer, 3, tile, px, py, rotated, AW, AH);
      const uint32_t pw = rotated ? tile.picture.height : tile.picture.width;
      const uint32_t ph = rotated ? tile.picture.width : tile.picture.height;
      for (uint32_t ay = py; ay < py + ph; ++ay)
        for (uint32_t ax = px; ax < px + pw; ++ax) {
          // The picture texel under the atlas texel, and its mask sample.
          const uint32_t tx = rotated ? ay - py : ax - px, ty = rotated ? ax - px : ay - py;
          // Works from the texel's centre in the whole picture. For x = 20, 20.5 × 37 / 60 = 12.64
          // gives mask column 12, from which the tile's own mask start is then taken off.
          const double X = tile.x + tx + 0.5, Y = tile.y + ty + 0.5;
          const int64_t mx = int64_t(std::floor(X * mw / W)) - tile.mask.x;
          const int64_t my = int64_t(std::floor(Y * mh / H)) - tile.mask.y;
          const float want = float(read_mask_sample(tile.mask, 0, uint32_t(std::clamp<int64_t>(mx, 0, tile.mask.width - 1)),
                                                    uint32_t(std::clamp<int64_t>(my, 0, tile.mask.height - 1)))) /
                             255.0f;
          const float got = kd_test::sample_mask_record(buffer, 3, (ax + 0.5) / AW, (ay + 0.5) / AH);
          ++checked;
          // Neighbouring levels differ by 1/255, about 0.004, so the tolerance still catches a
          // sample one level off. Counting gives one failure rather than one for each texel.
          wrong += std::fabs(got - want) > 1e-6f;
        }
    }
  }
  EXPECT_GT(shifted, 0u);
  EXPECT_GT(checked, 1000u);
  EXPECT_EQ(wrong, 0u);
}

TEST(TransparencyMerging, CrossingTranslucentLinesTakeSeparateBins) {
  // "\" then "/": they cross, so the second must be drawn after the first.
  // Kept as box corners both would read as "/" and seem to run side by side.
  auto line = [](float x0, float y0, float x1, float y1, uint64_t key) {
    RawTransparentItem it;
    it.tag = RawTransparentItem::Tag::Line;
    it.order_key = key;
    it.mesh.kind = TransparentMeshItem::Kind::Line;
    it.mesh.color = {0, 0, 0, 0.5f};
    // The box loses the line's direction; only the two vertices below keep it.
    it.mesh.bbox = {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    it.mesh.mesh.vertices = {ColorVertex{x0, y0, 0, 0, 0, 0, 255}, ColorVertex{x1, y1, 0, 0, 0, 0, 255}};
    it.mesh.mesh.indices = {0, 1};
    return it;
  };
  struct Case {
    const char* name;
    // The end points of the second line. The first runs along x + y = 10. The crossing one meets
    // it at (3, 7), while the other runs along x + y = 16 and never touches it.
    std::array<float, 4> second;
    size_t bins;
  } cases[] = {
      {"crossing", {2, 6, 6, 10}, 2},
      // Inside the first's box but beside it: one bin will do.
      {"side by side", {6, 10, 10, 6}, 1},
  };
  for (const Case& c : cases) {
    std::vector<RawTransparentItem> items{line(0, 10, 10, 0, 1),
                                          line(c.second[0], c.second[1], c.second[2], c.second[3], 2)};
    std::vector<OpaqueMeshRecord> solids, lines;
    std::vector<ImageGeometry> images;
    std::vector<GlyphMesh> glyphs;
    auto merged = merge_transparent_items(items, OpaqueLists{solids, lines, images, glyphs}, 64, [] { return false; });
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(merged->root.merger.groups.size(), c.bins) << c.name;
    // Translucent lines must not be moved to the opaque list.
    EXPECT_TRUE(lines.empty()) << c.name;
  }
}

TEST(TransparencyMerging, OrderedItemsSortByKeyAndKeepEqualKeysInOrder) {
  // The items' own lists must travel with them: each carries its position in
  // the input as its one index.
  const std::vector<std::vector<uint64_t>> cases = {
      {}, {7}, {1, 2, 3, 4}, {4, 3, 2, 1}, {2, 1, 2, 1, 2, 1}, {5, 5, 5}, {3, 1, 2}, {2, 3, 1, 9, 0, 9, 4, 4}};
  std::mt19937 rng(7);
  std::vector<std::vector<uint64_t>> all = cases;
  for (int r = 0; r < 50; ++r) {
    std::vector<uint64_t> keys(size_t(rng() % 40));
    // With only 12 key values and up to 39 items, equal keys are common, which is what tests their
    // order.
    for (uint64_t& k : keys) k = rng() % 12;
    all.push_back(keys);
  }
  for (const std::vector<uint64_t>& keys : all) {
    std::vector<RawTransparentItem> items(keys.size());
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
      items[i].order_key = keys[i];
      items[i].mesh.mesh.indices = {uint32_t(i)};
      expected.emplace_back(keys[i], uint32_t(i));
    }
    // The reference order. Keys 2, 1, 2, 1, 2, 1 must give input positions 1, 3, 5, 0, 2, 4.
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    sort_ordered_items(items);
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // Stops before the list is read below if a move during sorting left an item without its
      // index.
      ASSERT_EQ(items[i].mesh.mesh.indices.size(), 1u) << "item " << i << " of " << ::testing::PrintToString(keys);
      EXPECT_EQ(items[i].order_key, expected[i].first) << ::testing::PrintToString(keys);
      EXPECT_EQ(items[i].mesh.mesh.indices[0], expected[i].second) << ::testing::PrintToString(keys);
    }
  }
}
