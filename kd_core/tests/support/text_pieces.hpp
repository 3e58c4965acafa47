#pragma once
// Text pieces for tests, drawn glyph by glyph through the real builder.
#include <initializer_list>
#include <string>
#include <vector>

#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/common/text_index_builder.hpp"

namespace kd_test {

using kd_core::plugins::document::GlyphMetrics;
using kd_core::plugins::document::PageTextPiece;

inline constexpr float kSize = 10;  // glyph size t; glyphs advance 5 (0.5 em)

/// A piece of text drawn left to right from (x, y), one glyph a code point, of
/// size `size` (0 gives degenerate boxes).
inline PageTextPiece glyphs(uint64_t key, const std::u32string& text, float x, float y = 0, uint64_t layer = 0,
                            float size = kSize) {
  PageTextPiece p{key, {}};
  GlyphMetrics m;
  m.advance = 0.5f;
  m.horizontal_advance = 0.5f;
  m.ascender = 0.8f;
  m.descender = -0.2f;
  for (char32_t c : text) {
    m.character = uint32_t(c);
    p.builder.push_char(m, {size, 0, 0, size}, {x, y}, layer);
    x += 0.5f * kSize;
  }
  return p;
}

/// The same for ASCII text.
inline PageTextPiece piece(uint64_t key, const std::string& text, float x, float y = 0, uint64_t layer = 0) {
  return glyphs(key, std::u32string(text.begin(), text.end()), x, y, layer);
}

/// A piece without boxes: text drawn without glyph metrics.
inline PageTextPiece boxless(uint64_t key, const std::string& text) {
  PageTextPiece p{key, {}};
  p.builder.push_run(text, 0);
  return p;
}

inline std::vector<PageTextPiece> pieces(std::initializer_list<PageTextPiece> list) {
  std::vector<PageTextPiece> v;
  for (const PageTextPiece& p : list) v.push_back({p.batch_number, p.builder});
  return v;
}

}  // namespace kd_test
