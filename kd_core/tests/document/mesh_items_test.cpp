// Built colour meshes go to the opaque lists or the display list.
#include <gtest/gtest.h>

#include <cmath>

#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "plugins/document/common/mesh_items.hpp"

using namespace kd_core::plugins::document;

namespace {
// The second tessellator is passed empty, so the square is the only geometry given. Layer 9 and z
// 3 in the paint are what an opaque item must still carry after the push.
std::optional<kd_tess::ColorMesh> square_mesh(float alpha) {
  kd_tess::SolidTessellator t;
  std::vector<kd_tess::Point> sq{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  t.add_polygon(sq, t.add_shape(kd_tess::inside_nonzero, false));
  kd_tess::MeshPaint paint{0.2f, 0.4f, 0.6f, alpha, 9, 3};
  return kd_tess::build_solid_mesh(t, kd_tess::SolidTessellator{}, paint);
}
}  // namespace

TEST(MeshItems, OpaqueOrDisplayListByAlphaAndGroupDepth) {
  // A mesh is opaque only when both conditions hold: alpha 0.999 at depth 0 and alpha 1 at depth 1
  // each go to the display list. The NaN row pins the direction of the test: NaN is not below 1,
  // so it counts as opaque, whereas a check for alpha at least 1 would send it the other way.
  struct Case {
    float alpha;
    std::uint64_t depth;
    bool opaque;
  } cases[] = {{1.0f, 0, true}, {0.999f, 0, false}, {1.0f, 1, false}, {std::nanf(""), 0, true}};
  for (bool line : {false, true}) {
    for (const Case& c : cases) {
      MeshItemLists lists;
      auto mesh = square_mesh(c.alpha);
      ASSERT_TRUE(mesh);
      const std::size_t nv = mesh->vertices.size();
      // Taken before the push, because the mesh is moved from afterwards. Finding the same address
      // in the stored item shows that the index buffer itself changed hands.
      const std::uint32_t* data = mesh->vertices.empty() ? nullptr : &mesh->indices[0];
      if (line)
        push_line_item(lists, std::move(mesh), 77, c.depth);
      else
        push_solid_item(lists, std::move(mesh), 77, c.depth);
      auto& opaque = line ? lists.opaque_lines : lists.opaque_solids;
      auto& other = line ? lists.opaque_solids : lists.opaque_lines;
      EXPECT_TRUE(other.empty());
      if (c.opaque) {
        ASSERT_EQ(opaque.size(), 1u) << c.alpha;
        EXPECT_TRUE(lists.transparent.empty());
        EXPECT_EQ(opaque[0].vertices.size(), nv);
        EXPECT_EQ(opaque[0].indices.data(), data);  // moved, not copied
        EXPECT_EQ(opaque[0].layer, 9u);
        EXPECT_EQ(opaque[0].z, 3u);
      } else {
        ASSERT_EQ(lists.transparent.size(), 1u) << c.alpha;
        EXPECT_TRUE(opaque.empty());
        const TransparentMeshItem& it = lists.transparent[0];
        EXPECT_EQ(it.kind, line ? TransparentMeshItem::Kind::Line : TransparentMeshItem::Kind::Solid);
        EXPECT_EQ(it.order_key, 77u);
        EXPECT_EQ(it.blend_mode, 0);
        // Exact equality works here because the NaN case takes the opaque branch; NaN would not
        // equal itself.
        EXPECT_EQ(it.color[3], c.alpha);
        EXPECT_EQ(it.color[1], 0.4f);
        EXPECT_EQ(it.bbox, (std::array<float, 4>{0, 0, 4, 4}));
        EXPECT_EQ(it.mesh.indices.data(), data);
      }
    }
  }
}

TEST(MeshItems, AbsentMeshChangesNothing) {
  MeshItemLists lists;
  // Depth 0 and depth 3 lie on either side of the group depth rule, so an absent mesh is tried
  // with both.
  push_solid_item(lists, std::nullopt, 1, 0);
  push_line_item(lists, std::nullopt, 2, 3);
  EXPECT_TRUE(lists.opaque_solids.empty());
  EXPECT_TRUE(lists.opaque_lines.empty());
  EXPECT_TRUE(lists.transparent.empty());
}
