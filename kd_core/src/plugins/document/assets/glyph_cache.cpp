#include "plugins/document/common/glyph_cache.hpp"

#include <algorithm>
#include <exception>
#include <cmath>
#include <limits>

#include "kd/log.hpp"
#include "kd_msdf/msdf.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "plugins/document/assets/msdf_shape.hpp"
#include "plugins/telvo_render/material_shaders/glyph_field_range.h"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::glyph_cache"};

/// Truncates toward zero and saturates; negative and NaN give 0.
uint32_t to_u32(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return uint32_t(x);
}

/// x × 255 clamped to 0..255, halves away from zero; NaN gives 0.
uint8_t texel_byte(float x) {
  float v = x * 255.0f;
  if (!(v > 0.0f)) return 0;
  if (v > 255.0f) v = 255.0f;
  return uint8_t(std::round(v));
}

/// Readies a built entry's outline, which only this thread holds, for every
/// worker to read: once trimmed, keeping it changes nothing (see
/// `try_trim_path`). An outline that cannot be trimmed is not shared.
void share_outline(GlyphCacheEntry& entry) {
  if (!entry.outline) return;
  kd_mupdf::ErrorSlot slot;
  try_trim_path(kd_mupdf::thread_context(), entry.outline.get(), slot.out());
  if (auto e = slot.take()) {
    log.warn("Failed to trim glyph outline: {}", kd_mupdf::document_error_to_string(std::move(*e)));
    entry.outline.reset();
  }
}

}  // namespace

GlyphImageSize glyph_image_size(double w, double h, uint32_t desired) {
  const uint32_t d = desired, dmax = 4 * desired;
  constexpr double kHair = 2.384185791015625e-7;  // 2^-22
  GlyphImageSize out;
  if (w > h) {
    out.width = std::clamp(to_u32(12.0 * w / h), d, dmax);
    out.scale = (double(out.width - 8) - kHair) / w;
    out.height = std::min(out.width, to_u32(std::ceil(h * out.scale)) + 8);
  } else {
    out.height = std::clamp(to_u32(12.0 * h / w), d, dmax);
    out.scale = (double(out.height - 8) - kHair) / h;
    out.width = std::min(out.height, to_u32(std::ceil(w * out.scale)) + 8);
  }
  out.border = (4.0 + 1.1920928955078125e-7) / out.scale;  // four texels and 2^-23
  return out;
}

GlyphImageSize shape_image_size(const kd_msdf::Shape& shape, double w, double h, uint32_t desired) {
  const GlyphImageSize usual = glyph_image_size(w, h, desired);
  const double limit = kThinPartTexels / usual.scale;
  const double thinnest = kd_msdf::thinnest_part(shape, limit);
  if (!(thinnest < limit)) return usual;
  // k = 255 / alpha: the smallest alpha whose k gives the thin part its
  // texels, at most twice as fine, and within four times the desired size.
  const uint32_t dmax = 4 * desired, usual_long = std::max(usual.width, usual.height);
  const double wanted = limit / std::max(thinnest, limit / 255.0);
  uint32_t alpha = std::max({uint32_t(255.0 / wanted), uint32_t(std::ceil(255.0 / kMaxFieldFineness)),
                             uint32_t(std::ceil(255.0 * usual_long / dmax))});
  uint32_t long_max = dmax;
  if (thinnest * usual.scale * 255.0 / alpha < kHairPartTexels) {
    long_max = std::max(dmax, kMaxHairFieldTexels);
    alpha = std::max({uint32_t(255.0 / wanted), uint32_t(std::ceil(255.0 * usual_long / long_max)), 1u});
  }
  if (alpha >= 255) return usual;
  const double k = 255.0 / alpha;
  GlyphImageSize finer = usual;
  finer.alpha = uint8_t(long_max > dmax ? std::min(255u, kHairRangeNarrowing * alpha) : alpha);
  finer.scale = usual.scale * k;
  finer.width = std::min(long_max, to_u32(std::ceil(usual.width * k - 1e-9)));
  finer.height = std::min(long_max, to_u32(std::ceil(usual.height * k - 1e-9)));
  return finer;
}

PathRef glyph_fallback_box(const GlyphMetrics& m) {
  constexpr float kMin = 2.384185791015625e-6f;  // 20 × 2^-23
  float a = m.horizontal_advance ? std::max(std::fabs(*m.horizontal_advance), kMin) : 1.0f;
  if (std::isnan(a)) a = kMin;
  float height = std::fabs(m.ascender) + std::fabs(m.descender);
  height = std::isnan(height) ? 0.5f * a : std::max(height, 0.5f * a);
  height = std::max(height, kMin);
  const float x0 = 0.25f * a, y0 = 0.1f * height - std::fabs(m.descender);
  const float x1 = x0 + 0.5f * a, y1 = y0 + 0.8f * height, i = 0.1f * a;

  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  PathRef path = PathRef::adopt(try_new_path(ctx, slot.out()));
  if (slot.take() || !path) return {};
  fz_path* p = path.get();
  const struct {
    bool move;
    float x, y;
  } steps[] = {{true, x0, y0},          {false, x1, y0},         {false, x1, y1},     {false, x0, y1},
               {true, x0 + i, y0 + i}, {false, x0 + i, y1 - i}, {false, x1 - i, y1 - i}, {false, x1 - i, y0 + i}};
  for (size_t k = 0; k < std::size(steps); ++k) {
    if (k == 4) {
      try_closepath(ctx, p, slot.out());
      if (slot.take()) return {};
    }
    if (steps[k].move)
      try_moveto(ctx, p, steps[k].x, steps[k].y, slot.out());
    else
      try_lineto(ctx, p, steps[k].x, steps[k].y, slot.out());
    if (slot.take()) return {};
  }
  try_closepath(ctx, p, slot.out());
  if (slot.take()) return {};
  return path;
}

GlyphCache::GlyphCache(uint32_t desired_glyph_size) : desired_(clamp_desired_glyph_size(desired_glyph_size)) {}

GlyphCache::~GlyphCache() {
  fz_context* ctx = kd_mupdf::thread_context();
  fz_defer_reap_start(ctx);
  for (FontShard& shard : fonts_) {
    std::lock_guard guard(shard.fonts_lock);
    for (auto& [address, font] : shard.fonts) fz_drop_font(ctx, font);
    shard.fonts.clear();
  }
  advances.clear();
  fz_defer_reap_end(ctx);
  for (GlyphShard& shard : glyphs_) {
    std::unique_lock guard(shard.entries_lock);
    shard.entries.clear();
  }
}

std::optional<GlyphCache::Guard> GlyphCache::get(uint64_t font, uint32_t glyph) const {
  const Key key{font, glyph};
  GlyphShard& shard = glyph_shard(key);
  std::shared_lock lock(shard.entries_lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  return Guard(std::move(lock), it->second.get());
}

void GlyphCache::keep_font(fz_font* font) {
  const uint64_t address = reinterpret_cast<uint64_t>(font);
  FontShard& shard = fonts_[(address >> 4) % kShards];
  std::lock_guard guard(shard.fonts_lock);
  if (!shard.fonts.contains(address)) shard.fonts.emplace(address, fz_keep_font(kd_mupdf::thread_context(), font));
}

GlyphCache::Claim GlyphCache::claim(const Key& key, bool wait) {
  GlyphShard& shard = glyph_shard(key);
  std::unique_lock lock(shard.entries_lock);
  while (true) {
    if (shard.entries.contains(key)) return Claim::Present;
    if (std::find(shard.building.begin(), shard.building.end(), key) == shard.building.end()) {
      shard.building.push_back(key);
      return Claim::Mine;
    }
    if (!wait) return Claim::Elsewhere;
    TimelineScope span(TimelineStep::EntryWait, key.glyph);
    shard.built.wait(lock);
  }
}

void GlyphCache::insert(const Key& key, std::unique_ptr<GlyphCacheEntry> entry, std::optional<PreparedField> field) {
  GlyphShard& shard = glyph_shard(key);
  const bool queues = field && entry && entry->image;
  if (field && !queues) {
    msdf_shape_destroy(field->shape);
    field.reset();
  }
  {
    // The field is queued and the entry shows at once: whoever finds the
    // entry without its texels finds the field queued or being filled, and
    // no builder fills the field before its entry is there to take them.
    std::unique_lock<std::mutex> queue_guard(queue_lock, std::defer_lock);
    if (queues) queue_guard.lock();
    std::unique_lock lock(shard.entries_lock);
    if (queues) {
      const double cost = double(field->size.width) * field->size.height * double(field->shape.edge_count());
      int64_t priority = INT64_MIN;
      if (auto q = queued_index_.find(key); q != queued_index_.end()) priority = q->second->priority;
      priority = std::max(priority, field->priority);
      auto it = fields_.emplace(FieldRank{priority, cost, field_order_++},
                                QueuedField{key, priority, cost, std::move(*field)});
      field_index_[key] = it.first;
    }
    if (entry) shard.entries.try_emplace(key, std::move(entry));
    std::erase(shard.building, key);
  }
  shard.built.notify_all();
}

void GlyphCache::get_or_create(fz_font* font, uint32_t glyph, const GlyphMetrics& metrics) {
  const Key key{reinterpret_cast<uint64_t>(font), glyph};
  if (get(key.font, glyph)) return;
  if (claim(key, true) == Claim::Mine) build_claimed(key, font, [&] { return metrics; }, std::nullopt);
}

void GlyphCache::wait_or_build(fz_font* font, uint32_t glyph) {
  const Key key{reinterpret_cast<uint64_t>(font), glyph};
  if (get(key.font, glyph)) return;
  if (claim(key, true) == Claim::Mine)
    build_claimed(key, font, [&] { return glyph_box_metrics(font, glyph); }, std::nullopt);
}

void GlyphCache::build_claimed(const Key& key, fz_font* font, const std::function<GlyphMetrics()>& metrics,
                               std::optional<int64_t> queued, std::unique_lock<std::mutex>* gate) {
  // A glyph that was queued is needed by a batch that fills in its field
  // after its walk; any other is built whole here.
  std::optional<int64_t> priority = unqueue(key);
  if (queued) priority = std::max(priority.value_or(*queued), *queued);
  const bool defer = priority.has_value();
  // A failed build ends the claim too: a waiting thread then builds it.
  std::unique_ptr<GlyphCacheEntry> entry;
  std::optional<PreparedField> field;
  try {
    entry = build_entry(font, key.glyph, metrics, field, gate);
    share_outline(*entry);
    if (field) field->priority = priority.value_or(INT64_MIN);
    if (field && !defer) {
      if (entry->image) entry->image->pixels = generate_field(*field);
      msdf_shape_destroy(field->shape);
      field.reset();
    }
  } catch (...) {
    if (field) msdf_shape_destroy(field->shape);
    insert(key, nullptr, std::nullopt);
    throw;
  }
  insert(key, std::move(entry), std::move(field));
}

bool GlyphCache::queue(fz_font* font, uint32_t glyph, int64_t priority) {
  const Key key{reinterpret_cast<uint64_t>(font), glyph};
  {
    GlyphShard& shard = glyph_shard(key);
    std::shared_lock lock(shard.entries_lock);
    if (shard.entries.contains(key) ||
        std::find(shard.building.begin(), shard.building.end(), key) != shard.building.end())
      return false;
  }
  // Kept from here: the texts that use it may be gone when it is built.
  keep_font(font);
  std::lock_guard guard(queue_lock);
  if (auto q = queued_index_.find(key); q != queued_index_.end()) {
    if (priority > q->second->priority) {
      // Re-ranked: it keeps its place among glyphs of its new priority.
      Queued raised = *q->second;
      raised.priority = priority;
      queued_.erase(q->second);
      q->second = queued_.insert(raised).first;
    }
    return true;
  }
  queued_index_.emplace(key, queued_.insert(Queued{key, font, priority, queue_order_++}).first);
  return true;
}

std::optional<int64_t> GlyphCache::unqueue(const Key& key) {
  std::lock_guard guard(queue_lock);
  auto q = queued_index_.find(key);
  if (q == queued_index_.end()) return std::nullopt;
  const int64_t priority = q->second->priority;
  queued_.erase(q->second);
  queued_index_.erase(q);
  return priority;
}

std::optional<int64_t> GlyphCache::queued_priority() const {
  std::lock_guard guard(queue_lock);
  std::optional<int64_t> best;
  if (!queued_.empty()) best = queued_.begin()->priority;
  if (!fields_.empty()) best = std::max(best.value_or(fields_.begin()->second.priority), fields_.begin()->second.priority);
  return best;
}

bool GlyphCache::build_queued(int64_t min_priority, bool outlines_only) {
  // Held from a free gate to the outline: a builder that finds another
  // outlining generates texels meanwhile rather than queue up behind it.
  std::unique_lock gate(outline_gate_, std::defer_lock);
  while (true) {
    Queued next{};
    std::optional<QueuedField> field;
    {
      std::lock_guard guard(queue_lock);
      // Both queues are ranked, the most urgent first.
      auto best = queued_.begin();
      if (best != queued_.end() && best->priority < min_priority) best = queued_.end();
      auto any_field = fields_.begin();
      if (outlines_only || (any_field != fields_.end() && any_field->second.priority < min_priority))
        any_field = fields_.end();
      // Fields of equal urgency after outlines, which the walks wait for; the
      // costliest first, so that no long one starts last.
      auto best_field = any_field;
      if (best_field != fields_.end() && best != queued_.end() && best_field->second.priority <= best->priority)
        best_field = fields_.end();
      if (best_field == fields_.end() && best != queued_.end() && !gate.owns_lock() && !outliner_.handles(best->font) &&
          !gate.try_lock())
        best_field = any_field;
      if (best_field != fields_.end()) {
        field = take_field(best_field);
      } else {
        if (best == queued_.end()) return false;
        next = *best;
        queued_index_.erase(best->key);
        queued_.erase(best);
      }
    }
    if (field) {
      if (gate.owns_lock()) gate.unlock();
      fill(std::move(*field));
      return true;
    }
    // Built meanwhile, or being built: the next one.
    if (claim(next.key, false) != Claim::Mine) continue;
    build_claimed(next.key, next.font, [&] { return glyph_box_metrics(next.font, next.key.glyph); }, next.priority,
                  &gate);
    return true;
  }
}

GlyphCache::QueuedField GlyphCache::take_field(FieldQueue::iterator it) {
  // Under queue_lock: the field leaves the queue as it joins `filling`.
  QueuedField f = std::move(it->second);
  field_index_.erase(f.key);
  fields_.erase(it);
  GlyphShard& shard = glyph_shard(f.key);
  std::unique_lock lock(shard.entries_lock);
  shard.filling.push_back(f.key);
  return f;
}

void GlyphCache::fill(QueuedField f) {
  GlyphPixels pixels;
  std::exception_ptr failure;
  try {
    pixels = generate_field(f.field);
  } catch (...) {
    failure = std::current_exception();
  }
  msdf_shape_destroy(f.field.shape);
  GlyphShard& shard = glyph_shard(f.key);
  {
    std::unique_lock lock(shard.entries_lock);
    auto it = shard.entries.find(f.key);
    // Without its texels the glyph is left out, as a glyph without an image.
    if (it != shard.entries.end() && it->second->image) {
      if (pixels)
        it->second->image->pixels = std::move(pixels);
      else
        it->second->image.reset();
    }
    std::erase(shard.filling, f.key);
  }
  shard.built.notify_all();
  if (failure) std::rethrow_exception(failure);
}

void GlyphCache::finish_field(uint64_t font, uint32_t glyph) {
  const Key key{font, glyph};
  GlyphShard& shard = glyph_shard(key);
  {
    // Most drawn glyphs are done: texels are stored under the shard's
    // exclusive lock, so its shared lock sees them whole. An image without
    // texels is queued or being filled.
    std::shared_lock lock(shard.entries_lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || !it->second->image || it->second->image->pixels) return;
  }
  std::optional<QueuedField> field;
  {
    std::lock_guard guard(queue_lock);
    if (auto it = field_index_.find(key); it != field_index_.end()) field = take_field(it->second);
  }
  if (field) return fill(std::move(*field));
  std::unique_lock lock(shard.entries_lock);
  while (std::find(shard.filling.begin(), shard.filling.end(), key) != shard.filling.end()) {
    TimelineScope span(TimelineStep::FieldWait, glyph);
    shard.built.wait(lock);
  }
}

GlyphPixels GlyphCache::generate_field(const PreparedField& f) const {
  const GlyphImageSize& size = f.size;
  TimelineScope span(TimelineStep::GlyphField, 0, uint64_t(size.width) * size.height);
  const kd_msdf::Bounds& b = f.bounds;
  const double s = size.scale, border = size.border;
  const size_t texels = size_t(size.width) * size.height;
  std::vector<float> field(3 * texels, 0.0f);
  // The range is symmetric about the outline and shared with the text shaders,
  // in texels of the size rule's field whatever the field's own fineness.
  const double half_range = 0.5 * KD_GLYPH_FIELD_RANGE_TEXELS * 255.0 / size.alpha;
  msdf_generate(f.shape, field.data(), size.width, size.height, s, s, border - b.l, border - b.b, -half_range / s,
                half_range / s);
  auto pixels = std::make_shared<std::vector<uint8_t>>(4 * texels);
  uint8_t* out = pixels->data();
  for (size_t i = 0; i < texels; ++i) {
    out[4 * i] = texel_byte(field[3 * i]);
    out[4 * i + 1] = texel_byte(field[3 * i + 1]);
    out[4 * i + 2] = texel_byte(field[3 * i + 2]);
    out[4 * i + 3] = size.alpha;
  }
  return pixels;
}

std::unique_ptr<GlyphCacheEntry> GlyphCache::build_entry(fz_font* font, uint32_t glyph,
                                                         const std::function<GlyphMetrics()>& metrics,
                                                         std::optional<PreparedField>& field,
                                                         std::unique_lock<std::mutex>* held_gate) {
  TimelineScope span(TimelineStep::GlyphEntry, glyph, reinterpret_cast<uint64_t>(font));
  keep_font(font);

  fz_context* ctx = kd_mupdf::thread_context();
  auto entry = std::make_unique<GlyphCacheEntry>();
  {
    const fz_matrix identity{1, 0, 0, 1, 0, 0};
    kd_mupdf::ErrorSlot slot;
    fz_path* outline = nullptr;
    std::optional<kd_mupdf::MuPdfError> error;
    if (kd_is_type3_font(ctx, font)) {
      if (held_gate && held_gate->owns_lock()) held_gate->unlock();
      // A Type 3 glyph is a procedure. One that its fills' outline draws is
      // cached as outline glyphs are; the device runs any other, and its entry
      // keeps only its fills, for clips.
      const KdType3Glyph kind = try_type3_glyph(ctx, font, int(glyph), &outline, slot.out());
      error = slot.take();
      if (kind == KD_TYPE3_PROCEDURE || (kind == KD_TYPE3_OUTLINE && !outline)) {
        entry->outline = PathRef::adopt(outline);
        return entry;
      }
    } else {
      std::optional<kd_mupdf::FreeOutline> unlocked;
      if (outliner_.handles(font)) {
        if (held_gate && held_gate->owns_lock()) held_gate->unlock();
        TimelineScope outlining(TimelineStep::GlyphOutline, glyph);
        unlocked = outliner_.outline(ctx, font, int(glyph));
      }
      if (unlocked) {
        outline = unlocked->path;
        error = std::move(unlocked->error);
      } else {
        std::unique_lock own(outline_gate_, std::defer_lock);
        std::unique_lock<std::mutex>& gate = held_gate ? *held_gate : own;
        if (!gate.owns_lock()) gate.lock();
        TimelineScope outlining(TimelineStep::GlyphOutline, glyph);
        outline = try_outline_glyph(ctx, font, int(glyph), &identity, slot.out());
        error = slot.take();
        gate.unlock();
      }
    }
    if (!error && !outline) error = kd_mupdf::MuPdfError{-2, "glyph outline is null"};
    if (error) {
      if (outline) fz_drop_path(ctx, outline);
      log.warn("Failed to outline glyph: {}", kd_mupdf::document_error_to_string(std::move(*error)));
      entry->outline = glyph_fallback_box(metrics());
      if (!entry->outline) return entry;
    } else {
      entry->outline = PathRef::adopt(outline);
    }
  }

  kd_msdf::Shape shape;
  {
    MsdfWalkState state;
    state.shape = &shape;
    kd_mupdf::ErrorSlot slot;
    try_walk_path(ctx, entry->outline.get(), &msdf_path_walker(), &state, slot.out());
    if (auto e = slot.take()) {
      log.warn("Failed to walk glyph: {}", kd_mupdf::document_error_to_string(std::move(*e)));
      msdf_shape_destroy(shape);
      return entry;
    }
  }
  std::erase_if(shape.contours, [](const kd_msdf::Contour& c) { return c.edges.empty(); });
  // Overlapping contours are left as they are; the generator's overlap
  // support resolves them per texel.
  shape.normalize();
  kd_msdf::edge_coloring_simple(shape, 3.0, 0);
  if (shape.contours.empty()) {
    msdf_shape_destroy(shape);
    return entry;
  }
  const kd_msdf::Bounds b = shape.bounds();
  if (!(b.l < b.r) || !(b.b < b.t)) {
    msdf_shape_destroy(shape);
    return entry;
  }
  const GlyphImageSize size = shape_image_size(shape, b.r - b.l, b.t - b.b, desired_);
  const double s = size.scale, border = size.border;
  GlyphImage image;
  image.width = size.width;
  image.height = size.height;
  // The bounds cover the whole image, whose short side is rounded up to whole
  // texels: the quad's texture coordinates run 0..1 over it, so bounds of the
  // outline plus the border alone would stretch the glyph along that side.
  const double x0 = b.l - border, y0 = b.b - border;
  const float ax = float(x0), ay = float(y0), bx = float(x0 + size.width / s), by = float(y0 + size.height / s);
  image.bounds = {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
  entry->image = std::move(image);
  field = PreparedField{std::move(shape), size, b};
  return entry;
}

size_t GlyphCache::size() const {
  size_t n = 0;
  for (const GlyphShard& s : glyphs_) {
    std::shared_lock lock(s.entries_lock);
    n += s.entries.size();
  }
  return n;
}

GlyphMetrics glyph_use_metrics(const fz_text_span* span, int i, float ascender, float descender) {
  const fz_text_item& g = span->items[i];
  GlyphMetrics m;
  m.writing_mode = span->wmode ? 1 : 0;
  m.ascender = ascender;
  m.descender = descender;
  m.font = span->font;
  m.text_matrix = &span->trm;
  const uint32_t u = uint32_t(g.ucs);
  if (g.ucs >= 0 && u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF)) m.character = u;
  return m;
}

void measure_glyph_advances(const fz_text_span* span, int gid, GlyphMetrics& m, GlyphAdvances* advances) {
  auto advance = [&](uint8_t mode) {
    return advances ? advances->get(span->font, gid, mode) : measure_glyph_advance(span->font, gid, mode);
  };
  m.advance = advance(uint8_t(m.writing_mode));
  m.horizontal_advance = m.writing_mode ? advance(0) : m.advance;
}

GlyphMetrics glyph_box_metrics(fz_font* font, uint32_t glyph) {
  fz_context* ctx = kd_mupdf::thread_context();
  GlyphMetrics m;
  m.ascender = fz_font_ascender(ctx, font);
  m.descender = fz_font_descender(ctx, font);
  m.font = font;
  m.horizontal_advance = measure_glyph_advance(font, int(glyph), 0);
  m.advance = m.horizontal_advance;
  return m;
}

GlyphMetrics glyph_metrics(const fz_text_span* span, int i, float ascender, float descender) {
  GlyphMetrics m = glyph_use_metrics(span, i, ascender, descender);
  if (span->items[i].gid >= 0) measure_glyph_advances(span, span->items[i].gid, m);
  return m;
}

void for_each_glyph_outline(GlyphCache* cache, const fz_text* text, const fz_matrix& ctm,
                            const std::function<void(const fz_path*, const fz_matrix&, const fz_matrix&, bool)>& f) {
  if (!text || !cache) return;
  fz_context* ctx = kd_mupdf::thread_context();
  for (const fz_text_span* span = text->head; span; span = span->next) {
    const float ascender = fz_font_ascender(ctx, span->font), descender = fz_font_descender(ctx, span->font);
    const bool type3 = kd_is_type3_font(ctx, span->font) != 0;
    for (int i = 0; i < span->len; ++i) {
      const fz_text_item& g = span->items[i];
      if (g.gid < 0) continue;
      fz_matrix tm = span->trm;
      tm.e = g.x;
      tm.f = g.y;
      PathRef outline;
      if (auto entry = cache->get_or_build(span->font, uint32_t(g.gid),
                                           [&] { return glyph_metrics(span, i, ascender, descender); }))
        outline = (*entry)->outline;
      if (!outline) continue;
      // The reference keeps the outline alive once the shard's lock is gone;
      // the outline was trimmed before it was cached, so keeping it never
      // reallocates it under another worker's read.
      f(outline.get(), fz_concat(tm, ctm), tm, type3);
    }
  }
}

}  // namespace kd_core::plugins::document
