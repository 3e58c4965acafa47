/*
 * Finds a glyph's outline in one of the cache's locked shards, or makes and stores it, holding the
 * font too so that the key's address cannot be reused.
 */
#include "plugins/document/glyph_outlines.hpp"

namespace kd_core::plugins::document {

const fz_path* GlyphOutlineCache::get(fz_font* font, int gid) {
  Key key{font, gid};
  Shard& shard = shards_[KeyHash()(key) % shards_.size()];
  {
    std::lock_guard guard(shard.entries_mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) return it->second.second.get();
  }
  // Made outside the lock; a glyph raced by two tasks keeps the first outline.
  fz_context* ctx = kd_mupdf::thread_context();
  const fz_matrix identity{1, 0, 0, 1, 0, 0};
  kd_mupdf::ErrorSlot slot;
  PathRef outline = PathRef::adopt(try_outline_glyph(ctx, font, gid, &identity, slot.out()));
  // A failed outline is stored as null, so later calls return null without trying again.
  if (slot.take()) outline.reset();
  std::lock_guard guard(shard.entries_mutex);
  auto [it, inserted] = shard.entries.try_emplace(key, FontRef::keep(font), std::move(outline));
  return it->second.second.get();
}

size_t GlyphOutlineCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    // Shards are locked in turn, so inserts made meanwhile may be missed.
    std::lock_guard guard(s.entries_mutex);
    n += s.entries.size();
  }
  return n;
}

}  // namespace kd_core::plugins::document
