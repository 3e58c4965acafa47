// Searching the text indexes: every occurrence with its page, bytes, rectangle
// and highlight quads, checked against MuPDF's own search on a generated
// document; the normalised text; the edge cases of pages, boxes and joins;
// the active match across new results; the document's search requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/app/world.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/loaded_document.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/layers.hpp"
#include "plugins/document/text/text_hit.hpp"
#include "plugins/document/text/text_search.hpp"
#include "plugins/document/text/text_selection.hpp"
#include "support/text_pieces.hpp"

using namespace kd_core::plugins::document;
using namespace kd_test;
namespace pc = kd_testing::content;

namespace {

// The flag that a search reads while it runs. Constant and false, it can be shared by all tests
// that let a search finish.
const std::atomic<bool> kNotCancelled{false};

// Unwraps the result for tests that expect a finished search. If there is none, the failure is
// recorded and empty results are returned, so the test goes on to its own checks instead of
// reading a missing value.
SearchResults search(const std::string& query, const TextSource& source) {
  auto r = run_search(query, source, kNotCancelled);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : SearchResults{};
}

/// One page's index from pieces.
SharedTextIndex page_index(uint64_t page, std::vector<PageTextPiece> pieces) {
  return std::make_shared<const TextIndex>(page_text_index(page, join_page_spans(std::move(pieces))));
}

/// A per-page source and the document source of the same pages.
struct Sources {
  // The same text in the two forms a search accepts: a list of page indexes, as while a document
  // loads, and the single index of the whole document.
  TextSource pages, document;
};
// A page's number is its position in the list. Both sources are made from the same builders, so
// differences between their results come from the search and not from the input.
Sources sources(std::vector<std::vector<PageTextPiece>> per_page) {
  Sources s;
  std::vector<PageTextPiece> joined;
  for (uint64_t p = 0; p < per_page.size(); ++p) {
    TextIndexBuilder b = join_page_spans(std::move(per_page[p]));
    // Must come before the next line: the page index reads the builder, which is then moved into
    // the list for the document index.
    s.pages.pages.push_back(std::make_shared<const TextIndex>(page_text_index(p, b)));
    joined.push_back({p, std::move(b)});
  }
  s.document.document = std::make_shared<const TextIndex>(*document_text_index(std::move(joined)));
  return s;
}

std::string match_text(const SearchResults& r, size_t i) {
  const SearchMatch& m = r.matches[i];
  // The results carry the source they were found in, and the byte range counts from the start of
  // that source's text, which for a document index is the whole document. Reading the original
  // text and not the lowered copy gives the match as drawn.
  return r.source.index_of(m.page)->text.substr(m.byte_start, m.byte_end - m.byte_start);
}

/// The highlight quads of match i: index ranges of its page's mesh.
size_t quads_of(const SearchResults& r, size_t i) {
  const auto it = r.highlights.find(r.matches[i].page);
  // A page whose matches have no quads has no entry at all, which counts as zero quads here.
  if (it == r.highlights.end()) return 0;
  // Matches are numbered over all pages, ranges within one page, so the page's first match is
  // subtracted. If a page's first match is number 3, match 4 uses range 1.
  const auto& range = it->second.ranges.at(i - it->second.first_match);
  // A quad is two triangles, and so six indices.
  return (range.end - range.start) / 6;
}

/// Rectangles of MuPDF's own hits on each page, in our page space (y up).
std::vector<std::vector<std::array<float, 4>>> mupdf_hits(const std::string& pdf, const char* needle) {
  std::vector<std::vector<std::array<float, 4>>> out;
  fz_context* ctx = kd_mupdf::thread_context();
  fz_document* doc = kd_test::open_pdf(pdf);
  if (!doc) return out;
  const int pages = fz_count_pages(ctx, doc);
  for (int p = 0; p < pages; ++p) {
    // Room for 64 quads on a page. MuPDF reports no more than that, so the documents compared here
    // must stay below it.
    fz_quad quads[64];
    int marks[64];
    int n = 0;
    fz_page* page = fz_load_page(ctx, doc, p);
    // The marks tell which quads start a new hit. They are not read afterwards, so each quad
    // counts as one hit, and the needle must not be broken over lines.
    n = fz_search_page(ctx, page, needle, marks, quads, 64);
    fz_drop_page(ctx, page);
    auto& hits = out.emplace_back();
    for (int i = 0; i < n; ++i) {
      const fz_rect r = fz_rect_from_quad(quads[i]);
      // MuPDF's y grows downwards, so the sign changes and the two edges swap to keep the smaller
      // first: 40 to 52 becomes -52 to -40.
      hits.push_back({r.x0, -r.y1, r.x1, -r.y0});
    }
  }
  fz_drop_document(ctx, doc);
  return out;
}

/// The page indexes and the document's index of a real load of `pdf`.
Sources load_texts(const std::string& pdf, size_t pages) {
  Sources out;
  fz_document* doc = kd_test::open_pdf(pdf);
  EXPECT_NE(doc, nullptr);
  if (!doc) return out;
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), {},
                           std::make_shared<kd_mupdf::CookieHolder>(), finish_page_text_only});
  // Slots are made beforehand because messages are stored by page number. A page that sends no
  // text leaves its slot null, and a number beyond the expected count makes at() throw.
  out.pages.pages.resize(pages);
  for (auto m = rx.recv(); m.ok(); m = rx.recv()) {
    if (auto* p = std::get_if<PageTextMessage>(&m.value())) out.pages.pages.at(p->page) = p->text;
    // The document's index goes into its own source and does not replace the page indexes, so a
    // test can search both.
    if (auto* d = std::get_if<DocumentTextMessage>(&m.value())) out.document.document = d->text;
  }
  return out;
}

// Used by the tests that load a file or drive a Document. The plain TEST cases call the search
// directly on indexes built by hand and do without the pools.
class TextSearchLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

}  // namespace

TEST_F(TextSearchLoad, FindsEveryOccurrenceOfAGeneratedDocumentWhereMuPdfDoes) {
  kd_testing::PdfWriter w;
  // Three hits in mixed case on the first page, none on the second and two on the third. The page
  // in the middle shows that page numbers and highlights are not shifted by a page without
  // matches.
  w.add_page({400, 300, pc::text(20, 250, 12, "The quick brown Fox") + pc::text(20, 230, 12, "fox and FOX"), {}});
  w.add_page({400, 300, pc::text(20, 250, 12, "no match here"), {}});
  w.add_page({400, 300, pc::text(40, 150, 20, "fOx jumps over a fox"), {}});
  const std::string pdf = w.build();
  const Sources loaded = load_texts(pdf, 3);
  const TextSource &pages = loaded.pages, &whole = loaded.document;
  ASSERT_TRUE(whole.document);

  const auto theirs = mupdf_hits(pdf, "fox");
  ASSERT_EQ(theirs.size(), 3u);
  for (const TextSource* source : {&pages, &whole}) {
    SCOPED_TRACE(source->is_document() ? "document index" : "page indexes");
    // The query has a capital letter of its own, so it is found only if the search lowers the
    // query as well as the text.
    const SearchResults r = search("Fox", *source);
    ASSERT_EQ(r.matches.size(), theirs[0].size() + theirs[1].size() + theirs[2].size());
    // Runs on over the pages without a reset, so the matches have to come in page order and,
    // within a page, in the order in which MuPDF lists its hits.
    size_t i = 0;
    for (uint64_t page = 0; page < 3; ++page) {
      // A page has highlights exactly when it has hits; no empty entry is made for the page
      // without any.
      EXPECT_EQ(r.highlights.count(page), theirs[page].empty() ? 0u : 1u) << page;
      for (const auto& hit : theirs[page]) {
        ASSERT_LT(i, r.matches.size());
        const SearchMatch& m = r.matches[i];
        EXPECT_EQ(m.page, page);
        EXPECT_EQ(m.byte_end - m.byte_start, 3u);
        std::string text = match_text(r, i);
        lower_ascii(text);
        EXPECT_EQ(text, "fox");
        EXPECT_EQ(quads_of(r, i), 1u);
        // Our boxes run from the font's descender to its ascender, as MuPDF's do.
        EXPECT_NEAR(m.min[0], hit[0], 0.5f);
        EXPECT_NEAR(m.min[1], hit[1], 0.5f);
        EXPECT_NEAR(m.max[0], hit[2], 0.5f);
        EXPECT_NEAR(m.max[1], hit[3], 0.5f);
        ++i;
      }
    }
    // The quads of a page's mesh cover exactly the matches' rectangles.
    for (const auto& [page, h] : r.highlights) {
      // The mesh is shared by all matches of the page, and each match owns a range of its indices.
      const auto& verts = *h.mesh.value()->vertices;
      EXPECT_TRUE(h.mesh.value()->build_immediately);
      for (size_t k = 0; k < h.ranges.size(); ++k) {
        // The same numbering as in quads_of, read the other way: range k belongs to the match k
        // places after the page's first.
        const SearchMatch& m = r.matches[h.first_match + k];
        for (uint32_t x = h.ranges[k].start; x < h.ranges[k].end; ++x) {
          // Ranges count indices, not vertices, so the vertex is reached through the index list.
          // The small tolerance in the checks allows for rounding.
          const HighlightVertex& v = verts[(*h.mesh.value()->indices)[x]];
          EXPECT_GE(v.x, m.min[0] - 1e-4f);
          EXPECT_LE(v.x, m.max[0] + 1e-4f);
          EXPECT_GE(v.y, m.min[1] - 1e-4f);
          EXPECT_LE(v.y, m.max[1] + 1e-4f);
        }
      }
    }
  }
}

TEST_F(TextSearchLoad, FindsAndCopiesAWordOfAType3Title) {
  // A plot's text in Type 3 fonts, its letters known by their glyph names:
  // found where MuPDF finds it, and the title's word copied from its boxes.
  const std::string pdf = kd_testing::type3_document();
  // Just the page indexes are kept here, since copying needs the index of a single page.
  const TextSource source = load_texts(pdf, 1).pages;
  ASSERT_TRUE(source.pages.at(0));

  const auto theirs = mupdf_hits(pdf, "frequency");
  ASSERT_EQ(theirs.size(), 1u);
  // Fatal, as the loop below reads both hits, and it pairs them with our matches by position.
  ASSERT_EQ(theirs[0].size(), 2u);  // the title and the axis label
  const SearchResults r = search("frequency", source);
  ASSERT_EQ(r.matches.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(match_text(r, i), "Frequency");
    EXPECT_EQ(quads_of(r, i), 1u);
    EXPECT_NEAR(r.matches[i].min[0], theirs[0][i][0], 0.5f);
    EXPECT_NEAR(r.matches[i].min[1], theirs[0][i][1], 0.5f);
    EXPECT_NEAR(r.matches[i].max[0], theirs[0][i][2], 0.5f);
    EXPECT_NEAR(r.matches[i].max[1], theirs[0][i][3], 0.5f);
  }

  // Copy: from the box under the title's first letter to the one under its last.
  const SearchMatch& title = r.matches[0];
  const TextIndex& page = *source.pages[0];
  // Picking and selecting text take the visibility of layers into account. A map with just the
  // root layer, shown, is enough for a page without layers of its own.
  const LayerMap root_only{{kRootLayer, {"Root", {}, true, true}}};
  const LayerVisibility visible(root_only);
  // Half way up the match, so that the points picked below lie well inside the letters' boxes and
  // not on an edge.
  const float mid = 0.5f * (title.min[1] + title.max[1]);
  // One unit inside the left edge lands in the first letter; the same distance inside the right
  // edge lands in the last.
  const auto first = text::visible_box_at(page, 0, {title.min[0] + 1, mid}, visible);
  const auto last = text::visible_box_at(page, 0, {title.max[0] - 1, mid}, visible);
  ASSERT_TRUE(first && last);
  std::optional<TextSelection> selection;
  // The end of the range is exclusive, so one is added to keep the last letter in the selection.
  text::select_range(source, selection, 0, *first, *last + 1, visible);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->text, "Frequency");
  EXPECT_EQ(selection->index_count, 6u);  // one line of joined boxes, one quad
}

TEST(TextSearch, CaseFoldsOnlyAsciiAndReadsNormalisedText) {
  // Expected texts are given as drawn and the quads are counted for each match, so a case tells
  // both what was found and how its highlight is split. In the second case a search that folded
  // accented letters would also find the small one and give three matches. In "aaa" the matches
  // start at 0 and at 1 and share a letter.
  struct Case {
    const char* name;
    std::vector<PageTextPiece> page;
    std::string query;
    std::vector<std::string> found;  // the texts of the matches, as drawn
    std::vector<size_t> quads;
  } cases[] = {
      {"ASCII letters fold", pieces({piece(0, "foo FOO fOo", 0)}), "Foo", {"foo", "FOO", "fOo"}, {1, 1, 1}},
      {"non-ASCII letters keep their case", pieces({glyphs(0, U"\u00C9t\u00E9 \u00C9", 0)}), "\xC3\x89",
       {"\xC3\x89", "\xC3\x89"}, {1, 1}},
      {"a ligature reads as its letters", pieces({glyphs(0, U"o\uFB03ce", 0)}), "office", {"office"}, {1}},
      {"Unicode spaces read as one space", pieces({glyphs(0, U"a\u00A0b\u2009c\u3000d", 0)}), "b c", {"b c"}, {1}},
      {"a space box joins two words into one quad", pieces({piece(0, "ab", 0), piece(1, "cd", 15)}), "b c",
       {"b c"}, {1}},
      {"a line break splits the quads", pieces({piece(0, "end of", 0), piece(1, "line", 0, -12)}), "of line",
       {"of line"}, {2}},
      {"overlapping occurrences", pieces({piece(0, "aaa", 0)}), "aa", {"aa", "aa"}, {1, 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSource s;
    s.pages.push_back(page_index(0, std::move(c.page)));
    const SearchResults r = search(c.query, s);
    // Prints the page's text on failure, because the drawn glyphs and the normalised text differ
    // in several cases. Fatal, as the loop reads matches by the expected count.
    ASSERT_EQ(r.matches.size(), c.found.size()) << s.pages[0]->text;
    for (size_t i = 0; i < c.found.size(); ++i) {
      EXPECT_EQ(match_text(r, i), c.found[i]);
      EXPECT_EQ(quads_of(r, i), c.quads[i]);
    }
  }
}

TEST(TextSearch, OccurrencesNeverRunAcrossPages) {
  Sources s = sources({pieces({piece(0, "one two", 0)}), pieces({piece(0, "three", 0)})});
  EXPECT_EQ(s.document.document->text, "one twothree");
  // The joined text does contain "twoth", at bytes 4 to 9, but page 0 ends at byte 7. The suffix
  // table alone would report it, so the search has to drop what crosses the end of a segment.
  EXPECT_TRUE(search("twoth", s.document).matches.empty());
  const SearchResults r = search("two", s.document);
  ASSERT_EQ(r.matches.size(), 1u) << "one ending at the page's last byte counts";
  EXPECT_EQ(r.matches[0].page, 0u);
  // The match takes bytes 4 to 7 and ends exactly at the page's end, which is allowed.
  EXPECT_EQ(r.matches[0].byte_end, 7u);
  const SearchResults t = search("three", s.document);
  ASSERT_EQ(t.matches.size(), 1u);
  EXPECT_EQ(t.matches[0].page, 1u);
  EXPECT_EQ(t.matches[0].segment, 1u);
  // The number counts within these results, not within the document: the one match is number 0
  // although it lies on page 1.
  EXPECT_EQ(t.highlights.at(1).first_match, 0u);
}

TEST(TextSearch, MatchesWithoutQuads) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  TextSource s;
  // Degenerate boxes (glyphs of size 0 from x = 3) and text without boxes.
  s.pages.push_back(page_index(0, pieces({glyphs(0, U"zz", 3, 0, 0, 0)})));
  s.pages.push_back(page_index(1, pieces({boxless(0, "zz")})));
  const SearchResults r = search("zz", s);
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_TRUE(r.highlights.empty()) << "pages whose matches have no quads get no highlights";
  // Glyphs without height still have places: the rectangle runs from x = 3 to 8 at y = 0. It can
  // be scrolled to, but has no area to highlight.
  EXPECT_EQ(r.matches[0].min, (std::array<float, 2>{3, 0}));
  EXPECT_EQ(r.matches[0].max, (std::array<float, 2>{8, 0}));  // the second glyph starts at x = 8
  // Without any box the rectangle stays inverted, with its minimum above its maximum. Code that
  // uses a match's rectangle has to expect this and must not take it for a place on the page.
  EXPECT_EQ(r.matches[1].min, (std::array<float, 2>{kInf, kInf}));
  EXPECT_EQ(r.matches[1].max, (std::array<float, 2>{-kInf, -kInf}));
}

TEST(TextSearch, ACancelledSearchSendsNothing) {
  TextSource s;
  s.pages.push_back(page_index(0, pieces({piece(0, "abc", 0)})));
  // Set before the search starts. A cancelled search gives no value at all, which callers can tell
  // apart from a search that found nothing.
  const std::atomic<bool> cancelled{true};
  EXPECT_FALSE(run_search("a", s, cancelled).has_value());
}

TEST(TextSearch, TheActiveMatchStaysAcrossNewResults) {
  // Page 1 holds "x" at offsets 0, 2, 4, 6 of its text.
  auto with_page1 = [](const std::string& page1) {
    return sources({pieces({piece(0, "x y x", 0)}), pieces({piece(0, page1, 0)}), pieces({piece(0, "x", 0)})});
  };
  const Sources before = with_page1("x x x x");
  TextSearch t;
  t.set_results(search("x", before.pages));
  ASSERT_EQ(t.results.matches.size(), 7u);
  EXPECT_FALSE(t.active_match.has_value());
  // Page 0 has matches 0 and 1, page 1 has 2 to 5 at offsets 0, 2, 4 and 6, and page 2 has 6.
  // Number 4 is therefore offset 4 of page 1.
  t.active_match = 4;  // page 1, offset 4: the third of its page
  ASSERT_EQ(t.results.matches[4].page, 1u);

  struct Case {
    const char* name;
    std::string page1;
    bool document;
    std::optional<uint64_t> active;
  } cases[] = {
      {"the document index replaces the page indexes", "x x x x", true, 4},
      {"a match before it vanished", "y x x x", true, 3},
      {"it vanished: the next one after it", "x x y x", true, 4},
      {"nothing after it on its page: the next page's", "x x y y", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh search for each case, since setting new results changes which match is active.
    TextSearch u;
    u.set_results(search("x", before.pages));
    u.active_match = 4;
    const Sources next = with_page1(c.page1);
    u.set_results(search("x", c.document ? next.document : next.pages));
    EXPECT_EQ(u.active_match, c.active);
    if (u.active_match) {
      const SearchMatch& m = u.results.matches[*u.active_match];
      EXPECT_TRUE(m.page == 1 || m.page == 2);
    }
  }
  // No match after it at all: none is active.
  TextSearch v;
  v.set_results(search("x", before.pages));
  v.active_match = 6;  // page 2
  // The new text ends with page 0, before the page of the old match. The choice does not wrap
  // round to the first match.
  v.set_results(search("x", sources({pieces({piece(0, "x", 0)})}).pages));
  EXPECT_FALSE(v.active_match.has_value());
}

TEST_F(TextSearchLoad, TheDocumentRunsOneSearchAndKeepsOnlyTheLastRequest) {
  // The sender is kept to the end of the test, so the document does not see its loader's channel
  // closed. The messages are applied by hand and not sent through it.
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  Document doc("a.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
  // Two pages are announced but just the first one's text follows, so the text is still incomplete
  // while the first searches run.
  doc.apply(PagesMessage{std::make_shared<ProgressArray>(2)});
  doc.apply(PageTextMessage{page_index(0, pieces({piece(0, "alpha beta", 0)})), 0});

  // An empty query starts nothing and installs empty results.
  doc.refresh_search();
  EXPECT_FALSE(doc.running_search.has_value());
  EXPECT_FALSE(doc.search_pending());

  // Starts at once because nothing is running. The loop after it relies on this search staying in
  // its slot until poll_search is called, however soon the task itself is done.
  doc.find_query = "a";
  doc.refresh_search();
  ASSERT_TRUE(doc.running_search.has_value());
  // There is one slot for waiting, and each request overwrites it: "al" and "alp" are never
  // searched.
  for (const char* q : {"al", "alp", "be"}) {
    doc.find_query = q;
    doc.refresh_search();
  }
  ASSERT_TRUE(doc.pending_search.has_value());
  EXPECT_EQ(doc.pending_search->query, "be");
  EXPECT_TRUE(doc.search_pending()) << "more text is still to come";

  // Poll until both have run; the last request's results stay.
  for (int i = 0; i < 2000 && (doc.running_search || doc.pending_search); ++i) {
    doc.poll_search();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(doc.running_search.has_value());
  EXPECT_FALSE(doc.pending_search.has_value());
  // "be" occurs once in "alpha beta", while "a" occurs three times, so the count also shows that
  // the first search's results were replaced.
  ASSERT_EQ(doc.search.results.matches.size(), 1u);
  EXPECT_EQ(match_text(doc.search.results, 0), "be");

  // The document's index arrives: the search runs again and then rests.
  std::vector<PageTextPiece> all;
  all.push_back({0, join_page_spans(pieces({piece(0, "alpha beta", 0)}))});
  all.push_back({1, join_page_spans(pieces({piece(0, "beta", 0)}))});
  doc.apply(DocumentTextMessage{std::make_shared<const TextIndex>(*document_text_index(std::move(all)))});
  // Sent late on purpose: taking it in would put a partial page list in place of the whole
  // document's text.
  doc.apply(PageTextMessage{page_index(1, pieces({piece(0, "ignored", 0)})), 1});
  EXPECT_TRUE(doc.page_text.is_document()) << "page texts after the document's are dropped";
  // The arrival merely flags the change. It is the refresh that follows which starts the search
  // for the same query again.
  ASSERT_TRUE(doc.text_changed);
  doc.refresh_search();
  for (int i = 0; i < 2000 && doc.running_search; ++i) {
    doc.poll_search();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One in "alpha beta" and one in "beta". With the document's text present, no further text is
  // awaited and the search counts as finished.
  EXPECT_EQ(doc.search.results.matches.size(), 2u);
  EXPECT_FALSE(doc.search_pending());
  (void)tx;
}

namespace {

/// Drives the document until its search has run to its end; gives the matches.
std::vector<SearchMatch> settle(Document& d) {
  // The update needs somewhere to write these two; their contents are not looked at.
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  UpdateModeFlags flags;
  // Both conditions are needed: right after a change the flag is set but no search has begun, and
  // the old results would otherwise be taken for the new ones.
  EXPECT_TRUE(wait_until([&] { return !d.text_changed && !d.search_pending(); },
                         [&] { document_update(d, 0.0f, false, fit, flags); }))
      << "the search for " << d.find_query << " never ended";
  return d.search.results.matches;
}

/// Runs the document's search for `query`.
std::vector<SearchMatch> find_in(Document& d, const std::string& query) {
  d.find_query = query;
  // Setting the query by itself starts nothing here. The flag makes the next update search again
  // and keeps settle from returning with the previous query's matches.
  d.text_changed = true;
  return settle(d);
}

/// The keys of the layers named `name`, in key order.
std::vector<uint64_t> layers_named(const Document& d, const std::string& name) {
  std::vector<uint64_t> keys;
  for (const auto& [key, entry] : d.layers)
    if (entry.name == name) keys.push_back(key);
  // Sorted here so that the result does not depend on the order in which the map is walked. Tests
  // that tell two layers apart by position rely on it.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void set_visible(Document& d, uint64_t layer, bool visible) {
  // The flag is changed first and announced second, so whatever reacts to the announcement reads
  // the new state. An unknown key makes at() throw.
  d.layers.at(layer).visible = visible;
  layers::visibility_changed(d);
}

}  // namespace

TEST_F(TextSearchLoad, TextOnAHiddenLayerIsNotFoundUntilTheLayerShows) {
  kd_testing::PdfWriter w;
  // The first copy lies outside any marked content and shows regardless of the layer; the second
  // is wrapped in an optional content group. They sit at different heights, so the rectangle tells
  // which of them was found.
  w.add_page({400, 300,
              pc::text(20, 250, 12, "Kelvin scale") + "/OC /OC1 BDC " + pc::text(20, 150, 12, "Kelvin hidden") + "EMC\n",
              {}});
  // Declared before the document, which is a reference obtained from it, and so it has to live as
  // long as the document is used.
  kd::app::World world;
  Document& d = load_document(world, w.build(), "layers.pdf");
  const std::vector<uint64_t> a = layers_named(d, "Layer A");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(find_in(d, "kelvin").size(), 2u) << "both copies while the layer shows";

  set_visible(d, a[0], false);
  // Settles without setting the query or the flag: the change of visibility alone has to start the
  // new search.
  const std::vector<SearchMatch> hidden = settle(d);
  ASSERT_EQ(hidden.size(), 1u) << "hiding the layer runs the search again without its text";
  EXPECT_GT(hidden[0].min[1], -100.0f) << "the match left is the visible copy, at y -50, not the one at -150";
  EXPECT_EQ(d.search.results.highlights.at(0).ranges.size(), 1u) << "and only it is highlighted";
  // This word exists in the hidden copy only, so an empty result cannot come from the other one.
  EXPECT_TRUE(find_in(d, "hidden").empty());

  // Puts the earlier query back while the layer is still hidden, so that the next search is caused
  // by showing it.
  find_in(d, "kelvin");
  set_visible(d, a[0], true);
  EXPECT_EQ(settle(d).size(), 2u) << "showing the layer finds its copy again";
}

TEST_F(TextSearchLoad, TwoLayersOfOneNameAreTwoLayersEachSwitchingItsOwnContent) {
  // As two merged files' layers are: different groups, one name.
  kd_testing::PdfWriter w;
  w.set_layers({"Layer 1", "Layer 1"});
  // Two blocks of marked content, each in its own group, with one word apiece, so a word that is
  // found or missing tells which group is shown.
  w.add_page({400, 300,
              "/OC /OC1 BDC " + pc::text(20, 250, 12, "alpha") + "EMC\n/OC /OC2 BDC " +
                  pc::text(20, 150, 12, "omega") + "EMC\n",
              {}});
  kd::app::World world;
  Document& d = load_document(world, w.build(), "merged.pdf");
  const std::vector<uint64_t> keys = layers_named(d, "Layer 1");
  ASSERT_EQ(keys.size(), 2u) << "one row for each group";
  EXPECT_EQ(layers::walk_layers(d).order.size(), 2u) << "the Layers panel lists both";

  // The lower key is taken to be the first group. If layers were told apart by name, hiding one
  // would hide both words, and the search for "omega" would come back empty.
  set_visible(d, keys[0], false);
  EXPECT_TRUE(find_in(d, "alpha").empty()) << "the first group's text is hidden";
  EXPECT_EQ(find_in(d, "omega").size(), 1u) << "the second group's is not";
  // The reverse, to show that the second group has its own switch too and that the first comes
  // back when shown again.
  set_visible(d, keys[0], true);
  set_visible(d, keys[1], false);
  EXPECT_EQ(find_in(d, "alpha").size(), 1u);
  EXPECT_TRUE(find_in(d, "omega").empty());
}

