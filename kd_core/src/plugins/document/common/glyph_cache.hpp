#pragma once
// The per-document glyph cache: every glyph a load draws becomes, once, an
// outline in glyph space and a multi-channel distance field image.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "kd_mupdf/glyph_outliner.hpp"
#include "plugins/document/common/mupdf_ref.hpp"
#include "plugins/document/common/glyph_advances.hpp"
#include "plugins/document/common/shard_guard.hpp"

namespace kd_core::plugins::document {

/// What the text steps know of one glyph.
struct GlyphMetrics {
  uint32_t writing_mode = 0;  // 1: vertical
  std::optional<float> horizontal_advance;
  std::optional<float> advance;
  uint32_t character = 0x110000;  // none
  float ascender = 0;
  float descender = 0;
  const fz_font* font = nullptr;
  const fz_matrix* text_matrix = nullptr;
};

/// Shared, immutable RGBA8 texels of one glyph image, row 0 at the smallest y.
using GlyphPixels = std::shared_ptr<const std::vector<uint8_t>>;

/// A glyph's distance field and the glyph-space rectangle it covers.
struct GlyphImage {
  GlyphPixels pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  std::array<float, 4> bounds{};  // min x, min y, max x, max y
};

/// One glyph: its outline (or the fallback box) and its image; either may be absent.
struct GlyphCacheEntry {
  PathRef outline;
  std::optional<GlyphImage> image;
};

/// The desired glyph size's limits: room for the borders, and four times it in 32 bits.
inline uint32_t clamp_desired_glyph_size(uint32_t size) { return size < 9 ? 9 : (size >= (1u << 30) ? (1u << 30) - 1 : size); }

/// The image size and scale for outline bounds of width w and height h.
struct GlyphImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 0;   // texels per glyph unit
  double border = 0;  // glyph units on each side
  /// The texels' alpha byte, 255 / k for a field k times finer than the size
  /// rule's: its border and its distance range cover as much of the glyph as
  /// the usual field's, in k times as many texels, and the text shaders read
  /// the range from it: the range is 8 × 255 / alpha of its texels. A hair
  /// field's range is narrower (see `kHairRangeNarrowing`).
  uint8_t alpha = 255;
};
GlyphImageSize glyph_image_size(double w, double h, uint32_t desired);

/// The texels a glyph's thinnest part should span: a thinner one breaks up
/// where the glyph is drawn much larger than its field (rings of ornaments,
/// hairlines and serifs of book faces). More, or finer fields than twice the
/// usual, would also change small text, which they do not help, and cost
/// memory and time (at 2 texels and up to four times as fine, a manual in book
/// faces needs 2.7 times the glyph memory and loses 0.03 dB against MuPDF).
inline constexpr double kThinPartTexels = 1.5;
inline constexpr double kMaxFieldFineness = 2.0;
/// A part too thin to span a third of a texel even at `kMaxFieldFineness` (an
/// ornament's rings a fraction of a point thick; the tapers of italic text
/// faces, 0.46 texel there, stay as they are)
/// breaks up at any size: only such a glyph gets a field as fine as the part
/// needs, up to this long side, a few of which fit any atlas.
inline constexpr double kHairPartTexels = 0.35;
inline constexpr uint32_t kMaxHairFieldTexels = 1024;
/// A hair field's distance range is this many times narrower than the usual
/// (alpha this many times 255 / k, at most 255): over the usual range a step
/// of the 8-bit distance is a third of a 0.3 pt ring on an 88 pt glyph, whose
/// edges then waver and whose ring fades in places. Two texels of the usual
/// field still span a screen pixel wherever such thin parts show.
inline constexpr uint32_t kHairRangeNarrowing = 4;

/// The size for a prepared shape whose bounds are w by h: the size rule's, or,
/// when a part of the shape is thinner than `kThinPartTexels` in that field, a
/// field up to `kMaxFieldFineness` times as fine for it to span them, within
/// four times the desired size; when the part spans under `kHairPartTexels`
/// in that field, a hair field: one as fine as it needs within
/// `kMaxHairFieldTexels`, with a narrower range.
GlyphImageSize shape_image_size(const kd_msdf::Shape& shape, double w, double h, uint32_t desired);

/// The hollow box drawn for a glyph MuPDF cannot outline, or null when MuPDF
/// fails to build it.
PathRef glyph_fallback_box(const GlyphMetrics& metrics);

class GlyphCache {
 public:
  explicit GlyphCache(uint32_t desired_glyph_size);
  /// Releases the kept fonts in a deferred-reap window, then the entries.
  ~GlyphCache();
  GlyphCache(const GlyphCache&) = delete;
  GlyphCache& operator=(const GlyphCache&) = delete;

  using Guard = ShardGuard<GlyphCacheEntry>;

  /// Makes sure an entry exists for (font, glyph): builds it without holding a
  /// lock, or waits while another thread builds it, so no glyph is built twice.
  void get_or_create(fz_font* font, uint32_t glyph, const GlyphMetrics& metrics);
  /// Queues (font, glyph) for `build_queued` at `priority` (higher first),
  /// unless it is present or being built; a glyph queued already takes the
  /// higher of its priorities. True when the glyph is queued now.
  /// A queued glyph is built in two steps: its entry, with the outline and
  /// the image's size and bounds, then the image's texels, queued at the
  /// glyph's priority once the entry is in. Until `finish_field` returns for
  /// it, its entry may show an image without texels.
  bool queue(fz_font* font, uint32_t glyph, int64_t priority);
  /// Does one queued step of the highest priority whose priority is at least
  /// `min_priority`: an entry (the earliest queued of equal ones), else,
  /// unless `entries_only`, an image's texels (the costliest of equal ones).
  /// False when there is no such step.
  bool build_queued(int64_t min_priority, bool entries_only = false);
  /// Returns once the texels of the glyph's image are in (or the image is
  /// gone, when generating them failed): builds them when they are queued,
  /// waits while another thread builds them.
  void finish_field(uint64_t font, uint32_t glyph);
  /// The highest priority queued, or none.
  std::optional<int64_t> queued_priority() const;
  /// `get_or_create` with the fallback box's metrics from `glyph_box_metrics`,
  /// asked for only if the glyph needs them.
  void wait_or_build(fz_font* font, uint32_t glyph);
  /// The tasks helping to build the queue (counted by them).
  std::atomic<size_t> queue_helpers{0};
  /// The load's glyph advances, each measured once.
  GlyphAdvances advances;
  /// The entry for (font, glyph), built first when it is missing; `metrics()`
  /// is asked for only then, since only a first build reads it.
  template <class Metrics>
  std::optional<Guard> get_or_build(fz_font* font, uint32_t glyph, Metrics&& metrics) {
    if (auto entry = get(font, glyph)) return entry;
    get_or_create(font, glyph, metrics());
    return get(font, glyph);
  }
  /// The entry under its shard's read lock, or none.
  std::optional<Guard> get(uint64_t font, uint32_t glyph) const;
  std::optional<Guard> get(const fz_font* font, uint32_t glyph) const {
    return get(reinterpret_cast<uint64_t>(font), glyph);
  }

  uint32_t desired_glyph_size() const { return desired_; }
  size_t size() const;

 private:
  struct Key {
    uint64_t font;
    uint32_t glyph;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = (k.font >> 4) * 0x9E3779B97F4A7C15ull ^ uint64_t(k.glyph) * 0xC2B2AE3D27D4EB4Full;
      return size_t(h ^ (h >> 29));
    }
  };
  static constexpr size_t kShards = 32;
  struct GlyphShard {
    mutable std::shared_mutex entries_lock;  // guards entries and building
    std::unordered_map<Key, std::unique_ptr<GlyphCacheEntry>, KeyHash> entries;
    std::vector<Key> building;  // claimed by a thread that is building them
    std::vector<Key> filling;   // entries whose texels a thread is generating
    std::condition_variable_any built;  // a claim in `building` ended
  };
  enum class Claim { Present, Mine, Elsewhere };
  struct FontShard {
    std::mutex fonts_lock;  // guards fonts
    std::unordered_map<uint64_t, fz_font*> fonts;
  };
  GlyphShard& glyph_shard(const Key& k) const { return glyphs_[KeyHash()(k) % kShards]; }

  /// Claims the building of `key` unless it is present; when another thread
  /// holds the claim, waits for it to end or, unless `wait`, gives up.
  Claim claim(const Key& key, bool wait);
  /// A prepared outline and its image's size, to generate texels from.
  struct PreparedField {
    kd_msdf::Shape shape;
    GlyphImageSize size;
    kd_msdf::Bounds bounds;
    int64_t priority = INT64_MIN;
  };
  struct QueuedField {
    Key key;
    int64_t priority;
    double cost;  // texels times edges
    PreparedField field;
  };
  /// Stores a claimed entry (none when building failed) and ends the claim;
  /// with a field, its texels are queued first.
  void insert(const Key& key, std::unique_ptr<GlyphCacheEntry> entry, std::optional<PreparedField> field);
  /// Builds a claimed entry and stores it: a glyph queued (at `queued`, or
  /// still in the queue) gets its texels queued, any other is built whole.
  /// `gate`, when given, may hold the outline gate already.
  void build_claimed(const Key& key, fz_font* font, const std::function<GlyphMetrics()>& metrics,
                     std::optional<int64_t> queued, std::unique_lock<std::mutex>* gate = nullptr);
  /// The entry, and in `field` what its image's texels are generated from.
  std::unique_ptr<GlyphCacheEntry> build_entry(fz_font* font, uint32_t glyph,
                                               const std::function<GlyphMetrics()>& metrics,
                                               std::optional<PreparedField>& field,
                                               std::unique_lock<std::mutex>* held_gate = nullptr);
  GlyphPixels generate_field(const PreparedField& field) const;
  /// Fields, the most urgent first, then the costliest, then the earliest queued.
  struct FieldRank {
    int64_t priority;
    double cost;
    uint64_t order;
    bool operator<(const FieldRank& o) const {
      if (priority != o.priority) return priority > o.priority;
      if (cost != o.cost) return cost > o.cost;
      return order < o.order;
    }
  };
  using FieldQueue = std::map<FieldRank, QueuedField>;
  /// Under queue_lock: takes a queued field for filling.
  QueuedField take_field(FieldQueue::iterator it);
  /// Generates a taken field's texels and stores them in its entry.
  void fill(QueuedField field);
  void keep_font(fz_font* font);

  struct Queued {
    Key key;
    fz_font* font;
    int64_t priority;
    uint64_t order;
    /// The most urgent first, then the earliest queued.
    bool operator<(const Queued& o) const { return priority != o.priority ? priority > o.priority : order < o.order; }
  };
  // Taken before a shard's lock when both are held. Ranked, with an index by
  // key: a page of thousands of distinct glyphs queues them all at once.
  mutable std::mutex queue_lock;  // guards the queues, their indexes and orders
  std::set<Queued> queued_;
  std::unordered_map<Key, std::set<Queued>::iterator, KeyHash> queued_index_;
  FieldQueue fields_;
  std::unordered_map<Key, FieldQueue::iterator, KeyHash> field_index_;
  uint64_t queue_order_ = 0, field_order_ = 0;
  /// Takes the glyph out of the queue; its priority there, if it was queued.
  std::optional<int64_t> unqueue(const Key& key);

  /// Outlines the glyphs of FreeType fonts side by side, outside MuPDF's
  /// FreeType lock.
  kd_mupdf::GlyphOutliner outliner_;
  /// One builder at a time outlines what the outliner cannot: MuPDF outlines
  /// under its FreeType lock anyway, and the loader, which takes that lock to
  /// load a font, then waits for one glyph rather than for every builder's.
  std::mutex outline_gate_;

  mutable std::array<GlyphShard, kShards> glyphs_;
  std::array<FontShard, kShards> fonts_;
  uint32_t desired_;
};

/// Calls `f` with every glyph outline of `text` (from the cache, which builds
/// what it lacks), the glyph's matrix on the page, the span's text matrix
/// moved to the glyph's origin, and whether the glyph is a Type 3 font's (an
/// outline of its fills, which the glyph paints rather than strokes).
void for_each_glyph_outline(GlyphCache* cache, const fz_text* text, const fz_matrix& ctm,
                            const std::function<void(const fz_path*, const fz_matrix&, const fz_matrix&, bool)>& f);

/// The metrics of glyph `i` of `span` (advances through MuPDF; a failure is
/// logged and leaves the advance absent).
GlyphMetrics glyph_metrics(const fz_text_span* span, int i, float ascender, float descender);
/// The same without the advances, which depend on the glyph and the writing
/// mode alone and can be looked up once for many uses.
GlyphMetrics glyph_use_metrics(const fz_text_span* span, int i, float ascender, float descender);
/// What the fallback box of a glyph needs, from its font alone: the font's
/// ascender and descender and the glyph's horizontal advance.
GlyphMetrics glyph_box_metrics(fz_font* font, uint32_t glyph);
/// Fills in the advances of glyph `gid` of the span's font, as `glyph_metrics`
/// does; through `advances` when given, so each is measured once.
void measure_glyph_advances(const fz_text_span* span, int gid, GlyphMetrics& m, GlyphAdvances* advances = nullptr);

}  // namespace kd_core::plugins::document
