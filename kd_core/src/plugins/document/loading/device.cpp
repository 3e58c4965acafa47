/*
 * Turns MuPDF's device callbacks into batches of drawing items for the tessellation tasks. A
 * callback reaches the TessellationState placed behind the fz_device, drops paint that the
 * transparency mode or an open mask excludes, and appends items to the current batch. draw_state
 * follows colour, clips, groups and layer through the page, and a new batch starts from a copy of
 * it. Colour, clip and layer changes made while the batch is empty go into that copy instead of
 * becoming items. start_page comes before a page's callbacks and flush_device_batch after them,
 * since closing the device sends nothing on.
 */
#include "plugins/document/loading/device.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "plugins/document/assets/glyph_builds.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "plugins/document/tessellation/tessellation.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::device"};

/// MuPDF's record with the state right behind it.
struct KdDevice {
  // Must stay first: state_of casts the fz_device pointer that MuPDF passes back straight to
  // KdDevice.
  fz_device super;
  TessellationState state;
};

TessellationState& state_of(fz_device* dev) { return reinterpret_cast<KdDevice*>(dev)->state; }

template <class... A>
void warn(const TessellationState& s, fmt::format_string<A...> f, A&&... a) {
  log.warn("<p.{}> {}", s.page_index, fmt::format(f, std::forward<A>(a)...));
}

/// Runs a callback body; a C++ exception must never unwind into MuPDF.
template <class F>
void guarded(fz_device* dev, const char* what, F&& body) noexcept {
  try {
    body(state_of(dev));
  } catch (const std::exception& e) {
    log.error("<p.{}> {} failed: {}", state_of(dev).page_index, what, e.what());
  } catch (...) {
    log.error("<p.{}> {} failed", state_of(dev).page_index, what);
  }
}

using Unsupported = TessellationState::Unsupported;
// Indexed by Unsupported, so the order here must match the enum's.
constexpr const char* kUnsupportedNames[TessellationState::kUnsupportedKinds] = {"fill_shade", "begin_mask", "end_mask",
                                                                              "begin_tile", "end_tile"};

void count_unsupported(TessellationState& s, Unsupported what) { s.unsupported_calls[size_t(what)] += 1; }

bool is_empty(const DeviceBatch& b) { return b.items.empty(); }

// Call this only when the newest item is complete: a flush moves the batch away, and a reference
// from new_item would then dangle.
void flush_check(TessellationState& s) {
  if (s.batch.items.size() >= s.batch_capacity) flush_device_batch(s);
}

/// The alpha that survives recording, or false when the paint is skipped.
bool geometry_alpha(TransparencyMode mode, float& alpha) {
  // Without transparency for geometry, paint fainter than 0.03 vanishes and other paint turns
  // opaque: 0.02 is skipped, 0.5 becomes 1. The other modes keep alpha as it is and skip only
  // zero.
  if (mode == TransparencyMode::Off || mode == TransparencyMode::ImagesOnly) {
    if (alpha < 0.03f) return false;
    alpha = 1.0f;
    return true;
  }
  return alpha != 0.0f;
}

// Differs from geometry_alpha in one mode: under ImagesOnly an image of alpha 0.5 keeps it, while
// a path would turn opaque.
bool image_alpha(TransparencyMode mode, float& alpha) {
  if (mode == TransparencyMode::ImagesOnly || mode == TransparencyMode::ImagesAndGeometry ||
      mode == TransparencyMode::Full)
    return alpha != 0.0f;
  if (alpha < 0.03f) return false;
  alpha = 1.0f;
  return true;
}

// Reads the current colour, so the paint's own colour must be set first; a translucent one raises
// change_count too.
void paint_bookkeeping(TessellationState& s) {
  if (s.draw_state.color[3] < 1.0f) s.draw_state.change_count += 1;
  s.draw_state.paint_count += 1;
}

/// A new item at the batch's end, built in place: items are large, and a
/// temporary would cost a move and a destructor per drawing step.
DeviceItem& new_item(TessellationState& s, ItemKind kind) {
  // The reference holds only until the next item is added or the batch is flushed.
  DeviceItem& item = s.batch.items.emplace_back();
  item.kind = kind;
  return item;
}

// Enters a clip in two places: draw_state, from which later batches start, and the current batch,
// as an item or, when nothing is recorded yet, in its initial state. The false in clip_nesting
// tells cb_pop_clip that a real clip is to be undone, unlike the true left by cb_end_mask.
void push_clip(TessellationState& s, ClipRecord record) {
  s.clip_nesting.push_back(false);
  s.draw_state.clips.push_back(record);
  if (!is_empty(s.batch)) {
    DeviceItem& item = new_item(s, ItemKind::PushClip);
    item.clip = uint32_t(s.batch.clips.size());
    s.batch.clips.push_back(std::move(record));
  } else {
    s.batch.initial_state.clips.push_back(std::move(record));
  }
}

void make_layer_current(TessellationState& s, uint64_t layer) {
  if (layer != s.draw_state.current_layer) {
    s.draw_state.current_layer = layer;
    if (!is_empty(s.batch)) {
      // Nothing was drawn since the last layer switch, so it is overwritten: entering layer 3 and
      // then 4 at once leaves one item, for 4.
      if (s.batch.items.back().kind == ItemKind::Layer) {
        s.batch.items.back().layer = layer;
      } else {
        DeviceItem& item = new_item(s, ItemKind::Layer);
        item.layer = layer;
      }
    } else {
      s.batch.initial_state.current_layer = layer;
    }
  }
  flush_check(s);
}

/// Inside a Type 3 glyph's procedure every paint takes the text's alpha too.
float glyph_alpha(const TessellationState& s, float alpha) {
  // A text of alpha 0.5 whose glyph paints at 0.5 gives 0.25. In nested glyphs the run's colour
  // already holds the outer text's alpha, so one factor is enough.
  return s.type3_run ? alpha * s.type3_run->color[3] : alpha;
}

/// Makes a path's or text's colour current: its own, or inside an uncoloured
/// Type 3 glyph the text's.
void set_paint_color(TessellationState& s, fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (s.type3_run && !s.type3_run->colored) {
    const Rgba& c = s.type3_run->color;
    make_color_current(s, {c[0], c[1], c[2], alpha});
    return;
  }
  set_device_color(s, cs, color, cs ? fz_colorspace_n(s.ctx, cs) : 0, alpha, kd_pack_color_params(params));
}

void record_path(TessellationState& s, ItemKind kind, const fz_path* path, bool even_odd,
                 const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                 fz_color_params params) {
  if (s.skip_depth > 0) return;
  alpha = glyph_alpha(s, alpha);
  if (!geometry_alpha(s.settings.transparency_mode, alpha)) return;
  // The colour goes in ahead of the path, so that its item, if one is needed, precedes the path's.
  // If packing then fails, the colour and the counts stay and only the path is missing.
  set_paint_color(s, cs, color, alpha, params);
  paint_bookkeeping(s);
  uint64_t packed = 0;
  if (!s.batch.pack_path(s.ctx, path, packed)) {
    warn(s, "Failed to pack path");
    return;
  }
  DeviceItem& item = new_item(s, kind);
  item.matrix = ctm;
  item.path = packed;
  item.even_odd = even_odd;
  item.stroke = s.batch.stroke_for_item(s.ctx, stroke);
  flush_check(s);
}

/// What Type 3 glyph `gid` of `font` asks for, sorted once per font and glyph.
KdType3Glyph type3_kind(TessellationState& s, fz_font* font, int gid) {
  if (gid < 0 || gid > 255) return KD_TYPE3_NO_PROCEDURE;
  auto [it, inserted] = s.type3_fonts.try_emplace(font);
  if (inserted) {
    // The map is keyed by the font's address; holding the font keeps that address from passing to
    // another font while the entry exists.
    it->second.font = FontRef::keep(font);
    it->second.kinds.fill(-1);
  }
  int8_t& kind = it->second.kinds[size_t(gid)];
  if (kind < 0) {
    kd_mupdf::ErrorSlot slot;
    kind = int8_t(try_type3_glyph(s.ctx, font, gid, nullptr, slot.out()));
    if (auto e = slot.take()) warn(s, "Failed to run glyph: {}", kd_mupdf::document_error_to_string(std::move(*e)));
  }
  return KdType3Glyph(kind);
}

/// Procedures nested deeper than this are not run: glyphs that show glyphs
/// that show them again would never end.
constexpr uint32_t kMaxType3Depth = 8;

/// Runs the procedures of the Type 3 glyphs of a recorded text through this
/// device, so that what they paint becomes items of the page. A filled text
/// leaves the glyphs that their outline draws to the glyph cache; a stroked
/// one draws all its glyphs so, in its colour (MuPDF paints a Type 3 glyph
/// the same for either).
void run_type3_glyphs(fz_device* dev, TessellationState& s, const fz_text* text, fz_matrix ctm, bool stroked) {
  // Called right after the text's own recording, which made its colour current.
  const Rgba text_color = s.draw_state.color;
  const uint32_t depth = s.type3_run ? s.type3_run->depth + 1 : 1;
  std::optional<TessellationState::Type3Run> outer;
  TextRef text_ref;
  bool ran = false;
  for (const fz_text_span* span = text->head; span; span = span->next) {
    if (!kd_is_type3_font(s.ctx, span->font)) continue;
    // depth is the same for the whole call, so this return is reached before any glyph has run and
    // nothing needs restoring.
    if (depth > kMaxType3Depth) {
      warn(s, "Type 3 glyphs nested too deeply");
      return;
    }
    for (int i = 0; i < span->len; ++i) {
      const fz_text_item& g = span->items[i];
      const KdType3Glyph kind = type3_kind(s, span->font, g.gid);
      if (kind == KD_TYPE3_NO_PROCEDURE || (kind == KD_TYPE3_OUTLINE && !stroked)) continue;
      if (!ran) {
        // The text's colour, as recorded; glyphs change the current one.
        outer = s.type3_run;
        // Held across the procedures, which may record other texts and replace last_text.
        text_ref = s.last_text;
        ran = true;
      }
      // Set again for each glyph, because glyphs of one font may differ in being coloured. A
      // nested call puts this value back before it returns.
      s.type3_run = TessellationState::Type3Run{kd_type3_glyph_colored(span->font, g.gid) != 0, text_color, depth};
      // The span's matrix gives scale and rotation, the item its position. With a scale of 12, an
      // item at (100, 200) and an identity ctm, the glyph's point (0.5, 0) lands at (106, 200).
      fz_matrix trm = span->trm;
      trm.e = g.x;
      trm.f = g.y;
      trm = fz_concat(trm, ctm);
      kd_mupdf::ErrorSlot slot;
      try_run_type3_glyph(s.ctx, span->font, g.gid, &trm, dev, slot.out());
      if (auto e = slot.take()) warn(s, "Failed to run glyph: {}", kd_mupdf::document_error_to_string(std::move(*e)));
    }
  }
  if (!ran) return;
  s.type3_run = outer;
  // Text that a procedure shows must not make the next call of this text look new.
  s.last_text = std::move(text_ref);
}

/// Records a text item; false when the paint is skipped.
/// Queues the glyphs of a text that the load has not met before, so that
/// idle workers build them while the page is still being read; the batch
/// that draws them lists what is still missing when it is tessellated.
void queue_new_glyphs(TessellationState& s, const fz_text* text) {
  if (!text || s.shared->batch_sink) return;  // nothing tessellates the batches
  s.new_glyphs.clear();
  for (const fz_text_span* span = text->head; span; span = span->next)
    for (int i = 0; i < span->len; ++i) {
      const int gid = span->items[i].gid;
      // met_glyphs lasts beyond the text, so a glyph is queued at its first showing only: glyphs
      // 7, 9, 7 of a font new to the load queue 7 and 9. Negative ids are passed over.
      if (gid >= 0 && s.met_glyphs.emplace(span->font, uint32_t(gid)).second)
        s.new_glyphs.emplace_back(span->font, uint32_t(gid));
    }
  if (!s.new_glyphs.empty())
    queue_met_glyphs(s.shared->glyph_cache, s.new_glyphs, s.shared, s.cookie, page_task_priority(s.page_index));
}

bool record_text(TessellationState& s, ItemKind kind, const fz_text* text, const fz_stroke_state* stroke,
                 fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  if (s.skip_depth > 0) return false;
  alpha = glyph_alpha(s, alpha);
  if (!geometry_alpha(s.settings.transparency_mode, alpha)) return false;
  set_paint_color(s, cs, color, alpha, params);
  TextRef ref = TextRef::adopt(fz_keep_text(s.ctx, text));
  // Comparing addresses works because last_text still holds the earlier text, so its memory cannot
  // have been reused. Filling and at once stroking one text marks just the first item as new.
  bool new_object = !s.last_text || s.last_text.get() != text;
  paint_bookkeeping(s);
  DeviceItem& item = new_item(s, kind);
  item.matrix = ctm;
  item.text = ref;
  item.new_text_object = new_object;
  item.stroke = s.batch.stroke_for_item(s.ctx, stroke);
  s.last_text = std::move(ref);
  queue_new_glyphs(s, text);
  flush_check(s);
  return true;
}

void push_image_item(TessellationState& s, fz_image* image, std::array<uint8_t, 3> rgb, float alpha,
                     uint32_t is_mask, uint32_t color_params, fz_matrix ctm) {
  uint64_t bpc_bytes = uint64_t(image->bpc) / 8;
  uint64_t estimate = uint64_t(std::max(image->w, 0)) * uint64_t(std::max(image->h, 0)) *
                      uint64_t(std::max<int>(image->n, 0)) * bpc_bytes;
  // Keeps the image data of a batch near 1 MiB. The test on image_bytes lets a large image into a
  // batch that has counted none yet: an 8-bit image of 1000 by 1000 with 3 components, 3,000,000
  // bytes, goes in, and the next image starts a new batch. Flushing comes before the item is added
  // because it resets image_bytes and takes what is recorded so far.
  if (s.image_bytes > 0 && s.image_bytes + estimate > 1048576) flush_device_batch(s);
  DeviceItem& item = new_item(s, ItemKind::Image);
  item.matrix = ctm;
  item.image = ImageRef::keep(image);
  item.alpha = alpha;
  item.is_mask = is_mask;
  item.color_params = color_params;
  item.rgb = rgb;
  s.draw_state.change_count += 2;
  s.draw_state.paint_count += 1;
  s.image_bytes += estimate;
}

// Rounds and clamps: 0.5 gives 128, 1.2 gives 255. The negated test also sends NaN to 0, which a
// plain v <= 0 would let through to the cast.
uint8_t to_byte(float c) {
  float v = std::round(c * 255.0f);
  if (!(v > 0.0f)) return 0;
  return v > 255.0f ? 255 : uint8_t(v);
}

/// Pushes a clip of `kind` under `ctm`; `fill` adds what the kind keeps.
template <class Fill>
void record_clip(fz_device* dev, const char* what, ClipRecord::Kind kind, fz_matrix ctm, Fill&& fill) {
  // Unlike paint, clips are recorded inside a skipped mask too, so that their pops still match
  // them.
  guarded(dev, what, [&](TessellationState& s) {
    ClipRecord r;
    r.kind = kind;
    r.matrix = ctm;
    fill(r);
    push_clip(s, std::move(r));
    flush_check(s);
  });
}

// ---- MuPDF callbacks -------------------------------------------------------

void cb_close(fz_context*, fz_device*) {}

void cb_drop(fz_context*, fz_device* dev) {
  // Ends the state's lifetime only; MuPDF frees the memory, which belongs to the fz_device
  // allocation.
  guarded(dev, "drop_device", [](TessellationState& s) { s.~TessellationState(); });
}

void cb_fill_path(fz_context*, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm, fz_colorspace* cs,
                  const float* color, float alpha, fz_color_params params) {
  guarded(dev, "fill_path", [&](TessellationState& s) {
    record_path(s, ItemKind::FillPath, path, even_odd != 0, nullptr, ctm, cs, color, alpha, params);
  });
}

void cb_stroke_path(fz_context*, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                    fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  guarded(dev, "stroke_path", [&](TessellationState& s) {
    record_path(s, ItemKind::StrokePath, path, false, stroke, ctm, cs, color, alpha, params);
  });
}

void cb_clip_path(fz_context*, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm, fz_rect) {
  record_clip(dev, "clip_path", ClipRecord::Kind::Path, ctm, [&](ClipRecord& r) {
    r.path = PathRef::keep(const_cast<fz_path*>(path));
    r.even_odd = even_odd != 0;
  });
}

void cb_clip_stroke_path(fz_context*, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                         fz_matrix ctm, fz_rect) {
  record_clip(dev, "clip_stroke_path", ClipRecord::Kind::StrokePath, ctm, [&](ClipRecord& r) {
    r.path = PathRef::keep(const_cast<fz_path*>(path));
    r.stroke = StrokeRef::keep(const_cast<fz_stroke_state*>(stroke));
  });
}

void cb_fill_text(fz_context*, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                  const float* color, float alpha, fz_color_params params) {
  guarded(dev, "fill_text", [&](TessellationState& s) {
    if (record_text(s, ItemKind::FillText, text, nullptr, ctm, cs, color, alpha, params))
      run_type3_glyphs(dev, s, text, ctm, false);
  });
}

void cb_stroke_text(fz_context*, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm,
                    fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  guarded(dev, "stroke_text", [&](TessellationState& s) {
    if (record_text(s, ItemKind::StrokeText, text, stroke, ctm, cs, color, alpha, params))
      run_type3_glyphs(dev, s, text, ctm, true);
  });
}

void cb_clip_text(fz_context*, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
  record_clip(dev, "clip_text", ClipRecord::Kind::Text, ctm, [&](ClipRecord& r) {
    r.text = TextRef::keep(const_cast<fz_text*>(text));
    queue_new_glyphs(state_of(dev), text);
  });
}

void cb_clip_stroke_text(fz_context*, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                         fz_matrix ctm, fz_rect) {
  record_clip(dev, "clip_stroke_text", ClipRecord::Kind::StrokeText, ctm, [&](ClipRecord& r) {
    r.text = TextRef::keep(const_cast<fz_text*>(text));
    r.stroke = StrokeRef::keep(const_cast<fz_stroke_state*>(stroke));
    queue_new_glyphs(state_of(dev), text);
  });
}

// Unpainted text becomes an item only when it is not the text recorded last: one that was just
// filled or stroked has its item already. Colour and alpha play no part, as nothing is drawn.
void cb_ignore_text(fz_context*, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  guarded(dev, "ignore_text", [&](TessellationState& s) {
    if (s.skip_depth > 0) return;
    TextRef ref = TextRef::adopt(fz_keep_text(s.ctx, text));
    if (!(s.last_text && s.last_text.get() == text)) {
      s.draw_state.paint_count += 1;
      DeviceItem& item = new_item(s, ItemKind::IgnoreText);
      item.matrix = ctm;
      item.text = ref;
    }
    s.last_text = std::move(ref);
    flush_check(s);
  });
}

void cb_fill_shade(fz_context*, fz_device* dev, fz_shade*, fz_matrix, float, fz_color_params) {
  guarded(dev, "fill_shade", [](TessellationState& s) { count_unsupported(s, Unsupported::FillShade); });
}

void cb_fill_image(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha, fz_color_params params) {
  guarded(dev, "fill_image", [&](TessellationState& s) {
    if (s.skip_depth > 0) return;
    alpha = glyph_alpha(s, alpha);
    if (!image_alpha(s.settings.transparency_mode, alpha)) return;
    push_image_item(s, image, {255, 255, 255}, alpha, 0, kd_pack_color_params(params), ctm);
    flush_check(s);
  });
}

void cb_fill_image_mask(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace* cs,
                        const float* color, float alpha, fz_color_params params) {
  guarded(dev, "fill_image_mask", [&](TessellationState& s) {
    if (s.skip_depth > 0) return;
    alpha = glyph_alpha(s, alpha);
    if (!image_alpha(s.settings.transparency_mode, alpha)) return;
    // A mask in an uncoloured Type 3 glyph paints in the text's colour.
    Rgba c = s.type3_run && !s.type3_run->colored
                 ? s.type3_run->color
                 : convert_device_color(s, cs, color, cs ? fz_colorspace_n(s.ctx, cs) : 0, alpha,
                                        kd_pack_color_params(params));
    // The colour travels in the item as bytes, so the current colour stays as it is. Its fourth
    // value is ignored in favour of alpha, which has been through glyph_alpha and image_alpha.
    push_image_item(s, image, {to_byte(c[0]), to_byte(c[1]), to_byte(c[2])}, alpha, 1, 0, ctm);
    flush_check(s);
  });
}

void cb_clip_image_mask(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect) {
  guarded(dev, "clip_image_mask", [&](TessellationState& s) {
    ClipRecord r;
    r.kind = ClipRecord::Kind::ImageMask;
    r.matrix = ctm;
    r.image = ImageRef::keep(image);
    push_clip(s, std::move(r));
    flush_check(s);
  });
}

void cb_pop_clip(fz_context*, fz_device* dev) {
  guarded(dev, "pop_clip", [](TessellationState& s) {
    // A soft mask recorded no clip: its closing pop must leave enclosing clips alone.
    if (!s.clip_nesting.empty()) {
      bool mask = s.clip_nesting.back();
      s.clip_nesting.pop_back();
      if (mask) {
        flush_check(s);
        return;
      }
    }
    if (!s.draw_state.clips.empty()) s.draw_state.clips.pop_back();
    // A clip with nothing recorded since its push is removed together with the push: push, pop
    // leaves no items, while a path between them keeps both. In an empty batch the clip is in the
    // initial state and is taken from there.
    if (!is_empty(s.batch)) {
      if (s.batch.items.back().kind == ItemKind::PushClip) {
        s.batch.items.pop_back();
        s.batch.clips.pop_back();  // the newest clip is that item's
      } else {
        new_item(s, ItemKind::PopClip);
      }
    } else if (!s.batch.initial_state.clips.empty()) {
      s.batch.initial_state.clips.pop_back();
    }
    flush_check(s);
  });
}

void cb_begin_mask(fz_context*, fz_device* dev, fz_rect, int, fz_colorspace*, const float*, fz_color_params) {
  guarded(dev, "begin_mask", [](TessellationState& s) {
    count_unsupported(s, Unsupported::BeginMask);
    // A count rather than a flag, so that a mask defined inside another does not end the skipping
    // early.
    s.skip_depth += 1;
  });
}

void cb_end_mask(fz_context*, fz_device* dev) {
  guarded(dev, "end_mask", [](TessellationState& s) {
    count_unsupported(s, Unsupported::EndMask);
    if (s.skip_depth > 0) s.skip_depth -= 1;
    // MuPDF closes the content under a mask with pop_clip; the true makes that pop undo nothing.
    s.clip_nesting.push_back(true);
  });
}

void cb_begin_group(fz_context*, fz_device* dev, fz_rect, fz_colorspace*, int isolated, int knockout, int blend,
                    float alpha) {
  guarded(dev, "begin_group", [&](TessellationState& s) {
    if (s.settings.transparency_mode != TransparencyMode::Full || s.skip_depth > 0) return;
    bool parent_knockout = !s.draw_state.groups.empty() && s.draw_state.groups.back().knockout;
    // A group that changes nothing is not recorded: opaque, normal blending, not isolated, and
    // knockout as in its parent. Its entry in elided_groups is the number of real groups open, by
    // which pop_group later knows its end.
    if (alpha == 1.0f && blend == 0 && !isolated && (knockout != 0) == parent_knockout) {
      s.elided_groups.push_back(s.draw_state.groups.size());
    } else {
      GroupWord g{alpha, uint8_t(blend), isolated != 0, knockout != 0};
      s.draw_state.groups.push_back(g);
      s.draw_state.change_count += 1;
      s.draw_state.paint_count += 1;
      DeviceItem& item = new_item(s, ItemKind::BeginGroup);
      item.group = g;
    }
    flush_check(s);
  });
}

void cb_end_group(fz_context*, fz_device* dev) {
  guarded(dev, "end_group", [](TessellationState& s) {
    if (s.skip_depth > 0) return;
    pop_group(s);
  });
}

int cb_begin_tile(fz_context*, fz_device* dev, fz_rect, fz_rect, float, float, fz_matrix, int) {
  guarded(dev, "begin_tile", [](TessellationState& s) { count_unsupported(s, Unsupported::BeginTile); });
  // Zero tells MuPDF that the tile is not cached, so its contents are run and their paints
  // recorded as usual.
  return 0;
}

void cb_end_tile(fz_context*, fz_device* dev) {
  guarded(dev, "end_tile", [](TessellationState& s) { count_unsupported(s, Unsupported::EndTile); });
}

void cb_begin_layer(fz_context*, fz_device* dev, const char* name) {
  guarded(dev, "begin_layer", [&](TessellationState& s) {
    if (s.layers_suppressed) return;
    uint64_t parent = s.layer_stack.empty() ? 0 : s.layer_stack.back();
    std::string text = kd_mupdf::lossy_utf8(name);
    const std::string* group_name = nullptr;  // set for a tag
    if (s.layer_names)
      if (auto t = s.layer_names->find(text); t != s.layer_names->end()) group_name = &t->second;
    // The first byte keeps a tag apart from a group named like one.
    auto [it, inserted] = s.layer_registry.try_emplace((group_name ? "t" : "n") + text, 0);
    // A layer is announced once, with the parent it had when first met; later uses find its number
    // in the registry. A tag Notes is registered as tNotes, a group of that name as nNotes.
    if (inserted) {
      it->second = ++s.layer_count;
      report(s.sender, NewLayerMessage{group_name ? *group_name : text, it->second, parent});
    }
    s.layer_stack.push_back(it->second);
    make_layer_current(s, it->second);
  });
}

void cb_end_layer(fz_context*, fz_device* dev) {
  guarded(dev, "end_layer", [](TessellationState& s) {
    if (s.layers_suppressed) return;
    if (!s.layer_stack.empty()) s.layer_stack.pop_back();
    // Returns to the enclosing layer, or to 0 when none is open.
    make_layer_current(s, s.layer_stack.empty() ? 0 : s.layer_stack.back());
  });
}

}  // namespace

TessellationState::TessellationState(LoadHandles handles) : LoadHandles(std::move(handles)) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  page_bounds = {inf, inf, -inf, -inf};
  converter_cache.reserve(28);
  batch = new_device_batch(*shared, draw_state, 16);
}

// Resets what belongs to one page, while the colour converters, Type 3 kinds, met glyphs and layer
// numbers carry over. The batch must be empty: its initial state is overwritten, and items left in
// it would be drawn from the wrong state.
void TessellationState::start_page(uint64_t index, std::array<float, 4> bounds) {
  page_index = index;
  page_bounds = bounds;
  draw_state.change_count = 1;
  draw_state.batch_number = 0;
  draw_state.paint_count = 0;
  draw_state.key_base = 0;
  draw_state.clips.clear();
  draw_state.groups.clear();
  clip_nesting.clear();
  layers_suppressed = false;
  layer_stack.clear();
  draw_state.color = {0, 0, 0, 1};
  draw_state.current_layer = 0;
  batch.initial_state = draw_state;
  elided_groups.clear();
  unsupported_calls = {};
}

// Puts what follows into the annotations layer and ignores the layers that annotations name.
// Unlike start_page it lets the change, paint and batch counts run on. The batch must be empty
// here too.
void TessellationState::start_annotations() {
  layers_suppressed = true;
  layer_stack.clear();
  draw_state.color = {0, 0, 0, 1};
  draw_state.current_layer = kAnnotationsLayer;
  draw_state.clips.clear();
  clip_nesting.clear();
  batch.initial_state = draw_state;
  elided_groups.clear();
}

// Logs one line per kind that occurred, then zeroes the counts so that a second call repeats
// nothing.
void TessellationState::log_unsupported_calls() {
  for (size_t i = 0; i < kUnsupportedKinds; ++i) {
    const uint64_t n = unsupported_calls[i];
    if (n > 0) warn(*this, "Unsupported function: {} ({} {})", kUnsupportedNames[i], n, n == 1 ? "time" : "times");
  }
  unsupported_calls = {};
}

fz_device* new_tessellation_device(TessellationState state) {
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  // The size covers the state as well, but MuPDF only allocates it; the placement new below starts
  // its lifetime.
  fz_device* dev = try_new_device_of_size(ctx, int(sizeof(KdDevice)), slot.out());
  if (slot.take() || !dev) return nullptr;
  auto* kd = reinterpret_cast<KdDevice*>(dev);
  new (&kd->state) TessellationState(std::move(state));
  // The callbacks use this context and not the one MuPDF passes them, so the device must be run on
  // the thread that made it.
  kd->state.ctx = ctx;
  dev->close_device = cb_close;
  dev->drop_device = cb_drop;
  dev->fill_path = cb_fill_path;
  dev->stroke_path = cb_stroke_path;
  dev->clip_path = cb_clip_path;
  dev->clip_stroke_path = cb_clip_stroke_path;
  dev->fill_text = cb_fill_text;
  dev->stroke_text = cb_stroke_text;
  dev->clip_text = cb_clip_text;
  dev->clip_stroke_text = cb_clip_stroke_text;
  dev->ignore_text = cb_ignore_text;
  dev->fill_shade = cb_fill_shade;
  dev->fill_image = cb_fill_image;
  dev->fill_image_mask = cb_fill_image_mask;
  dev->clip_image_mask = cb_clip_image_mask;
  dev->pop_clip = cb_pop_clip;
  dev->begin_mask = cb_begin_mask;
  dev->end_mask = cb_end_mask;
  dev->begin_group = cb_begin_group;
  dev->end_group = cb_end_group;
  dev->begin_tile = cb_begin_tile;
  dev->end_tile = cb_end_tile;
  dev->begin_layer = cb_begin_layer;
  dev->end_layer = cb_end_layer;
  return dev;
}

// Valid only for devices from new_tessellation_device; others have no state behind them.
TessellationState& device_state(fz_device* dev) { return state_of(dev); }

void pop_group(TessellationState& s) {
  if (s.settings.transparency_mode != TransparencyMode::Full) return;
  // Tells an elided group's end from a real one's. With 2 real groups open, an elided one stores 2
  // and a real one inside it raises the size to 3; at the first end 2 is not 3 and the real group
  // goes, at the second 2 matches and nothing is recorded.
  if (!s.elided_groups.empty() && s.elided_groups.back() == s.draw_state.groups.size()) {
    s.elided_groups.pop_back();
    flush_check(s);
    return;
  }
  if (!s.draw_state.groups.empty()) {
    s.draw_state.groups.pop_back();
    s.draw_state.change_count += 1;
    s.draw_state.paint_count += 1;
    // A group with nothing recorded inside it leaves no items, though both counts have risen for
    // its begin and its end.
    if (!is_empty(s.batch) && s.batch.items.back().kind == ItemKind::BeginGroup) {
      s.batch.items.pop_back();
    } else {
      new_item(s, ItemKind::EndGroup);
    }
  }
  flush_check(s);
}

// Reuses a pooled batch where there is one, to keep its allocations. The lock covers just the move
// out of the pool; clearing, which may release many references, happens after it.
DeviceBatch new_device_batch(TessellationShared& shared, DrawState snapshot, uint64_t capacity) {
  std::optional<DeviceBatch> recycled;
  {
    std::lock_guard guard(shared.batch_pool_mutex);
    if (!shared.batch_pool.empty()) {
      recycled.emplace(std::move(shared.batch_pool.back()));
      shared.batch_pool.pop_back();
    }
  }
  if (recycled) {
    // Releases what the batch's task left, on the loader's thread.
    recycled->clear();
    // A batch first used early in the load holds less than the grown capacity.
    recycled->items.reserve(size_t(capacity));
    recycled->initial_state = std::move(snapshot);
    return std::move(*recycled);
  }
  return DeviceBatch(std::move(snapshot), size_t(capacity));
}

// Hands the current batch on and starts the next one from draw_state, so that it begins with the
// colour, clips, groups and layer in force. Capacity doubles up to 512 even when nothing was
// recorded: 16 becomes 32, 300 becomes 512.
void flush_device_batch(TessellationState& s) {
  s.image_bytes = 0;
  s.batch_capacity = std::min<uint64_t>(2 * s.batch_capacity, 512);
  if (is_empty(s.batch)) return;
  TimelineScope span(TimelineStep::Flush, s.page_index, s.batch.items.size());
  // Raised before the snapshot is taken, so the new batch carries the new number.
  s.draw_state.batch_number += 1;
  DeviceBatch full = std::exchange(s.batch, new_device_batch(*s.shared, s.draw_state, s.batch_capacity));
  (*s.progress)[s.page_index].batches_spawned.fetch_add(1, std::memory_order_acq_rel);
  TessellationTaskInput input{s.handles(), std::move(full), s.page_index, s.page_bounds};
  if (s.shared->batch_sink) {
    s.shared->batch_sink(std::move(input));
    return;
  }
  submit_batch(std::move(input));
}

Rgba convert_device_color(TessellationState& s, fz_colorspace* cs, const float* components, int n, float alpha,
                          uint32_t packed_params) {
  if (!cs) {
    warn(s, "Colorspace was `None`, setting color to black");
    return {0, 0, 0, 1};
  }
  fz_context* ctx = s.ctx;
  if (fz_colorspace_type(ctx, cs) == FZ_COLORSPACE_RGB && n >= 3) return {components[0], components[1], components[2], alpha};
  const int count = std::clamp(n, 0, int(FZ_MAX_COLORS));
  const TessellationState::ConverterKey key{cs, packed_params};
  auto it = s.converter_cache.find(key);
  // On a miss, entries are dropped in the map's own order, not by age, until fewer than 16 remain.
  if (it == s.converter_cache.end()) {
    kd_mupdf::ErrorSlot slot;
    KdColorConverter* found = try_find_color_converter(ctx, cs, fz_device_rgb(ctx), packed_params, slot.out());
    if (slot.take() || !found) {
      kd_drop_color_converter(ctx, found);
      return kFailureColor;  // not cached: the next paint asks again
    }
    while (s.converter_cache.size() >= 16) s.converter_cache.erase(s.converter_cache.begin());
    TessellationState::CachedConverter entry;
    // Keeps the colourspace alive, because the cache finds the entry by its address.
    entry.colorspace = ColorspaceRef::keep(cs);
    entry.converter.reset(found);
    it = s.converter_cache.emplace(key, std::move(entry)).first;
  }
  TessellationState::CachedConverter& c = it->second;
  // Each converter remembers its last input, so a run of paints in one colour converts once. Alpha
  // is not part of the memory and comes from the call.
  if (c.n == count && std::equal(components, components + count, c.components.begin()))
    return {c.rgb[0], c.rgb[1], c.rgb[2], alpha};
  float out[FZ_MAX_COLORS] = {0.695f, 0.0f, 0.051f};
  kd_mupdf::ErrorSlot slot;
  try_convert_with(ctx, c.converter.get(), components, out, slot.out());
  if (slot.take()) return kFailureColor;
  // Stored only after success; a failed conversion leaves the earlier result in place.
  c.n = count;
  std::copy(components, components + count, c.components.begin());
  c.rgb = {out[0], out[1], out[2]};
  return {out[0], out[1], out[2], alpha};
}

void set_device_color(TessellationState& s, fz_colorspace* cs, const float* components, int n, float alpha,
                      uint32_t packed_params) {
  make_color_current(s, convert_device_color(s, cs, components, n, alpha, packed_params));
}

// Records a colour only when it differs from the current one. A Color item still at the end of the
// batch has painted nothing, so it is overwritten without raising change_count again. No flush
// check is made here; the recording functions make it after adding their paint.
void make_color_current(TessellationState& s, Rgba c) {
  if (c == s.draw_state.color) return;
  s.draw_state.color = c;
  if (!is_empty(s.batch)) {
    if (s.batch.items.back().kind == ItemKind::Color) {
      s.batch.items.back().color = c;
    } else {
      s.draw_state.change_count += 1;
      DeviceItem& item = new_item(s, ItemKind::Color);
      item.color = c;
    }
  } else {
    s.draw_state.change_count += 1;
    s.batch.initial_state.color = c;
    // The initial state was copied before this change, so the count is brought up to date with the
    // colour.
    s.batch.initial_state.change_count = s.draw_state.change_count;
  }
}

}  // namespace kd_core::plugins::document
