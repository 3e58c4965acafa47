// Packed page results: what is unpacked equals what was packed, byte for
// byte, for every kind of result; a damaged frame is refused with a reason;
// a document keeps unpacked only the pages near the view, logs a page whose
// results cannot be unpacked and draws nothing of it; and the page shown as
// the load starts comes unpacked and is packed once the view leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/built_page.hpp"
#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/common/parked_assets.hpp"
#include "plugins/document/document.hpp"
#include "utils/user_notices.hpp"
#include "support/wait_until.hpp"

using namespace kd_core::plugins::document;

namespace {

/// Every byte a result carries, list by list, named by where it sits.
using Flat = std::map<std::string, std::vector<uint8_t>>;

template <class T>
void put(Flat& f, const std::string& name, const T* data, size_t n) {
  auto& out = f[name];
  out.resize(n * sizeof(T));
  if (n) std::memcpy(out.data(), data, n * sizeof(T));
}

template <class M>
void put_mesh(Flat& f, const std::string& name, const M& m) {
  put(f, name + ".vertices", m.vertices->data(), m.vertices->size());
  put(f, name + ".indices", m.indices->data(), m.indices->size());
}

void put_segments(Flat& f, const std::string& name, const std::vector<MeshSegment>& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    put(f, name + "[" + std::to_string(i) + "].layer", &s[i].layer, 1);
    put(f, name + "[" + std::to_string(i) + "].count", &s[i].index_count, 1);
  }
}

void put_image(Flat& f, const std::string& name, const TelvoImage& image) {
  put(f, name + ".texels", image.data->data(), image.data->size());
  const uint32_t size[2] = {image.width(), image.height()};
  put(f, name + ".size", size, 2);
}

template <class Page>
void put_pages(Flat& f, const std::string& name, const std::vector<Page>& pages) {
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string at = name + "[" + std::to_string(i) + "]";
    put_image(f, at + ".image", pages[i].image);
    put(f, at + ".segment_range", pages[i].segment_range.data(), 2);
    put(f, at + ".index_start", &pages[i].index_start, 1);
    if constexpr (requires { pages[i].mask_buffer; })
      put(f, at + ".mask", pages[i].mask_buffer.words->data(), pages[i].mask_buffer.words->size());
  }
}

Flat flatten(const PageResult& r) {
  Flat f;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        put(f, "page", &m.page, 1);
        if constexpr (std::is_same_v<M, TransparentMeshesMessage>) {
          const TransparentPageAssets& a = m.assets;
          for (size_t i = 0; i < a.solid_meshes.size(); ++i) put_mesh(f, "solid" + std::to_string(i), a.solid_meshes[i]);
          for (size_t i = 0; i < a.line_meshes.size(); ++i) put_mesh(f, "line" + std::to_string(i), a.line_meshes[i]);
          for (size_t i = 0; i < a.image_meshes.size(); ++i) put_mesh(f, "image" + std::to_string(i), a.image_meshes[i]);
          for (size_t i = 0; i < a.glyph_meshes.size(); ++i) put_mesh(f, "glyph" + std::to_string(i), a.glyph_meshes[i]);
          put_pages(f, "image_pages", a.image_atlas_pages);
          put_pages(f, "glyph_pages", a.glyph_atlas_pages);
          put_segments(f, "segments", a.segments);
          for (size_t i = 0; i < a.commands.size(); ++i) {
            const TransparentCommand& c = a.commands[i];
            const uint64_t words[] = {uint64_t(c.kind), c.first_segment, c.end_segment, c.index_start, c.mesh,
                                      c.first_page,     c.end_page,      c.blend,       c.isolated,    c.knockout};
            put(f, "command" + std::to_string(i), words, std::size(words));
            put(f, "command" + std::to_string(i) + ".alpha", &c.alpha, 1);
          }
        } else {
          put_mesh(f, "mesh", m.mesh);
          put_segments(f, "segments", m.segments);
          if constexpr (std::is_same_v<M, ImageMeshesMessage>) put_pages(f, "pages", m.images);
          if constexpr (std::is_same_v<M, GlyphMeshesMessage>) put_pages(f, "pages", m.glyph_images);
        }
      },
      r);
  return f;
}

/// A page with every kind of result: a fill, a stroke, text, an image and a
/// translucent fill.
std::string every_kind_page() {
  namespace pc = kd_testing::content;
  kd_testing::PdfWriter w;
  w.add_page({300, 300,
              pc::fill_rect(10, 10, 80, 80, 1, 0, 0) + pc::stroke_rect(20, 20, 100, 100, 2) +
                  pc::text(20, 200, 12, "Packed and unpacked") + pc::image(100, 100, 50, 50) +
                  pc::transparent_fill(30, 30, 100, 100),
              {}});
  return w.build();
}

std::vector<PageResult> results_of(const kd_test::BuiltPages& built) {
  std::vector<PageResult> out;
  for (const auto& m : built.solids) out.push_back(m);
  for (const auto& m : built.lines) out.push_back(m);
  for (const auto& m : built.images) out.push_back(m);
  for (const auto& m : built.glyphs) out.push_back(m);
  for (const auto& m : built.transparent) out.push_back(m);
  return out;
}

class ParkedAssets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

}  // namespace

TEST_F(ParkedAssets, UnpackedResultsAreTheOriginalsByteForByte) {
  const kd_test::BuiltPages built = kd_test::build_pages(every_kind_page());
  const std::vector<PageResult> results = results_of(built);
  const struct {
    const char* kind;
    size_t index;
  } kinds[] = {{"solid", 0}, {"line", 1}, {"image", 2}, {"glyph", 3}, {"transparent", 4}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    size_t seen = 0;
    for (const PageResult& r : results) {
      if (r.index() != k.index) continue;
      ++seen;
      const ParkedResult parked = park(r);
      EXPECT_EQ(parked.gpu_bytes.total(), result_bytes(r).total());
      // The packed record keeps no list of its own, glyph atlas texels included.
      for (const auto& [name, bytes] : flatten(parked.shell))
        if (name.ends_with(".vertices") || name.ends_with(".indices") || name.ends_with(".texels"))
          EXPECT_TRUE(bytes.empty()) << name << " is still held";
      auto unpacked = restore(parked);
      ASSERT_TRUE(unpacked.ok()) << unpacked.error();
      EXPECT_EQ(flatten(*unpacked), flatten(r));
    }
    EXPECT_GT(seen, 0u) << "the page makes no result of this kind";
  }
  // The text's atlases are made again from the glyph images, not kept.
  ASSERT_FALSE(built.glyphs.empty());
  ASSERT_FALSE(built.glyphs[0].glyph_images.empty());
  EXPECT_NE(built.glyphs[0].glyph_images[0].recipe, nullptr);
}

TEST_F(ParkedAssets, ADamagedFrameIsRefusedWithAReason) {
  const kd_test::BuiltPages built = kd_test::build_pages(every_kind_page());
  ASSERT_FALSE(built.solids.empty());
  const ParkedResult good = park(built.solids[0]);
  ASSERT_GT(good.packed.size(), 16u);
  const struct {
    const char* what;
    void (*damage)(ParkedResult&);
  } cases[] = {
      {"a byte flipped in the middle", [](ParkedResult& p) { p.packed[p.packed.size() / 2] ^= 0x5A; }},
      {"the checksum changed", [](ParkedResult& p) { p.packed.back() ^= 0x01; }},
      {"the end cut off", [](ParkedResult& p) { p.packed.resize(p.packed.size() - 7); }},
      {"nothing left", [](ParkedResult& p) { p.packed.clear(); }},
      {"a record that claims more", [](ParkedResult& p) { p.unpacked_bytes += 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParkedResult p = good;
    c.damage(p);
    auto r = restore(p);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_TRUE(restore(good).ok());
}

TEST_F(ParkedAssets, OnlyPagesNearTheViewAreUnpackedAndADamagedPageDrawsNothing) {
  // Six pages, each one solid mesh; page 4's frame is damaged.
  Document doc("packed.pdf", std::make_shared<kd_mupdf::CookieHolder>(), LoaderReceiver{});
  doc.apply(PagesMessage{std::make_shared<ProgressArray>(6)});
  std::vector<Flat> originals;
  for (uint64_t p = 0; p < 6; ++p) {
    std::vector<kd_tess::ColorVertex> v;
    for (uint32_t k = 0; k < 30; ++k) v.push_back({float(k + p), float(k * k), uint32_t(k), 1, 2, 3, 255});
    std::vector<uint32_t> i;
    for (uint32_t k = 0; k + 2 < 30; ++k) i.insert(i.end(), {k, k + 1, k + 2});
    SolidMeshMessage m{{{0, uint32_t(i.size())}}, ColorMesh(std::move(v), std::move(i)), p};
    originals.push_back(flatten(m));
    auto parked = std::make_shared<ParkedResult>(park(std::move(m)));
    if (p == 4) parked->packed[parked->packed.size() / 2] ^= 0x5A;
    doc.apply(ParkedResultMessage{std::move(parked), p});
  }
  std::string logged;
  kd::log::capture_into(&logged);
  // As the document update does every frame, until nothing near the view waits.
  auto settle = [&] {
    doc.keep_pages_near_view();
    const bool done = kd_test::wait_until([&] { return !doc.restores_pending(); },
                                          [&] {
                                            doc.poll_restores();
                                            doc.keep_pages_near_view();
                                          });
    doc.keep_pages_near_view();
    return done;
  };
  auto unpacked = [&](uint64_t p) { return !doc.page_assets[p].solid_meshes.empty(); };
  auto same_as_packed = [&](uint64_t p) {
    const ColorMeshEntry& e = doc.page_assets[p].solid_meshes.at(0);
    return flatten(SolidMeshMessage{e.segments, *e.mesh.value(), p}) == originals[p];
  };

  // On page 0, pages 0 and 1 are unpacked on workers, the others stay packed.
  doc.keep_pages_near_view();
  ASSERT_TRUE(settle());
  for (uint64_t p = 0; p < 6; ++p) EXPECT_EQ(unpacked(p), p <= 1) << "page " << p + 1;
  EXPECT_TRUE(same_as_packed(0));

  // A jump to page 3 (as a switch makes it) unpacks it at once; page 0 goes
  // back to packed, pages 2 and 4 are asked for.
  doc.current_page = 3;
  doc.unpack_now(3);
  EXPECT_TRUE(unpacked(3));
  EXPECT_TRUE(same_as_packed(3));
  ASSERT_TRUE(settle());
  for (uint64_t p = 0; p < 6; ++p) EXPECT_EQ(unpacked(p), p >= 2 && p <= 3) << "page " << p + 1;
  EXPECT_TRUE(doc.parked_pages[4].failed);
  EXPECT_NE(logged.find("Page 5 cannot be shown"), std::string::npos) << logged;
  // And the user is told, not only the log.
  const auto notices = kd_core::utils::take_user_notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "Page 5 cannot be shown"), notices.end());

  // Page 4 shown: nothing of it is drawn and nothing is asked for again; the
  // other pages come back as they were.
  doc.current_page = 4;
  doc.unpack_now(4);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(unpacked(4));
  EXPECT_TRUE(doc.parked_pages[4].failed);
  doc.current_page = 0;
  doc.unpack_now(0);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(same_as_packed(0));
  EXPECT_TRUE(same_as_packed(1));
  EXPECT_FALSE(unpacked(3));
  EXPECT_EQ(doc.parked_pages[3].results.size(), 1u) << "a page away from the view keeps its packed result";
  kd::log::capture_into(nullptr);
}

namespace {

/// The flattened results of one page, in a fixed order: the kinds arrive in
/// whatever order their tasks end.
std::vector<Flat> sorted_flats(std::vector<Flat> flats) {
  std::sort(flats.begin(), flats.end());
  return flats;
}

}  // namespace

TEST_F(ParkedAssets, AParkingLoadSendsTheShownPageUnpackedAndTheOthersPacked) {
  kd_testing::PdfWriter w;
  for (int p = 0; p < 3; ++p) {
    namespace pc = kd_testing::content;
    w.add_page({300, 300,
                pc::fill_rect(10, 10, 80, 80, 1, 0, 0) + pc::text(20, 200, 12, "Page " + std::to_string(p + 1)) +
                    pc::image(100, 100, 50, 50) + pc::transparent_fill(30, 30, 100, 100),
                {}});
  }
  const std::string pdf = w.build();
  // What a load that packs nothing sends, page by page.
  std::map<uint64_t, std::vector<Flat>> plain;
  for (const PageResult& r : results_of(kd_test::build_pages(pdf))) plain[page_of(r)].push_back(flatten(r));
  ASSERT_EQ(plain.size(), 3u);

  TessellationSettings s;
  s.park_results = true;
  s.shown_page = 1;
  fz_document* doc = kd_test::open_pdf(pdf);
  ASSERT_NE(doc, nullptr);
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), s, std::make_shared<kd_mupdf::CookieHolder>(),
                           {}});
  std::map<uint64_t, std::vector<Flat>> shown, parked;
  size_t plain_messages = 0;
  for (auto m = rx.recv(); m.ok(); m = rx.recv()) {
    LoaderMessage msg = std::move(m).value();
    if (auto* p = std::get_if<ShownPageResultMessage>(&msg)) {
      EXPECT_EQ(p->page, page_of(p->result));
      shown[p->page].push_back(flatten(p->result));
    }
    if (auto* p = std::get_if<ParkedResultMessage>(&msg)) {
      auto unpacked = restore(*p->result);
      ASSERT_TRUE(unpacked.ok()) << unpacked.error();
      parked[p->page].push_back(flatten(*unpacked));
    }
    plain_messages += std::holds_alternative<SolidMeshMessage>(msg) || std::holds_alternative<LineMeshMessage>(msg) ||
                      std::holds_alternative<ImageMeshesMessage>(msg) ||
                      std::holds_alternative<GlyphMeshesMessage>(msg) ||
                      std::holds_alternative<TransparentMeshesMessage>(msg);
  }
  EXPECT_EQ(plain_messages, 0u) << "a parking load sends no result as a plain message";
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown.count(1), 1u) << "only the shown page comes unpacked";
  // Its glyph atlases carry their texels, as a load that packs nothing has them.
  EXPECT_EQ(sorted_flats(shown[1]), sorted_flats(plain[1]));
  EXPECT_EQ(parked.count(1), 0u);
  for (uint64_t p : {0u, 2u}) EXPECT_EQ(sorted_flats(parked[p]), sorted_flats(plain[p])) << "page " << p + 1;
}

namespace {

/// A six-page document whose first page's five results, one of each kind,
/// come as a parking load sends the shown page's.
struct ShownPageDocument {
  kd_test::BuiltPages built = kd_test::build_pages(every_kind_page());
  std::vector<PageResult> page0 = results_of(built);
  std::vector<Flat> originals;
  Document doc{"shown.pdf", std::make_shared<kd_mupdf::CookieHolder>(), LoaderReceiver{}};
  const ParkedPage& parked;
  const PageAssets& record;

  ShownPageDocument() : parked(init().parked_pages[0]), record(doc.page_assets[0]) {
    for (const PageResult& r : page0) originals.push_back(flatten(r));
  }
  Document& init() {
    doc.apply(PagesMessage{std::make_shared<ProgressArray>(6)});
    return doc;
  }
  /// How many of its results the first page's record holds.
  uint64_t in_record() const {
    return record.solid_meshes.size() + record.line_meshes.size() + record.image_meshes.size() +
           record.glyph_meshes.size() + uint64_t(!record.transparent.commands.empty());
  }
  /// The packed results, unpacked, are the ones sent.
  bool packed_as_sent() const {
    std::vector<Flat> flats;
    for (const SharedParkedResult& p : parked.results) {
      auto r = restore(*p);
      if (!r.ok()) return false;
      flats.push_back(flatten(*r));
    }
    return sorted_flats(flats) == sorted_flats(originals);
  }
};

}  // namespace

TEST_F(ParkedAssets, TheShownPageIsPackedOnceTheViewLeavesItAndComesBackAsItWas) {
  ShownPageDocument shown;
  ASSERT_EQ(shown.page0.size(), 5u);
  Document& doc = shown.doc;
  const ParkedPage& parked = shown.parked;
  const PageAssets& record = shown.record;
  const std::vector<PageResult>& page0 = shown.page0;
  auto in_record = [&] { return shown.in_record(); };
  auto packed_as_sent = [&] { return shown.packed_as_sent(); };
  // As the document update does every frame, until `done` holds.
  auto frames_until = [&](auto done) {
    return kd_test::wait_until(done, [&] {
      doc.poll_restores();
      doc.keep_pages_near_view();
    });
  };

  // Four results arrive while the view is on the page: drawn at once, nothing packed.
  for (size_t i = 0; i < 4; ++i) doc.apply(ShownPageResultMessage{page0[i], 0});
  EXPECT_EQ(in_record(), 4u);
  EXPECT_TRUE(parked.results.empty());
  EXPECT_EQ(parked.unparked.size(), 4u);
  const std::vector<uint8_t> texels = *record.glyph_meshes.at(0).atlas_pages.at(0).image.value()->data;
  EXPECT_FALSE(texels.empty());

  // The view moves three pages on: the record is emptied and every result
  // ends up packed.
  doc.current_page = 3;
  doc.keep_pages_near_view();
  EXPECT_EQ(in_record(), 0u);
  // The last result arrives with the view away: packed, not drawn.
  doc.apply(ShownPageResultMessage{page0[4], 0});
  EXPECT_EQ(in_record(), 0u);
  ASSERT_TRUE(frames_until([&] { return parked.results.size() == 5 && parked.parking == 0; }))
      << parked.results.size() << " of 5 results packed";
  EXPECT_TRUE(parked.unparked.empty());
  EXPECT_EQ(in_record(), 0u);
  EXPECT_TRUE(packed_as_sent());
  // Its kinds were noted all the same, for the pipelines.
  EXPECT_FALSE(doc.draw_kinds.transparent.empty());

  // Back on the page: everything is unpacked again, the glyph atlas's texels too.
  doc.current_page = 0;
  doc.keep_pages_near_view();
  ASSERT_TRUE(frames_until([&] { return !doc.restores_pending() && in_record() == 5; })) << in_record();
  EXPECT_EQ(*record.glyph_meshes.at(0).atlas_pages.at(0).image.value()->data, texels);
  EXPECT_FALSE(parked.failed);
}

TEST_F(ParkedAssets, AReturnBeforeTheShownPageIsPackedDrawsItAtOnce) {
  ShownPageDocument shown;
  ASSERT_EQ(shown.page0.size(), 5u);
  Document& doc = shown.doc;
  const ParkedPage& parked = shown.parked;
  const PageAssets& record = shown.record;
  auto in_record = [&] { return shown.in_record(); };
  auto packing_done = [&] {
    return kd_test::wait_until([&] { return parked.parking == 0; }, [&] { doc.poll_restores(); });
  };
  for (const PageResult& r : shown.page0) doc.apply(ShownPageResultMessage{r, 0});
  ASSERT_EQ(in_record(), 5u);
  const std::vector<uint8_t> texels = *record.glyph_meshes.at(0).atlas_pages.at(0).image.value()->data;

  // Leave, and come back (as a page switch does) before the packed copy is in:
  // drawn in that same frame, with nothing to unpack.
  for (const bool by_switch : {true, false}) {
    SCOPED_TRACE(by_switch ? "a page switch" : "the frame's update");
    doc.current_page = 3;
    doc.keep_pages_near_view();
    EXPECT_EQ(in_record(), 0u);
    EXPECT_EQ(parked.leaving.size(), 5u);
    doc.current_page = 0;
    if (by_switch)
      doc.unpack_now(0);
    else
      doc.keep_pages_near_view();
    EXPECT_EQ(in_record(), 5u);
    EXPECT_EQ(*record.glyph_meshes.at(0).atlas_pages.at(0).image.value()->data, texels);
    EXPECT_EQ(parked.unparked.size(), 5u) << "packed again when next left";
    // The copy packed meanwhile is dropped: the record holds these results.
    ASSERT_TRUE(packing_done());
    EXPECT_TRUE(parked.results.empty());
    doc.keep_pages_near_view();
    EXPECT_EQ(in_record(), 5u) << "nothing unpacked twice";
  }

  // Left for good this time: packed once, as sent.
  doc.current_page = 3;
  doc.keep_pages_near_view();
  ASSERT_TRUE(packing_done());
  EXPECT_TRUE(parked.leaving.empty());
  EXPECT_EQ(parked.results.size(), 5u);
  EXPECT_TRUE(shown.packed_as_sent());
}
