// The text of drawn glyphs: separators from glyph geometry, clusters and
// boxes, the builder's joining operations, the batch walk's recording, and a
// whole page read back against MuPDF's own text extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/tessellation/batch_tessellator.hpp"
#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/document/common/text_index_builder.hpp"
#include "plugins/document/common/text_index.hpp"

using namespace kd_core::plugins::document;
namespace pc = kd_testing::content;

namespace {

// The two add up to one em, so a glyph at scale 10 gets a box exactly 10 high that starts 2 below
// its baseline: a baseline at y = 100 puts the box origin at y = 98.
constexpr float kAscender = 0.8f, kDescender = -0.2f;

/// One glyph handed to push_char: a scaled, unrotated glyph matrix.
struct Glyph {
  // One past the last Unicode code point. push_char adds no text for it, while normalize_char,
  // called directly with the same value, returns the replacement character.
  uint32_t character = 0x110000;
  float x = 0, y = 0;
  float scale = 10;                   // t
  // Multiplied by the scale to give the box length: 0.5 em at scale 10 is 5 units.
  std::optional<float> advance = 0.5f;  // em
  uint32_t writing_mode = 0;
  // Matters for vertical writing, where it places the box sideways; see
  // VerticalBoxesAreEmSquaresRunningDown.
  std::optional<float> horizontal_advance = 0.5f;
};

Glyph chr(uint32_t c, float x, float y = 0) { return {c, x, y}; }
Glyph no_codepoint(float x) { return {0x110000, x, 0}; }
// A codepoint without an advance adds text but no box. Its bytes go into the previous cluster, or
// into a cluster with an empty box range if it opens the page.
Glyph no_advance(uint32_t c, float x) {
  Glyph g{c, x, 0};
  g.advance.reset();
  g.horizontal_advance.reset();
  return g;
}
// A zero matrix collapses the box to a point. The glyph still gets a cluster and a box, but later
// gaps are not measured from it.
Glyph degenerate(uint32_t c, float x) {
  Glyph g{c, x, 0};
  g.scale = 0;
  return g;
}

// NaN compares false with everything, so a plain size comparison could let such a box through as a
// reference for the next gap.
Glyph nan_glyph(uint32_t c, float x) {
  Glyph g{c, x, 0};
  g.scale = std::nanf("");
  return g;
}

// The default layer 7 is what the separator test expects on every cluster, including the ones made
// for separators.
void push(TextIndexBuilder& b, const Glyph& g, uint64_t layer = 7) {
  GlyphMetrics m;
  m.writing_mode = g.writing_mode;
  m.advance = g.advance;
  m.horizontal_advance = g.horizontal_advance;
  m.character = g.character;
  m.ascender = kAscender;
  m.descender = kDescender;
  b.push_char(m, {g.scale, 0, 0, g.scale}, {g.x, g.y}, layer);
}

using Ranges = std::vector<std::array<uint32_t, 4>>;  // byte start, end, box start, end

// Flattens the clusters so that one EXPECT_EQ compares all ranges at once and prints them on
// failure.
Ranges ranges(const TextIndexBuilder& b) {
  Ranges r;
  for (const TextCluster& c : b.clusters) r.push_back({c.byte_start, c.byte_end, c.box_start, c.box_end});
  return r;
}

// Widened to int so that the flags compare with plain 0 and 1 lists.
std::vector<int> joins(const TextIndexBuilder& b) {
  std::vector<int> j;
  for (const ClusterBox& x : b.boxes) j.push_back(x.joins);
  return j;
}

/// Clusters cover bytes and boxes without gaps, and both maps point back.
void expect_consistent(const TextIndexBuilder& b, const std::string& name) {
  // The loops below index byte_clusters by text position, so the sizes must agree first. ASSERT
  // leaves only this helper; the calling test carries on.
  ASSERT_EQ(b.byte_clusters.size(), b.text.size()) << name;
  // Both cursors hold the end of the previous cluster. A gap or an overlap shows up as a start
  // that differs from the cursor.
  uint32_t byte = 0, box = 0;
  for (uint32_t i = 0; i < b.clusters.size(); ++i) {
    const TextCluster& c = b.clusters[i];
    EXPECT_EQ(c.byte_start, byte) << name << " cluster " << i;
    EXPECT_EQ(c.box_start, box) << name << " cluster " << i;
    // The second bound keeps a range that runs past the text from reading out of bounds; the final
    // size checks then report it.
    for (uint32_t k = c.byte_start; k < c.byte_end && k < b.text.size(); ++k)
      EXPECT_EQ(b.byte_clusters[k], i) << name << " byte " << k;
    for (uint32_t k = c.box_start; k < c.box_end && k < b.boxes.size(); ++k)
      EXPECT_EQ(b.boxes[k].cluster, i) << name << " box " << k;
    byte = c.byte_end;
    box = c.box_end;
  }
  // Catches bytes or boxes left over after the last cluster, which the loop itself cannot see.
  EXPECT_EQ(byte, b.text.size()) << name;
  EXPECT_EQ(box, b.boxes.size()) << name;
  EXPECT_EQ(b.text.find("  "), std::string::npos) << name << ": two spaces in a row";
}

}  // namespace

// Glyphs of size 10 and advance 5 on the baseline y = 0, unless said otherwise;
// the first one ends at x = 5.
TEST(TextIndexBuilder, SeparatorsFollowTheGlyphGeometry) {
  // Gaps are measured from the end of the last usable box, in units of the glyph size t. With a
  // ending at 5, b at 7 leaves 2 = 0.2 t and gives a space with its own box; b at 14 leaves 9 =
  // 0.9 t and gives a line break, whose cluster has an empty box range such as {1, 2, 1, 1}.
  struct Case {
    const char* name;
    std::vector<Glyph> glyphs;
    std::string text;
    Ranges clusters;
    // One flag per box, not per cluster. It can be 0 although no separator was added: b at x = 2
    // overlaps a by 3 = 0.3 t, so the text reads "ab" but the boxes do not join.
    std::vector<int> joins;
    // Taken from the first glyph: a degenerate x followed by a b of size 10 leaves it at 0.
    float size;
  } cases[] = {
      {"first glyph", {chr('a', 0)}, "a", {{0, 1, 0, 1}}, {0}, 10},
      {"join at 0.1 t", {chr('a', 0), chr('b', 6)}, "ab", {{0, 1, 0, 1}, {1, 2, 1, 2}}, {0, 1}, 10},
      {"join just under 0.15 t", {chr('a', 0), chr('b', 6.4f)}, "ab", {{0, 1, 0, 1}, {1, 2, 1, 2}}, {0, 1}, 10},
      {"join 0.1 t back", {chr('a', 0), chr('b', 4)}, "ab", {{0, 1, 0, 1}, {1, 2, 1, 2}}, {0, 1}, 10},
      {"space at 0.2 t", {chr('a', 0), chr('b', 7)}, "a b", {{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}}, {0, 1, 1},
       10},
      {"space at exactly 0.8 t", {chr('a', 0), chr('b', 13)}, "a b", {{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}},
       {0, 1, 1}, 10},
      {"space at 0.5 t", {chr('a', 0), chr('b', 10)}, "a b", {{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}}, {0, 1, 1},
       10},
      {"line break at 0.9 t", {chr('a', 0), chr('b', 14)}, "a b", {{0, 1, 0, 1}, {1, 2, 1, 1}, {2, 3, 1, 2}}, {0, 0},
       10},
      {"next line", {chr('a', 0), chr('b', 0, -12)}, "a b", {{0, 1, 0, 1}, {1, 2, 1, 1}, {2, 3, 1, 2}}, {0, 0}, 10},
      {"exactly 0.8 t off the baseline", {chr('a', 0), chr('b', 5, -8)}, "a b",
       {{0, 1, 0, 1}, {1, 2, 1, 1}, {2, 3, 1, 2}}, {0, 0}, 10},
      {"just under 0.8 t off the baseline", {chr('a', 0), chr('b', 5, -7.9f)}, "ab", {{0, 1, 0, 1}, {1, 2, 1, 2}},
       {0, 0}, 10},
      {"overlap of 0.3 t", {chr('a', 0), chr('b', 2)}, "ab", {{0, 1, 0, 1}, {1, 2, 1, 2}}, {0, 0}, 10},
      {"no space after a space character", {chr('a', 0), chr(0xA0, 5), chr('b', 15)}, "a b",
       {{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}}, {0, 1, 1}, 10},
      {"no break after a space character", {chr('a', 0), chr(' ', 5), chr('b', 0, -20)}, "a b",
       {{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}}, {0, 1, 0}, 10},
      {"U+FB03", {chr(0xFB03, 0)}, "ffi", {{0, 3, 0, 1}}, {0}, 10},
      {"glyph without codepoint", {chr('a', 0), no_codepoint(5)}, "a", {{0, 1, 0, 2}}, {0, 1}, 10},
      {"glyph without codepoint far off", {chr('a', 0), no_codepoint(20)}, "a", {{0, 1, 0, 2}}, {0, 0}, 10},
      {"codepoint without advance", {chr('a', 0), no_advance('b', 5)}, "ab", {{0, 2, 0, 1}}, {0}, 10},
      {"page opened by a glyph without codepoint", {no_codepoint(0), chr('b', 5)}, "b",
       {{0, 0, 0, 1}, {0, 1, 1, 2}}, {0, 1}, 10},
      {"page opened by a codepoint without advance", {no_advance('b', 0), chr('c', 0)}, "bc",
       {{0, 1, 0, 0}, {1, 2, 0, 1}}, {0}, 10},
      // No earlier box to measure from: the start of text, whatever the gap.
      {"degenerate first glyph", {degenerate('x', 0), chr('b', 100)}, "xb", {{0, 1, 0, 1}, {1, 2, 1, 2}}, {0, 0}, 0},
      // The zero-size x is skipped as a reference: b joins a.
      {"degenerate glyph between", {chr('a', 0), degenerate('x', 5), chr('b', 6)}, "a xb",
       {{0, 1, 0, 1}, {1, 2, 1, 1}, {2, 3, 1, 2}, {3, 4, 2, 3}}, {0, 0, 1}, 10},
      // A box with NaN corners is never a reference either.
      {"NaN glyph between", {chr('a', 0), nan_glyph('x', 5), chr('b', 6)}, "a xb",
       {{0, 1, 0, 1}, {1, 2, 1, 1}, {2, 3, 1, 2}, {3, 4, 2, 3}}, {0, 0, 1}, 10},
  };
  // Each case starts with a new builder, because the separator depends on the text and boxes
  // already pushed.
  for (const Case& c : cases) {
    TextIndexBuilder b;
    for (const Glyph& g : c.glyphs) push(b, g);
    EXPECT_EQ(b.text, c.text) << c.name;
    EXPECT_EQ(ranges(b), c.clusters) << c.name;
    EXPECT_EQ(joins(b), c.joins) << c.name;
    EXPECT_EQ(b.size, c.size) << c.name;
    for (const TextCluster& cl : b.clusters) EXPECT_EQ(cl.layer, 7u) << c.name;
    expect_consistent(b, c.name);
  }
}

TEST(TextIndexBuilder, BoxesSpanGlyphsAndGaps) {
  TextIndexBuilder b;
  push(b, chr('a', 0, 100));
  push(b, chr('b', 10, 100));
  ASSERT_EQ(b.boxes.size(), 3u);
  // The glyph: from the descender to the ascender, one advance long.
  EXPECT_EQ(b.boxes[0].origin, (TextVec{0, 98}));
  EXPECT_EQ(b.boxes[0].advance, (TextVec{5, 0}));
  EXPECT_EQ(b.boxes[0].up, (TextVec{0, 10}));
  // The space: from the end of a to the start of b, with a's height.
  EXPECT_EQ(b.boxes[1].origin, (TextVec{5, 98}));
  EXPECT_EQ(b.boxes[1].advance, (TextVec{5, 0}));
  EXPECT_EQ(b.boxes[1].up, (TextVec{0, 10}));
  EXPECT_EQ(b.boxes[2].origin, (TextVec{10, 98}));

  // Rotated by 90 degrees the same gap is still a space along the baseline.
  TextIndexBuilder r;
  GlyphMetrics m;
  m.advance = 0.5f;
  m.character = 'a';
  m.ascender = kAscender;
  m.descender = kDescender;
  // This matrix turns the glyph's x axis into page y. The glyph a therefore ends at (0, 5), and b
  // at (0, 10) leaves a gap of 5 = 0.5 t, which is in the range for a space.
  r.push_char(m, {0, 10, -10, 0}, {0, 0}, 0);
  m.character = 'b';
  r.push_char(m, {0, 10, -10, 0}, {0, 10}, 0);
  EXPECT_EQ(r.text, "a b");
  ASSERT_EQ(r.boxes.size(), 3u);
  EXPECT_EQ(r.boxes[1].advance, (TextVec{0, 5}));
}

// In writing mode 1 the box is one em high, whatever the vertical advance of 0.7 says, and is
// centred on half the horizontal advance. An advance of 2 centres it on x = 1, giving 0.5 to 1.5;
// a missing advance gives the same box as 1.
TEST(TextIndexBuilder, VerticalBoxesAreEmSquaresRunningDown) {
  struct Case {
    std::optional<float> horizontal_advance;
    float x0, x1;  // glyph-space x range of the box
  } cases[] = {{1.0f, 0, 1}, {2.0f, 0.5f, 1.5f}, {std::nullopt, 0, 1}};
  for (const Case& c : cases) {
    TextIndexBuilder b;
    Glyph g{'a', 0, 0, 1, 0.7f, 1, c.horizontal_advance};
    push(b, g);
    ASSERT_EQ(b.boxes.size(), 1u);
    const ClusterBox& x = b.boxes[0];
    // The corner opposite the origin. Taking min and max of the two corners makes the checks
    // independent of which way advance and up point.
    const TextVec far{x.origin.x + x.advance.x + x.up.x, x.origin.y + x.advance.y + x.up.y};
    EXPECT_FLOAT_EQ(std::min(x.origin.x, far.x), c.x0);
    EXPECT_FLOAT_EQ(std::max(x.origin.x, far.x), c.x1);
    EXPECT_FLOAT_EQ(std::min(x.origin.y, far.y), -0.1f);
    EXPECT_FLOAT_EQ(std::max(x.origin.y, far.y), 0.9f);
  }
  // Stacked glyphs continue each other down the column.
  TextIndexBuilder b;
  // Each box spans y - 0.1 to y + 0.9. From a's bottom at -0.1 to b's top at -0.15 is 0.05 em, so
  // they join; from b's bottom at -1.15 to c's top at -1.7 is 0.55 em, so a space goes between.
  push(b, Glyph{'a', 0, 0, 1, 0.7f, 1, 1.0f});
  push(b, Glyph{'b', 0, -1.05f, 1, 0.7f, 1, 1.0f});
  push(b, Glyph{'c', 0, -2.6f, 1, 0.7f, 1, 1.0f});
  EXPECT_EQ(b.text, "ab c");
  EXPECT_EQ(joins(b), (std::vector<int>{0, 1, 1, 1}));
}

// The cases sit on the edges of the mapped ranges: the zero-width space U+200B just after the
// space U+200A is kept as its three bytes, and so is U+FB07 just after the last ligature U+FB06.
TEST(TextIndexBuilder, NormalizeCharUnifiesSpacesAndExpandsLigatures) {
  struct Case {
    uint32_t codepoint;
    std::string text;
  } cases[] = {
      {0x09, " "},   {0x20, " "},     {0xA0, " "},       {0x1680, " "},        {0x180E, " "},
      {0x2000, " "}, {0x200A, " "},   {0x202F, " "},     {0x205F, " "},        {0x3000, " "},
      {0x200B, "\xE2\x80\x8B"},       {0xFB00, "ff"},    {0xFB01, "fi"},       {0xFB02, "fl"},
      {0xFB03, "ffi"}, {0xFB04, "ffl"}, {0xFB05, "st"},  {0xFB06, "st"},       {0xFB07, "\xEF\xAC\x87"},
      {'A', "A"},    {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"},
      // No UTF-8 form: the replacement character keeps the text valid.
      {0xD800, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
  };
  // A failure prints the codepoint in decimal, so U+FB03 appears as 64259.
  for (const Case& c : cases) EXPECT_EQ(std::string(normalize_char(c.codepoint).view()), c.text) << c.codepoint;
}

TEST(TextIndexBuilder, SeparatorsNeverDoubleASpace) {
  // The three vectors all differ, so swapping two of them on the way into the box would fail the
  // checks below.
  const Separator space{SeparatorKind::Space, {1, 2}, {3, 0}, {0, 4}};
  const Separator brk{SeparatorKind::Break, {}, {}, {}};
  struct Case {
    const char* name;
    std::string before;  // pushed as one run
    Separator separator;
    std::string text;
    size_t boxes;
  } cases[] = {
      {"space on empty text", "", space, " ", 1},
      {"space after a letter", "a", space, "a ", 1},
      {"space after a space", "a ", space, "a ", 0},
      {"break on empty text", "", brk, " ", 0},
      {"break after a letter", "a", brk, "a ", 0},
      {"break after a space", "a ", brk, "a ", 0},
      {"joined", "a", Separator{SeparatorKind::Joined, {}, {}, {}}, "a", 0},
      {"start", "a", Separator{SeparatorKind::Start, {}, {}, {}}, "a", 0},
  };
  for (const Case& c : cases) {
    TextIndexBuilder b;
    // push_run adds text and a cluster but no boxes, so any box found afterwards belongs to the
    // separator. It uses layer 1 to keep the run apart from the separator's layer 2.
    if (!c.before.empty()) b.push_run(c.before, 1);
    b.push_separator(c.separator, 2);
    EXPECT_EQ(b.text, c.text) << c.name;
    ASSERT_EQ(b.boxes.size(), c.boxes) << c.name;
    if (c.boxes) {
      // Box 0 is the separator's own box, and it must carry the geometry that was passed in
      // unchanged.
      EXPECT_EQ(b.boxes[0].origin, space.origin) << c.name;
      EXPECT_EQ(b.boxes[0].advance, space.advance) << c.name;
      EXPECT_EQ(b.boxes[0].up, space.up) << c.name;
      EXPECT_EQ(b.boxes[0].joins, 1) << c.name;
    }
    // Only a separator that added text has a cluster of its own. After a dropped one, the last
    // cluster is still the run's, with layer 1.
    if (b.text.size() > c.before.size()) {
      EXPECT_EQ(b.clusters.back().layer, 2u) << c.name;
    }
    expect_consistent(b, c.name);
  }
}

TEST(TextIndexBuilder, AppendSpanRenumbersClustersAndDropsUncoveredBytes) {
  // Sixteen bytes and eight entries are more than the appended result needs, which is five bytes,
  // four boxes and four clusters. The unchanged data pointer checked below depends on that.
  TextIndexBuilder page = TextIndexBuilder::with_capacity(16, 8, 8);
  EXPECT_GE(page.text.capacity(), 16u);
  EXPECT_GE(page.byte_clusters.capacity(), 16u);
  EXPECT_GE(page.boxes.capacity(), 8u);
  EXPECT_GE(page.clusters.capacity(), 8u);
  push(page, chr('a', 0));

  TextIndexBuilder span;
  push(span, chr(0xE9, 0, 50), 3);
  // Lies on y = 0, away from é, but without a codepoint it still adds its box to é's cluster
  // instead of starting a new one.
  push(span, no_codepoint(5));
  push(span, chr('c', 20, 50), 4);
  span.text.insert(0, "zz");  // bytes no cluster covers
  // The clusters move along with the two inserted bytes; otherwise they would point at "zz" and
  // into the middle of é.
  for (TextCluster& c : span.clusters) c.byte_start += 2, c.byte_end += 2;
  // Keeps the byte map as long as the text. The value 0 has no meaning here, as these bytes are
  // dropped.
  span.byte_clusters.insert(span.byte_clusters.begin(), 2, 0);

  const char* const data_before = page.text.data();
  page.append_span(std::move(span));
  EXPECT_EQ(page.text.data(), data_before);  // no reallocation within the capacity
  // Only bytes covered by clusters are copied, so "zz" is gone. No separator is added between the
  // page's a and the span's é: appending does not look at the geometry.
  EXPECT_EQ(page.text, "a\xC3\xA9 c");
  // é with the box of the glyph without codepoint, a break, c.
  EXPECT_EQ(ranges(page), (Ranges{{0, 1, 0, 1}, {1, 3, 1, 3}, {3, 4, 3, 3}, {4, 5, 3, 4}}));
  EXPECT_EQ(page.clusters[1].layer, 3u);
  // The line break takes the layer of the glyph after it, c, not that of é.
  EXPECT_EQ(page.clusters[2].layer, 4u);
  EXPECT_EQ(page.clusters[3].layer, 4u);
  expect_consistent(page, "appended");
  // append_span must leave the span empty. For the string, a move alone promises only some valid
  // state.
  EXPECT_TRUE(span.clusters.empty());
  EXPECT_TRUE(span.text.empty());
}

TEST(TextIndexBuilderDeathTest, AppendSpanStopsOnBrokenRanges) {
  // The threadsafe style runs the statement in a freshly started process instead of a plain fork,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto broken = [](int which) {
    // EXPECT_DEATH matches its pattern against the child's stderr, so the log has to go there.
    kd::log::use_stderr();
    TextIndexBuilder span;
    push(span, chr(0xE9, 0));
    if (which == 0) span.clusters[0].byte_start = 1;  // inside the two-byte character
    if (which == 1) span.clusters[0].box_end = 2;     // past the boxes
    if (which == 2) span.clusters[0].byte_end = 9;    // past the text
    TextIndexBuilder page;
    page.append_span(std::move(span));
  };
  EXPECT_DEATH(broken(0), "character boundaries");
  EXPECT_DEATH(broken(1), "outside the span's 1 boxes");
  EXPECT_DEATH(broken(2), "outside the span's 2 bytes");
}

namespace {

/// A Helvetica text built glyph by glyph.
struct TextHolder {
  fz_context* ctx = kd_mupdf::thread_context();
  fz_font* font = fz_new_base14_font(ctx, "Helvetica");
  fz_text* text = fz_new_text(ctx);
  ~TextHolder() {
    fz_drop_text(ctx, text);
    fz_drop_font(ctx, font);
  }
  /// Shows `s` at (x, y) in size 10; '~' stands for a glyph id of -1 that
  /// carries the next character.
  void show(const std::string& s, float x, float y) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool extra = s[i] == '~';
      // Steps past the '~' to the character it marks, so a '~' must be followed by one. "H~i"
      // shows H with its real glyph id and then i with -1.
      const int c = extra ? s[++i] : s[i];
      const int gid = extra ? -1 : fz_encode_character(ctx, font, c);
      fz_show_glyph(ctx, text, font, fz_matrix{10, 0, 0, 10, x, y}, gid, c, 0, 0, FZ_BIDI_LTR, FZ_LANG_UNSET);
      // A glyph id of -1 has no advance of its own, so the pen stays where the previous glyph left
      // it.
      if (!extra) x += 10 * fz_advance_glyph(ctx, font, gid, 0);
    }
  }
};

DeviceItem text_item(ItemKind kind, const TextHolder& t, bool new_text_object) {
  DeviceItem item;
  item.kind = kind;
  // The holder drops its own reference in its destructor, so the item needs one of its own.
  item.text = TextRef::keep(t.text);
  item.new_text_object = new_text_object;
  // Stroked text needs a stroke state. It is created here and handed over by adopt, so nothing in
  // this function drops it.
  if (kind == ItemKind::StrokeText) {
    fz_stroke_state* s = fz_new_stroke_state(kd_mupdf::thread_context());
    item.stroke = StrokeRef::adopt(s);
  }
  return item;
}

}  // namespace

// The flag decides whether a fill or stroke records text, so drawing "Hi" or S a second time adds
// none. The layer item changes the layer for the items after it. The jumps from y = 100 to 50 to 0
// are line breaks, which gives five clusters: Hi, break, Q, break, S.
TEST(TextIndexBuilder, BatchWalkRecordsNewTextObjectsAndIgnoredText) {
  TextHolder drawn, ignored, stroked;
  drawn.show("H~i", 0, 100);  // 'i' rides on a glyph id of -1
  ignored.show("Q", 0, 50);
  stroked.show("S", 0, 0);

  DeviceBatch batch;
  batch.items.push_back(text_item(ItemKind::FillText, drawn, true));
  batch.items.push_back(text_item(ItemKind::FillText, drawn, false));  // drawn again, no text
  DeviceItem layer;
  layer.kind = ItemKind::Layer;
  layer.layer = 5;
  batch.items.push_back(layer);
  batch.items.push_back(text_item(ItemKind::IgnoreText, ignored, false));  // no flag is read
  batch.items.push_back(text_item(ItemKind::StrokeText, stroked, true));
  batch.items.push_back(text_item(ItemKind::StrokeText, stroked, false));

  GlyphCache cache(32);
  ArenaPool pool;
  Arena task = pool.take_arena(), scratch = pool.take_arena();
  kd_mupdf::CookieHolder cookie;
  BatchOutput out = tessellate_batch(batch, cookie, TessellationSettings{}, {-10, -10, 200, 200}, task, scratch, &cache);

  EXPECT_EQ(out.text.text, "Hi Q S");
  ASSERT_EQ(out.text.clusters.size(), 5u);
  EXPECT_EQ(ranges(out.text)[0], (std::array<uint32_t, 4>{0, 2, 0, 1}));  // "Hi": one box
  EXPECT_EQ(out.text.clusters[0].layer, 0u);
  EXPECT_EQ(out.text.clusters[2].layer, 5u);  // Q, under the layer
  EXPECT_EQ(out.text.clusters[4].layer, 5u);
  EXPECT_EQ(out.text.size, 10.0f);
  expect_consistent(out.text, "batch");
  // H's box: Helvetica's advance and vertical metrics at size 10.
  fz_context* ctx = kd_mupdf::thread_context();
  const ClusterBox& h = out.text.boxes[0];
  EXPECT_FLOAT_EQ(h.origin.x, 0);
  EXPECT_FLOAT_EQ(h.origin.y, 100 + 10 * fz_font_descender(ctx, drawn.font));
  EXPECT_FLOAT_EQ(h.advance.x, 10 * fz_advance_glyph(ctx, drawn.font, fz_encode_character(ctx, drawn.font, 'H'), 0));
  // Both fills draw H; the ignored text draws nothing.
  size_t glyph_items = 0;
  // Adds 1 for each item tagged as a glyph. The i with glyph id -1 adds no item, and neither does
  // the stroked S under this tag.
  for (const RawTransparentItem& t : out.transparent) glyph_items += t.tag == RawTransparentItem::Tag::Glyph;
  EXPECT_EQ(glyph_items, 2u);
}

// A batch remembers what it looked up of each glyph: four fonts of the same
// glyph ids in both writing modes are more glyphs than it remembers at once,
// and none may take another's metrics or quad.
TEST(TextIndexBuilder, BatchWalkGivesEveryUseOfAGlyphTheMetricsAndQuadOfItsOwnFont) {
  fz_context* ctx = kd_mupdf::thread_context();
  const char* names[] = {"Helvetica", "Times-Roman", "Courier", "Times-Italic"};
  std::vector<fz_font*> fonts;
  for (const char* n : names) fonts.push_back(fz_new_base14_font(ctx, n));
  fz_text* text = fz_new_text(ctx);
  float y = 700;
  // The second round asks for every glyph again after all the others have been looked up, so
  // entries that were replaced in between must be found anew under the right font.
  for (int round = 0; round < 2; ++round) {
    for (size_t f = 0; f < fonts.size(); ++f) {
      // Each pass writes one row. Four fonts in two modes make 8 rows a round, so the 16 rows run
      // from y = 700 down to 520.
      for (int wmode = 0; wmode < 2; ++wmode, y -= 12) {
        float x = 0;
        // The 94 printable ASCII characters without the space, since each glyph must have an image
        // for the quad check below. That makes 752 combinations of font, mode and character.
        for (int c = 33; c < 127; ++c, x += 6) {
          const int gid = fz_encode_character(ctx, fonts[f], c);
          fz_show_glyph(ctx, text, fonts[f], fz_matrix{10, 0, 0, 10, x, y}, gid, c, wmode, 0, FZ_BIDI_LTR,
                        FZ_LANG_UNSET);
        }
      }
    }
  }
  DeviceBatch batch;
  DeviceItem item;
  item.kind = ItemKind::FillText;
  item.text = TextRef::keep(text);
  item.new_text_object = true;
  batch.items.push_back(item);

  GlyphCache cache(32);
  ArenaPool pool;
  Arena task = pool.take_arena(), scratch = pool.take_arena();
  kd_mupdf::CookieHolder cookie;
  BatchOutput out = tessellate_batch(batch, cookie, TessellationSettings{}, {-10, -10, 800, 800}, task, scratch, &cache);

  // What each glyph on its own gives: its own metrics from MuPDF, and its
  // quad from the cache's image bounds.
  TextIndexBuilder expected;
  std::vector<std::array<float, 4>> boxes;
  // MuPDF keeps the font, matrix and writing mode per span, so the ascender and descender need
  // looking up only once for each.
  for (const fz_text_span* span = text->head; span; span = span->next) {
    const float asc = fz_font_ascender(ctx, span->font), desc = fz_font_descender(ctx, span->font);
    const fz_matrix& t = span->trm;
    for (int i = 0; i < span->len; ++i) {
      // Pushed in the order they were shown, because separators depend on the previous glyph as
      // well as the current one.
      const fz_text_item& g = span->items[i];
      expected.push_char(glyph_metrics(span, i, asc, desc), {t.a, t.b, t.c, t.d}, {g.x, g.y}, 0);
      auto entry = cache.get(span->font, uint32_t(g.gid));
      ASSERT_TRUE(entry && (*entry)->image);
      const auto& b = (*entry)->image->bounds;
      // Only the a and d entries are needed because the matrix has no rotation or shear. Min and
      // max below put the corners in order if an axis is flipped.
      const float xs[2] = {b[0] * t.a + g.x, b[2] * t.a + g.x}, ys[2] = {b[1] * t.d + g.y, b[3] * t.d + g.y};
      boxes.push_back({std::min(xs[0], xs[1]), std::min(ys[0], ys[1]), std::max(xs[0], xs[1]), std::max(ys[0], ys[1])});
    }
  }
  EXPECT_EQ(out.text.text, expected.text);
  ASSERT_EQ(out.text.boxes.size(), expected.boxes.size());
  for (size_t i = 0; i < expected.boxes.size(); ++i) {
    // Adds the box index to any failure in this iteration.
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(out.text.boxes[i].advance.x, expected.boxes[i].advance.x);
    EXPECT_FLOAT_EQ(out.text.boxes[i].advance.y, expected.boxes[i].advance.y);
    EXPECT_FLOAT_EQ(out.text.boxes[i].origin.x, expected.boxes[i].origin.x);
    EXPECT_FLOAT_EQ(out.text.boxes[i].origin.y, expected.boxes[i].origin.y);
    EXPECT_FLOAT_EQ(out.text.boxes[i].up.y, expected.boxes[i].up.y);
  }
  std::vector<std::array<float, 4>> drawn;
  // Relies on the glyph items keeping the order in which the glyphs were shown, since they are
  // compared with the expected boxes by index.
  for (const RawTransparentItem& r : out.transparent)
    if (r.tag == RawTransparentItem::Tag::Glyph) drawn.push_back(r.glyph.bbox);
  ASSERT_EQ(drawn.size(), boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(drawn[i][k], boxes[i][k], 1e-3f) << i << " " << k;

  fz_drop_text(ctx, text);
  for (fz_font* f : fonts) fz_drop_font(ctx, f);
}

namespace {

// The task pools are global, so they are started once for the suite and shut down after its last
// test. Loading a page needs them running.
class TextIndexPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

/// Loads a one-page PDF through the loader and returns the page's results.
PageResults load_page(const std::string& pdf) { return kd_test::load_one_page(pdf).results; }

/// One character of MuPDF's structured text, in our page space (y up).
struct StextChar {
  int c;
  float x0, y0, x1, y1;
};

// MuPDF's jumps cross only trivially destructible locals here.
bool read_stext(const std::string& pdf, std::vector<StextChar>* out) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return false;
  fz_stream* volatile stm = nullptr;
  fz_document* volatile doc = nullptr;
  fz_page* volatile page = nullptr;
  fz_stext_page* volatile text = nullptr;
  volatile bool ok = false;
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    // MuPDF reads from this memory without copying it, so pdf must outlive the stream. It does, as
    // the stream is dropped before returning.
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    page = fz_load_page(ctx, doc, 0);
    text = fz_new_stext_page_from_page(ctx, page, nullptr);
    for (fz_stext_block* b = text->first_block; b; b = b->next) {
      // The text lines live in a union, so u.t may be read only for text blocks.
      if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
      for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
        for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
          const fz_rect r = fz_rect_from_quad(ch->quad);
          // MuPDF's y runs down the page. Negating it also swaps the edges: a quad from 40 to 52
          // becomes -52 to -40, keeping y0 below y1.
          out->push_back({ch->c, r.x0, -r.y1, r.x1, -r.y0});
        }
        // Marks the end of each line so that words on neighbouring lines do not run together. Its
        // box is empty, and the test skips it when comparing positions.
        out->push_back({'\n', 0, 0, 0, 0});
      }
    }
    ok = true;
  }
  // Runs after success and failure alike. The drop calls accept null, which covers a failure
  // before all four objects exist.
  fz_always(ctx) {
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) { ok = false; }
  fz_drop_context(ctx);
  return ok;
}

// Splitting on any whitespace makes a newline from MuPDF equal to the space our text has for a
// line break.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  std::istringstream in(s);
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

}  // namespace

TEST_F(TextIndexPage, PageTextReadsLikeMuPdfsStructuredText) {
  // The last line lands at 740 - 14 * 43 = 138, clear of the three special lines at 100, 80 and
  // 60.
  constexpr int kLines = 44;
  std::string content;
  for (int i = 0; i < kLines; ++i)
    content += pc::text(72, 740 - 14 * i, 10, "Line " + std::to_string(i + 1) + " of the quick brown fox");
  // Words placed apart by the text position, not by space glyphs.
  content += "BT /F1 12 Tf 72 100 Td [(Kerned) -600 (gap) -600 (words)] TJ ET\n";
  // Invisible text, and text filled and stroked from one text object.
  content += "BT /F1 12 Tf 3 Tr 72 80 Td (Hidden words) Tj ET\n";
  // Mode 2 fills and then strokes the same glyphs, so the text is drawn twice but must be read
  // once. Tr outlasts ET, so this also replaces the invisible mode 3 set just before.
  content += "BT /F1 12 Tf 2 Tr 72 60 Td (Filled and stroked) Tj ET\n";
  kd_testing::PdfWriter w;
  w.add_page({612, 792, content, {}});
  const std::string pdf = w.build();

  PageResults r = load_page(pdf);
  // With a single piece, joining the spans would not be put to the test.
  ASSERT_GE(r.text_pieces.size(), 2u) << "the text should span several batches";
  TextIndexBuilder page = join_page_spans(std::move(r.text_pieces));
  expect_consistent(page, "page");

  std::vector<StextChar> theirs;
  ASSERT_TRUE(read_stext(pdf, &theirs));
  std::string their_text;
  for (const StextChar& c : theirs) {
    // The cast to char below keeps one byte per character, which is right only for ASCII.
    ASSERT_LT(c.c, 0x80);
    their_text.push_back(char(c.c));
  }
  // Compares words, not whole strings, because the two texts separate lines differently.
  EXPECT_EQ(words(page.text), words(their_text));
  // In TJ, -600 moves the next string 0.6 em to the right: 7.2 units at size 12, wide enough for a
  // space and too narrow for a line break.
  EXPECT_NE(page.text.find("Kerned gap words"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("fox Line 2 "), std::string::npos) << page.text;
  EXPECT_EQ(page.text.find("stroked Filled"), std::string::npos) << "the stroke repeated the fill's text";

  // Every visible character's box lies where MuPDF puts it.
  std::vector<const ClusterBox*> ours;
  // Keeps single-byte clusters with exactly one box, leaving out spaces and line breaks, so the
  // list lines up one to one with MuPDF's visible characters.
  for (const TextCluster& c : page.clusters)
    if (c.byte_end == c.byte_start + 1 && page.text[c.byte_start] != ' ' && c.box_end == c.box_start + 1)
      ours.push_back(&page.boxes[c.box_start]);
  std::vector<const StextChar*> visible;
  for (const StextChar& c : theirs)
    if (c.c != ' ' && c.c != '\n') visible.push_back(&c);
  ASSERT_EQ(ours.size(), visible.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    const ClusterBox& b = *ours[i];
    // The four corners are the origin plus each combination of advance and up. Their extremes give
    // the upright rectangle that MuPDF's values are compared with.
    const float xs[4] = {b.origin.x, b.origin.x + b.advance.x, b.origin.x + b.up.x, b.origin.x + b.advance.x + b.up.x};
    const float ys[4] = {b.origin.y, b.origin.y + b.advance.y, b.origin.y + b.up.y, b.origin.y + b.advance.y + b.up.y};
    const StextChar& t = *visible[i];
    EXPECT_NEAR(*std::min_element(xs, xs + 4), t.x0, 0.25f) << i << " '" << char(t.c) << "'";
    EXPECT_NEAR(*std::max_element(xs, xs + 4), t.x1, 0.25f) << i << " '" << char(t.c) << "'";
    EXPECT_NEAR(*std::min_element(ys, ys + 4), t.y0, 0.25f) << i << " '" << char(t.c) << "'";
    EXPECT_NEAR(*std::max_element(ys, ys + 4), t.y1, 0.25f) << i << " '" << char(t.c) << "'";
  }
  // Line breaks are spaces without a box, one per new line.
  size_t breaks = 0;
  // The spaces within a line, whether drawn or made from a gap, have a box and are not counted
  // here.
  for (const TextCluster& c : page.clusters) breaks += c.box_start == c.box_end && c.byte_end == c.byte_start + 1;
  // 44 + 3 lines have 46 breaks between them, as nothing follows the last one.
  EXPECT_EQ(breaks, size_t(kLines + 3 - 1));
}

TEST_F(TextIndexPage, PageWithoutTextHasNoPieces) {
  kd_testing::PdfWriter w;
  // The page does draw something, a filled rectangle, so this shows that batches without text
  // leave no empty pieces behind.
  w.add_page({200, 200, pc::fill_rect(10, 10, 50, 50, 1, 0, 0), {}});
  PageResults r = load_page(w.build());
  EXPECT_TRUE(r.text_pieces.empty());
}
