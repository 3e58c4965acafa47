#pragma once
// The text of drawn glyphs: UTF-8 bytes tied to grapheme clusters, clusters
// tied to the glyph boxes drawn for them. A batch fills one builder glyph by
// glyph; post-processing joins a page's builders into its index.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd_core::plugins::document {

struct GlyphMetrics;

/// A point or vector in page space (y up).
struct TextVec {
  float x = 0;
  float y = 0;
  bool operator==(const TextVec&) const = default;
};

/// One glyph box, or the box of a separator space: the parallelogram
/// origin + s * advance + u * up for s, u in 0..1.
struct ClusterBox {
  TextVec origin;   // start of the glyph on its baseline
  TextVec advance;  // along the baseline to the glyph's end
  TextVec up;       // from the baseline to the top of the box
  uint32_t cluster = 0;  // the cluster owning the box
  uint8_t joins = 0;     // continues the previous box on the same baseline
};

/// Boxes with (almost) no length, height or area are never used to place
/// the next glyph. NaN parts count as degenerate.
bool is_degenerate(const ClusterBox& box);

/// One grapheme cluster: its bytes and its boxes.
struct TextCluster {
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t box_start = 0;
  uint32_t box_end = 0;
  uint64_t layer = 0;  // optional-content layer key, as meshes carry it
  bool operator==(const TextCluster&) const = default;
};

/// What goes between two glyphs or two spans.
enum class SeparatorKind : uint8_t {
  Joined = 0,  // nothing
  Space = 1,   // a space with its own box
  Break = 2,   // a space without a box (line break)
  Start = 3,   // no usable earlier box: nothing
};

struct Separator {
  SeparatorKind kind = SeparatorKind::Start;
  TextVec origin, advance, up;  // the space box, for `Space` only
};

/// A separator and the `joins` flag of the box that follows it.
struct SeparatorChoice {
  Separator separator;
  uint8_t joins = 0;
};

/// The UTF-8 text standing for one code point: spaces unified to one ASCII
/// space, Latin ligatures expanded.
struct CharText {
  std::array<char, 4> bytes{};
  uint8_t length = 0;
  std::string_view view() const { return {bytes.data(), length}; }
};
CharText normalize_char(uint32_t codepoint);

/// The page space box of a glyph, from its metrics and glyph matrix.
struct GlyphBox {
  TextVec origin, advance, up;
};

/// Collects text, clusters and boxes; grows as needed.
struct TextIndexBuilder {
  std::string text;                     // UTF-8
  std::vector<uint32_t> byte_clusters;  // one per text byte
  std::vector<ClusterBox> boxes;
  std::vector<TextCluster> clusters;
  float size = 0;  // glyph size of the first box pushed glyph by glyph

  /// An empty builder that holds the given counts without growing.
  static TextIndexBuilder with_capacity(size_t text_bytes, size_t boxes, size_t clusters);

  /// Inserts a separator: a space cluster with its box, a space cluster
  /// without one, or nothing; never a second space in a row.
  void push_separator(const Separator& separator, uint64_t layer);
  /// Appends bytes as one new cluster without boxes.
  void push_run(std::string_view bytes, uint64_t layer);
  /// Moves every cluster of `span`, with its bytes and boxes, to the end;
  /// bytes no cluster covers are dropped. `span` is left empty.
  void append_span(TextIndexBuilder&& span);

  /// Pushes the separator before a new glyph, then the glyph's box and a new
  /// cluster owning it and no bytes yet.
  void start_segment(const GlyphBox& box, float t, uint64_t layer);
  /// Appends one glyph: a new cluster for a character with a box, a box
  /// without text for a glyph without character, text without a box for a
  /// character without advance.
  void push_char(const GlyphMetrics& metrics, const std::array<float, 4>& linear, TextVec translation,
                 uint64_t layer);

  /// The last non-degenerate box, or null.
  const ClusterBox* reference_box() const;
};

/// The separator before a glyph box of size t, judged from the last usable box
/// of `before`: nothing when close on the same baseline, a space across a gap,
/// a break across a large gap or off the baseline.
SeparatorChoice choose_separator(const TextIndexBuilder& before, const GlyphBox& next, float t);

/// The page space box of a glyph (writing mode, advances, ascender and
/// descender of `metrics`; glyph matrix as linear part and translation).
GlyphBox glyph_box(const GlyphMetrics& metrics, const std::array<float, 4>& linear, TextVec translation);

/// The text one batch recorded.
struct PageTextPiece {
  uint64_t batch_number = 0;
  TextIndexBuilder builder;
};

}  // namespace kd_core::plugins::document
