// Selecting a range of glyph boxes: the text of the clusters they belong to,
// hidden layers left out, and one quad per run of joined visible boxes.
#include <gtest/gtest.h>

#include "plugins/document/text/text_selection.hpp"
#include "support/text_pieces.hpp"

using namespace kd_core::plugins::document;
using namespace kd_test;

namespace {

// Layer ids. They tag the pieces of text and are also the keys of each LayerMap below, so both
// sides must use the same values.
constexpr uint64_t kA = 5, kB = 6;

/// "one two" on layer A, then "three" on the next line on layer B:
/// boxes 0..6 and 7..11, the line break a cluster on B without a box.
TextIndexBuilder page_text() { return join_page_spans(pieces({piece(0, "one two", 0, 0, kA), piece(1, "three", 0, -12, kB)})); }

}  // namespace

// The start and end of a case count boxes, not characters. The text has 13 characters but only 12
// boxes, since the line break has none. Range 5 to 9 therefore takes w, o, t and h, and the break
// between them gives "wo th". With layer A hidden the text still starts with a space, because the
// break is a cluster on B.
TEST(TextSelection, TextAndQuadsFollowTheClustersAndTheLayers) {
  TextSource source;
  source.pages.push_back(std::make_shared<const TextIndex>(page_text_index(0, page_text())));
  ASSERT_EQ(source.pages[0]->text, "one two three");
  struct Case {
    const char* name;
    uint64_t start, end;
    bool a_visible, b_visible;
    std::string text;
    uint32_t quads;
  } cases[] = {
      {"one word", 0, 3, true, true, "one", 1},
      {"a line: the space box joins its words", 0, 7, true, true, "one two", 1},
      {"across the line break", 0, 12, true, true, "one two three", 2},
      {"from the middle of a word", 5, 9, true, true, "wo th", 2},
      {"the second line hidden", 0, 12, true, false, "one two", 1},
      {"the first line hidden", 0, 12, false, true, " three", 1},
      {"everything hidden", 0, 12, false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerMap layers{{kA, {"A", {}, c.a_visible, false}}, {kB, {"B", {}, c.b_visible, false}}};
    std::optional<TextSelection> sel;
    text::select_range(source, sel, 0, c.start, c.end, LayerVisibility(layers));
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(sel->text, c.text);
    // A quad is two triangles, so it takes six indices: the two runs of "across the line break"
    // give 12.
    EXPECT_EQ(sel->index_count, 6 * c.quads);
    const auto* mesh = sel->highlight.value();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->indices->size(), sel->index_count);
    EXPECT_TRUE(mesh->build_immediately);
  }
}

TEST(TextSelection, EmptyRangesClearAndMissingTextKeeps) {
  LayerMap layers{{kA, {"A", {}, true, false}}, {kB, {"B", {}, true, false}}};
  TextSource source;
  source.pages = {std::make_shared<const TextIndex>(page_text_index(0, page_text())), nullptr};
  std::optional<TextSelection> sel;
  text::select_range(source, sel, 0, 0, 3, LayerVisibility(layers));
  ASSERT_TRUE(sel.has_value());
  // The null page must leave the selection of page 0 alone, so the same `sel` is passed through
  // all three calls.
  text::select_range(source, sel, 1, 0, 3, LayerVisibility(layers));
  ASSERT_TRUE(sel.has_value()) << "page 1 has no text yet: the selection stays";
  EXPECT_EQ(sel->page, 0u);
  // Start equal to end is an empty range, which resets the optional instead of leaving an empty
  // selection in it.
  text::select_range(source, sel, 0, 3, 3, LayerVisibility(layers));
  EXPECT_FALSE(sel.has_value());
}

TEST(TextSelection, DocumentIndexCountsBoxesAcrossPages) {
  LayerMap layers{{kA, {"A", {}, true, false}}, {kB, {"B", {}, true, false}}};
  std::vector<PageTextPiece> pages;
  pages.push_back({0, page_text()});
  pages.push_back({1, join_page_spans(pieces({piece(0, "four", 0, 0, kA)}))});
  TextSource source;
  // Only `document` is set here and `pages` stays empty, so the selection has to come from the
  // joined index.
  source.document = std::make_shared<const TextIndex>(*document_text_index(std::move(pages)));
  const TextSegment& second = source.document->segments[1];
  std::optional<TextSelection> sel;
  // The range is read from the segment because boxes are numbered through the whole document, so
  // page 1 does not start again at 0.
  text::select_range(source, sel, 1, second.box_start, second.box_end, LayerVisibility(layers));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->text, "four");
  EXPECT_EQ(sel->index_count, 6u);
}
