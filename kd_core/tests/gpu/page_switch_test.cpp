// Page switches through the whole program on lavapipe, with pipelines compiled
// in the background as in the window: once a document has loaded, a switch to
// any of its pages, by any kind of content, draws the page complete in the
// frame that handles the request, queues no pipeline and makes no side buffer;
// a page left and shown again, its assets packed away and unpacked meanwhile,
// draws the same pixels; every pipeline a later page draws with has had its
// first draw before that page is shown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <thread>

#include "kd/render/pipeline_cache.hpp"
#include "kd/render/view_target.hpp"
#include "kd/render/window_surfaces.hpp"
#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "kd_testing/pipelines_compiled.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/opaque_rends.hpp"
#include "plugins/telvo_render/pipeline_warmup.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/transparency/transparency.hpp"
#include "support/scratch_folder.hpp"

namespace {

using namespace std::chrono_literals;
namespace tr = kd_core::plugins::telvo_render;

/// `bytes` written to `folder / name` and loaded whole, its pipelines compiled in the background.
kd::Result<std::unique_ptr<kd_testing::OffscreenPageRenderer>, std::string> open_generated(
    const kd_test::ScratchFolder& folder, const char* name, const std::string& bytes) {
  const std::filesystem::path path = folder / name;
  if (!kd_testing::write_file(path, bytes)) return kd::Err("could not write " + path.string());
  return kd_testing::OffscreenPageRenderer::open(path, 120s, true, false);
}

TEST(PageSwitch, EveryPageIsCompleteInTheFrameThatAsksForItAndNeedsNoNewPipeline) {
  // Vector art and text on every page; an image, a translucent fill, a
  // transparency group and a layer on some, so the pages differ in the kinds
  // of records they draw.
  kd_test::ScratchFolder folder;
  auto renderer = open_generated(folder, "mixed.pdf", kd_testing::mixed_document(8));
  ASSERT_TRUE(renderer.ok()) << renderer.error();
  kd::app::App& app = (*renderer)->app();
  ASSERT_TRUE((*renderer)->switch_to(0, 320, 240).ok());
  const auto& cache = app.render_app().world().resource<kd::render::PipelineCache>();
  // Compiling runs in the background: the switches below then find it done.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!kd_testing::pipelines_compiled(cache) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(kd_testing::pipelines_compiled(cache)) << "the document's pipelines never compiled";
  const size_t pipelines = cache.size();

  // The side buffers of the page and of one group are made while the first
  // page, an opaque one, is shown, and serve every later page, through the
  // opaque pages between them.
  const auto& side = app.render_app().world().resource<tr::transparency::TelvoTransparentSideBuffers>();
  ASSERT_GE(side.buffers.size(), 2u) << "no side buffers made ahead of the first transparent page";
  const uint64_t made_ahead = side.buffers[0].id();
  uint64_t first_side_buffer = 0;
  bool saw_new_kinds = false, saw_opaque_after = false;
  for (uint64_t page : {1, 2, 3, 4, 5, 6, 7, 0, 1}) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    auto s = (*renderer)->switch_to(page, 320, 240);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->frames_until_complete, 1) << "the page took frames to complete";
    EXPECT_EQ(cache.size(), pipelines) << "the switch queued a pipeline the load had not";
    saw_new_kinds |= s->new_pipelines;
    const bool transparent = !app.world().resource<tr::rend::TransparentRends>().rends.empty();
    if (transparent && first_side_buffer == 0 && !side.buffers.empty()) first_side_buffer = side.buffers[0].id();
    saw_opaque_after |= first_side_buffer != 0 && !transparent;
    if (first_side_buffer != 0) {
      ASSERT_FALSE(side.buffers.empty());
      EXPECT_EQ(side.buffers[0].id(), first_side_buffer) << "the side buffers were made again";
    }
  }
  // The document tests what it should: some page drew with kinds the first did
  // not, and an opaque page came between transparent ones.
  EXPECT_TRUE(saw_new_kinds);
  EXPECT_NE(first_side_buffer, 0u);
  EXPECT_EQ(first_side_buffer, made_ahead) << "the first transparent page made side buffers of its own";
  EXPECT_TRUE(saw_opaque_after);
}

/// The pipelines the render world's views draw with in a frame: their opaque
/// and transparent records' (a mesh of the Normal mode alone draws with its
/// own) and, with transparent records, the full-screen passes'.
void note_pipelines_drawn(const kd::app::World& render, std::set<uint32_t>& ids) {
  for (auto [view, opaque] : render.query<tr::opaque_rends::PreparedOpaqueRends<tr::rend::Opaque>>())
    if (opaque.list)
      for (const auto& r : opaque.list->rends) ids.insert(r.pipeline.index);
  const auto* meshes = render.get_resource<tr::mesh_plugin::RenderTelvoMeshes>();
  for (auto [view, transparent] : render.query<tr::transparency::PreparedTransparentRends>()) {
    if (!transparent.list || transparent.list->rends.empty()) continue;
    for (const auto& r : transparent.list->rends) {
      if (r.kind != tr::transparency::PreparedTransparentRend::Kind::Geometry) continue;
      const auto* mesh = meshes ? meshes->get(r.mesh) : nullptr;
      ids.insert(mesh && mesh->normal_blend && r.normal_pipeline ? r.normal_pipeline->index : r.pipeline.index);
    }
    if (const auto* p = render.get<tr::transparency::TelvoTransparentViewPipelines>(view))
      for (auto id : p->all()) ids.insert(id.index);
    // The output pass may read the composited pixels straight from the side buffer.
    if (const auto* target = render.get<kd::render::ViewTarget>(view))
      if (const auto id = render.resource<tr::transparency::SpecializedSideBufferOutputPipelines>().find(
              uint64_t(target->out_texture_format())))
        ids.insert(id->index);
  }
}

/// What the views drew with since the test last emptied it (render world).
struct PipelinesDrawn {
  std::set<uint32_t> ids;
};

TEST(PageSwitch, EveryPipelineALaterPageDrawsWithHasHadItsFirstDrawBeforeThePageIsShown) {
  kd_test::ScratchFolder folder;
  auto renderer = open_generated(folder, "mixed.pdf", kd_testing::mixed_document(8));
  ASSERT_TRUE(renderer.ok()) << renderer.error();
  kd::app::SubApp& render_app = (*renderer)->app().render_app();
  render_app.insert_resource(PipelinesDrawn{});
  // Read while the frame's views still hold their lists.
  render_app.add_systems(kd::app::RenderSchedule,
                         kd::app::system("note_pipelines_drawn", [](kd::app::SystemContext& ctx) {
                           note_pipelines_drawn(ctx.world(), ctx.world().resource_mut<PipelinesDrawn>().ids);
                         }).after(kd::app::RenderSet::Render).before(kd::app::RenderSet::Cleanup));
  const kd::app::World& render = render_app.world();
  auto& drawn = render_app.world().resource_mut<PipelinesDrawn>().ids;
  const auto& warmup = render.resource<tr::warmup::PipelineWarmup>();
  // The first page, opaque, is shown; the other pages' pipelines are warmed in the frames after it.
  ASSERT_TRUE((*renderer)->switch_to(0, 320, 240).ok());
  const std::set<uint32_t> first = std::exchange(drawn, {});
  ASSERT_FALSE(first.empty());
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (warmup.pending() > 0 && std::chrono::steady_clock::now() < until) (void)(*renderer)->time_frame();
  ASSERT_EQ(warmup.pending(), 0u) << "the warm-up never finished";
  drawn.clear();
  EXPECT_FALSE(warmup.holds_gpu_objects()) << "the warm-up kept its targets";

  std::set<uint32_t> later;
  bool saw_transparent = false;
  for (uint64_t page = 1; page < 8; ++page) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    ASSERT_TRUE((*renderer)->switch_to(page, 320, 240).ok());
    saw_transparent |= !(*renderer)->app().world().resource<tr::rend::TransparentRends>().rends.empty();
    for (uint32_t id : std::exchange(drawn, {})) {
      EXPECT_TRUE(warmup.warmed({id})) << "pipeline " << id << " was drawn first by the page";
      if (!first.contains(id)) later.insert(id);
    }
  }
  // The document tests what it should: transparent pages, with pipelines the first page does not draw with.
  EXPECT_TRUE(saw_transparent);
  EXPECT_FALSE(later.empty());
}

TEST(PageSwitch, TheWarmUpWaitsWhileAWindowIsHidden) {
  kd_test::ScratchFolder folder;
  auto renderer = open_generated(folder, "mixed.pdf", kd_testing::mixed_document(3));
  ASSERT_TRUE(renderer.ok()) << renderer.error();
  kd::app::World& render = (*renderer)->app().render_app().world();
  // A window that is not shown yet, as the program's own is for its first frames.
  render.insert_resource(kd::render::ExtractedWindows{{kd::render::ExtractedWindow{.visible = false}}});
  ASSERT_TRUE((*renderer)->switch_to(0, 320, 240).ok());
  const auto& warmup = render.resource<tr::warmup::PipelineWarmup>();
  const auto& cache = render.resource<kd::render::PipelineCache>();
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!kd_testing::pipelines_compiled(cache) && std::chrono::steady_clock::now() < until)
    (void)(*renderer)->time_frame();
  for (int i = 0; i < 5; ++i) (void)(*renderer)->time_frame();
  EXPECT_GT(warmup.pending(), 0u) << "pipelines were warmed while the window was hidden";
  EXPECT_EQ(warmup.warmed_count(), 0u);

  render.resource_mut<kd::render::ExtractedWindows>().windows.front().visible = true;
  while (warmup.pending() > 0 && std::chrono::steady_clock::now() < until) (void)(*renderer)->time_frame();
  EXPECT_EQ(warmup.pending(), 0u) << "the warm-up never ran once the window was shown";
  EXPECT_GT(warmup.warmed_count(), 0u);
}

TEST(PageSwitch, ADocumentWithoutTransparentContentMakesNoSideBuffer) {
  kd_test::ScratchFolder folder;
  auto renderer = open_generated(folder, "manual.pdf", kd_testing::vector_manual(2, 40));
  ASSERT_TRUE(renderer.ok()) << renderer.error();
  for (uint64_t page : {0, 1, 0}) ASSERT_TRUE((*renderer)->switch_to(page, 320, 240).ok());
  kd::app::App& app = (*renderer)->app();
  ASSERT_TRUE(app.world().resource<tr::rend::TransparentRends>().rends.empty()) << "the fixture has transparent content";
  EXPECT_TRUE(app.render_app().world().resource<tr::transparency::TelvoTransparentSideBuffers>().buffers.empty());
}

TEST(PageSwitch, APageLeftAndShownAgainDrawsTheSamePixels) {
  kd_test::ScratchFolder folder;
  auto renderer = open_generated(folder, "mixed.pdf", kd_testing::mixed_document(8));
  ASSERT_TRUE(renderer.ok()) << renderer.error();
  const auto& doc = (*renderer)->app().world().resource<kd_core::plugins::document::Document>();
  // Pages with text, vector art, an image and transparent content among them.
  for (uint64_t page : {0, 3, 6}) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    auto first = (*renderer)->render(page, 1.5f, 1);
    ASSERT_TRUE(first.ok()) << first.error();
    // Far enough away for the page's assets to go back to packed.
    const uint64_t away = (page + 4) % 8;
    ASSERT_TRUE((*renderer)->render(away, 1.5f, 1).ok());
    ASSERT_TRUE(doc.page_assets[page].solid_meshes.empty() && doc.page_assets[page].glyph_meshes.empty())
        << "the page left is still unpacked";
    auto again = (*renderer)->render(page, 1.5f, 1);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_EQ(again->raster.width, first->raster.width);
    ASSERT_EQ(again->raster.height, first->raster.height);
    EXPECT_TRUE(again->raster.rgb == first->raster.rgb) << "the page drew other pixels the second time";
  }
}

}  // namespace
