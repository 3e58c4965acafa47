/*
 * Stores what a batch's items refer to: paths packed end to end in one arena of words, and stroke
 * states copied into chunks. Items name a path by word index, because the arena may move as it
 * grows, but hold a stroke by address, which stays valid because a chunk is never reallocated.
 * `pack_path` notes in `packed_` the paths that need a release, and `clear` drops them; assignment
 * runs it before taking over another batch's storage.
 */
#include "plugins/document/common/device_items.hpp"

#include <algorithm>

namespace kd_core::plugins::document {

DeviceBatch& DeviceBatch::operator=(DeviceBatch&& o) noexcept {
  if (this != &o) {
    clear();
    initial_state = std::move(o.initial_state);
    items = std::move(o.items);
    paths = std::move(o.paths);
    clips = std::move(o.clips);
    packed_ = std::move(o.packed_);
    stroke_chunks_ = std::move(o.stroke_chunks_);
    // The count must go with the chunks: left at 5 with no chunks, it would make `stroke_for_item`
    // skip the allocation and index a chunk that is gone.
    strokes_used_ = std::exchange(o.strokes_used_, 0);
    last_stroke_ = std::exchange(o.last_stroke_, nullptr);
    o.items.clear();
    o.paths.clear();
    o.clips.clear();
    o.packed_.clear();
    o.stroke_chunks_.clear();
  }
  return *this;
}

bool DeviceBatch::pack_path(const fz_path* path, uint64_t& index) {
  return pack_path(kd_mupdf::thread_context(), path, index);
}

size_t open_pack_size() {
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  fz_path* path = try_new_path(ctx, slot.out());
  if (slot.take() || !path) return 0;
  // More commands than a flat pack can count.
  try_moveto(ctx, path, 0, 0, slot.out());
  for (int i = 0; i < 300 && !slot.failed(); ++i) try_lineto(ctx, path, float(i + 1), float(i % 2), slot.out());
  const size_t size = slot.take() ? 0 : size_t(fz_packed_path_size(path));
  fz_drop_path(ctx, path);
  return size;
}

bool DeviceBatch::pack_path(fz_context* ctx, const fz_path* path, uint64_t& index) {
  static const size_t open_size = open_pack_size();
  size_t bytes = size_t(fz_packed_path_size(path));
  uint64_t words = packed_words(bytes);
  uint64_t start = paths.size();
  // May move the arena, so pointers from `path_at` do not outlive the next pack. With 10 words
  // used, a 45-byte path takes 6 words, starts at 10 and leaves the next start at 16.
  paths.resize(start + words);
  kd_mupdf::ErrorSlot slot;
  (void)try_pack_path(ctx, reinterpret_cast<uint8_t*>(paths.data() + start), words * 8, path, slot.out());
  if (slot.take()) {
    paths.resize(start);
    return false;
  }
  // A flat pack owns nothing: releasing it would only take MuPDF's lock.
  if (open_size == 0 || bytes == open_size) packed_.push_back(start);
  index = start;
  return true;
}

namespace {

bool same_stroke(const fz_stroke_state& a, const fz_stroke_state& b) {
  // The lengths are compared before the lists, so `std::equal` stays within both.
  return a.start_cap == b.start_cap && a.dash_cap == b.dash_cap && a.end_cap == b.end_cap &&
         a.linejoin == b.linejoin && a.linewidth == b.linewidth && a.miterlimit == b.miterlimit &&
         a.dash_phase == b.dash_phase && a.dash_len == b.dash_len &&
         std::equal(a.dash_list, a.dash_list + a.dash_len, b.dash_list);
}

}  // namespace

StrokeRef DeviceBatch::stroke_for_item(fz_context* ctx, const fz_stroke_state* stroke) {
  if (!stroke) return {};
  constexpr int kInlineDashes = int(sizeof(stroke->dash_list) / sizeof(stroke->dash_list[0]));
  // Longer dash lists live past the end of MuPDF's structure.
  if (stroke->dash_len < 0 || stroke->dash_len > kInlineDashes)
    return StrokeRef::adopt(fz_keep_stroke_state(ctx, stroke));
  // Compared with the newest copy alone: strokes A, A, B, A make three copies.
  if (last_stroke_ && same_stroke(*last_stroke_, *stroke))
    return StrokeRef::adopt(const_cast<fz_stroke_state*>(last_stroke_));
  // With one chunk, the 17th copy finds 16 used, adds a chunk and lands in its slot 0. After
  // `clear` the count is 0, so kept chunks are refilled first.
  if (strokes_used_ == stroke_chunks_.size() * kStrokesPerChunk)
    stroke_chunks_.push_back(std::make_unique<StrokeChunk>());
  fz_stroke_state& copy = stroke_chunks_[strokes_used_ / kStrokesPerChunk]->states[strokes_used_ % kStrokesPerChunk];
  ++strokes_used_;
  copy = *stroke;
  copy.refs = 0;
  last_stroke_ = &copy;
  return StrokeRef::adopt(&copy);
}

const fz_path* DeviceBatch::path_at(uint64_t index) const {
  if (index >= paths.size()) return nullptr;
  return reinterpret_cast<const fz_path*>(paths.data() + index);
}

void DeviceBatch::clear() {
  items.clear();
  clips.clear();
  if (!packed_.empty()) {
    fz_context* ctx = kd_mupdf::thread_context();
    // Dropping reads the packed path itself, so it has to come before the arena is emptied.
    for (uint64_t w : packed_) fz_drop_path(ctx, reinterpret_cast<fz_path*>(paths.data() + w));
    packed_.clear();
  }
  paths.clear();
  // After the items: their references on the copies are gone.
  strokes_used_ = 0;
  last_stroke_ = nullptr;
}

}  // namespace kd_core::plugins::document
