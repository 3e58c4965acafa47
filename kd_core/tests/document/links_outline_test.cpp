/*
 * Tests the conversion of MuPDF destinations, links and outlines into the plugin's own link
 * targets, page links and flat outline entries. The first tests feed hand-made structs to the pure
 * conversion functions. The later ones build a PDF in memory with PdfWriter, open it through
 * MuPDF, load its page links or outline, convert them and drop the MuPDF objects. Expected y
 * values are negated throughout, because the converted coordinates have y pointing up while
 * MuPDF's point down.
 */
#include <gtest/gtest.h>

#include "support/pdf_documents.hpp"

#include <cmath>

#include "kd_mupdf/context.hpp"
#include "kd_mupdf/outline.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/common/links.hpp"

using namespace kd_core::plugins::document;
using kd_mupdf::ResolvedDest;

namespace {

// Reports an open error as a non-fatal failure, since gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller therefore checks the pointer itself, and releases the
// document with fz_drop_document.
fz_document* open_pdf(const std::string& bytes) {
  std::optional<kd_mupdf::MuPdfError> error;
  fz_document* doc = kd_test::open_pdf(bytes, &error);
  EXPECT_FALSE(error);
  return doc;
}

// Index of the first page of each chapter. With the 20 pages the tests pass in, the chapters hold
// 5, 7 and 8 pages, and chapter 2, page 3 is page 12 + 3 = 15 of the document.
const std::vector<uint64_t> kChapters{0, 5, 12};

}  // namespace

TEST(LinkTargets, DestinationsConvertByKind) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The dest values run kind, chapter, page, x, y, width, height, zoom. In the FitR row, x 10 with
  // width -4 spans 6 to 10, and y 20 with height -6 spans 14 to 20, which negates to -20 to -14,
  // so negative sizes must come out ordered. Zoom arrives in percent and leaves as a factor: 150
  // becomes 1.5, and 0 becomes NaN.
  struct Case {
    ResolvedDest dest;
    LinkTargetKind kind;
    uint64_t page;
    std::array<float, 4> params;  // NaN: must be NaN; only the kind's params are checked
    int checked;
  } cases[] = {
      {{0, 0, 2, 0, 0, 0, 0, 0}, LinkTargetKind::Fit, 2, {}, 0},
      {{1, 1, 0, 0, 0, 0, 0, 0}, LinkTargetKind::Fit, 5, {}, 0},
      {{2, 2, 3, 1, 40, 0, 0, 0}, LinkTargetKind::FitH, 15, {-40}, 1},
      {{3, 0, 0, 1, 40, 0, 0, 0}, LinkTargetKind::FitH, 0, {-40}, 1},
      {{4, 0, 0, 7, 40, 0, 0, 0}, LinkTargetKind::FitV, 0, {7}, 1},
      {{5, 0, 0, 7, 40, 0, 0, 0}, LinkTargetKind::FitV, 0, {7}, 1},
      {{6, 0, 1, 10, 20, -4, -6, 0}, LinkTargetKind::FitR, 1, {6, -20, 10, -14}, 4},
      {{7, 0, 0, 3, 4, 0, 0, 150}, LinkTargetKind::Xyz, 0, {3, -4, 1.5f}, 3},
      {{7, 0, 0, 3, 4, 0, 0, 0}, LinkTargetKind::Xyz, 0, {3, -4, nan}, 3},
  };
  for (const Case& c : cases) {
    auto t = link_target_from_dest(c.dest, kChapters, 20);
    ASSERT_TRUE(t.has_value()) << c.dest.kind;
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->page, c.page);
    for (int i = 0; i < c.checked; ++i) {
      // NaN compares unequal even to itself, so it needs its own check.
      if (std::isnan(c.params[size_t(i)]))
        EXPECT_TRUE(std::isnan(t->params[size_t(i)]));
      else
        EXPECT_FLOAT_EQ(t->params[size_t(i)], c.params[size_t(i)]) << "kind " << c.dest.kind << " param " << i;
    }
  }
}

TEST(LinkTargets, UnresolvedDestinationsHaveNoTarget) {
  // Chapter -1 is MuPDF's "could not resolve"; a page before the first or past
  // the last page would index outside the document.
  EXPECT_FALSE(link_target_from_dest({0, -1, -1, 0, 0, 0, 0, 0}, kChapters, 20));
  // Only chapters 0 to 2 exist.
  EXPECT_FALSE(link_target_from_dest({0, 3, 0, 0, 0, 0, 0, 0}, kChapters, 20));
  // The sum 5 - 1 = 4 would be a valid page of chapter 0, so the negative page has to be rejected
  // before the chapter's start is added.
  EXPECT_FALSE(link_target_from_dest({0, 1, -1, 0, 0, 0, 0, 0}, kChapters, 20));
  // 12 + 9 = 21 lies past the last page, 19.
  EXPECT_FALSE(link_target_from_dest({0, 2, 9, 0, 0, 0, 0, 0}, kChapters, 20));
  // Destination kinds end at 7 (XYZ), so 8 is unknown even though its page is valid.
  EXPECT_FALSE(link_target_from_dest({8, 0, 0, 0, 0, 0, 0, 0}, kChapters, 20));
}

TEST(LinkTargets, RectanglesFlipAndIgnoreNaN) {
  // Negating y swaps which edge is lower: 20 to 40 becomes -40 to -20.
  EXPECT_EQ(flip_rect(10, 20, 30, 40), (std::array<float, 4>{10, -40, 30, -20}));
  // Corners given in the opposite order yield the same rectangle.
  EXPECT_EQ(flip_rect(30, 40, 10, 20), (std::array<float, 4>{10, -40, 30, -20}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN coordinate gives way to the other one on its axis, so both x values become 30.
  EXPECT_EQ(flip_rect(nan, 20, 30, 40), (std::array<float, 4>{30, -40, 30, -20}));
}

TEST(Outline, FlattensInPreOrderWithSubtreeEnds) {
  using kd_mupdf::OutlineNode;
  // Kind 8 gives C and D no page target. C still has a URI and becomes an entry of kind 1, while D
  // has neither and becomes kind 2.
  OutlineNode a{"A", {}, {}, 0, 0, 0}, b{"B", {}, {}, 0, 0, 1}, c{"C", {}, std::string("https://x"), 8},
      d{"D", {}, {}, 8};
  // This copies b and c, so they must be complete by now.
  a.children = {b, c};
  auto entries = flatten_outline({a, d}, kChapters, 20);
  ASSERT_EQ(entries.size(), 4u);
  // subtree_end is the index of the first entry after an item's descendants: A at 0 has B and C
  // below it, so 3. D is last with nothing following, and gets this marker instead of an index.
  const uint32_t none = OutlineEntry::kNoSubtreeEnd;
  std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> want = {
      {"A", 0, 3, 0}, {"B", 1, 2, 0}, {"C", 1, 3, 1}, {"D", 0, none, 2}};
  for (size_t i = 0; i < want.size(); ++i) {
    auto [title, level, end, kind] = want[i];
    EXPECT_EQ(entries[i].title, title);
    EXPECT_EQ(entries[i].level, level) << title;
    EXPECT_EQ(entries[i].subtree_end, end) << title;
    EXPECT_EQ(entries[i].kind, kind) << title;
  }
  EXPECT_EQ(entries[1].target.page, 1u);
  EXPECT_EQ(entries[2].uri, "https://x");
}

TEST(Outline, ReadsAGeneratedDocumentsOutline) {
  kd_testing::PdfWriter w;
  for (int i = 0; i < 4; ++i) w.add_page({612, 792, kd_testing::content::fill_rect(0, 0, 10, 10, 1, 0, 0), {}});
  kd_testing::PdfOutlineItem chapter{"Chapter \xff one", 1, "", false, {}};
  chapter.children.push_back({"Section", 2, "", false, {}});
  w.add_outline(chapter);
  w.add_outline({"", std::nullopt, "", true, {}});               // no title at all
  w.add_outline({"Web", std::nullopt, "https://example.org/", false, {}});
  fz_document* doc = open_pdf(w.build());
  ASSERT_NE(doc, nullptr);
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  fz_outline* outline = try_load_outline(ctx, doc, slot.out());
  ASSERT_FALSE(slot.failed());
  ASSERT_NE(outline, nullptr);
  auto nodes = kd_mupdf::convert_outline(ctx, doc, outline);
  // The nodes are read after this drop, so they must not point into the MuPDF outline.
  fz_drop_outline(ctx, outline);
  // A single chapter starting at page 0 makes chapter pages and document pages the same.
  auto entries = flatten_outline(std::move(nodes), std::vector<uint64_t>{0}, 4);
  ASSERT_EQ(entries.size(), 4u);
  // PDF text strings are PDFDocEncoding: byte 0xFF is U+00FF.
  EXPECT_EQ(entries[0].title, "Chapter \xC3\xBF one");
  EXPECT_EQ(entries[0].kind, 0u);
  EXPECT_EQ(entries[0].target.page, 1u);
  // Its one child sits at index 1, so the subtree ends at 2.
  EXPECT_EQ(entries[0].subtree_end, 2u);
  EXPECT_EQ(entries[1].title, "Section");
  EXPECT_EQ(entries[1].target.page, 2u);
  EXPECT_EQ(entries[2].title, "");
  EXPECT_EQ(entries[2].kind, 2u);
  EXPECT_EQ(entries[3].kind, 1u);
  EXPECT_EQ(entries[3].uri, "https://example.org/");
  fz_drop_document(ctx, doc);
}

TEST(Links, PageLinksConvertWithTargetsAndRectangles) {
  kd_testing::PdfWriter w;
  kd_testing::PdfPage p0{612, 792, "", {}};
  p0.links.push_back({10, 20, 30, 40, 2, "", ""});
  p0.links.push_back({50, 60, 70, 80, std::nullopt, "https://example.org/\xff", ""});
  w.add_page(p0);
  w.add_page({});
  w.add_page({});
  fz_document* doc = open_pdf(w.build());
  ASSERT_NE(doc, nullptr);
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  fz_page* page = try_load_page(ctx, doc, 0, slot.out());
  fz_link* links = try_load_links(ctx, page, slot.out());
  ASSERT_FALSE(slot.failed());
  auto list = convert_links(ctx, doc, page, links, std::vector<uint64_t>{0}, 3);
  fz_drop_link(ctx, links);
  fz_drop_page(ctx, page);
  ASSERT_EQ(list.size(), 2u);
  // MuPDF's page space has y down: rect (10, 20, 30, 40) in PDF space is
  // (10, 752, 30, 772) there, flipped to (10, -772, 30, -752).
  EXPECT_EQ(list[0].kind, 0u);
  EXPECT_EQ(list[0].target.page, 2u);
  EXPECT_EQ(list[0].rect, (std::array<float, 4>{10, -772, 30, -752}));
  EXPECT_EQ(list[1].kind, 1u);
  EXPECT_EQ(list[1].uri, "https://example.org/\xC3\xBF");  // PDFDocEncoding
  PageLinkTree tree(list.begin(), list.end());
  EXPECT_EQ(tree.size(), 2u);
  std::vector<PageLink> hit;
  // The point lies in the first rectangle only; the second one flips to (50, -732, 70, -712).
  tree.query(bgi::intersects(LinkPoint(20, -760)), std::back_inserter(hit));
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].target.page, 2u);
  fz_drop_document(ctx, doc);
}

// Each view is reached in four ways: a link and an outline item, each with a direct and a named or
// action destination. All four must give the same zoom.
TEST(Links, AnXyzZoomOfZeroOrNullKeepsTheZoomInLinksAndOutline) {
  // MuPDF reports a PDF zoom of 0 as 100 %; 0, null and none all mean "keep".
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::string view;
    float zoom;  // NaN: keep
  } cases[] = {
      {"zoom 0", "/XYZ 0 792 0", nan},
      {"zoom null", "/XYZ 0 792 null", nan},
      {"no zoom", "/XYZ 0 792", nan},
      {"zoom 2 (200 %)", "/XYZ 0 792 2", 2.0f},
      {"zoom 1 (100 %)", "/XYZ 0 792 1", 1.0f},
  };
  kd_testing::PdfWriter w;
  kd_testing::PdfPage p0{612, 792, "", {}};
  int i = 0;
  for (const Case& c : cases) {
    // Rows are 40 apart and 20 high, so the link rectangles do not overlap.
    const double y = 700 - 40 * i;
    p0.links.push_back({10, y, 30, y + 20, 1, "", "", c.view});
    // The index keeps the names distinct, so that each one leads to its own case's view.
    p0.links.push_back({50, y, 70, y + 20, 1, "", "link" + std::to_string(i), c.view});
    w.add_outline({c.what, 1, "", false, {}, "", c.view});
    w.add_outline({c.what, 1, "", false, {}, "item" + std::to_string(i), c.view});
    ++i;
  }
  w.add_page(p0);
  w.add_page({});
  fz_document* doc = open_pdf(w.build());
  ASSERT_NE(doc, nullptr);
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  fz_page* page = try_load_page(ctx, doc, 0, slot.out());
  fz_link* links = try_load_links(ctx, page, slot.out());
  fz_outline* outline = try_load_outline(ctx, doc, slot.out());
  ASSERT_FALSE(slot.failed());
  // Conversion takes the page as well as the links, so both are dropped only afterwards.
  auto list = convert_links(ctx, doc, page, links, std::vector<uint64_t>{0}, 2);
  auto entries = flatten_outline(kd_mupdf::convert_outline(ctx, doc, outline), std::vector<uint64_t>{0}, 2);
  fz_drop_outline(ctx, outline);
  fz_drop_link(ctx, links);
  fz_drop_page(ctx, page);
  ASSERT_EQ(list.size(), 2 * std::size(cases));
  ASSERT_EQ(entries.size(), 2 * std::size(cases));
  auto expect_zoom = [](const LinkTarget& t, const Case& c, const char* how) {
    EXPECT_EQ(t.kind, LinkTargetKind::Xyz) << c.what << how;
    EXPECT_EQ(t.page, 1u) << c.what << how;
    if (std::isnan(c.zoom))
      EXPECT_TRUE(std::isnan(t.params[2])) << c.what << how << ": zoom " << t.params[2];
    else
      EXPECT_FLOAT_EQ(t.params[2], c.zoom) << c.what << how;
  };
  // Case k owns positions 2k and 2k + 1 in both lists, which relies on links and outline items
  // keeping the order they were added in.
  for (size_t k = 0; k < std::size(cases); ++k) {
    ASSERT_EQ(list[2 * k].kind, 0u);
    ASSERT_EQ(list[2 * k + 1].kind, 0u);
    expect_zoom(list[2 * k].target, cases[k], ", a link's destination");
    expect_zoom(list[2 * k + 1].target, cases[k], ", a link's named destination");
    ASSERT_EQ(entries[2 * k].kind, 0u);
    ASSERT_EQ(entries[2 * k + 1].kind, 0u);
    expect_zoom(entries[2 * k].target, cases[k], ", an outline item's destination");
    expect_zoom(entries[2 * k + 1].target, cases[k], ", an outline item's GoTo action");
  }
  fz_drop_document(ctx, doc);
}
