// Whole pages through tessellation, post-processing and mesh building, drawn
// on the CPU from the built meshes and atlases alone, against MuPDF's raster.
#include <gtest/gtest.h>

#include "support/built_page.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd_testing/pdf_writer.hpp"

using namespace kd_core::plugins::document;
namespace pc = kd_testing::content;

namespace {

class PageAssetsRaster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

constexpr float kSize = 200;

std::string one_page(const std::string& content, bool page_group = false) {
  kd_testing::PdfWriter w;
  kd_testing::PdfPage p{kSize, kSize, content, {}};
  p.page_group = page_group;
  w.add_page(p);
  return w.build();
}

using kd_testing::differing_share;

size_t transparent_commands(const kd_test::BuiltPages& b) {
  size_t n = 0;
  for (const auto& t : b.transparent) n += t.assets.commands.size();
  return n;
}

bool every_page_complete(const kd_test::BuiltPages& b) {
  if (!b.progress) return false;
  for (uint64_t i = 0; i < b.progress->size(); ++i)
    if (!is_page_complete((*b.progress)[i])) return false;
  return true;
}

}  // namespace

TEST_F(PageAssetsRaster, BuiltMeshesAndAtlasesMatchMuPdfsRaster) {
  TessellationSettings small_textures;
  small_textures.max_texture_size = {64, 64};
  TessellationSettings small_atlases;  // room for a few glyph images each
  small_atlases.max_texture_size = {160, 160};
  TessellationSettings tiny_textures;
  tiny_textures.max_texture_size = {2, 2};
  TessellationSettings tiny_storage = tiny_textures;  // every masked tile alone in its atlas
  tiny_storage.max_storage_buffer_size = 64;
  TessellationSettings small_buffers;  // forces many chunks and cut meshes
  small_buffers.max_mesh_buffer_size = 2048;
  const std::string overlapping = "q /GS1 gs " + pc::fill_rect(20, 20, 100, 100, 1, 0, 0) +
                                  pc::fill_rect(60, 60, 100, 100, 0, 0, 1) + pc::fill_rect(40, 90, 120, 50, 0, 0.7, 0) +
                                  "Q";
  struct Case {
    const char* name;
    std::string content;
    TessellationSettings settings;
    int tolerance;     // per channel, of 255
    double max_share;  // of pixels off by more than that: antialiased edges, resampling, tile seams
    bool page_group = false;
  } cases[] = {
      {"rectangles", pc::fill_rect(10, 10, 80, 60, 1, 0, 0) + pc::fill_rect(50, 40, 100, 100, 0, 0.5, 1), {}, 96, 0.005},
      {"black fill in the starting colour", "0 0 200 200 re f " + pc::fill_rect(50, 50, 100, 100, 1, 1, 0), {}, 96,
       0.005},
      {"circle", pc::curve_fill(100, 100, 70), {}, 96, 0.005},
      {"strokes", pc::stroke_rect(30, 30, 140, 100, 8) + "q 0.8 0 0 RG 6 w 1 j 1 J 20 180 m 100 140 l 180 180 l S Q",
       {}, 96, 0.005},
      {"dashes", pc::dashed_line(10, 100, 190, 110, 6), {}, 96, 0.005},
      {"text", pc::text(20, 90, 48, "Kd"), {}, 96, 0.005},
      {"small text", pc::text(10, 120, 11, "The quick brown fox") + pc::text(10, 60, 7, "jumps over the lazy dog"), {},
       96, 0.01},
      {"text in many glyph atlases", pc::text(10, 120, 30, "Kelvadon") + pc::text(10, 60, 30, "atlas"),
       small_atlases, 96, 0.01},
      {"clipped text", "q 30 70 60 50 re W n " + pc::text(20, 90, 48, "Kd") + " Q", {}, 96, 0.005},
      {"translucent fill", pc::fill_rect(0, 0, 200, 100, 0, 0, 0) + pc::transparent_fill(20, 20, 160, 160), {}, 48,
       0.005},
      {"overlapping translucent fills in paint order", overlapping, {}, 48, 0.005},
      {"group", pc::fill_rect(0, 0, 200, 200, 1, 1, 0) + pc::group(20, 20), {}, 48, 0.005},
      {"page group", pc::fill_rect(10, 10, 80, 60, 1, 0, 0) + pc::text(20, 120, 30, "Kd"), {}, 96, 0.005, true},
      {"translucent text", "q /GS1 gs " + pc::text(20, 90, 48, "Kd") + " Q", {}, 48, 0.01},
      {"rgb image", pc::image(20, 20, 160, 160), {}, 48, 0.005},
      {"separate soft mask", pc::fill_rect(0, 0, 200, 100, 0, 0, 1) + pc::named_image("ImSmB", 20, 20, 160, 160), {},
       48, 0.005},
      {"separate soft mask in tiles", pc::fill_rect(0, 0, 200, 100, 0, 0, 1) +
           pc::named_image("ImSmB", 20, 20, 160, 160), tiny_textures, 48, 0.01},
      {"stencil", pc::stencil(20, 20, 160, 160, 0.8, 0.2, 0), {}, 48, 0.005},
      {"masks over the storage budget", pc::fill_rect(0, 0, 200, 100, 0, 0, 1) +
           pc::named_image("ImSmB", 20, 20, 160, 160), tiny_storage, 48, 0.01},
      {"stencil in tiles", pc::stencil(20, 20, 160, 160, 0.8, 0.2, 0), tiny_textures, 48, 0.005},
      {"tiled image", pc::named_image("ImBig", 10, 30, 180, 125), small_textures, 48, 0.01},
      {"rotated tiled image", "q 0.8 0.6 -0.6 0.8 90 10 cm " + pc::named_image("ImBig", 0, 0, 140, 100) + "Q",
       small_textures, 48, 0.015},
      {"overlapping opaque images", pc::image(20, 20, 120, 120) + pc::named_image("ImGray", 60, 60, 120, 120) +
           pc::image(100, 10, 60, 60), {}, 48, 0.005},
      {"translucent image", "q /GS1 gs " + pc::fill_rect(0, 0, 100, 200, 0, 0, 0) + pc::image(20, 20, 160, 160) + "Q",
       {}, 48, 0.005},
      {"vector art in small buffers", pc::vector_art(60, 7), small_buffers, 96, 0.01},
  };
  std::vector<kd_testing::RgbaImage> drawn;
  std::vector<kd_testing::PageRaster> rasters;
  for (const Case& c : cases) {
    const std::string pdf = one_page(c.content, c.page_group);
    kd_test::BuiltPages built = kd_test::build_pages(pdf, c.settings);
    EXPECT_TRUE(every_page_complete(built)) << c.name;
    kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
    ASSERT_EQ(theirs.width, int(kSize)) << c.name;
    drawn.push_back(kd_test::BuiltPageDrawer(int(kSize), int(kSize)).draw(built));
    rasters.push_back(theirs);
    EXPECT_LE(differing_share(drawn.back(), theirs, c.tolerance), c.max_share) << c.name;
    size_t ink = 0;
    for (size_t i = 0; i < theirs.rgb.size(); ++i) ink += theirs.rgb[i] < 200;
    EXPECT_GT(ink, 100u) << c.name;
  }
  // The comparison can fail: one page's meshes against the next page's raster.
  for (size_t i = 1; i < drawn.size(); ++i)
    if (cases[i - 1].content != cases[i].content) {
      EXPECT_GT(differing_share(drawn[i - 1], rasters[i], 48), 0.01) << i;
    }
}

TEST_F(PageAssetsRaster, GroupsThatChangeNothingLeaveEverythingOpaque) {
  // An isolated page group of normal blending and full alpha, as TeX writes
  // on every page, and a form group of the same kind: nothing stays transparent.
  const std::string content = pc::fill_rect(10, 10, 80, 60, 1, 0, 0) + pc::text(20, 120, 30, "Kd") +
                              pc::image(120, 20, 40, 40);
  kd_test::BuiltPages built = kd_test::build_pages(one_page(content, true));
  EXPECT_EQ(transparent_commands(built), 0u);
  EXPECT_FALSE(built.solids.empty());
  EXPECT_FALSE(built.glyphs.empty());
  EXPECT_FALSE(built.images.empty());
  // A group of alpha 0.5 changes the picture and stays (as its content, baked).
  kd_test::BuiltPages grouped = kd_test::build_pages(one_page(pc::group(20, 20)));
  EXPECT_GT(transparent_commands(grouped), 0u);
}

TEST_F(PageAssetsRaster, TheTransparentDrawLimitSendsTheRestToTheOpaqueListsAndSaysSoOnce) {
  // Three mutually overlapping translucent fills need three bins in paint order.
  const std::string three = "q /GS1 gs " + pc::fill_rect(20, 20, 100, 100, 1, 0, 0) +
                            pc::fill_rect(60, 60, 100, 100, 0, 0, 1) + pc::fill_rect(40, 90, 120, 50, 0, 0.7, 0) +
                            "Q";
  // 2,000 translucent fills snaking over the page, each over the one before: 2,000 bins.
  std::string chain = "q /GS1 gs ";
  for (int i = 0; i < 2000; ++i) {
    const int row = i / 40, column = row % 2 ? 39 - i % 40 : i % 40;
    chain += pc::fill_rect(10 + column * 4, 10 + row * 3, 8, 8, (i % 7) / 7.0, (i % 11) / 11.0, 0.5);
  }
  chain += "Q";
  const uint64_t default_limit = TessellationSettings{}.max_transparent_items;
  struct Case {
    const std::string& content;
    uint64_t limit;
    size_t commands;
    uint64_t drawn_opaque;  // what the page's one line reports
  } cases[] = {{three, 64, 3, 0},  {three, 2, 2, 1},     {three, 1, 1, 2},
               {three, 0, 0, 3},   {chain, default_limit, 2000, 0}, {chain, 64, 64, 1936}};
  const std::string_view said = "Transparent objects drawn opaque";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content.size() << " bytes, limit " << c.limit);
    TessellationSettings s;
    s.max_transparent_items = c.limit;
    std::string log;
    kd::log::capture_into(&log);
    kd_test::BuiltPages built = kd_test::build_pages(one_page(c.content), s);
    kd::log::capture_into(nullptr);
    EXPECT_EQ(transparent_commands(built), c.commands);
    EXPECT_TRUE(every_page_complete(built));
    const size_t first = log.find(said);
    if (c.drawn_opaque == 0) {
      EXPECT_EQ(first, std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find(fmt::format("<p.0> {}: {}, as the page needs more transparent draws than "
                                   "max_transparent_items ({}) allows",
                                   said, c.drawn_opaque, c.limit)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said once for the page";
  }
}

TEST_F(PageAssetsRaster, OpaqueMeshesRunInPaintOrderWithTheBackgroundFirst) {
  // Overlapping opaque images and fills: every mesh's indices run in
  // ascending depth, so a renderer drawing in index order paints as the page
  // does; the background comes before the black fill that shares its depth.
  const std::string content = "0 0 200 200 re f " + pc::image(20, 20, 120, 120) +
                              pc::named_image("ImGray", 60, 60, 120, 120) + pc::fill_rect(30, 30, 20, 20, 1, 0, 0) +
                              pc::image(100, 10, 60, 60);
  kd_test::BuiltPages built = kd_test::build_pages(one_page(content));
  auto ascending = [](const auto& vertices, const std::vector<uint32_t>& indices) {
    for (size_t i = 1; i < indices.size(); ++i)
      if ((vertices[indices[i - 1]].depth & 0xFFFFFFu) > (vertices[indices[i]].depth & 0xFFFFFFu)) return false;
    return true;
  };
  ASSERT_EQ(built.images.size(), 1u);
  ASSERT_EQ(built.images[0].images.size(), 1u);  // one atlas holds all three
  EXPECT_TRUE(ascending(*built.images[0].mesh.vertices, *built.images[0].mesh.indices));
  ASSERT_EQ(built.solids.size(), 1u);
  const auto& solid = built.solids[0].mesh;
  EXPECT_TRUE(ascending(*solid.vertices, *solid.indices));
  // The first triangle is the background's: white.
  const auto& first = (*solid.vertices)[(*solid.indices)[0]];
  EXPECT_EQ(first.r, 255);
  EXPECT_EQ(first.g, 255);
  EXPECT_EQ(first.b, 255);
}

TEST_F(PageAssetsRaster, AFullAtlasStartsAnotherThatSharesTheChunksMesh) {
  TessellationSettings s;
  s.max_texture_size = {120, 120};
  const std::string content = pc::text(5, 150, 14, "abcdefghijklmnopqrstuvwxyz") +
                              pc::text(5, 100, 14, "ABCDEFGHIJKLMNOPQRSTUVWXYZ") + pc::text(5, 50, 14, "0123456789");
  kd_test::BuiltPages built = kd_test::build_pages(one_page(content), s);
  ASSERT_EQ(built.glyphs.size(), 1u);
  const GlyphMeshesMessage& m = built.glyphs[0];
  ASSERT_GT(m.glyph_images.size(), 1u);
  // Pages run over the segments and the indices one after another, covering both.
  uint32_t segment = 0, index = 0;
  for (const GlyphAtlasPage& p : m.glyph_images) {
    EXPECT_EQ(p.segment_range[0], segment);
    EXPECT_EQ(p.index_start, index);
    EXPECT_LE(p.image.width(), 120u);
    EXPECT_LE(p.image.height(), 120u);
    EXPECT_EQ(p.image.data->size(), size_t(p.image.width()) * p.image.height() * 4);
    segment = p.segment_range[1];
    index += kd_test::segment_indices(m.segments, p.segment_range[0], p.segment_range[1]);
    // Every vertex drawn with the page samples inside it (to float rounding).
    for (uint32_t i = p.index_start; i < index; ++i) {
      const auto& v = (*m.mesh.vertices)[(*m.mesh.indices)[i]];
      EXPECT_GE(v.u, -1e-5f);
      EXPECT_LE(v.u, 1.0f + 1e-5f);
      EXPECT_GE(v.v, -1e-5f);
      EXPECT_LE(v.v, 1.0f + 1e-5f);
    }
  }
  EXPECT_EQ(segment, m.segments.size());
  EXPECT_EQ(index, m.mesh.indices->size());
}

TEST_F(PageAssetsRaster, MaskRecordsPastTheStorageBudgetStartAnotherAtlas) {
  // 2 × 2 tiles of an image with a soft mask, each with its share of the
  // mask; 16 words of mask records an atlas: every masked tile goes alone,
  // its record at the buffer's start.
  TessellationSettings s;
  s.max_texture_size = {2, 2};
  s.max_storage_buffer_size = 64;
  kd_test::BuiltPages built = kd_test::build_pages(one_page(pc::named_image("ImSmB", 20, 20, 160, 160)), s);
  // A masked image is blended: its tiles are drawn by the transparent list.
  size_t pages = 0;
  auto check = [&](const ImageAtlasPage& p, const ImageMesh& mesh, const std::vector<MeshSegment>& segments) {
    ++pages;
    EXPECT_LE(p.image.width(), 2u);
    const uint32_t n = kd_test::segment_indices(segments, p.segment_range[0], p.segment_range[1]);
    for (uint32_t i = p.index_start; i < p.index_start + n; ++i) {
      const uint32_t mask = (*mesh.vertices)[(*mesh.indices)[i]].mask;
      EXPECT_TRUE(mask == 0 || mask == kd_tess::kNoMask) << mask;
    }
  };
  for (const ImageMeshesMessage& m : built.images)
    for (const ImageAtlasPage& p : m.images) check(p, m.mesh, m.segments);
  for (const TransparentMeshesMessage& t : built.transparent)
    for (const TransparentCommand& c : t.assets.commands)
      if (c.kind == TransparentCommand::Kind::Image)
        for (uint64_t k = c.first_page; k < c.end_page; ++k)
          check(t.assets.image_atlas_pages.at(k), t.assets.image_meshes.at(c.mesh), t.assets.segments);
  EXPECT_GT(pages, 4u);
}
