/*
 * Turns MuPDF images into tiles and caches them by the image's address in a sharded map. On a
 * miss, tessellate_image decodes and tiles the image with no lock held and stores the entry under
 * the shard's exclusive lock. It then copies the tile rectangles out under a shared lock and
 * builds the geometry from them, while the pixels stay in the cache for get and tile. A failed
 * build is stored too, as an entry without tiles, so the image is not decoded again while that
 * entry exists.
 */
#include "plugins/document/common/image_cache.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "kd/log.hpp"
#include "plugins/document/assets/image_mask.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::image_cache"};

/// Owns one pixmap reference; released on every path.
class Pixmap {
 public:
  Pixmap() = default;
  explicit Pixmap(fz_pixmap* p) : p_(p) {}
  Pixmap(Pixmap&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Swapping hands the old pixmap to the source, whose destructor drops it; with a temporary on
  // the right, as in pix = Pixmap(rgb), that happens at the end of the statement.
  Pixmap& operator=(Pixmap&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Pixmap() { reset(); }
  void reset() {
    if (p_) fz_drop_pixmap(kd_mupdf::thread_context(), std::exchange(p_, nullptr));
  }
  fz_pixmap* get() const { return p_; }
  fz_pixmap* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  fz_pixmap* p_ = nullptr;
};

/// A full-size decode; the error when MuPDF fails.
Pixmap decode(fz_image* image, std::optional<kd_mupdf::MuPdfError>& error) {
  kd_mupdf::ErrorSlot slot;
  fz_pixmap* p = try_get_pixmap_from_image(kd_mupdf::thread_context(), image, slot.out());
  // The result is empty exactly when error is set: a null pixmap without an error gets one here,
  // and a pixmap that comes with an error is dropped below. Callers rely on this when they
  // dereference error after an empty result.
  error = slot.take();
  if (!error && !p) error = kd_mupdf::MuPdfError{-2, "no pixmap"};
  if (error && p) {
    fz_drop_pixmap(kd_mupdf::thread_context(), p);
    p = nullptr;
  }
  return Pixmap(p);
}

/// The pixmap's samples without row padding, w × n bytes a row.
std::span<const uint8_t> dense_samples(const fz_pixmap* p, std::vector<uint8_t>& copy) {
  // The span points into the pixmap when its rows are already packed and into copy otherwise, so
  // both must outlive it. At w = 3 and n = 3 a row is 9 bytes: a stride of 12 forces the copy, a
  // stride of 9 does not. Negative sizes count as 0.
  const size_t row = size_t(std::max(p->w, 0)) * size_t(p->n), rows = size_t(std::max(p->h, 0));
  if (row == 0 || rows == 0) return {};
  if (size_t(p->stride) == row) return {p->samples, row * rows};
  copy.resize(row * rows);
  for (size_t y = 0; y < rows; ++y) std::copy_n(p->samples + y * size_t(p->stride), row, copy.data() + y * row);
  return copy;
}

}  // namespace

std::optional<CachedImage> build_cached_image(fz_image* image, const DeviceItem& item, uint32_t max_w, uint32_t max_h,
                                              uint32_t mask_limit) {
  fz_context* ctx = kd_mupdf::thread_context();
  std::optional<kd_mupdf::MuPdfError> error;
  Pixmap pix = decode(image, error);
  if (!pix) {
    log.warn("Failed to convert image to pixmap: {}", kd_mupdf::document_error_to_string(std::move(*error)));
    return std::nullopt;
  }

  Pixmap mask;
  uint32_t mask_bits = 8;
  // A mask that cannot be used costs only a warning: mask stays empty and the image goes on as if
  // it had none.
  if (image->mask) {
    fz_image* mask_image = fz_keep_image(ctx, image->mask);
    Pixmap m = decode(mask_image, error);
    if (!m) {
      log.warn("Failed to convert image mask to pixmap: {}", kd_mupdf::document_error_to_string(std::move(*error)));
    } else if (m->n != 1) {
      log.warn("Expected image mask to have exactly 1 channel, got {} instead", int(m->n));
    } else if (m->w == 0 || m->h == 0) {
      log.warn("Expected image mask to have some samples, but it had none");
    } else {
      mask = std::move(m);
      mask_bits = mask_bits_for(mask_image->bpc);
    }
    fz_drop_image(ctx, mask_image);
  }

  const uint32_t W = uint32_t(std::max(image->w, 0)), H = uint32_t(std::max(image->h, 0));
  std::vector<uint8_t> copy;
  // A stencil has coverage but no colours. MuPDF counts alpha in n, so alpha together with n = 1
  // means the samples are the alpha plane alone, which build_stencil_tiles takes as its mask.
  if (item.is_mask) {
    if (mask) {
      log.warn("Expected pixmap to not have a mask, ignoring");
      mask.reset();
    }
    if (!pix->alpha) {
      log.warn("Expected pixmap to have an alpha channel, but it didn't");
      return std::nullopt;
    }
    if (pix->n != 1) {
      log.warn("Expected pixmap to have exactly 1 channel, got {} instead", int(pix->n));
      return std::nullopt;
    }
    // A full decode has the image's size; anything else is not trusted.
    if (uint32_t(pix->w) != W || uint32_t(pix->h) != H) {
      log.warn("Expected pixmap to have {} bytes, got {} instead", uint64_t(W) * H,
               uint64_t(std::max(pix->w, 0)) * uint64_t(std::max(pix->h, 0)));
      return std::nullopt;
    }
    return build_stencil_tiles(dense_samples(pix.get(), copy), W, H, mask_bits_for(image->bpc), mask_limit);
  }

  if (!pix->colorspace) {
    log.warn("Failed to convert pixmap because it has no colorspace");
    return std::nullopt;
  }
  const int type = int(fz_colorspace_type(ctx, pix->colorspace));
  if (type < 0 || type > 7) KD_UNREACHABLE("mupdf colorspace has invalid value for its type");
  // Gray, CMYK and the other non-RGB spaces are converted, so the tile builders see three colour
  // channels and perhaps alpha.
  if (type != FZ_COLORSPACE_RGB) {
    kd_mupdf::ErrorSlot slot;
    fz_pixmap* rgb = try_convert_pixmap(ctx, pix.get(), fz_device_rgb(ctx), item.color_params & 0xFF, slot.out());
    if (auto e = slot.take(); e || !rgb) {
      if (rgb) fz_drop_pixmap(ctx, rgb);
      log.warn("Failed to convert pixmap color to RGB: {}",
               kd_mupdf::document_error_to_string(e ? std::move(*e) : kd_mupdf::MuPdfError{-2, "no pixmap"}));
      return std::nullopt;
    }
    pix = Pixmap(rgb);
  }
  const uint32_t n = uint32_t(pix->n), expected_n = pix->alpha ? 4 : 3;
  if (n != expected_n) {
    log.warn("Expected pixmap to have {} channels, got {} instead", expected_n, n);
    return std::nullopt;
  }
  const uint64_t expected = uint64_t(W) * H * n;
  // The products are 64-bit because W × H × n can exceed 32 bits. Equal byte counts do not prove
  // equal shape: at n = 3 a 4 × 3 pixmap and a 6 × 2 image both come to 36 bytes.
  const uint64_t actual = uint64_t(std::max(pix->w, 0)) * uint64_t(std::max(pix->h, 0)) * n;
  if (actual != expected) {
    log.warn("Expected pixmap to have {} bytes, got {} instead", expected, actual);
    return std::nullopt;
  }
  // Rows are read at the image's width: a pixmap of another shape but the
  // same area would be misread.
  if (uint32_t(pix->w) != W) {
    log.warn("Expected pixmap to be {} pixels wide, got {} instead", W, pix->w);
    return std::nullopt;
  }
  const std::span<const uint8_t> samples = dense_samples(pix.get(), copy);
  if (!mask) return build_plain_tiles(samples, W, H, n, max_w, max_h);
  const uint32_t mw = uint32_t(mask->w), mh = uint32_t(mask->h);
  std::vector<uint8_t> mask_copy;
  const std::span<const uint8_t> mask_samples = dense_samples(mask.get(), mask_copy);
  // When each mask sample covers a whole number of pixels on both axes, the mask is merged into
  // the picture: 600 pixels over 300 samples is 2 each. Over 400 samples it is 1.5, so the mask
  // stays beside the picture at its own resolution. Neither divisor is 0, because such masks were
  // rejected above.
  if (W % mw == 0 && H % mh == 0)
    return build_tiles_with_merged_mask(samples, W, H, n, mask_samples, mw, mh, max_w, max_h);
  return build_masked_tiles(samples, W, H, n, mask_samples, mw, mh, mask_bits, max_w, max_h, mask_limit);
}

// Tile sides are raised to at least 1, which build_masked_tiles asserts. The mask limit is held
// between 16 MiB and 256 MiB, so a request for 1000 bytes becomes 16777216.
ImageCache::ImageCache(uint32_t max_tile_width, uint32_t max_tile_height, uint32_t mask_byte_limit)
    : max_w_(std::max<uint32_t>(max_tile_width, 1)),
      max_h_(std::max<uint32_t>(max_tile_height, 1)),
      mask_limit_(std::clamp<uint32_t>(mask_byte_limit, 16777216u, 268435456u)) {}

// The returned guard takes over the shared lock, so the shard cannot change while the guard lives.
// A thread must let go of it before locking that shard exclusively, or it would wait on itself.
std::optional<ImageCache::Guard> ImageCache::get(uint64_t image) const {
  Shard& s = shard(image);
  std::shared_lock lock(s.entries_lock);
  auto it = s.entries.find(image);
  if (it == s.entries.end()) return std::nullopt;
  return Guard(std::move(lock), it->second.get());
}

std::optional<ImageTile> ImageCache::tile(uint64_t image, uint64_t index) const {
  auto entry = get(image);
  // The tile is copied out before entry releases the lock. An unknown image, a failed build and an
  // index past the end all give nullopt.
  if (!entry || !(*entry)->cached || index >= (*entry)->cached->tiles.size()) return std::nullopt;
  return (*entry)->cached->tiles[index];
}

// Shards are locked one after another, so with concurrent inserts the sum may match no single
// moment.
size_t ImageCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.entries_lock);
    n += s.entries.size();
  }
  return n;
}

void ImageCache::tessellate_image(ImagePieces& out, const kd_tess::SolidTessellator& clip, const DeviceItem& item,
                                  uint32_t depth, uint64_t layer, const std::array<float, 6>& inverse) {
  fz_image* image = item.image.get();
  if (!image) return;
  const uint64_t key = reinterpret_cast<uint64_t>(image);
  // The guard is a temporary that dies with the condition, so no shared lock is held when the
  // exclusive one is taken below.
  if (!get(key)) {
    // Built without a lock: two tasks meeting a new image may both build it.
    auto entry = std::make_unique<ImageCacheEntry>();
    entry->cached = build_cached_image(image, item, max_w_, max_h_, mask_limit_);
    // The reference keeps the image's address from being reused, so the key cannot come to mean
    // another image while the entry exists.
    entry->image = ImageRef::keep(image);
    Shard& s = shard(key);
    {
      std::unique_lock lock(s.entries_lock);
      // If another task stored the image first, its entry stays and ours is left in entry. Readers
      // never see the null placeholder, as the exclusive lock covers both steps.
      auto [it, inserted] = s.entries.try_emplace(key, nullptr);
      if (inserted) it->second = std::move(entry);
    }
    // A loser's buffers and reference go here, outside the lock.
    entry.reset();
  }

  boost::container::small_vector<TileRect, 1> rects;
  uint32_t W = 0, H = 0;
  bool translucent = false;
  {
    auto entry = get(key);
    // The lookup is repeated because the stored entry may be another task's.
    if (!entry || !(*entry)->cached) return;
    const CachedImage& c = *(*entry)->cached;
    rects.reserve(c.tiles.size());
    // Only the rectangles are copied, so the lock is gone before the geometry is built.
    for (const ImageTile& t : c.tiles) rects.push_back({t.x, t.y, t.picture.width, t.picture.height});
    W = c.width;
    H = c.height;
    translucent = c.translucent;
  }
  // A build can succeed with no tiles, for instance when the mask is zero everywhere.
  if (rects.empty()) return;
  ImageDrawParams p;
  const fz_matrix& m = item.matrix;
  p.matrix = {m.a, m.b, m.c, m.d, m.e, m.f};
  p.inverse = inverse;
  p.rgb = item.rgb;
  p.alpha = item.alpha;
  p.depth = depth;
  p.layer = layer;
  p.image = key;
  build_image_geometry(out, {rects.data(), rects.size()}, W, H, translucent, p, clip);
}

}  // namespace kd_core::plugins::document
