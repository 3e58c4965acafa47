#pragma once
// Building a batch's new glyphs on every free worker before the batch is walked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/glyph_cache.hpp"
#include "plugins/document/loading/device_items.hpp"

namespace kd_core::plugins::document {

/// Queues every glyph the batch's texts (drawn, stroked or clipping) use that
/// the cache lacks at `priority`, asks free workers to help build the queue,
/// and returns once all of them have their entries (their images' texels may
/// still be under way: `finish_glyph_fields`). This thread builds queued
/// entries at least as urgent as its own meanwhile, the most urgent first,
/// and then waits only for entries other threads are building. Earlier pages
/// thus come first whichever batch met their glyphs first. `keep` keeps the
/// cache alive for helpers that run late; they stop once the cookie is
/// aborted. Returns the number of glyphs it queued.
size_t build_batch_glyphs(const DeviceBatch& batch, GlyphCache& cache, std::shared_ptr<const void> keep,
                          kd_mupdf::SharedCookie cookie, int64_t priority);

/// Queues glyphs that a page's text uses as the loader records it, so that
/// idle workers build them while the rest of the page is still being read,
/// and asks them to help. The calling thread builds nothing: it is the
/// loader's. Glyphs present or being built are left alone.
void queue_met_glyphs(GlyphCache& cache, std::span<const std::pair<fz_font*, uint32_t>> glyphs,
                      std::shared_ptr<const void> keep, kd_mupdf::SharedCookie cookie, int64_t priority);

/// Returns once the texels of every image of `glyphs` (font, glyph) are in;
/// meanwhile this thread generates the queued texels at least as urgent as
/// `priority`. Nothing is waited for once the cookie is aborted.
void finish_glyph_fields(GlyphCache& cache, const std::vector<std::pair<uint64_t, uint32_t>>& glyphs,
                         const kd_mupdf::CookieHolder& cookie, int64_t priority);

}  // namespace kd_core::plugins::document
