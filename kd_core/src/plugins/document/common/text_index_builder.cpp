/*
 * Turns drawn glyphs into UTF-8 text, clusters and boxes that refer to each other by index.
 * push_char maps a glyph to page space with glyph_box; for a character with an advance,
 * start_segment then measures that box against the last usable one, pushes the separator and an
 * empty cluster, and the character's bytes follow. Data is only added at the end, so byte and box
 * ranges of successive clusters adjoin. Every append must keep text and byte_clusters equally long
 * and give each box the index of its cluster.
 */
#include "plugins/document/common/text_index_builder.hpp"

#include <cmath>
#include <limits>

#include "kd/assert.hpp"
#include "plugins/document/common/glyph_cache.hpp"

namespace kd_core::plugins::document {
namespace {

// Compared with squared lengths and with an area, so a side shorter than about 0.00069 units
// counts as degenerate.
constexpr float kDegenerate = 4.76837158e-7f;  // 2^-21
// One past the last Unicode code point, so no real character equals it. push_char tests for it
// before normalize_char, which would turn it into U+FFFD.
constexpr uint32_t kNoCharacter = 0x110000;

float cross(TextVec u, TextVec v) { return u.x * v.y - u.y * v.x; }

// The linear part is stored by columns: l[0], l[1] is the image of the x axis and l[2], l[3] that
// of the y axis.
TextVec apply(const std::array<float, 4>& l, TextVec translation, float x, float y) {
  return {l[0] * x + l[2] * y + translation.x, l[1] * x + l[3] * y + translation.y};
}

// Leaves the translation out, as directions such as advance and up must not move with the glyph's
// position.
TextVec apply_linear(const std::array<float, 4>& l, float x, float y) { return {l[0] * x + l[2] * y, l[1] * x + l[3] * y}; }

uint32_t index32(size_t n, const char* what) {
  KD_ASSERT(n <= std::numeric_limits<uint32_t>::max(), "text index {} count {} exceeds 32 bits", what, n);
  return uint32_t(n);
}

// Expects a code point that has a UTF-8 form; normalize_char replaces the others first. Example:
// U+00E9 takes the two-byte branch and gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
CharText utf8(uint32_t c) {
  CharText out;
  auto put = [&](uint32_t b) { out.bytes[out.length++] = char(uint8_t(b)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | c >> 6);
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | c >> 12);
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | c >> 18);
    put(0x80 | (c >> 12 & 0x3F));
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return out;
}

// Takes at most four bytes, the size of CharText, and does not check; the longest string passed
// here is "ffi".
CharText ascii(std::string_view s) {
  CharText out;
  for (char c : s) out.bytes[out.length++] = c;
  return out;
}

bool is_space_codepoint(uint32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

/// Where a new glyph box starts and ends relative to the baseline of an
/// earlier box `p`.
struct Relation {
  TextVec dir;      // unit vector along p's baseline
  TextVec end;      // end of p's baseline
  float perp = 0;      // distance of the new start from p's baseline line
  float perp_end = 0;  // distance of the new end from that line
  float gap = 0;       // along the baseline from p's end; negative on overlap
};

// Divides by p's length, so p must not be degenerate; callers take it from reference_box. Example:
// p from (0,0) with advance (10,0) and s at (12,1) with advance (5,0) give end (10,0), perp 1,
// perp_end 1 and gap 2.
Relation relation(const ClusterBox& p, const GlyphBox& s) {
  Relation r;
  const float length = std::sqrt(p.advance.x * p.advance.x + p.advance.y * p.advance.y);
  r.dir = {p.advance.x / length, p.advance.y / length};
  r.end = {p.origin.x + p.advance.x, p.origin.y + p.advance.y};
  const TextVec d{s.origin.x - r.end.x, s.origin.y - r.end.y};
  const TextVec e{s.origin.x + s.advance.x - r.end.x, s.origin.y + s.advance.y - r.end.y};
  r.perp = std::fabs(cross(r.dir, d));
  r.perp_end = std::fabs(cross(r.dir, e));
  r.gap = r.dir.x * d.x + r.dir.y * d.y;
  return r;
}

}  // namespace

// The third test is the area, which rejects sides that are long but parallel, such as (10,0) and
// (5,0).
bool is_degenerate(const ClusterBox& b) {
  // Written as "passes every test" so that NaN fails one.
  const bool usable = b.advance.x * b.advance.x + b.advance.y * b.advance.y >= kDegenerate &&
                      b.up.x * b.up.x + b.up.y * b.up.y >= kDegenerate &&
                      std::fabs(b.up.y * b.advance.x - b.up.x * b.advance.y) >= kDegenerate;
  return !usable;
}

CharText normalize_char(uint32_t c) {
  if (is_space_codepoint(c)) return ascii(" ");
  switch (c) {
    case 0xFB00: return ascii("ff");
    case 0xFB01: return ascii("fi");
    case 0xFB02: return ascii("fl");
    case 0xFB03: return ascii("ffi");
    case 0xFB04: return ascii("ffl");
    case 0xFB05:
    case 0xFB06: return ascii("st");
    default: break;
  }
  // Surrogates and values past U+10FFFF have no UTF-8 form; the text must
  // stay valid UTF-8 for the cluster boundaries to hold.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return utf8(0xFFFD);
  return utf8(c);
}

TextIndexBuilder TextIndexBuilder::with_capacity(size_t text_bytes, size_t box_count, size_t cluster_count) {
  TextIndexBuilder b;
  b.text.reserve(text_bytes);
  b.byte_clusters.reserve(text_bytes);
  b.boxes.reserve(box_count);
  b.clusters.reserve(cluster_count);
  return b;
}

// The pointer goes into `boxes` and is void once a box is added, so callers finish with it before
// they push.
const ClusterBox* TextIndexBuilder::reference_box() const {
  for (size_t i = boxes.size(); i-- > 0;)
    if (!is_degenerate(boxes[i])) return &boxes[i];
  return nullptr;
}

// The cluster index and start byte are read before the append. The box range is empty but sits at
// the current end of the list, which keeps box ranges in order.
void TextIndexBuilder::push_run(std::string_view bytes, uint64_t layer) {
  const uint32_t n = index32(clusters.size(), "cluster");
  const uint32_t start = index32(text.size(), "byte");
  text.append(bytes);
  byte_clusters.insert(byte_clusters.end(), bytes.size(), n);
  const uint32_t box_count = index32(boxes.size(), "box");
  clusters.push_back({start, index32(text.size(), "byte"), box_count, box_count, layer});
}

void TextIndexBuilder::push_separator(const Separator& s, uint64_t layer) {
  const bool ends_with_space = !text.empty() && text.back() == ' ';
  switch (s.kind) {
    case SeparatorKind::Joined:
    case SeparatorKind::Start:
      return;
    case SeparatorKind::Space: {
      if (ends_with_space) return;
      const uint32_t n = index32(clusters.size(), "cluster");
      const uint32_t byte_start = index32(text.size(), "byte"), box_start = index32(boxes.size(), "box");
      text.push_back(' ');
      byte_clusters.push_back(n);
      // Joins is 1 because choose_separator starts the space box at the end of the reference box
      // and runs it along the same baseline.
      boxes.push_back({s.origin, s.advance, s.up, n, 1});
      clusters.push_back({byte_start, byte_start + 1, box_start, box_start + 1, layer});
      return;
    }
    case SeparatorKind::Break:
      if (!ends_with_space) push_run(" ", layer);
      return;
  }
}

// Goes cluster by cluster and renumbers everything for this builder: bytes 3..5 of the span become
// 10..12 when 10 bytes are already here. The boxes keep their joins flags, and `size` is left as
// it was.
void TextIndexBuilder::append_span(TextIndexBuilder&& span) {
  for (const TextCluster& c : span.clusters) {
    KD_ASSERT(c.byte_start <= c.byte_end && c.byte_end <= span.text.size(),
              "cluster bytes {}..{} outside the span's {} bytes", c.byte_start, c.byte_end, span.text.size());
    KD_ASSERT(c.box_start <= c.box_end && c.box_end <= span.boxes.size(),
              "cluster boxes {}..{} outside the span's {} boxes", c.box_start, c.box_end, span.boxes.size());
    // UTF-8 continuation bytes have 10 as their top bits. An offset equal to the text size is a
    // valid end, so it passes.
    auto continuation = [&](uint32_t at) {
      return at < span.text.size() && (uint8_t(span.text[at]) & 0xC0) == 0x80;
    };
    KD_ASSERT(!continuation(c.byte_start) && !continuation(c.byte_end),
              "cluster bytes {}..{} do not lie on character boundaries", c.byte_start, c.byte_end);
    const uint32_t d = index32(clusters.size(), "cluster");
    const uint32_t byte_start = index32(text.size(), "byte"), box_start = index32(boxes.size(), "box");
    text.append(span.text, c.byte_start, c.byte_end - c.byte_start);
    byte_clusters.insert(byte_clusters.end(), c.byte_end - c.byte_start, d);
    for (uint32_t i = c.box_start; i < c.box_end; ++i) {
      boxes.push_back(span.boxes[i]);
      boxes.back().cluster = d;
    }
    clusters.push_back(
        {byte_start, index32(text.size(), "byte"), box_start, index32(boxes.size(), "box"), c.layer});
  }
  span = TextIndexBuilder{};
}

// All limits scale with t. With t = 10 and the start less than 8 off the baseline, a gap of 1
// joins, 3 gives a space and 9 a break; -3 joins and -9 breaks.
SeparatorChoice choose_separator(const TextIndexBuilder& before, const GlyphBox& s, float t) {
  SeparatorChoice choice;
  const ClusterBox* p = before.reference_box();
  if (!p) return choice;  // Start, not joined
  const Relation r = relation(*p, s);
  // Testing the end as well keeps out a glyph that starts on the baseline but is turned away from
  // it.
  const uint8_t joins = r.perp < 0.01f * t && r.perp_end < 0.01f * t ? 1 : 0;
  // Negated so that a NaN distance or size breaks the line.
  if (!(r.perp < 0.8f * t)) {
    choice.separator.kind = SeparatorKind::Break;
  } else if (std::fabs(r.gap) < 0.15f * t) {
    choice.separator.kind = SeparatorKind::Joined;
    choice.joins = joins;
  } else if (std::fabs(r.gap) > 0.8f * t) {
    choice.separator.kind = SeparatorKind::Break;
  } else if (r.gap < 0) {
    // A moderate overlap adds no text, but joins stays 0, so the box does not count as continuing
    // the previous one.
    choice.separator.kind = SeparatorKind::Joined;
  } else {
    // The space box fills the gap exactly, with the height of the box before it.
    choice.separator = {SeparatorKind::Space, r.end, {r.gap * r.dir.x, r.gap * r.dir.y}, p->up};
    choice.joins = joins;
  }
  return choice;
}

GlyphBox glyph_box(const GlyphMetrics& m, const std::array<float, 4>& l, TextVec translation) {
  GlyphBox box;
  if (m.writing_mode == 1) {
    // One em square, centred on half the horizontal advance, running down.
    const float ox = m.horizontal_advance ? 0.5f * *m.horizontal_advance - 0.5f : 0.0f;
    // With a horizontal advance of 0.6, ox is -0.2 and the square spans -0.2 to 0.8, centred on
    // 0.3. Its advance runs down, so its up vector is the glyph's x axis.
    box.origin = apply(l, translation, ox, 1.0f + 0.5f * m.descender);
    box.advance = apply_linear(l, 0, -1);
    box.up = apply_linear(l, 1, 0);
  } else {
    // The box starts at the descender, so the line that relation measures from is the lower edge
    // of the box.
    box.origin = apply(l, translation, 0, m.descender);
    box.advance = apply_linear(l, m.advance.value_or(0.0f), 0);
    box.up = apply_linear(l, 0, m.ascender - m.descender);
  }
  return box;
}

// The separator is chosen before the new box is pushed, or the box would be measured against
// itself. The indices are read after push_separator, which may have added a cluster, a byte and a
// box.
void TextIndexBuilder::start_segment(const GlyphBox& box, float t, uint64_t layer) {
  const SeparatorChoice choice = choose_separator(*this, box, t);
  push_separator(choice.separator, layer);
  const uint32_t n = index32(clusters.size(), "cluster");
  const uint32_t box_index = index32(boxes.size(), "box");
  const uint32_t at = index32(text.size(), "byte");
  boxes.push_back({box.origin, box.advance, box.up, n, choice.joins});
  clusters.push_back({at, at, box_index, box_index + 1, layer});
}

void TextIndexBuilder::push_char(const GlyphMetrics& m, const std::array<float, 4>& linear, TextVec translation,
                                 uint64_t layer) {
  // Only the last cluster can grow, and only while it ends where the text ends; otherwise its
  // range would take in foreign bytes.
  auto append_to_last = [&](std::string_view bytes) {
    TextCluster& last = clusters.back();
    KD_ASSERT(last.byte_end == text.size(), "the last cluster ends at byte {}, the text at {}", last.byte_end,
              text.size());
    text.append(bytes);
    byte_clusters.insert(byte_clusters.end(), bytes.size(), index32(clusters.size() - 1, "cluster"));
    last.byte_end = index32(text.size(), "byte");
  };

  if (!m.advance) {
    // No box: the text joins the current cluster.
    if (m.character == kNoCharacter) return;
    const CharText chars = normalize_char(m.character);
    if (clusters.empty())
      push_run(chars.view(), layer);
    else
      append_to_last(chars.view());
    return;
  }

  const GlyphBox box = glyph_box(m, linear, translation);
  // The square root of the area scale gives one size for uneven matrices too: scales 10 and 20
  // give about 14.1.
  const float t = std::sqrt(std::fabs(linear[0] * linear[3] - linear[1] * linear[2]));
  if (boxes.empty()) size = t;

  if (m.character == kNoCharacter) {
    // A drawn glyph without text: one more box of the current cluster.
    if (clusters.empty()) {
      start_segment(box, t, layer);
      return;
    }
    uint8_t joins = 0;
    if (const ClusterBox* p = reference_box()) {
      const Relation r = relation(*p, box);
      // Accepts the gaps for which choose_separator would set joins, here in one range since no
      // separator is pushed.
      joins = r.perp < 0.01f * t && r.perp_end < 0.01f * t && -0.15f * t < r.gap && r.gap <= 0.8f * t ? 1 : 0;
    }
    TextCluster& last = clusters.back();
    KD_ASSERT(last.box_end == boxes.size(), "the last cluster ends at box {}, the list at {}", last.box_end,
              boxes.size());
    boxes.push_back({box.origin, box.advance, box.up, index32(clusters.size() - 1, "cluster"), joins});
    last.box_end = index32(boxes.size(), "box");
    return;
  }

  const CharText chars = normalize_char(m.character);
  start_segment(box, t, layer);
  append_to_last(chars.view());
}

}  // namespace kd_core::plugins::document
