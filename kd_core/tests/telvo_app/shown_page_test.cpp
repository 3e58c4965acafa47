// The shown page through the document plugin's own systems: only its assets
// are in the stores, switching pages swaps them, results of other pages wait,
// hidden layers are cut out of the draw records, highlights follow the Find
// panel, the active match and the selection, and a first page that came
// unpacked is packed once left and drawn as before on return.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/assets/art.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "support/text_pieces.hpp"
#include "support/wait_until.hpp"

using namespace kd_core::plugins::document;
namespace rend = kd_core::plugins::telvo_render::rend;
namespace image = kd_core::plugins::telvo_render::image;
using kd::app::Assets;
using kd_core::plugins::telvo_render::vertex::ColorVertex;
using kd_core::plugins::telvo_render::vertex::ImageVertex;

namespace {

// Keys of the two layers that `SetUp` registers under the root. The mesh segments in
// `page_results` refer to layers by these keys.
constexpr uint64_t kLayerA = 11, kLayerB = 12;

// Each quad adds four vertices and six indices, so a mesh of n quads has 6n indices. A
// `MeshSegment` of length 6 therefore stands for exactly one quad, which is the unit used by the
// ranges expected below.
ColorMesh color_mesh(uint32_t quads) {
  std::vector<ColorVertex> v;
  std::vector<uint32_t> i;
  for (uint32_t q = 0; q < quads; ++q) {
    // The base has to be read before the four vertices are pushed; the quad's indices are offsets
    // from it.
    const auto b = uint32_t(v.size());
    for (int k = 0; k < 4; ++k) v.push_back({float(q + k % 2), float(k / 2), 0, 0, 0, 0, 255});
    i.insert(i.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  }
  return ColorMesh(std::move(v), std::move(i));
}

ImageMesh image_mesh(uint32_t quads) {
  std::vector<ImageVertex> v;
  std::vector<uint32_t> i;
  for (uint32_t q = 0; q < quads; ++q) {
    const auto b = uint32_t(v.size());
    for (int k = 0; k < 4; ++k) v.push_back({float(q + k % 2), float(k / 2), 0, 0, 0, 0, 255, 0, 0, ~0u});
    i.insert(i.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  }
  return ImageMesh(std::move(v), std::move(i));
}

TelvoImage atlas(bool glyphs) {
  if (glyphs) return image::glyph_atlas_image(4, 4, std::vector<uint8_t>(64));
  return image::image_atlas_image(4, 4, std::vector<uint8_t>(image::mip_chain_bytes(4, 4, 3)));
}

/// Page 0: every kind of result; page 1: one solid mesh.
std::vector<LoaderMessage> page_results() {
  // Segments lie end to end in the index buffer, so their lengths must add up to that of the mesh:
  // the solid mesh has A, B, A with 6 each, which is 18 indices or three quads. The tests depend
  // on these layer orders and counts, so a change here moves many expected ranges.
  std::vector<LoaderMessage> out;
  out.push_back(SolidMeshMessage{{{kLayerA, 6}, {kLayerB, 6}, {kLayerA, 6}}, color_mesh(3), 0});
  out.push_back(LineMeshMessage{{{kLayerA, 6}}, color_mesh(1), 0});
  // The single atlas covers segments 0 up to but not including 2, starting at index 0. It thus
  // spans both layers, and hiding B shortens its draw without removing it.
  ImageMeshesMessage images{{}, {{kLayerA, 6}, {kLayerB, 6}}, image_mesh(2), 0};
  images.images.push_back({TelvoStorageBuffer({1, 2, 3}), atlas(false), {0, 2}, 0});
  out.push_back(std::move(images));
  // One mesh shared by two atlases: the first takes segment 0 from index 0, the second segment 1
  // from index 6. This gives two draw records with ranges {0, 6} and {6, 12}.
  GlyphMeshesMessage glyphs{{}, {{kLayerA, 6}, {kLayerA, 6}}, image_mesh(2), 0};
  glyphs.glyph_images.push_back({atlas(true), {0, 1}, 0});
  glyphs.glyph_images.push_back({atlas(true), {1, 2}, 6});
  out.push_back(std::move(glyphs));
  TransparentPageAssets t;
  t.solid_meshes.push_back(color_mesh(2));
  t.segments = {{kLayerB, 6}, {kLayerA, 6}};
  using K = TransparentCommand::Kind;
  // Each solid command names a half-open run of segments and the index at which it starts. The
  // first draws the segment on B at index 0, the second the one on A at index 6, both inside one
  // group whose alpha and blend mode are set next.
  t.commands = {{K::BeginGroup}, {K::Solid, 0, 1, 0, 0}, {K::Solid, 1, 2, 6, 0}, {K::EndGroup}};
  t.commands[0].alpha = 0.5f;
  t.commands[0].blend = 3;
  out.push_back(TransparentMeshesMessage{std::move(t), 0});
  out.push_back(SolidMeshMessage{{{kLayerA, 6}}, color_mesh(1), 1});
  return out;
}

class ShownPage : public ::testing::Test {
 protected:
  // The pools are shared by all tests of the suite: started once before the first fixture and shut
  // down after the last one is gone.
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }

  void SetUp() override {
    app.add_plugin(DocumentPlugin{});
    auto [t, rx] = kd::app::channel<LoaderMessage>();
    tx = std::move(t);
    app.world().insert_resource(Document("test.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx)));
    // These messages are applied directly instead of being sent through `tx`, so the page count
    // and the layers are in place before the first update handles any result.
    doc().apply(PagesMessage{std::make_shared<ProgressArray>(2)});
    doc().apply(NewLayerMessage{"A", kLayerA, kRootLayer});
    doc().apply(NewLayerMessage{"B", kLayerB, kRootLayer});
  }
  // Removes the document, with the asset handles it holds, while `app` and the task pools are
  // still alive.
  void TearDown() override { app.world().remove_resource<Document>(); }

  // Tests change the document through this reference and raise flags such as `rends_dirty`
  // themselves, so a changed visibility or colour has to be paired with the flags its test needs.
  Document& doc() { return *app.world().get_resource_untracked<Document>(); }
  template <class T>
  size_t stored() {
    return app.world().resource<Assets<T>>().len();
  }
  template <class T>
  std::set<uint64_t> ids() {
    std::set<uint64_t> s;
    // Collects the ids of the entries now in the store. Comparing two such sets shows whether
    // entries were kept or made anew, which a count alone cannot tell.
    app.world().resource<Assets<T>>().for_each([&](kd::app::AssetId<T> id, const T&) { s.insert(id.value); });
    return s;
  }
  const rend::OpaqueRends<rend::Opaque>& opaque() { return app.world().resource<rend::OpaqueRends<rend::Opaque>>(); }
  const rend::TransparentRends& transparent() { return app.world().resource<rend::TransparentRends>(); }
  const rend::OpaqueRends<rend::Highlight>& highlight() {
    return app.world().resource<rend::OpaqueRends<rend::Highlight>>();
  }
  // A rend holds no index ranges of its own: `start` and `end` delimit its part of the shared
  // `ranges` list. This copies that part out for comparison.
  std::vector<rend::IndexRange> ranges_of(const rend::OpaqueRends<rend::Opaque>& r, size_t i) {
    return {r.ranges.begin() + int64_t(r.rends[i].start), r.ranges.begin() + int64_t(r.rends[i].end)};
  }
  // Only queues the results on the channel. Nothing reaches the document until the next
  // `app.update()`.
  void send_results() {
    for (LoaderMessage& m : page_results()) report(tx, std::move(m));
  }

  kd::app::App app;
  LoaderSender tx;
};

using Ranges = std::vector<rend::IndexRange>;

}  // namespace

TEST_F(ShownPage, OnlyTheShownPagesAssetsAreInTheStores) {
  app.update();  // nothing has arrived: page 0 is shown empty
  EXPECT_EQ(doc().shown_page, 0u);
  EXPECT_EQ(stored<ColorMesh>(), 0u);
  EXPECT_TRUE(opaque().rends.empty());
  EXPECT_TRUE(transparent().rends.empty());

  send_results();
  app.update();  // each result of page 0 is published in the frame it arrives
  EXPECT_EQ(stored<ColorMesh>(), 3u);  // solid, line, transparent solid
  EXPECT_EQ(stored<ImageMesh>(), 2u);
  // One image atlas and two glyph atlases. Each atlas has its own material too, hence one image
  // material and two glyph materials below.
  EXPECT_EQ(stored<TelvoImage>(), 3u);
  EXPECT_EQ(stored<TelvoStorageBuffer>(), 1u);
  EXPECT_EQ(stored<material::TelvoImageMaterial>(), 1u);
  EXPECT_EQ(stored<material::TelvoMsdfMaterial>(), 2u);
  // The highlight materials belong to the document and not to a page, so all three exist before
  // there is anything to highlight.
  EXPECT_EQ(stored<material::TelvoHighlightMaterial>(), 3u);
  // Page 1's mesh waits on the CPU.
  EXPECT_FALSE(doc().page_assets[1].solid_meshes[0].mesh.is_stored());

  // Solid, line, one image atlas, two glyph atlases; all layers visible.
  ASSERT_EQ(opaque().rends.size(), 5u);
  // The three segments touch and are all visible, so they merge into one range of 18 indices
  // instead of three ranges of 6.
  EXPECT_EQ(ranges_of(opaque(), 0), (Ranges{{0, 18}}));
  EXPECT_EQ(ranges_of(opaque(), 3), (Ranges{{0, 6}}));
  EXPECT_EQ(ranges_of(opaque(), 4), (Ranges{{6, 12}}));
  // Begin group, two solid draws and end group, in the order of the commands.
  ASSERT_EQ(transparent().rends.size(), 4u);
  const auto* begin = std::get_if<rend::BeginGroupRend>(&transparent().rends[0]);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->alpha, 0.5f);
  EXPECT_EQ(begin->blend_mode, 3);
  EXPECT_TRUE(std::holds_alternative<rend::EndGroupRend>(transparent().rends[3]));

  const std::set<uint64_t> page0_meshes = ids<ColorMesh>();
  // Publishing the shown page again keeps its entries but makes new materials.
  const std::set<uint64_t> first_materials = ids<material::TelvoMsdfMaterial>();
  // Forces a second publication of the same page. Meshes already stored must keep their entries,
  // while materials are replaced.
  doc().page_dirty = doc().rends_dirty = true;
  app.update();
  EXPECT_EQ(ids<ColorMesh>(), page0_meshes);
  EXPECT_EQ(stored<material::TelvoMsdfMaterial>(), 2u) << "the old ones left with the old draw records";
  for (uint64_t id : ids<material::TelvoMsdfMaterial>()) EXPECT_EQ(first_materials.count(id), 0u) << id;
  const std::set<uint64_t> page0_materials = ids<material::TelvoMsdfMaterial>();
  // The address of the vertex buffer while the mesh is still held on the CPU. Finding the same
  // address in the store after the switch proves that the buffer itself changed hands.
  const auto* page1_vertices = doc().page_assets[1].solid_meshes[0].mesh.value()->vertices.get();

  doc().requested_page = 1;
  app.update();
  EXPECT_EQ(doc().shown_page, 1u);
  ASSERT_EQ(stored<ColorMesh>(), 1u);
  app.world().resource<Assets<ColorMesh>>().for_each([&](auto, const ColorMesh& m) {
    EXPECT_EQ(m.vertices.get(), page1_vertices) << "moved, not copied";
  });
  EXPECT_EQ(stored<ImageMesh>(), 0u);
  EXPECT_EQ(stored<TelvoImage>(), 0u);
  EXPECT_EQ(stored<TelvoStorageBuffer>(), 0u);
  EXPECT_EQ(stored<material::TelvoImageMaterial>(), 0u);
  EXPECT_EQ(stored<material::TelvoMsdfMaterial>(), 0u);
  ASSERT_EQ(opaque().rends.size(), 1u);
  EXPECT_TRUE(transparent().rends.empty());
  // Withdrawn slots hold their values again.
  EXPECT_NE(doc().page_assets[0].image_meshes[0].atlas_pages[0].image.value(), nullptr);
  EXPECT_FALSE(doc().page_assets[0].image_meshes[0].atlas_pages[0].material);

  // Back again: the same assets under new entries, with new materials.
  doc().requested_page = 0;
  app.update();
  EXPECT_EQ(stored<ColorMesh>(), 3u);
  for (uint64_t id : ids<ColorMesh>()) EXPECT_EQ(page0_meshes.count(id), 0u) << id;
  for (uint64_t id : ids<material::TelvoMsdfMaterial>()) EXPECT_EQ(page0_materials.count(id), 0u) << id;

  // A request for the page already shown changes nothing.
  const std::set<uint64_t> now = ids<ColorMesh>();
  doc().requested_page = 0;
  app.update();
  EXPECT_EQ(ids<ColorMesh>(), now);
}

TEST_F(ShownPage, HiddenLayersAreCutOutOfTheDrawRecords) {
  send_results();
  app.update();
  doc().layers.at(kLayerB).visible = false;
  doc().layers_changed = doc().highlights_dirty = doc().rends_dirty = true;
  app.update();
  ASSERT_EQ(opaque().rends.size(), 5u);
  // Indices 6 to 12 belong to layer B, so the former single range {0, 18} is split in two. The
  // mesh keeps its one draw record.
  EXPECT_EQ(ranges_of(opaque(), 0), (Ranges{{0, 6}, {12, 18}}));
  EXPECT_EQ(ranges_of(opaque(), 2), (Ranges{{0, 6}}));  // the image atlas's second segment is on B
  // Transparent: the first solid command is all on B and gives nothing; the
  // group records stay paired.
  ASSERT_EQ(transparent().rends.size(), 3u);
  const auto* g = std::get_if<rend::GeometryRend>(&transparent().rends[1]);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(transparent().ranges[g->start], (rend::IndexRange{6, 12}));

  // Hiding the root hides every layer under it; a mesh with nothing visible gets no rend.
  doc().layers.at(kRootLayer).visible = false;
  doc().rends_dirty = true;
  app.update();
  EXPECT_TRUE(opaque().rends.empty());
  // Only the begin and end records of the group are left. They are emitted even with nothing
  // between them.
  EXPECT_EQ(transparent().rends.size(), 2u);
}

TEST_F(ShownPage, HighlightsFollowTheFindPanelTheActiveMatchAndTheSelection) {
  using kd_test::piece;
  using kd_test::pieces;
  send_results();
  // The text "ab ab ab" holds three matches, numbered 0 to 2 and laid out in that order in the
  // highlight mesh, six indices each.
  const auto text = std::make_shared<const TextIndex>(
      page_text_index(0, join_page_spans(pieces({piece(0, "ab ab ab", 0, 0, kLayerA)}))));
  doc().apply(PageTextMessage{text, 0});
  doc().find_query = "ab";
  TextSource source;
  source.pages = {text, nullptr};
  const std::atomic<bool> running{false};
  doc().search.set_results(*run_search("ab", source, running));
  doc().search.active_match = 1;
  // Left set, this flag would have the update deal with the text as new, which could replace the
  // results put in above.
  doc().text_changed = false;  // the results are installed by hand
  doc().highlights_dirty = doc().rends_dirty = true;
  app.update();
  EXPECT_EQ(stored<HighlightMesh>(), 0u) << "the Find panel is closed";
  EXPECT_TRUE(highlight().rends.empty());

  doc().find_highlights_shown = true;
  doc().highlights_dirty = doc().rends_dirty = true;
  app.update();
  EXPECT_EQ(stored<HighlightMesh>(), 1u);
  ASSERT_EQ(highlight().rends.size(), 2u);  // the normal matches, then the active one
  // Match 1 is active, so its range {6, 12} is taken out of the normal ones and put last. The
  // first rend uses entries 0 and 1 of the list and the active one starts at entry 2, which is why
  // its `start` is 2 and not an index into the mesh.
  EXPECT_EQ(highlight().ranges, (Ranges{{0, 6}, {12, 18}, {6, 12}}));
  EXPECT_EQ(highlight().rends[1].start, 2u);
  const auto& mats = doc().highlight_materials;
  // Slot 1 colours the ordinary matches and slot 2 the active one.
  EXPECT_EQ(rend::untyped_id(highlight().rends[0].material), kd::app::UntypedAssetId::of(mats[1].id()));
  EXPECT_EQ(rend::untyped_id(highlight().rends[1].material), kd::app::UntypedAssetId::of(mats[2].id()));

  // A selection of the first word; its highlight is drawn while its page is shown.
  text::select_range(doc().page_text, doc().selection, 0, 0, 2, LayerVisibility(doc().layers));
  ASSERT_TRUE(doc().selection.has_value());
  EXPECT_EQ(doc().selection->text, "ab");
  doc().highlights_dirty = doc().rends_dirty = true;
  app.update();
  EXPECT_EQ(stored<HighlightMesh>(), 2u);
  ASSERT_EQ(highlight().rends.size(), 3u);
  // The selection has a mesh of its own, so its range starts from 0 again although the selected
  // word is also the first match.
  EXPECT_EQ(highlight().ranges.back(), (rend::IndexRange{0, 6}));

  // Hiding the text's layer rebuilds the selection without it.
  doc().layers.at(kLayerA).visible = false;
  doc().layers_changed = doc().highlights_dirty = doc().rends_dirty = true;
  app.update();
  // The selection is emptied, not dropped. It still remembers which characters were chosen, and so
  // "ab" comes back once the layer is visible again.
  ASSERT_TRUE(doc().selection.has_value());
  EXPECT_EQ(doc().selection->text, "");
  EXPECT_EQ(doc().selection->index_count, 0u);
  doc().layers.at(kLayerA).visible = true;
  doc().layers_changed = doc().highlights_dirty = doc().rends_dirty = true;
  app.update();
  EXPECT_EQ(doc().selection->text, "ab");

  // Another page: both highlight meshes leave the store.
  doc().requested_page = 1;
  app.update();
  EXPECT_EQ(stored<HighlightMesh>(), 0u);
  EXPECT_TRUE(highlight().rends.empty());

  // A colour change makes three new materials.
  const auto old = doc().highlight_materials[0].id();
  // Flipping the lowest bit guarantees a different value whatever the colour was. The check below
  // looks at slot 0, whose colour did not change, to show that all three materials are replaced
  // together.
  doc().highlight_colors[2][0] ^= 1;  // as if only the active colour had changed
  app.update();
  EXPECT_NE(doc().highlight_materials[0].id(), old);
  EXPECT_EQ(stored<material::TelvoHighlightMaterial>(), 3u);
}

// `append_visible_ranges` walks the segments from `first` up to `end`, advancing the index
// position past hidden ones too. With B hidden in 6, 3, 9 the walk gives {0, 6}, skips 6 to 9 and
// goes on with {9, 18}. The position starts at the given `index_start` and is not summed from
// earlier segments: the atlas slice starts at 120 and adds 6, 0 and 12 to reach 138.
TEST(DrawRecords, VisibleRangesOfSegments) {
  LayerMap layers{{1, {"A", {}, true, false}}, {2, {"B", {}, true, false}}};
  // The empty segments pin down the edges. A hidden one of length 0 still ends the current range,
  // giving {0, 6} and {6, 9}; a visible one on its own gives the empty range {5, 5}; a slice
  // without segments gives no range at all.
  struct Case {
    const char* name;
    std::vector<MeshSegment> segments;
    uint32_t first, end, index_start;
    bool a_visible, b_visible;
    Ranges expected;
  } cases[] = {
      {"all visible", {{1, 6}, {2, 3}, {1, 9}}, 0, 3, 0, true, true, {{0, 18}}},
      {"B hidden", {{1, 6}, {2, 3}, {1, 9}}, 0, 3, 0, true, false, {{0, 6}, {9, 18}}},
      {"A hidden", {{1, 6}, {2, 3}, {1, 9}}, 0, 3, 0, false, true, {{6, 9}}},
      {"an atlas page's slice", {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 6}, {1, 0}, {1, 12}}, 4, 7, 120, true, true,
       {{120, 138}}},
      {"a hidden empty segment splits", {{1, 6}, {2, 0}, {1, 3}}, 0, 3, 0, true, false, {{0, 6}, {6, 9}}},
      {"one visible empty segment", {{1, 0}}, 0, 1, 5, true, true, {{5, 5}}},
      {"nothing visible", {{1, 6}, {2, 3}}, 0, 2, 0, false, false, {}},
      {"an empty slice", {{1, 6}}, 1, 1, 6, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The layer map is shared by all cases, so both flags are set each time and no case inherits
    // the visibility of the one before.
    layers.at(1).visible = c.a_visible;
    layers.at(2).visible = c.b_visible;
    Ranges out;
    // The return value is the number of ranges, checked apart from the contents of `out`.
    EXPECT_EQ(append_visible_ranges(c.segments, c.first, c.end, c.index_start, LayerVisibility(layers), out),
              c.expected.size());
    EXPECT_EQ(out, c.expected);
  }
}

namespace {

/// The asset ids a page record holds in its stores, by kind.
struct StoredIds {
  std::set<uint64_t> color, image, textures;
};
// Gathers what the page record believes is in the stores, from its opaque and its transparent
// lists. Slots still holding their value on the CPU are skipped. If the result equals `ids<T>()`,
// the store has no entry left over from another page and the record has no stale handle.
StoredIds stored_ids(const PageAssets& p) {
  StoredIds s;
  auto color = [&](const AssetStorage<ColorMesh>& m) {
    if (m.is_stored()) s.color.insert(m.handle().id().value);
  };
  auto img = [&](const AssetStorage<ImageMesh>& m) {
    if (m.is_stored()) s.image.insert(m.handle().id().value);
  };
  for (const auto& e : p.solid_meshes) color(e.mesh);
  for (const auto& e : p.line_meshes) color(e.mesh);
  for (const auto& m : p.transparent.solid_meshes) color(m);
  for (const auto& m : p.transparent.line_meshes) color(m);
  for (const auto& e : p.image_meshes) {
    img(e.mesh);
    for (const auto& a : e.atlas_pages)
      if (a.image.is_stored()) s.textures.insert(a.image.handle().id().value);
  }
  for (const auto& e : p.glyph_meshes) {
    img(e.mesh);
    for (const auto& a : e.atlas_pages)
      if (a.image.is_stored()) s.textures.insert(a.image.handle().id().value);
  }
  for (const auto& m : p.transparent.image_meshes) img(m);
  for (const auto& m : p.transparent.glyph_meshes) img(m);
  return s;
}

// Adds up the lengths of the ranges, so hiding content lowers the sum even when the number of draw
// records stays the same.
uint64_t drawn_indices(const rend::OpaqueRends<rend::Opaque>& r) {
  uint64_t n = 0;
  for (const rend::IndexRange& x : r.ranges) n += x.end - x.start;
  return n;
}

}  // namespace

TEST_F(ShownPage, AGeneratedDocumentThroughTheRealLoader) {
  namespace pc = kd_testing::content;
  kd_testing::PdfWriter w;
  w.add_page({300, 300,
              pc::fill_rect(10, 10, 80, 80, 1, 0, 0) + pc::text(20, 200, 12, "First page") + pc::image(100, 100, 50, 50) +
                  pc::layered_fill(1, 150, 20, 60, 60) + pc::transparent_fill(30, 30, 100, 100),
              {}});
  w.add_page({300, 300, pc::stroke_rect(20, 20, 100, 100, 2) + pc::text(20, 200, 12, "Second page"), {}});
  fz_document* pdf = kd_test::open_pdf(w.build());
  ASSERT_NE(pdf, nullptr);
  auto [ltx, lrx] = kd::app::channel<LoaderMessage>();
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  // Takes the place of the document made in `SetUp`, and with it the receiving end of the
  // fixture's channel. Results now come through `lrx` from the loader.
  app.world().insert_resource(Document("generated.pdf", cookie, std::move(lrx)));
  spawn_loader(LoaderInput{std::move(ltx), kd_mupdf::share_document(pdf), {}, cookie, {}});
  // The loader works in the background, so the app has to keep updating until the load has ended.
  // The next check tells a successful end from a failed one.
  kd_test::update_until(app, [&] { return doc().load_state != LoadState::Loading; });
  ASSERT_EQ(doc().load_state, LoadState::Loaded);
  app.update();

  // Page 0 is shown: its assets, and only they, are in the stores.
  const StoredIds first = stored_ids(doc().page_assets[0]);
  EXPECT_EQ(ids<ColorMesh>(), first.color);
  EXPECT_EQ(ids<ImageMesh>(), first.image);
  EXPECT_EQ(ids<TelvoImage>(), first.textures);
  EXPECT_FALSE(first.image.empty()) << "text and an image make image meshes";
  EXPECT_FALSE(doc().page_assets[0].transparent.commands.empty());
  EXPECT_FALSE(transparent().rends.empty());
  const StoredIds second_before = stored_ids(doc().page_assets[1]);
  EXPECT_TRUE(second_before.color.empty() && second_before.image.empty());

  // Hiding the layer of the layered fill draws fewer indices.
  const uint64_t all = drawn_indices(opaque());
  // The loader chose the layer keys, so the layer has to be found by its name.
  for (auto& [key, layer] : doc().layers)
    if (layer.name == "Layer A") layer.visible = false;
  doc().layers_changed = doc().highlights_dirty = doc().rends_dirty = true;
  app.update();
  EXPECT_LT(drawn_indices(opaque()), all);
  for (auto& [key, layer] : doc().layers) layer.visible = true;

  // The search finds the text of both pages; the Find panel shows page 0's highlight.
  doc().find_query = "PAGE";
  doc().text_changed = true;
  doc().find_highlights_shown = true;
  // The search runs alongside the updates. Waiting for matches alone could catch it before it has
  // finished, so the wait also requires `running_search` to be cleared.
  kd_test::update_until(app, [&] { return !doc().search.results.matches.empty() && !doc().running_search; });
  ASSERT_EQ(doc().search.results.matches.size(), 2u);
  EXPECT_EQ(doc().search.results.matches[0].page, 0u);
  EXPECT_EQ(doc().search.results.matches[1].page, 1u);
  app.update();
  EXPECT_EQ(stored<HighlightMesh>(), 1u);
  EXPECT_EQ(highlight().rends.size(), 1u);

  // Page 1: page 0's meshes, materials, textures and mask buffers leave; page 1's come in.
  doc().requested_page = 1;
  app.update();
  const StoredIds second = stored_ids(doc().page_assets[1]);
  EXPECT_EQ(ids<ColorMesh>(), second.color);
  EXPECT_EQ(ids<ImageMesh>(), second.image);
  EXPECT_EQ(ids<TelvoImage>(), second.textures);
  // The second page has a stroke and text but no picture, so the mask buffers and image materials
  // of the first page have to be gone entirely, not swapped for others.
  EXPECT_EQ(stored<TelvoStorageBuffer>(), 0u);
  EXPECT_EQ(stored<material::TelvoImageMaterial>(), 0u);
  EXPECT_TRUE(stored_ids(doc().page_assets[0]).color.empty());
  EXPECT_EQ(stored<HighlightMesh>(), 1u) << "page 1's match highlight";
}

TEST_F(ShownPage, AFirstPageThatCameUnpackedIsPackedWhenLeftAndDrawnAsBeforeOnReturn) {
  // Four pages: the first one's results come unpacked, as a parking load sends them.
  doc().apply(PagesMessage{std::make_shared<ProgressArray>(4)});
  for (LoaderMessage& m : page_results()) {
    // Turns a loader message into a `PageResult` if its type allows that. The check has to be made
    // at compile time because the lambda is instantiated for every alternative of the message,
    // including those that are no page result.
    std::optional<PageResult> r = std::visit(
        [](auto& x) -> std::optional<PageResult> {
          if constexpr (std::is_constructible_v<PageResult, std::decay_t<decltype(x)>>) return PageResult(std::move(x));
          else return std::nullopt;
        },
        m);
    ASSERT_TRUE(r.has_value());
    // Read before `*r` is moved into either message, since both need the page number afterwards.
    const uint64_t page = page_of(*r);
    // The first page's results travel ready to be drawn, the other page's packed by `park`. Both
    // kinds go through the same channel.
    if (page == 0) report(tx, ShownPageResultMessage{std::move(*r), 0});
    else report(tx, ParkedResultMessage{std::make_shared<const ParkedResult>(park(std::move(*r))), page});
  }
  app.update();
  EXPECT_TRUE(doc().parked_pages[0].results.empty()) << "nothing of the first page was packed to be drawn";
  // The counts on first arrival, kept as the yardstick for the return to this page at the end.
  const size_t meshes = stored<ColorMesh>(), image_meshes = stored<ImageMesh>(), images = stored<TelvoImage>();
  EXPECT_EQ(meshes, 3u);
  EXPECT_EQ(image_meshes, 2u);
  EXPECT_EQ(images, 3u);
  const size_t opaque_rends = opaque().rends.size(), transparent_rends = transparent().rends.size();
  EXPECT_EQ(opaque_rends, 5u);
  EXPECT_EQ(transparent_rends, 4u);

  // Two pages on, the first page leaves the view: its record is emptied and
  // its five results are kept packed.
  doc().requested_page = 3;
  // Packing is not finished within the update that leaves the page, so the app is updated until
  // all five results are there. They are the solid, line, image, glyph and transparent ones.
  ASSERT_TRUE(kd_test::wait_until([&] { return doc().parked_pages[0].results.size() == 5; }, [&] { app.update(); }))
      << doc().parked_pages[0].results.size() << " of 5 results packed";
  EXPECT_EQ(doc().shown_page, 3u);
  EXPECT_TRUE(doc().page_assets[0].solid_meshes.empty());
  EXPECT_TRUE(doc().page_assets[0].glyph_meshes.empty());
  EXPECT_TRUE(doc().parked_pages[0].unparked.empty());
  EXPECT_EQ(stored<ColorMesh>(), 0u);

  // Back on it: the same stores and draw records as when it arrived.
  doc().requested_page = 0;
  // Unpacking may take several updates as well, so the wait is for the number of draw records to
  // reach its first value. The ranges checked afterwards show that the segments and the atlas
  // start at index 6 survived packing.
  ASSERT_TRUE(kd_test::wait_until(
      [&] { return opaque().rends.size() == opaque_rends && transparent().rends.size() == transparent_rends; },
      [&] { app.update(); }));
  EXPECT_EQ(stored<ColorMesh>(), meshes);
  EXPECT_EQ(stored<ImageMesh>(), image_meshes);
  EXPECT_EQ(stored<TelvoImage>(), images);
  EXPECT_EQ(ranges_of(opaque(), 0), (Ranges{{0, 18}}));
  EXPECT_EQ(ranges_of(opaque(), 4), (Ranges{{6, 12}}));
}
