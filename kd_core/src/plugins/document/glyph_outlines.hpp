#pragma once
// Glyph outlines shared by every tessellation task of a load, so each glyph
// goes through FreeType once rather than once per use.
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "plugins/document/mupdf_ref.hpp"

namespace kd_core::plugins::document {

class GlyphOutlineCache {
 public:
  /// The glyph's outline at the identity matrix, or null when it has none.
  /// The path lives as long as the cache.
  const fz_path* get(fz_font* font, int gid);
  size_t size() const;

 private:
  struct Key {
    const fz_font* font;
    int gid;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.font) ^ (size_t(uint32_t(k.gid)) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Shard {
    mutable std::mutex entries_mutex;  // guards entries
    std::unordered_map<Key, std::pair<FontRef, PathRef>, KeyHash> entries;
  };
  std::array<Shard, 16> shards_;
};

}  // namespace kd_core::plugins::document
