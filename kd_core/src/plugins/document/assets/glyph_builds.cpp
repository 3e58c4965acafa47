#include "plugins/document/assets/glyph_builds.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <unordered_set>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::glyph_cache"};

/// The indices of one `share_work` call, shared with its helpers, which may
/// outlive it: they then find no index left and touch nothing else.
struct SharedIndices {
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  const std::function<void(size_t)>* work = nullptr;  // read only for an index taken below `count`

  void take_all() {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        (*work)(i);
      } catch (const std::exception& e) {
        log.error("Failed to build glyph: {}", e.what());
      } catch (...) {
        log.error("Failed to build glyph");
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_all();
    }
  }
};

/// One glyph to build and where its fallback box's metrics come from.
struct GlyphRequest {
  fz_font* font;
  uint32_t glyph;
  const fz_text_span* span;
  int index;
};

struct RequestKey {
  const fz_font* font;
  uint32_t glyph;
  bool operator==(const RequestKey&) const = default;
};
struct RequestKeyHash {
  size_t operator()(const RequestKey& k) const {
    const uint64_t h = (reinterpret_cast<uint64_t>(k.font) >> 4) * 0x9E3779B97F4A7C15ull ^
                       uint64_t(k.glyph) * 0xC2B2AE3D27D4EB4Full;
    return size_t(h ^ (h >> 29));
  }
};

}  // namespace

void share_work(size_t count, size_t helpers, int64_t priority, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  auto shared = std::make_shared<SharedIndices>();
  shared->count = count;
  shared->work = &work;
  helpers = std::min(helpers, count - 1);
  if (helpers > 0 && !kd::app::AsyncComputeTaskPool::try_get()) helpers = 0;
  for (size_t h = 0; h < helpers; ++h) kd::app::spawn_prioritized(priority, [shared] { shared->take_all(); });
  shared->take_all();
  // What is left runs on helpers that have taken their index: it ends.
  for (size_t d = shared->done.load(std::memory_order_acquire); d < count;
       d = shared->done.load(std::memory_order_acquire))
    shared->done.wait(d, std::memory_order_acquire);
}

size_t build_batch_glyphs(const DeviceBatch& batch, GlyphCache& cache, const kd_mupdf::CookieHolder& cookie,
                          int64_t priority) {
  std::vector<GlyphRequest> requests;
  std::unordered_set<RequestKey, RequestKeyHash> seen;
  auto add_text = [&](const fz_text* text) {
    for (const fz_text_span* span = text ? text->head : nullptr; span; span = span->next) {
      for (int i = 0; i < span->len; ++i) {
        const int gid = span->items[i].gid;
        if (gid < 0 || !seen.insert(RequestKey{span->font, uint32_t(gid)}).second) continue;
        if (!cache.get(span->font, uint32_t(gid))) requests.push_back({span->font, uint32_t(gid), span, i});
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
  if (requests.empty()) return 0;

  const kd::app::TaskPool* pool = kd::app::AsyncComputeTaskPool::try_get();
  const size_t workers = pool ? pool->thread_count() : 1;
  share_work(requests.size(), workers - 1, priority, [&](size_t k) {
    if (cookie.aborted()) return;
    const GlyphRequest& r = requests[k];
    cache.create_unless_building(r.font, r.glyph, [&] {
      fz_context* ctx = kd_mupdf::thread_context();
      return glyph_metrics(r.span, r.index, fz_font_ascender(ctx, r.font), fz_font_descender(ctx, r.font));
    });
  });
  return requests.size();
}

}  // namespace kd_core::plugins::document
