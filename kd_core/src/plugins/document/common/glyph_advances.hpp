#pragma once
// Glyph advances measured once per load and shared by every task that lays
// out text: MuPDF answers each advance under its one FreeType lock, which
// font loads and outlining hold for long stretches while a page is read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "plugins/document/common/mupdf_ref.hpp"

namespace kd_core::plugins::document {

class GlyphAdvances {
 public:
  /// The advance of `gid` in writing mode `wmode` (0 or 1), measured through
  /// MuPDF on first use; a failure is logged each time and leaves none.
  std::optional<float> get(fz_font* font, int gid, uint8_t wmode);
  /// Drops the kept fonts; the owner calls it inside a deferred-reap window.
  void clear();

 private:
  struct Table {
    FontRef font;  // keeps the address from being reused while it is a key
    int count = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> bits[2];  // kUnknown until measured
  };
  static constexpr uint32_t kUnknown = 0xffffffffu;
  std::atomic<uint32_t>* slots(fz_font* font, uint8_t wmode, int& count);

  std::shared_mutex lock_;
  std::unordered_map<const fz_font*, std::unique_ptr<Table>> tables_;
};

/// A glyph's advance in a writing mode straight from MuPDF; a failure is logged.
std::optional<float> measure_glyph_advance(fz_font* font, int gid, uint8_t wmode);

}  // namespace kd_core::plugins::document
