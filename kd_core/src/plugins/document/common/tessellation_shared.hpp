#pragma once
// State shared by the device and every task of one load.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "kd_tess/tessellator/color_mesh.hpp"
#include "plugins/document/common/arena.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/common/glyph_mesh.hpp"
#include "plugins/document/common/image_cache.hpp"
#include "plugins/document/common/load_handles.hpp"
#include "plugins/document/common/loader_message.hpp"
#include "plugins/document/common/mesh_items.hpp"
#include "plugins/document/common/progress.hpp"
#include "plugins/document/common/text_index_builder.hpp"
#include "plugins/document/common/text_index.hpp"

namespace kd_core::plugins::document {

/// One entry of the ordered display list.
struct RawTransparentItem {
  enum class Tag : uint8_t { Solid = 0, Line = 1, Image = 2, Glyph = 3, BeginGroup = 4, EndGroup = 5, Taken = 6 };
  Tag tag = Tag::Solid;
  TransparentMeshItem mesh;  // Solid, Line
  TransparentGlyphItem glyph;  // Glyph
  ImagePiece image;            // Image
  GroupWord group;           // BeginGroup
  uint64_t order_key = 0;
  uint8_t blend_mode = 0;    // Image, Glyph (Solid and Line keep theirs in `mesh`)
};

/// The collected results of one page's batches.
struct PageResults {
  std::vector<OpaqueMeshRecord> opaque_solids;
  std::vector<OpaqueMeshRecord> opaque_lines;
  std::vector<ImageGeometry> images;
  std::vector<GlyphMesh> glyphs;
  std::vector<RawTransparentItem> transparent;
  std::vector<PageTextPiece> text_pieces;  // in batch completion order
  uint64_t page_index = 0;
  uint64_t expected_batches = ~uint64_t{0};
  uint64_t finished_batches = 0;
};

struct TessellationShared;
struct TessellationTaskInput;

/// Takes each full batch from the device; empty spawns a tessellation task.
using BatchSink = std::function<void(TessellationTaskInput)>;

/// What the side that completes a page's count hands to post-processing.
struct PostProcessInput : LoadHandles {
  PageResults results;
};

/// Post-processing of one finished page. Runs exactly once per page; it sets
/// the page's `post_processed` flag when done.
using PagePostProcessor = std::function<void(PostProcessInput)>;

/// Marks the page post-processed; what runs until the page-asset side installs
/// its own processor.
void finish_page_without_assets(PostProcessInput input);

/// Builds and sends the page's text, then marks it post-processed: a load
/// that needs the text but no meshes.
void finish_page_text_only(PostProcessInput input);

/// One load's shared state.
struct TessellationShared {
  TessellationShared(uint64_t pages, const TessellationSettings& settings, PagePostProcessor post);

  uint64_t page_count;
  std::array<uint32_t, 2> max_texture_size;
  uint32_t max_storage_buffer_size;  // clamped to 16 MiB .. 256 MiB for the caches
  PagePostProcessor post_process;
  BatchSink batch_sink;

  /// The per-page results, each entry under its own lock.
  struct PageSlot {
    std::mutex entry_lock;  // guards `results`
    std::optional<PageResults> results;
  };
  std::unique_ptr<PageSlot[]> page_results;
  PageSlot& slot(uint64_t page) const;

  GlyphCache glyph_cache;
  ImageCache image_cache;

  /// Every page's joined text, until the last page's completes the document's.
  PageTextCollection page_texts;

  ArenaPool task_arenas;
  ArenaPool scratch_arenas;

  std::mutex batch_pool_mutex;  // guards batch_pool and batch_pool_open
  /// Used batches waiting for the loader, which releases their MuPDF objects
  /// when it reuses them.
  std::vector<DeviceBatch> batch_pool;
  /// False once the loader is done: batches are then released where they end.
  bool batch_pool_open = true;

  /// At most `max_runners` tasks tessellate this load's batches at once, each
  /// taking batch after batch from `waiting_batches` until none is left. More
  /// would slow the loader they are meant to keep up with: on a machine whose
  /// cores are shared (by hyperthreads, or by a host under virtual CPUs),
  /// every busy worker takes speed from the interpreter, and every batch
  /// handed to a sleeping worker costs the loader a wake-up.
  std::mutex runner_mutex;  // guards the three below
  std::vector<TessellationTaskInput> waiting_batches;  // in order from `waiting_head`
  size_t waiting_head = 0;
  uint32_t runners = 0;
  uint32_t max_runners = 1;
};
using SharedTessellation = std::shared_ptr<TessellationShared>;

}  // namespace kd_core::plugins::document
