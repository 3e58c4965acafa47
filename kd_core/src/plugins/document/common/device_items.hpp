#pragma once
// The drawing records the device writes and the tessellation tasks read.
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "plugins/document/common/mupdf_ref.hpp"

namespace kd_core::plugins::document {

inline constexpr uint64_t kRootLayer = 0;
/// The layer of annotations and widgets.
inline constexpr uint64_t kAnnotationsLayer = ~uint64_t{0};

/// Which alphas survive recording, whether groups are kept, and which glyphs
/// and images go to the ordered display list.
enum class TransparencyMode : uint8_t { Off = 0, ImagesOnly = 1, GeometryOnly = 2, ImagesAndGeometry = 3, Full = 4 };

/// The load's settings, copied into every task.
struct TessellationSettings {
  uint64_t max_transparent_items = 4096;
  uint64_t max_edges_per_solid_batch = 0;
  uint64_t max_edges_per_line_batch = 0;
  uint32_t desired_glyph_size = 32;
  std::array<uint32_t, 2> max_texture_size{8192, 8192};
  uint32_t max_mesh_buffer_size = 256u << 20;
  uint32_t max_storage_buffer_size = 128u << 20;
  float max_error = 0.05f;
  TransparencyMode transparency_mode = TransparencyMode::Full;
  /// How many tasks of the load tessellate at once; 0 chooses from the
  /// machine (`tessellation_runner_limit`).
  uint32_t tessellation_runners = 0;
  /// Send mesh results packed (`park`), for a document that keeps only the
  /// pages near the view unpacked.
  bool park_results = false;
  /// The page the view shows as the load starts: while parking, its results
  /// are sent unpacked, so it is drawn with no packing on the worker and no
  /// unpacking after; the document packs them once the view leaves the page.
  std::optional<uint64_t> shown_page;
};

/// One open transparency group.
struct GroupWord {
  float alpha = 1;
  uint8_t blend_mode = 0;
  bool isolated = false;
  bool knockout = false;
  /// Alpha bits 0-31, blend mode 32-39, isolated 40-47, knockout 48-55.
  uint64_t word() const {
    uint32_t a;
    std::memcpy(&a, &alpha, 4);
    return uint64_t(a) | uint64_t(blend_mode) << 32 | uint64_t(isolated) << 40 | uint64_t(knockout) << 48;
  }
  bool operator==(const GroupWord& o) const { return word() == o.word(); }
};

/// One clip as MuPDF announced it.
struct ClipRecord {
  enum class Kind : uint8_t { Path, StrokePath, Text, StrokeText, ImageMask };
  fz_matrix matrix{1, 0, 0, 1, 0, 0};
  PathRef path;
  StrokeRef stroke;
  TextRef text;
  ImageRef image;
  Kind kind = Kind::Path;  // after the words: one cache line in all
  bool even_odd = false;
  bool new_text_object = false;
};

enum class ItemKind : uint32_t {
  Color = 0,
  Layer = 1,
  BeginGroup = 2,
  EndGroup = 3,
  PushClip = 4,
  PopClip = 5,
  FillPath = 6,
  StrokePath = 7,
  FillText = 8,
  StrokeText = 9,
  IgnoreText = 10,
  Image = 11,
};

/// One recorded drawing step; the fields its kind does not use stay empty.
/// Kept small: a page writes thousands of these, and the loader writes them
/// into memory a tessellation task on another core read last. The plain
/// payloads share one slot, and a pushed clip lives in the batch's `clips`.
struct DeviceItem {
  DeviceItem() : color{} {}

  fz_matrix matrix{1, 0, 0, 1, 0, 0};  // paths, texts, images
  union {
    std::array<float, 4> color;    // Color
    uint64_t layer;                // Layer
    GroupWord group;               // BeginGroup
    uint64_t path;                 // FillPath, StrokePath: word index in the batch's path arena
  };
  StrokeRef stroke;
  TextRef text;
  ImageRef image;
  ItemKind kind = ItemKind::Color;
  uint32_t clip = 0;  // PushClip: index in the batch's `clips`
  float alpha = 1;    // Image
  uint32_t is_mask = 0;
  uint32_t color_params = 0;
  std::array<uint8_t, 3> rgb{255, 255, 255};
  bool even_odd = false;
  bool new_text_object = false;
};
static_assert(sizeof(DeviceItem) <= 96, "a device item should stay within a cache line and a half");

/// Zero-filling the path arena would only be overwritten by the packing.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

/// The drawing context in force; each batch starts from a copy.
struct DrawState {
  std::vector<GroupWord> groups;
  std::vector<ClipRecord> clips;
  uint64_t batch_number = 0;
  uint32_t paint_count = 0;
  uint32_t key_base = 0;
  std::array<float, 4> color{0, 0, 0, 1};
  uint64_t current_layer = 0;
  uint32_t change_count = 2;
};

/// The size MuPDF gives a path it can only pack in the open form: the form
/// whose commands and coordinates live in blocks of their own. Every other
/// size is a flat pack, whose bytes are all in the arena. 0 if it cannot be
/// found, and then every packed path is released.
size_t open_pack_size();

/// The unit handed to one tessellation task. Packed paths in MuPDF's "open"
/// form own storage of their own, so the batch releases every packed path it
/// holds when it is emptied or destroyed.
class DeviceBatch {
 public:
  DrawState initial_state;
  std::vector<DeviceItem> items;
  std::vector<uint64_t, UninitializedAllocator<uint64_t>> paths;
  /// The clips of the batch's `PushClip` items, in item order.
  std::vector<ClipRecord> clips;

  DeviceBatch() = default;
  DeviceBatch(DrawState state, size_t capacity) : initial_state(std::move(state)) { items.reserve(capacity); }
  DeviceBatch(DeviceBatch&& o) noexcept
      : initial_state(std::move(o.initial_state)),
        items(std::move(o.items)),
        paths(std::move(o.paths)),
        clips(std::move(o.clips)),
        packed_(std::move(o.packed_)),
        stroke_chunks_(std::move(o.stroke_chunks_)),
        strokes_used_(std::exchange(o.strokes_used_, 0)),
        last_stroke_(std::exchange(o.last_stroke_, nullptr)) {
    o.items.clear();
    o.paths.clear();
    o.clips.clear();
    o.packed_.clear();
    o.stroke_chunks_.clear();
  }
  DeviceBatch& operator=(DeviceBatch&& o) noexcept;
  DeviceBatch(const DeviceBatch&) = delete;
  DeviceBatch& operator=(const DeviceBatch&) = delete;
  ~DeviceBatch() { clear(); }

  /// Packs `path` at the arena's end (whole 64-bit words); returns its word
  /// index, or false when MuPDF failed (the path is then not recorded).
  bool pack_path(const fz_path* path, uint64_t& index);
  /// `pack_path` on the caller's context.
  bool pack_path(fz_context* ctx, const fz_path* path, uint64_t& index);
  /// The packed path at word `index`, or null when out of range.
  const fz_path* path_at(uint64_t index) const;
  /// A stroke state for an item of this batch: a copy the batch owns, or a
  /// reference on MuPDF's own when the copy cannot hold it. Holding MuPDF's
  /// state would make the interpreter copy it at its next change of width or
  /// dash, and release it on whichever thread drops the item. The copy has no
  /// reference count, so MuPDF's keep and drop leave it alone; it lives until
  /// the batch is emptied.
  StrokeRef stroke_for_item(fz_context* ctx, const fz_stroke_state* stroke);
  /// Releases the items and packed paths, keeping the storage.
  void clear();

 private:
  static constexpr size_t kStrokesPerChunk = 16;
  struct StrokeChunk {
    fz_stroke_state states[kStrokesPerChunk];
  };
  std::vector<uint64_t> packed_;  // word index of every open-form packed path, to release them
  std::vector<std::unique_ptr<StrokeChunk>> stroke_chunks_;  // kept when emptied
  size_t strokes_used_ = 0;
  const fz_stroke_state* last_stroke_ = nullptr;  // newest copy, shared by repeats
};

/// The words a packed size reserves: 20 bytes take 3 words.
inline uint64_t packed_words(size_t bytes) { return (uint64_t(bytes) + 7) / 8; }

}  // namespace kd_core::plugins::document
