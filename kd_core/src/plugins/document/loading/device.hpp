#pragma once
// The program's own MuPDF device: records a page's drawing into batches.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "kd_mupdf/layers.hpp"
#include "plugins/document/assets/glyph_builds.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/load_handles.hpp"
#include "plugins/document/common/loader_message.hpp"
#include "plugins/document/common/tessellation_shared.hpp"

namespace kd_core::plugins::document {

/// A colour converted to RGBA.
using Rgba = std::array<float, 4>;
inline constexpr Rgba kFailureColor{0.695f, 0.0f, 0.051f, 1.0f};

/// Everything behind one device.
struct TessellationState : LoadHandles {
  /// The loader thread's MuPDF context: the device runs on no other thread.
  fz_context* ctx = nullptr;
  TextRef last_text;
  DrawState draw_state;
  DeviceBatch batch;
  std::vector<uint64_t> elided_groups;
  std::vector<uint64_t> layer_stack;
  /// MuPDF gives a layer's name only: the groups the document lists come
  /// tagged (kd_mupdf::tag_layer_groups), so a tag stands for one group and
  /// is shown by its group's name; any other group is keyed by its name.
  std::shared_ptr<const kd_mupdf::LayerNames> layer_names;
  std::unordered_map<std::string, uint64_t> layer_registry;
  uint64_t layer_count = 0;

  /// One converter into device RGB per colour space and colour parameters,
  /// with the last colour it converted: pages repeat a colour for many
  /// paints, often alternating between two spaces.
  struct ConverterKey {
    const fz_colorspace* colorspace;
    uint32_t params;
    bool operator==(const ConverterKey&) const = default;
  };
  struct ConverterKeyHash {
    size_t operator()(const ConverterKey& k) const {
      return std::hash<const void*>()(k.colorspace) ^ (size_t(k.params) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct ConverterDrop {
    void operator()(KdColorConverter* c) const { kd_drop_color_converter(kd_mupdf::thread_context(), c); }
  };
  struct CachedConverter {
    ColorspaceRef colorspace;  // keeps the key's address from being reused while cached
    std::unique_ptr<KdColorConverter, ConverterDrop> converter;
    int n = -1;  // components of the last colour; -1 before the first
    std::array<float, FZ_MAX_COLORS> components{};
    std::array<float, 3> rgb{};
  };
  std::unordered_map<ConverterKey, CachedConverter, ConverterKeyHash> converter_cache;

  /// What the Type 3 glyphs of each font met so far ask for, by glyph: -1 not
  /// yet looked at, else a `KdType3Glyph`. The reference keeps the font's
  /// address from being reused while it is a key.
  struct Type3Font {
    FontRef font;
    std::array<int8_t, 256> kinds;
  };
  std::unordered_map<const fz_font*, Type3Font> type3_fonts;
  /// Set while the device runs a Type 3 glyph's procedure for a text: an
  /// uncoloured glyph paints in the text's colour, any glyph with its alpha.
  struct Type3Run {
    bool colored = false;
    Rgba color{};  // the text's colour and alpha
    uint32_t depth = 0;  // procedures run inside one another
  };
  std::optional<Type3Run> type3_run;

  /// Every glyph the load's texts have used so far, queued for building as
  /// the device met it; the cache keeps the fonts, so no address is reused.
  std::unordered_set<FontGlyph, FontGlyphHash> met_glyphs;
  std::vector<FontGlyph> new_glyphs;  // scratch

  uint64_t page_index = 0;
  std::array<float, 4> page_bounds{};
  uint64_t batch_capacity = 16;
  uint64_t skip_depth = 0;
  uint64_t image_bytes = 0;
  bool layers_suppressed = false;
  /// One entry per clip nesting level MuPDF will close with pop_clip: false for
  /// a recorded clip, true for a soft mask (which records no clip).
  std::vector<bool> clip_nesting;

  /// The callbacks the renderer leaves out; each call is counted, not logged,
  /// since one page can make thousands.
  enum class Unsupported : uint8_t { FillShade, BeginMask, EndMask, BeginTile, EndTile };
  static constexpr size_t kUnsupportedKinds = 5;
  /// Calls of each on the current page.
  std::array<uint64_t, kUnsupportedKinds> unsupported_calls{};

  explicit TessellationState(LoadHandles handles);

  /// Page start: counters, clips, layers and colour reset for page `index`.
  void start_page(uint64_t index, std::array<float, 4> bounds);
  /// Before annotations and widgets: layer all ones, no clips, layers ignored.
  void start_annotations();
  /// Page end: one warning for each unsupported callback the page made, with
  /// how many times it made it.
  void log_unsupported_calls();
};

/// Creates the device with its state behind MuPDF's record. Null when MuPDF
/// could not make it.
fz_device* new_tessellation_device(TessellationState state);
/// The state behind a device made by `new_tessellation_device`.
TessellationState& device_state(fz_device* dev);

/// Closes the innermost transparency group.
void pop_group(TessellationState& s);
/// Hands the current batch to a tessellation task when it holds items.
void flush_device_batch(TessellationState& s);
/// A batch starting from `snapshot`, recycled from the pool when one is idle.
DeviceBatch new_device_batch(TessellationShared& shared, DrawState snapshot, uint64_t capacity);

/// MuPDF colour to RGBA; black without colour space, the failure colour when
/// conversion fails.
Rgba convert_device_color(TessellationState& s, fz_colorspace* cs, const float* components, int n, float alpha,
                          uint32_t packed_params);
/// Converts and makes the result the current colour, recording a `Color`
/// item only when it really changes.
void set_device_color(TessellationState& s, fz_colorspace* cs, const float* components, int n, float alpha,
                      uint32_t packed_params);
/// Makes an RGBA colour current, as `set_device_color` does after converting.
void make_color_current(TessellationState& s, Rgba c);

}  // namespace kd_core::plugins::document
