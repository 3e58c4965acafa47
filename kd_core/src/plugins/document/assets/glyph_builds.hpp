#pragma once
// Building a page's new glyphs on every free worker while the page is read and walked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/common/device_items.hpp"

namespace kd_core::plugins::document {

/// A glyph of a font, the font by its address.
using FontGlyph = std::pair<fz_font*, uint32_t>;
struct FontGlyphHash {
  size_t operator()(const FontGlyph& k) const {
    const uint64_t h = (reinterpret_cast<uint64_t>(k.first) >> 4) * 0x9E3779B97F4A7C15ull ^
                       uint64_t(k.second) * 0xC2B2AE3D27D4EB4Full;
    return size_t(h ^ (h >> 29));
  }
};

/// Queues every glyph the batch's texts (drawn, stroked or clipping) use
/// that the cache lacks at `priority`, asks free workers to help build the
/// queue, and returns at once: the walk that follows meets the glyphs in
/// about the order they are queued and built and waits for (or builds) only
/// the one it needs next, so walking and outlining, which goes one glyph at
/// a time, overlap. Earlier pages come first whichever batch met their
/// glyphs first. `keep` keeps the cache alive for helpers that run late; they
/// stop once the cookie is aborted, and a cancelled load queues nothing.
/// Returns the number it queued.
size_t queue_batch_glyphs(const DeviceBatch& batch, GlyphCache& cache, std::shared_ptr<const void> keep,
                          kd_mupdf::SharedCookie cookie, int64_t priority);

/// Queues glyphs that a page's text uses as the loader records it, so that
/// idle workers build them while the rest of the page is still being read,
/// and asks them to help. The calling thread builds nothing: it is the
/// loader's. Glyphs present or being built are left alone.
void queue_met_glyphs(GlyphCache& cache, std::span<const FontGlyph> glyphs,
                      std::shared_ptr<const void> keep, kd_mupdf::SharedCookie cookie, int64_t priority);

/// Returns once the texels of every image of `glyphs` (font, glyph) are in;
/// meanwhile this thread generates the queued texels at least as urgent as
/// `priority`. Nothing is waited for once the cookie is aborted.
void finish_glyph_fields(GlyphCache& cache, const std::vector<std::pair<uint64_t, uint32_t>>& glyphs,
                         const kd_mupdf::CookieHolder& cookie, int64_t priority);

}  // namespace kd_core::plugins::document
