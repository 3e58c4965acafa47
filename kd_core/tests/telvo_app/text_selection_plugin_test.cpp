// Select-all and copy as the program runs them: requests taken in
// `HandleActions` of a framework app, only while a document is open.
#include <gtest/gtest.h>

#include <memory>

#include "kd/app/channel.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/text_selection/text_selection_plugin.hpp"
#include "support/telvo_schedules.hpp"
#include "support/text_pieces.hpp"
#include "utils/actions.hpp"

using namespace kd_core::plugins::document;
namespace ts = kd_core::plugins::telvo_app::text_selection;
namespace u = kd_core::utils;
using kd_test::pieces;
using kd_test::piece;

namespace {

// Layer ids that tie the text pieces to the entries of `Document::layers`. Hiding a layer in the
// map therefore takes its pieces out of the selection.
constexpr uint64_t kA = 5, kB = 6;

// A framework app with the schedules and the plugin but no document. Tests call `open()` when they
// want one, which lets them also run a frame without it.
struct Rig {
  kd::app::App app;
  Rig() {
    kd_test::add_telvo_schedules(app);
    app.add_plugin(ts::TextSelectionPlugin{});
  }
  // Puts a document with two visible layers and three pages into the world and returns a reference
  // to the stored resource, so a test reads the results of an update through it. Its text starts
  // out unset; each test fills `page_text` in the form it needs.
  Document& open() {
    // The sending end dies when this function returns, so no loader message reaches the document
    // and the tests alone decide its contents.
    auto [tx, rx] = kd::app::channel<LoaderMessage>();
    app.world().insert_resource(Document("test.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx)));
    Document& d = doc();
    d.layers = {{kA, {"A", {}, true, false}}, {kB, {"B", {}, true, false}}};
    d.page_count = 3;
    // Both flags start false, so that finding them true after an update proves a system raised
    // them.
    d.highlights_dirty = d.rends_dirty = false;
    return d;
  }
  // Needs an open document, as the lookup result is dereferenced directly.
  Document& doc() { return *app.world().get_resource_untracked<Document>(); }
  template <class T>
  bool pending() {
    // Only looks at the request. Taking it here would hide whether the plugin had consumed it.
    return app.world().resource<u::Action<T>>().is_pending();
  }
};

/// Page texts: "one two" + "three" (second line on layer B) on page 0,
/// "four" on page 1; page 2 has not given its text.
TextIndexBuilder first_page() {
  // The second piece sits 12 units lower and so forms a new line. The joined text reads "one two
  // three", 13 characters, but only 12 of them have boxes (7 + 5), because the break between the
  // lines has none.
  return join_page_spans(pieces({piece(0, "one two", 0, 0, kA), piece(1, "three", 0, -12, kB)}));
}
TextIndexBuilder second_page() { return join_page_spans(pieces({piece(0, "four", 0, 0, kA)})); }

}  // namespace

// Each case gets its own rig, so no selection or flag carries over. The cases cover both forms of
// page text, since box numbers start again on each page in one and run on through the document in
// the other.
TEST(TextSelectionSystems, SelectAllTakesTheCurrentPagesBoxesOnly) {
  struct Case {
    const char* name;
    bool document_index;  // one index for all pages, boxes counted across them
    uint64_t page;
    bool b_visible;
    std::optional<std::string> text;  // none: no selection afterwards
  } cases[] = {
      {"first page, per-page index", false, 0, true, "one two three"},
      {"second page, per-page index", false, 1, true, "four"},
      {"second page of the document index: the first page's boxes stay out", true, 1, true, "four"},
      {"first page of the document index", true, 0, true, "one two three"},
      {"a hidden layer is left out", false, 0, false, "one two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Document& d = rig.open();
    // Set before the update, as visibility is applied when the selection is made. With B hidden
    // the text is "one two", with no trailing separator left from the dropped line.
    d.layers[kB].visible = c.b_visible;
    if (c.document_index) {
      std::vector<PageTextPiece> pages;
      pages.push_back({0, first_page()});
      pages.push_back({1, second_page()});
      // Page 2 joins the document index as an empty piece, whereas the per-page form below marks
      // it with a null pointer.
      pages.push_back({2, {}});
      d.page_text.document = std::make_shared<const TextIndex>(*document_text_index(std::move(pages)));
    } else {
      d.page_text.pages = {std::make_shared<const TextIndex>(page_text_index(0, first_page())),
                           std::make_shared<const TextIndex>(page_text_index(1, second_page())), nullptr};
    }
    d.current_page = c.page;
    rig.app.world().resource_mut<u::Action<u::SelectAllText>>().set();
    rig.app.update();
    EXPECT_FALSE(rig.pending<u::SelectAllText>());
    // Must stop the case on a mismatch, since the checks below dereference the selection.
    ASSERT_EQ(d.selection.has_value(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(d.selection->text, *c.text);
      EXPECT_EQ(d.selection->page, c.page);
    }
    EXPECT_TRUE(d.highlights_dirty && d.rends_dirty);
  }
}

// Three page states matter here: a filled index, a null pointer for text still to come, and an
// index without boxes. The last two look alike to a user but must act differently on the
// selection.
TEST(TextSelectionSystems, PagesWithoutTextKeepOrClearTheSelection) {
  Rig rig;
  Document& d = rig.open();
  d.page_text.pages = {std::make_shared<const TextIndex>(page_text_index(0, first_page())), nullptr,
                       std::make_shared<const TextIndex>(page_text_index(2, {}))};
  rig.app.world().resource_mut<u::Action<u::SelectAllText>>().set();
  rig.app.update();
  ASSERT_TRUE(d.selection.has_value());

  // Page 1's text has not arrived: the selection stays, the highlights are asked for again.
  d.current_page = 1;
  // Lowered again, because the first select-all raised them and would otherwise satisfy the check
  // below.
  d.highlights_dirty = d.rends_dirty = false;
  rig.app.world().resource_mut<u::Action<u::SelectAllText>>().set();
  rig.app.update();
  ASSERT_TRUE(d.selection.has_value());
  // The old selection still names page 0 although page 1 is now current.
  EXPECT_EQ(d.selection->page, 0u);
  EXPECT_TRUE(d.highlights_dirty && d.rends_dirty);

  // Page 2 has no text at all: an empty range clears it.
  d.current_page = 2;
  rig.app.world().resource_mut<u::Action<u::SelectAllText>>().set();
  rig.app.update();
  EXPECT_FALSE(d.selection.has_value());
}

// The first update runs with no document and must leave both requests pending; the second, after
// `open()`, takes them even though there is nothing to select or copy.
TEST(TextSelectionSystems, RequestsWaitForADocumentAndAreConsumedOnce) {
  Rig rig;
  rig.app.world().resource_mut<u::Action<u::SelectAllText>>().set();
  rig.app.world().resource_mut<u::Action<u::CopySelectedText>>().set();
  rig.app.update();
  EXPECT_TRUE(rig.pending<u::SelectAllText>()) << "taken with no document open";
  EXPECT_TRUE(rig.pending<u::CopySelectedText>());
  rig.open();
  rig.app.update();
  // No text and no selection: both are taken all the same.
  EXPECT_FALSE(rig.pending<u::SelectAllText>());
  EXPECT_FALSE(rig.pending<u::CopySelectedText>());
  EXPECT_FALSE(rig.doc().selection.has_value());
}

// Ranges are half-open box numbers. No value means the page has no index to count in, whether its
// text has not arrived (page 1) or the number is past the end of the list (page 7 of 2).
TEST(TextSelectionSystems, PageBoxRanges) {
  TextSource per_page;
  per_page.pages = {std::make_shared<const TextIndex>(page_text_index(0, first_page())), nullptr};
  EXPECT_EQ(ts::page_box_range(per_page, 0), (std::pair<uint64_t, uint64_t>{0, 12}));
  EXPECT_EQ(ts::page_box_range(per_page, 1), std::nullopt);
  EXPECT_EQ(ts::page_box_range(per_page, 7), std::nullopt);
  std::vector<PageTextPiece> pages;
  pages.push_back({0, first_page()});
  pages.push_back({1, second_page()});
  TextSource whole;
  whole.document = std::make_shared<const TextIndex>(*document_text_index(std::move(pages)));
  // The first page fills boxes 0 to 11, so "four" starts at 12 and ends before 12 + 4 = 16.
  EXPECT_EQ(ts::page_box_range(whole, 1), (std::pair<uint64_t, uint64_t>{12, 16}));
}
