#include "plugins/document/assets/glyph_builds.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <unordered_set>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::glyph_cache"};

/// Runs one build; one that fails is logged and leaves the glyph to whoever
/// needs it next. True when it failed, or when `build` did something.
template <class F>
bool logged(F&& build) {
  try {
    return build();
  } catch (const std::exception& e) {
    log.error("Failed to build glyph: {}", e.what());
  } catch (...) {
    log.error("Failed to build glyph");
  }
  return true;
}

bool build_one(GlyphCache& cache, int64_t min_priority, bool entries_only) {
  return logged([&] { return cache.build_queued(min_priority, entries_only); });
}

/// A helper builds one queued glyph, then queues itself again at the
/// priority now most urgent, behind the tasks already waiting there, so a
/// page's next batch is not kept from a worker until the queue is empty.
void help(GlyphCache& cache, std::shared_ptr<const void> keep, kd_mupdf::SharedCookie cookie) {
  if (!cookie->aborted() && build_one(cache, INT64_MIN, false)) {
    if (std::optional<int64_t> next = cache.queued_priority()) {
      kd::app::spawn_prioritized(*next, [&cache, keep = std::move(keep), cookie = std::move(cookie)]() mutable {
        help(cache, std::move(keep), std::move(cookie));
      });
      return;
    }
  }
  cache.queue_helpers.fetch_sub(1, std::memory_order_relaxed);
}

/// One helper per other worker at most, and no more than glyphs queued.
void ask_for_helpers(GlyphCache& cache, size_t queued, const std::shared_ptr<const void>& keep,
                     const kd_mupdf::SharedCookie& cookie, int64_t priority) {
  kd::app::TaskPool* pool = kd::app::AsyncComputeTaskPool::try_get();
  if (!pool || queued == 0) return;
  const size_t most = std::min(queued, pool->thread_count() > 0 ? pool->thread_count() - 1 : 0);
  for (size_t h = cache.queue_helpers.load(std::memory_order_relaxed); h < most; ++h) {
    cache.queue_helpers.fetch_add(1, std::memory_order_relaxed);
    kd::app::spawn_prioritized(priority, [&cache, keep, cookie] { help(cache, keep, cookie); });
  }
}

/// Queues `glyphs` and asks free workers to build them.
void queue_glyphs(GlyphCache& cache, std::span<const FontGlyph> glyphs, const std::shared_ptr<const void>& keep,
                  const kd_mupdf::SharedCookie& cookie, int64_t priority, size_t* queued_out = nullptr) {
  size_t queued = 0;
  for (const auto& [font, glyph] : glyphs) queued += cache.queue(font, glyph, priority) ? 1 : 0;
  ask_for_helpers(cache, queued, keep, cookie, priority);
  if (queued_out != nullptr) *queued_out = queued;
}

/// What the batch's texts use that the cache lacks, each once.
std::vector<FontGlyph> missing_glyphs(const DeviceBatch& batch, GlyphCache& cache) {
  std::unordered_set<FontGlyph, FontGlyphHash> seen;
  std::vector<FontGlyph> wanted;
  auto add_text = [&](const fz_text* text) {
    for (const fz_text_span* span = text ? text->head : nullptr; span; span = span->next) {
      for (int i = 0; i < span->len; ++i) {
        const int gid = span->items[i].gid;
        if (gid < 0 || !seen.emplace(span->font, uint32_t(gid)).second) continue;
        if (!cache.get(span->font, uint32_t(gid))) wanted.emplace_back(span->font, uint32_t(gid));
      }
    }
  };
  auto add_clip = [&](const ClipRecord& c) {
    if (c.kind == ClipRecord::Kind::Text || c.kind == ClipRecord::Kind::StrokeText) add_text(c.text.get());
  };
  for (const ClipRecord& c : batch.initial_state.clips) add_clip(c);
  for (const ClipRecord& c : batch.clips) add_clip(c);
  for (const DeviceItem& item : batch.items)
    if (item.kind == ItemKind::FillText || item.kind == ItemKind::StrokeText) add_text(item.text.get());
  return wanted;
}

}  // namespace

size_t queue_batch_glyphs(const DeviceBatch& batch, GlyphCache& cache, std::shared_ptr<const void> keep,
                          kd_mupdf::SharedCookie cookie, int64_t priority) {
  if (cookie->aborted()) return 0;
  size_t queued = 0;
  queue_glyphs(cache, missing_glyphs(batch, cache), keep, cookie, priority, &queued);
  return queued;
}

void queue_met_glyphs(GlyphCache& cache, std::span<const FontGlyph> glyphs, std::shared_ptr<const void> keep,
                      kd_mupdf::SharedCookie cookie, int64_t priority) {
  if (!cookie->aborted()) queue_glyphs(cache, glyphs, keep, cookie, priority);
}

void finish_glyph_fields(GlyphCache& cache, const std::vector<std::pair<uint64_t, uint32_t>>& glyphs,
                         const kd_mupdf::CookieHolder& cookie, int64_t priority) {
  while (!cookie.aborted() && build_one(cache, priority, false)) {
  }
  if (cookie.aborted()) return;
  for (const auto& [font, glyph] : glyphs) logged([&] {
      cache.finish_field(font, glyph);
      return true;
    });
}

}  // namespace kd_core::plugins::document
