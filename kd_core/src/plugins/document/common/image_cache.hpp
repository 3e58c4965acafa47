#pragma once
// The per-document image cache: every image a load draws is decoded once
// through MuPDF into RGBA8 tiles with mip chains (and masks where needed), and
// every draw of it gets the clipped geometry of its tiles.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "kd_tess/tessellator/shapes.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/image_buffer.hpp"
#include "plugins/document/common/image_geometry.hpp"
#include "plugins/document/common/mupdf_ref.hpp"
#include "plugins/document/common/shard_guard.hpp"

namespace kd_core::plugins::document {

/// One image ever drawn: the reference the cache keeps, and its tiles, absent
/// when it could not be converted.
struct ImageCacheEntry {
  ImageRef image;
  std::optional<CachedImage> cached;
};

/// Decodes an image item's image into tiles, warning about what it cannot
/// use; none when the image cannot be shown at all.
std::optional<CachedImage> build_cached_image(fz_image* image, const DeviceItem& item, uint32_t max_tile_width,
                                              uint32_t max_tile_height, uint32_t mask_byte_limit);

class ImageCache {
 public:
  /// Tiles of at most max_w × max_h pixels, masks of at most `mask_byte_limit` bytes.
  ImageCache(uint32_t max_tile_width, uint32_t max_tile_height, uint32_t mask_byte_limit);
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  using Guard = ShardGuard<ImageCacheEntry>;

  /// Makes sure the item's image is cached, then fills `out` with the clipped
  /// pieces of its tiles (none when nothing shows). `clip` holds the clip in
  /// force; `inverse` maps the page back to the image square.
  void tessellate_image(ImagePieces& out, const kd_tess::SolidTessellator& clip, const DeviceItem& item, uint32_t depth,
                        uint64_t layer, const std::array<float, 6>& inverse);

  /// The entry of an image address under its shard's read lock, or none.
  std::optional<Guard> get(uint64_t image) const;
  /// A tile by image key, sharing its picture and mask; none when absent.
  std::optional<ImageTile> tile(uint64_t image, uint64_t index) const;

  uint32_t max_tile_width() const { return max_w_; }
  uint32_t max_tile_height() const { return max_h_; }
  uint32_t mask_byte_limit() const { return mask_limit_; }
  size_t size() const;

 private:
  static constexpr size_t kShards = 32;
  struct Shard {
    mutable std::shared_mutex entries_lock;  // guards entries
    std::unordered_map<uint64_t, std::unique_ptr<ImageCacheEntry>> entries;
  };
  Shard& shard(uint64_t image) const { return shards_[(image >> 4) * 0x9E3779B97F4A7C15ull >> 59]; }

  mutable std::array<Shard, kShards> shards_;
  uint32_t max_w_;
  uint32_t max_h_;
  uint32_t mask_limit_;
};

}  // namespace kd_core::plugins::document
