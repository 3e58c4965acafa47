/*
 * Keeps one table per font, with an array of advances per writing mode, filled glyph by glyph as
 * `get` is asked for them. `slots` finds or makes the array under `lock_`; `get` then reads and
 * writes its atomic entries with no lock held, so MuPDF is never called for a measurement under
 * `lock_`. For the same reason `clear` must not run while a `get` is in progress.
 */
#include "plugins/document/common/glyph_advances.hpp"

#include <bit>
#include <mutex>

#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"
#include "kd_mupdf/wrappers.h"

namespace kd_core::plugins::document {
namespace {
constexpr kd::log::Target log{"kd_core::plugins::document::glyph_cache"};
}

std::optional<float> measure_glyph_advance(fz_font* font, int gid, uint8_t wmode) {
  kd_mupdf::ErrorSlot slot;
  float a = try_advance_glyph(kd_mupdf::thread_context(), font, gid, wmode, slot.out());
  if (auto e = slot.take()) {
    log.warn("Failed to get glyph width: {}", kd_mupdf::document_error_to_string(std::move(*e)));
    return std::nullopt;
  }
  return a;
}

std::atomic<uint32_t>* GlyphAdvances::slots(fz_font* font, uint8_t wmode, int& count) {
  {
    std::shared_lock read(lock_);
    auto it = tables_.find(font);
    if (it != tables_.end() && it->second->bits[wmode]) {
      count = it->second->count;
      return it->second->bits[wmode].get();
    }
  }
  // Another thread may have made the table or the array between the two locks, so both are checked
  // again below. For a font without glyphs the array stays null, and `get` measures each time.
  std::unique_lock write(lock_);
  std::unique_ptr<Table>& table = tables_[font];
  if (!table) {
    table = std::make_unique<Table>();
    table->font = FontRef::keep(font);
    table->count = font->glyph_count > 0 ? font->glyph_count : 0;
  }
  if (!table->bits[wmode] && table->count > 0) {
    table->bits[wmode] = std::make_unique<std::atomic<uint32_t>[]>(size_t(table->count));
    for (int i = 0; i < table->count; ++i) table->bits[wmode][i].store(kUnknown, std::memory_order_relaxed);
  }
  count = table->count;
  return table->bits[wmode].get();
}

std::optional<float> GlyphAdvances::get(fz_font* font, int gid, uint8_t wmode) {
  wmode = wmode ? 1 : 0;
  int count = 0;
  std::atomic<uint32_t>* s = gid >= 0 ? slots(font, wmode, count) : nullptr;
  // Glyph ids outside the table, such as -1 or 256 in a font of 256 glyphs, are measured without
  // being kept.
  if (!s || gid >= count) return measure_glyph_advance(font, gid, wmode);
  // Relaxed order is enough: the word is the whole value, and 0.5 is kept as 0x3f000000.
  const uint32_t known = s[gid].load(std::memory_order_relaxed);
  if (known != kUnknown) return std::bit_cast<float>(known);
  std::optional<float> a = measure_glyph_advance(font, gid, wmode);
  // Two first uses may both measure; they store the same value.
  if (a && std::bit_cast<uint32_t>(*a) != kUnknown) s[gid].store(std::bit_cast<uint32_t>(*a), std::memory_order_relaxed);
  return a;
}

void GlyphAdvances::clear() {
  std::unique_lock write(lock_);
  tables_.clear();
}

}  // namespace kd_core::plugins::document
