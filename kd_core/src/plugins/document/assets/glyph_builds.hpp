#pragma once
// Building a batch's new glyphs on every free worker before the batch is walked.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/glyph_cache.hpp"
#include "plugins/document/loading/device_items.hpp"

namespace kd_core::plugins::document {

/// Runs `work(i)` for every i below `count`: on this thread and on up to
/// `helpers` tasks spawned on the async compute pool at `priority`, each
/// taking the next index left. Returns once every index is done. The caller
/// never waits for a helper that has not started: one that starts late finds
/// nothing left, and one the pool drops unrun costs nothing.
/// An exception `work` throws is logged and ends only that index.
void share_work(size_t count, size_t helpers, int64_t priority, const std::function<void(size_t)>& work);

/// Builds every glyph the batch's texts (drawn, stroked or clipping) use
/// that the cache lacks, as `share_work` spreads them, one glyph to an index,
/// unless the cookie is aborted. A glyph another thread is building is left
/// to it. Returns the number of glyphs it asked to build.
size_t build_batch_glyphs(const DeviceBatch& batch, GlyphCache& cache, const kd_mupdf::CookieHolder& cookie,
                          int64_t priority);

}  // namespace kd_core::plugins::document
