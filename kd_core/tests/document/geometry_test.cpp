// The batch side's geometry on its own: clips, fills and strokes in a
// tessellator pair, built into meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kd_mupdf/context.hpp"
#include "plugins/document/tessellation/batch_tessellator.hpp"
#include "plugins/document/tessellation/mesh_building.hpp"
#include "plugins/document/common/mupdf_ref.hpp"

using namespace kd_core::plugins::document;

namespace {

// Errors from the MuPDF calls collect in one slot and are checked once at the end, so a failed
// call shows up as a test failure. The returned reference takes over the path made here, so
// callers drop nothing. Pass close = false for paths that are stroked as open lines.
PathRef polygon(std::initializer_list<std::pair<float, float>> pts, bool close = true) {
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  fz_path* p = try_new_path(ctx, slot.out());
  bool first = true;
  for (auto [x, y] : pts) {
    // A path needs a current point before its first line, so the first point moves and the later
    // ones draw.
    if (first)
      try_moveto(ctx, p, x, y, slot.out());
    else
      try_lineto(ctx, p, x, y, slot.out());
    first = false;
  }
  if (close) try_closepath(ctx, p, slot.out());
  EXPECT_FALSE(slot.failed());
  return PathRef::adopt(p);
}

ClipRecord path_clip(const PathRef& path) {
  ClipRecord c;
  c.kind = ClipRecord::Kind::Path;
  c.path = path;
  return c;
}

const fz_matrix kIdentity{1, 0, 0, 1, 0, 0};
const std::array<float, 4> kPage{0, 0, 200, 200};

// Fills a clone, so `clip` stays unchanged: it serves as the base the mesh is built against and
// can be reused for further fills. The result is empty when nothing of the fill is left inside the
// clip.
std::optional<kd_tess::ColorMesh> fill_under(const TessellatorPair& clip, const PathRef& path) {
  TessellatorPair working = clone_clip_state(clip);
  fill_path(working, path.get(), false, kIdentity, false, std::nullopt);
  return build_solid_mesh(working, clip, MeshPaint{});
}

}  // namespace

TEST(Geometry, ClipsRestrictFillsToTheirInside) {
  TessellatorPair root = root_clip(kPage, 0.05f);
  // Reaches 50 units past the page on every side, so a box equal to the page can only come from
  // clipping.
  PathRef big = polygon({{-50, -50}, {250, -50}, {250, 250}, {-50, 250}});
  auto unclipped = fill_under(root, big);
  ASSERT_TRUE(unclipped);
  EXPECT_EQ(unclipped->bbox, kPage);  // the page bounds clip everything
  TessellatorPair clipped = clone_clip_state(root);
  add_clip(clipped, path_clip(polygon({{20, 30}, {80, 30}, {80, 90}, {20, 90}})));
  auto mesh = fill_under(clipped, big);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->bbox, (std::array<float, 4>{20, 30, 80, 90}));
}

TEST(Geometry, AClipThatCannotBeBuiltHidesWhatIsUnderIt) {
  const float inf = std::numeric_limits<float>::infinity();
  TessellatorPair root = root_clip(kPage, 0.05f);
  TessellatorPair clipped = clone_clip_state(root);
  // The infinite corners make this clip unbuildable. The square filled below lies wholly on the
  // page, so it would yield a mesh if the clip were merely ignored.
  add_clip(clipped, path_clip(polygon({{0, 0}, {inf, 0}, {inf, inf}})));
  EXPECT_FALSE(fill_under(clipped, polygon({{10, 10}, {100, 10}, {100, 100}, {10, 100}})).has_value());
  // A fill with such a coordinate is dropped on its own; the pair stays usable.
  TessellatorPair working = clone_clip_state(root);
  EXPECT_FALSE(fill_path(working, polygon({{0, 0}, {inf, 0}, {10, 10}}).get(), false, kIdentity, false, std::nullopt));
  // Goes into the same pair that just refused a fill, which shows the failure left nothing behind
  // that spoils later ones.
  fill_path(working, polygon({{10, 10}, {20, 10}, {20, 20}}).get(), false, kIdentity, false, std::nullopt);
  EXPECT_TRUE(build_solid_mesh(working, root, MeshPaint{}).has_value());
}

TEST(Geometry, StrokeClipsAlsoClipCentreLines) {
  TessellatorPair root = root_clip(kPage, 0.05f);
  TessellatorPair clipped = clone_clip_state(root);
  fz_context* ctx = kd_mupdf::thread_context();
  fz_stroke_state* stroke = fz_new_stroke_state(ctx);
  // Centred on x = 100, a width of 20 covers x from 90 to 110.
  stroke->linewidth = 20;
  ClipRecord c;
  c.kind = ClipRecord::Kind::StrokePath;
  c.path = polygon({{100, 0}, {100, 200}}, false);
  // The clip record takes over the stroke state's reference, so it is not dropped by hand as
  // `hair` is below.
  c.stroke = StrokeRef::adopt(stroke);
  add_clip(clipped, c);
  // The clip adds its outline to the line side too, as a clip shape.
  EXPECT_EQ(clipped.line.clip_count(), root.line.clip_count() + 1);
  EXPECT_GT(clipped.line.edges.size(), root.line.edges.size());
  EXPECT_EQ(clipped.solid.clip_count(), root.solid.clip_count() + 1);
  // A zero-width stroke across the clip keeps only its part inside it.
  fz_stroke_state* hair = fz_new_stroke_state(ctx);
  // Width zero sends the stroke to the line side as a centre line, which is why the result is read
  // with build_line_mesh.
  hair->linewidth = 0;
  TessellatorPair working = clone_clip_state(clipped);
  stroke_path(working, polygon({{0, 50}, {200, 50}}, false).get(), hair, kIdentity, kIdentity, false, std::nullopt);
  fz_drop_stroke_state(ctx, hair);
  auto lines = build_line_mesh(working, clipped, MeshPaint{});
  ASSERT_TRUE(lines);
  // The line ran from x = 0 to 200; the clip cuts it to 100 ± 10, while y stays at 50.
  EXPECT_NEAR(lines->bbox[0], 90, 0.01);
  EXPECT_NEAR(lines->bbox[2], 110, 0.01);
  EXPECT_FLOAT_EQ(lines->bbox[1], 50);
}

TEST(Geometry, CentreLinesStopAtThePageEdgeAndNestedClips) {
  TessellatorPair root = root_clip(kPage, 0.05f);
  TessellatorPair clipped = clone_clip_state(root);
  add_clip(clipped, path_clip(polygon({{50, 0}, {150, 0}, {150, 200}, {50, 200}})));
  // Added to the same pair, this clip intersects the one before it instead of replacing it.
  add_clip(clipped, path_clip(polygon({{0, 60}, {200, 60}, {200, 140}, {0, 140}})));
  fz_context* ctx = kd_mupdf::thread_context();
  fz_stroke_state* hair = fz_new_stroke_state(ctx);
  hair->linewidth = 0;
  TessellatorPair working = clone_clip_state(clipped);
  // Both ends lie off the page, so each end of the result comes from a cut. On this line x equals
  // y, so the tighter range, 60 to 140, decides both axes; the first clip alone would leave 50 to
  // 150.
  stroke_path(working, polygon({{-100, -100}, {300, 300}}, false).get(), hair, kIdentity, kIdentity, false,
              std::nullopt);
  fz_drop_stroke_state(ctx, hair);
  auto lines = build_line_mesh(working, clipped, MeshPaint{});
  ASSERT_TRUE(lines);
  // The diagonal survives only where x is in 50..150 and y in 60..140.
  EXPECT_NEAR(lines->bbox[0], 60, 0.01);
  EXPECT_NEAR(lines->bbox[1], 60, 0.01);
  EXPECT_NEAR(lines->bbox[2], 140, 0.01);
  EXPECT_NEAR(lines->bbox[3], 140, 0.01);
}
