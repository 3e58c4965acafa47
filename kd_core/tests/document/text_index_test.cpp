// Page and document text indexes: joining a page's pieces, the lowered copy
// and its suffix table, the document index over every page, the page-text
// collection, and a load whose failed page still lets the document text arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "support/text_pieces.hpp"
#include "plugins/document/common/text_index.hpp"

using namespace kd_core::plugins::document;
using namespace kd_test;
namespace pc = kd_testing::content;

namespace {

/// The index's invariants: clusters cover bytes and boxes without gaps, both
/// maps point back, segments cover the text in order, trees hold their boxes.
void expect_consistent(const TextIndex& x) {
  // The maps and tables are indexed by byte offset below, so their sizes must match the text
  // first. A fatal assertion in a helper returns from the helper alone: the calling test goes on
  // after it.
  ASSERT_EQ(x.byte_clusters.size(), x.text.size());
  ASSERT_EQ(x.search.size(), x.text.size());
  ASSERT_EQ(x.suffixes.size(), x.text.size());
  // Running ends of the previous cluster. Since a cluster must start exactly where the one before
  // it stopped, both a gap and an overlap show up as a wrong start.
  uint32_t byte = 0, box = 0;
  for (uint32_t i = 0; i < x.clusters.size(); ++i) {
    EXPECT_EQ(x.clusters[i].byte_start, byte);
    EXPECT_EQ(x.clusters[i].box_start, box);
    for (uint32_t b = x.clusters[i].byte_start; b < x.clusters[i].byte_end; ++b) EXPECT_EQ(x.byte_clusters[b], i);
    for (uint32_t b = x.clusters[i].box_start; b < x.clusters[i].box_end; ++b) EXPECT_EQ(x.boxes[b].cluster, i);
    byte = x.clusters[i].byte_end;
    box = x.clusters[i].box_end;
  }
  // Closes the tail: without these two checks, clusters that stop short of the last byte or box
  // would pass the loop above.
  EXPECT_EQ(byte, x.text.size());
  EXPECT_EQ(box, x.boxes.size());
  // Trees run parallel to segments, one for each page, so a segment's index also picks its tree.
  ASSERT_EQ(x.trees.size(), x.segments.size());
  uint32_t seg_byte = 0, seg_box = 0;
  for (size_t s = 0; s < x.segments.size(); ++s) {
    EXPECT_EQ(x.segments[s].byte_start, seg_byte);
    EXPECT_EQ(x.segments[s].box_start, seg_box);
    seg_byte = x.segments[s].byte_end;
    seg_box = x.segments[s].box_end;
    ASSERT_TRUE(x.trees[s]);
    // The entry count must equal the segment's box count. Taken with the bound on the entry's
    // number below, a tree cannot hold boxes of a neighbouring page.
    EXPECT_EQ(x.trees[s]->size(), x.segments[s].box_end - x.segments[s].box_start);
    for (const ClusterBoxEntry& e : *x.trees[s]) {
      EXPECT_LT(e.box, x.segments[s].box_end - x.segments[s].box_start);
      // A tree entry numbers its box from the segment's first box, so the segment's start is added
      // to reach the box in the whole index.
      const ClusterBox& b = x.boxes[x.segments[s].box_start + e.box];
      // The envelope stored in the tree is computed again from the box's own geometry, which
      // catches a tree built before a box was changed or with entries swapped.
      EXPECT_TRUE(boost::geometry::equals(e.envelope, envelope(b.origin, b.advance, b.up)));
    }
  }
  EXPECT_EQ(seg_byte, x.text.size());
  EXPECT_EQ(seg_box, x.boxes.size());
}

}  // namespace

// A page without pieces still gets one segment, carrying its page number with empty ranges, and a
// tree that exists but holds nothing. Code that looks up a segment or tree by page can therefore
// do so without a special case for blank pages.
TEST(TextIndex, PageWithoutTextIsAnEmptyIndex) {
  const TextIndex x = page_text_index(4, join_page_spans({}));
  EXPECT_TRUE(x.text.empty());
  EXPECT_TRUE(x.search.empty());
  EXPECT_TRUE(x.suffixes.empty());
  EXPECT_TRUE(x.boxes.empty());
  EXPECT_TRUE(x.clusters.empty());
  ASSERT_EQ(x.segments.size(), 1u);
  EXPECT_EQ(x.segments[0], (TextSegment{4, 0, 0, 0, 0}));
  EXPECT_TRUE(x.trees[0]->empty());
  EXPECT_TRUE(x.occurrences("a").empty());
}

// Pieces "ab" (ending at x = 10 on y = 0) and a second piece placed by the case.
TEST(TextIndex, PiecesJoinWithTheSeparatorTheirGeometryImplies) {
  // Glyphs here are 5 wide, so "ab" covers x 0 to 10. A second piece at 15 leaves a gap of 5 and
  // gets a space with a box; at 30 the gap is 20 and the space has no box; at 10.5 the gap of 0.5
  // gives no space but still joins; at 7 it steps back by 3 and gives neither.
  struct Case {
    const char* name;
    PageTextPiece second;
    std::string text;
    bool space_box;     // the separator space has a box
    int first_joins;    // joins of the second piece's first box
  } cases[] = {
      {"half a glyph apart on the baseline", piece(2, "cd", 15), "ab cd", true, 1},
      {"next line", piece(2, "cd", 0, -12), "ab cd", false, 0},
      {"slightly back on the line", piece(2, "cd", 7), "abcd", false, 0},
      {"touching on the line", piece(2, "cd", 10.5f), "abcd", false, 1},
      {"far along the line", piece(2, "cd", 30), "ab cd", false, 0},
      {"no boxes, though on a new line", boxless(2, "cd"), "abcd", false, -1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Given out of order: the batch number decides.
    TextIndexBuilder page = join_page_spans(pieces({c.second, piece(1, "ab", 0)}));
    const TextIndex x = page_text_index(0, page);
    // Run for each case, because a separator without a box is a cluster with bytes but an empty
    // box range, and the invariants have to hold for that too.
    expect_consistent(x);
    EXPECT_EQ(x.text, c.text);
    // A missing space needs no failure of its own here: the comparison of the whole text has
    // already decided whether one was expected.
    const size_t space = x.text.find(' ');
    if (space != std::string::npos) {
      // From byte to cluster to box range: this is the path by which a text position finds its
      // geometry, and it may end in an empty range.
      const TextCluster& sc = x.clusters[x.byte_clusters[space]];
      EXPECT_EQ(sc.box_end - sc.box_start, c.space_box ? 1u : 0u);
      if (c.space_box) {
        const ClusterBox& b = x.boxes[sc.box_start];
        EXPECT_FLOAT_EQ(b.origin.x, 10);  // from the end of "b"
        // The space's box fills the gap exactly: the second piece starts at 15 and "b" ends at 10,
        // which leaves 5.
        EXPECT_FLOAT_EQ(b.advance.x, 5);
        EXPECT_FLOAT_EQ(b.up.y, 10);  // the previous glyph's up
        EXPECT_EQ(b.joins, 1);
      }
    }
    // A negative value marks the case whose second piece has no boxes. Its cluster's box range is
    // empty, so the box at its start would not belong to it and must not be read.
    if (c.first_joins >= 0) {
      const TextCluster& cc = x.clusters[x.byte_clusters[x.text.find('c')]];
      EXPECT_EQ(x.boxes[cc.box_start].joins, c.first_joins);
    }
  }
}

TEST(TextIndex, LoweredCopyAndSuffixTable) {
  // The characters @ [ ` { are the direct neighbours of A, Z, a and z in ASCII, so a range check
  // that is off by one at either end would change one of them. The umlauts take two bytes each,
  // which shifts the offsets expected below.
  const std::string text = "Grüße ÄÖ aAbB zZ @[`{ banana";
  TextIndexBuilder b;
  b.push_run(text, 0);
  const TextIndex x = page_text_index(0, b);
  ASSERT_EQ(x.search.size(), text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, which would make the bytes of the umlauts negative. The cast
    // compares them as values from 128 up.
    const auto c = uint8_t(text[i]);
    EXPECT_EQ(uint8_t(x.search[i]), c >= 'A' && c <= 'Z' ? c + 32 : c) << i;
  }
  // Every suffix in strict byte order.
  std::vector<uint32_t> expected(text.size());
  for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  // String views compare as unsigned bytes, and a suffix that is a prefix of another sorts first.
  // No two suffixes have the same length, so there are no ties and the expected order is unique.
  std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t c) {
    return std::string_view(x.search).substr(a) < std::string_view(x.search).substr(c);
  });
  EXPECT_EQ(x.suffixes, expected);

  // Occurrences come back in the order of the suffix table, not of the text: for "ana" the suffix
  // at 29, "ana", sorts before the one at 27, "anana". Sorting the copy makes the offsets
  // comparable.
  auto found = [&](std::string_view q) {
    auto span = x.occurrences(q);
    std::vector<uint32_t> v(span.begin(), span.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(found("ana"), (std::vector<uint32_t>{27, 29}));  // overlapping
  EXPECT_EQ(found("ab"), (std::vector<uint32_t>{14}));
  EXPECT_EQ(found("AB"), (std::vector<uint32_t>{})) << "queries arrive lowered";
  // An empty query is a prefix of every suffix, yet it must find nothing rather than every
  // position.
  EXPECT_EQ(found(""), (std::vector<uint32_t>{}));
  // Longer by one byte than what is left of the text at "banana", so the comparison has to stop at
  // the end of the text without counting it as a match.
  EXPECT_EQ(found("bananas"), (std::vector<uint32_t>{}));
  EXPECT_EQ(found("\xC3\x84"), (std::vector<uint32_t>{8})) << "non-ASCII keeps its case";
}

TEST(TextIndex, SuffixTablesOfShortAndLongTexts) {
  // Short texts are sorted by comparison, long ones by the suffix sorter.
  for (size_t n : {1u, 2u, 100u, 1024u, 1025u, 5000u}) {
    std::string text(n, 'a');
    // Seeding from the length makes the text the same on each run, so a failure at one size can be
    // repeated. The unsigned arithmetic wraps by definition.
    uint32_t seed = uint32_t(n);
    for (char& c : text) {
      seed = seed * 1664525u + 1013904223u;
      // The top two bits give 0 to 3, which picks one of the four characters and not the literal's
      // terminator. For a length of 1 the seed becomes 1015568748, below 2^30, so the text is "a".
      // So few different characters give many repeated stretches, where suffixes differ late.
      c = "ab \xC3"[seed >> 30];
    }
    std::vector<uint32_t> expected(n);
    for (uint32_t i = 0; i < n; ++i) expected[i] = i;
    std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
      return std::string_view(text).substr(a) < std::string_view(text).substr(b);
    });
    // Whatever way the table was built, it must equal the plainly sorted one, so the two methods
    // cannot differ in how they order bytes above 127 or suffixes that end early.
    EXPECT_EQ(suffix_table(text), expected) << n;
  }
  EXPECT_TRUE(suffix_table("").empty());
}

TEST(TextIndex, DocumentIndexJoinsPagesWithoutSeparators) {
  std::vector<PageTextPiece> pages;
  // Pages are handed over as 2, 0, 1, so the joined text comes out right only if the page number
  // decides the order. The pages also lie at different heights, which would mean a line break
  // within one page but adds no space between pages.
  for (uint64_t p : {2u, 0u, 1u}) {
    const std::string words[] = {"Hello ", "world", "again"};
    pages.push_back({p, join_page_spans(pieces({piece(0, words[p], 0, -20.0f * float(p))}))});
  }
  const std::optional<TextIndex> doc = document_text_index(std::move(pages));
  ASSERT_TRUE(doc.has_value());
  expect_consistent(*doc);
  EXPECT_EQ(doc->text, "Hello worldagain");
  ASSERT_EQ(doc->segments.size(), 3u);
  // "Hello " has 6 bytes and the other words 5, so the pages end at 6, 11 and 16. One box for each
  // letter, and for the space that is part of the piece, makes the box ranges equal to the byte
  // ranges.
  EXPECT_EQ(doc->segments[0], (TextSegment{0, 0, 6, 0, 6}));
  EXPECT_EQ(doc->segments[1], (TextSegment{1, 6, 11, 6, 11}));
  EXPECT_EQ(doc->segments[2], (TextSegment{2, 11, 16, 11, 16}));
  // Each page's tree numbers its boxes from the page's first.
  std::vector<uint32_t> page1;
  // The tree's own numbers 0 to 4 plus the segment's first box, 6, give 6 to 10.
  for (const ClusterBoxEntry& e : *doc->trees[1]) page1.push_back(doc->segments[1].box_start + e.box);
  std::sort(page1.begin(), page1.end());
  EXPECT_EQ(page1, (std::vector<uint32_t>{6, 7, 8, 9, 10}));
  // Segment ends are exclusive: byte 5 is the last of page 0, while byte 6, where page 0 ends,
  // already belongs to page 1.
  EXPECT_EQ(doc->segment_of(5), 0u);
  EXPECT_EQ(doc->segment_of(6), 1u);
  EXPECT_EQ(doc->segment_of(15), 2u);
}

// The document's lists are placed page by page; they must be what appending
// every page cluster by cluster gives, and a page whose clusters leave a byte
// uncovered is still joined that way.
TEST(TextIndex, DocumentIndexEqualsTheClusterByClusterJoin) {
  // A factory rather than a shared value, because joining consumes the builders. Each call gives
  // fresh, equal input, so the index and its reference start from the same pages.
  auto page_builders = [] {
    std::vector<PageTextPiece> pages;
    pages.push_back({0, join_page_spans(pieces({piece(1, "ab", 0), piece(2, "cd", 15)}))});     // a space box
    pages.push_back({1, join_page_spans(pieces({piece(1, "ef", 0), piece(2, "gh", 0, -12)}))});  // a break
    pages.push_back({2, join_page_spans({})});                                                  // no text
    pages.push_back({3, join_page_spans(pieces({piece(1, "ij", 0), boxless(2, "kl")}))});       // boxless
    return pages;
  };
  // The plain way to join: append the pages one after another to a single builder. It serves as
  // the yardstick for the faster placement.
  auto reference = [](std::vector<PageTextPiece> pages) {
    TextIndexBuilder doc;
    for (PageTextPiece& p : pages) doc.append_span(std::move(p.builder));
    return doc;
  };
  auto expect_equal = [](const TextIndex& x, const TextIndexBuilder& r) {
    EXPECT_EQ(x.text, r.text);
    EXPECT_EQ(x.byte_clusters, r.byte_clusters);
    EXPECT_EQ(x.clusters, r.clusters);
    // Fatal, since the loop below reads both box lists by the same index. It leaves just this
    // lambda, so the test carries on.
    ASSERT_EQ(x.boxes.size(), r.boxes.size());
    for (size_t i = 0; i < r.boxes.size(); ++i) {
      EXPECT_EQ(x.boxes[i].origin, r.boxes[i].origin) << i;
      EXPECT_EQ(x.boxes[i].advance, r.boxes[i].advance) << i;
      EXPECT_EQ(x.boxes[i].up, r.boxes[i].up) << i;
      EXPECT_EQ(x.boxes[i].cluster, r.boxes[i].cluster) << i;
      EXPECT_EQ(x.boxes[i].joins, r.boxes[i].joins) << i;
    }
  };
  {
    SCOPED_TRACE("joined pages");
    const std::optional<TextIndex> doc = document_text_index(page_builders());
    ASSERT_TRUE(doc.has_value());
    expect_consistent(*doc);
    // The four pages read "ab cd", "ef gh", nothing and "ijkl", 14 bytes in all. The empty page in
    // the middle must not move the ones after it.
    EXPECT_EQ(doc->text, "ab cdef ghijkl");
    expect_equal(*doc, reference(page_builders()));
  }
  {
    SCOPED_TRACE("a page with a byte no cluster covers");
    // Shrinking the first cluster of page 1 from one byte to none leaves the "e" in the page's
    // text with no cluster pointing at it. Ranges can then no longer be copied over with a fixed
    // shift.
    auto with_gap = [&] {
      std::vector<PageTextPiece> pages = page_builders();
      // Its first cluster gives up its byte: the byte is dropped.
      pages[1].builder.clusters.at(0).byte_end -= 1;
      return pages;
    };
    const std::optional<TextIndex> doc = document_text_index(with_gap());
    ASSERT_TRUE(doc.has_value());
    expect_consistent(*doc);
    // One byte less than the intact pages give, 13 instead of 14. The check against the reference
    // built from the same damaged pages then shows that the rest agrees.
    EXPECT_EQ(doc->text.size(), reference(page_builders()).text.size() - 1);
    expect_equal(*doc, reference(with_gap()));
  }
}

// The largest 32-bit value still fits and one more does not, for each of the three counts by
// itself. The case of 2^40 has zeros in its lower 32 bits, so a check made after narrowing would
// wrongly accept it.
TEST(TextIndex, PositionsMustFitThirtyTwoBits) {
  constexpr uint64_t kMax = 0xFFFFFFFFull;
  struct Case {
    uint64_t bytes, boxes, clusters;
    bool fits;
  } cases[] = {
      {0, 0, 0, true},           {kMax, kMax, kMax, true},     {kMax + 1, 0, 0, false},
      {0, kMax + 1, 0, false},   {0, 0, kMax + 1, false},      {uint64_t(1) << 40, 1, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fits_text_index(c.bytes, c.boxes, c.clusters), c.fits) << c.bytes << " " << c.boxes << " " << c.clusters;
}

TEST(TextIndex, BoxQueriesLeaveOutBoxesThatOnlyTouch) {
  TextIndexBuilder b = join_page_spans(pieces({piece(0, "abc", 0)}));  // boxes x 0..5, 5..10, 10..15; y -2..8
  const TextIndex x = page_text_index(0, b);
  // Sorted because the tree gives its hits in an order of its own, which the test must not depend
  // on.
  auto hits = [&](std::array<float, 4> r) {
    std::vector<uint32_t> v;
    for (const ClusterBoxEntry& e : boxes_overlapping(*x.trees[0], r)) v.push_back(e.box);
    std::sort(v.begin(), v.end());
    return v;
  };
  // Box 1 covers x 5 to 10 exactly. Boxes 0 and 2 share just the edges at 5 and 10 with the query
  // and stay out; widening it by 1 on both sides brings them in.
  EXPECT_EQ(hits({5, 0, 10, 1}), (std::vector<uint32_t>{1}));
  EXPECT_EQ(hits({4, 0, 11, 1}), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(hits({15, 0, 20, 1}), (std::vector<uint32_t>{}));
  // The boxes end at y = 8, where this query begins, so the rule about touching edges holds
  // upwards as well as sideways.
  EXPECT_EQ(hits({0, 8, 15, 9}), (std::vector<uint32_t>{}));
}

TEST(TextIndex, CollectionCompletesOnceWithEveryPage) {
  PageTextCollection c(3);
  // Pages arrive as 2, 0, 1: what completes the collection is the number of pages received, not
  // the arrival of the last page.
  EXPECT_FALSE(c.add(2, TextIndexBuilder{}).has_value());
  EXPECT_FALSE(c.add(0, TextIndexBuilder{}).has_value());
  auto all = c.add(1, TextIndexBuilder{});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_FALSE(c.add(1, TextIndexBuilder{}).has_value()) << "taken once";
}

namespace {

// Loads run on the global task pools, which are started once for the suite and shut down after its
// last test, not around each one.
class TextIndexLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }

  // Messages are kept in the order of their arrival. The tests match a page's message to its
  // segment by the page number it carries, not by its position here.
  struct Received {
    std::vector<PageTextMessage> pages;
    std::vector<DocumentTextMessage> documents;
  };
  /// Loads a document with text-only post-processing and keeps its text messages.
  static Received load(const std::string& pdf) {
    fz_document* doc = kd_test::open_pdf(pdf);
    EXPECT_NE(doc, nullptr);
    auto [tx, rx] = kd::app::channel<LoaderMessage>();
    // The sender is moved into the loader, so this side keeps none that could hold the channel
    // open. The loop below relies on that: it ends when receiving fails.
    spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), {},
                             std::make_shared<kd_mupdf::CookieHolder>(), finish_page_text_only});
    Received r;
    for (auto m = rx.recv(); m.ok(); m = rx.recv()) {
      // Messages of other kinds match neither line and are dropped. The payload is moved out,
      // which is fine as each message is looked at once.
      if (auto* p = std::get_if<PageTextMessage>(&m.value())) r.pages.push_back(std::move(*p));
      if (auto* d = std::get_if<DocumentTextMessage>(&m.value())) r.documents.push_back(std::move(*d));
    }
    return r;
  }
};

}  // namespace

TEST_F(TextIndexLoad, EveryPageSendsItsTextAndTheDocumentTextFollows) {
  kd_testing::PdfWriter w;
  w.add_page({300, 300, pc::text(20, 200, 12, "First page"), {}});
  w.add_page({300, 300, pc::fill_rect(10, 10, 50, 50, 1, 0, 0), {}});  // no text
  // Two runs 20 units apart in height make two lines, which is why the page reads "Third page"
  // with a space that no run contains.
  w.add_page({300, 300, pc::text(20, 200, 12, "Third") + pc::text(20, 180, 12, "page"), {}});
  const Received r = load(w.build());
  ASSERT_EQ(r.pages.size(), 3u);
  ASSERT_EQ(r.documents.size(), 1u);
  const TextIndex& doc = *r.documents[0].text;
  expect_consistent(doc);
  EXPECT_EQ(doc.text, "First pageThird page");
  ASSERT_EQ(doc.segments.size(), 3u);
  // The page without text has an empty segment between its neighbours, at byte 10 where "First
  // page" ends.
  EXPECT_EQ(doc.segments[1].byte_start, doc.segments[1].byte_end);
  for (const PageTextMessage& m : r.pages) {
    expect_consistent(*m.text);
    ASSERT_EQ(m.text->segments.size(), 1u);
    EXPECT_EQ(m.text->segments[0].page, m.page);
    // A segment can be looked up by page number because pages without text keep theirs; leaving
    // them out would shift the later ones.
    const TextSegment& s = doc.segments[m.page];
    EXPECT_EQ(m.text->text, doc.text.substr(s.byte_start, s.byte_end - s.byte_start));
  }
}

TEST_F(TextIndexLoad, APageThatFailsToLoadStillLetsTheDocumentTextArrive) {
  kd_testing::PdfWriter w;
  for (const char* t : {"Alpha", "Beta", "Gamma"}) w.add_page({300, 300, pc::text(20, 200, 12, t), {}});
  std::string pdf = w.build();
  // The page tree counts a fourth page that it does not hold (same length, so
  // the cross-reference table stays right): loading that page fails.
  const size_t count = pdf.find("/Count 3 ");
  ASSERT_NE(count, std::string::npos);
  // "/Count " is 7 characters long, so this is the digit itself.
  pdf[count + 7] = '4';
  const Received r = load(pdf);
  // The failed page sends no text of its own, but it has to be counted as done, or the document
  // text would wait for it forever.
  EXPECT_EQ(r.pages.size(), 3u);
  ASSERT_EQ(r.documents.size(), 1u);
  const TextIndex& doc = *r.documents[0].text;
  expect_consistent(doc);
  EXPECT_EQ(doc.text, "AlphaBetaGamma");
  ASSERT_EQ(doc.segments.size(), 4u);
  // "Alpha", "Beta" and "Gamma" make 5 + 4 + 5 = 14 bytes. The failed page still has its segment,
  // empty and at the very end.
  EXPECT_EQ(doc.segments[3], (TextSegment{3, 14, 14, 14, 14}));
}

TEST_F(TextIndexLoad, ATypesetManualsDocumentTextIsWholeAndSearchable) {
  // Enough pages that the document index's trees and suffix table are built
  // by several tasks at once.
  const int pages = 40;
  const Received r = load(kd_testing::typeset_manual(pages));
  ASSERT_EQ(r.pages.size(), size_t(pages));
  ASSERT_EQ(r.documents.size(), 1u);
  const TextIndex& doc = *r.documents[0].text;
  expect_consistent(doc);
  ASSERT_EQ(doc.segments.size(), size_t(pages));
  for (const PageTextMessage& m : r.pages) {
    const TextSegment& s = doc.segments[m.page];
    EXPECT_EQ(m.text->text, doc.text.substr(s.byte_start, s.byte_end - s.byte_start)) << "page " << m.page;
    EXPECT_EQ(doc.trees[m.page]->size(), m.text->boxes.size()) << "page " << m.page;
    // The page's own tree, not a second one.
    EXPECT_EQ(doc.trees[m.page], m.text->trees[0]) << "page " << m.page;
  }
  // Kerns inside a word join its letters; the interword glue is a space.
  EXPECT_NE(doc.text.find("CHAPTER 1."), std::string::npos);
  // Strict order between neighbours gives strict order over the whole table, and also rules out a
  // suffix listed twice, without the cost of sorting the text a second time.
  for (size_t i = 1; i < doc.suffixes.size(); ++i)
    ASSERT_LT(std::string_view(doc.search).substr(doc.suffixes[i - 1]),
              std::string_view(doc.search).substr(doc.suffixes[i]))
        << "suffixes " << i - 1 << " and " << i;
  size_t naive = 0;
  // Steps on by one byte, not by the length of the word, so that it counts overlapping places as
  // the index does.
  for (size_t at = doc.search.find("chapter"); at != std::string::npos; at = doc.search.find("chapter", at + 1)) ++naive;
  // Makes sure there is something to compare: with no match at all, the next check would hold as
  // zero equals zero.
  EXPECT_GE(naive, size_t(pages));
  EXPECT_EQ(doc.occurrences("chapter").size(), naive);
}
