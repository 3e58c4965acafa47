#pragma once
// The loader task: counts the pages and runs every page through the
// tessellation device, reading the outline once the first page has been run.
#include <cstdint>
#include <limits>
#include <vector>

#include "kd/result.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/loader_message.hpp"
#include "plugins/document/common/tessellation_shared.hpp"

namespace kd_core::plugins::document {

/// The loader's input, owned by the task.
struct LoaderInput {
  LoaderSender sender;
  kd_mupdf::SharedDocument document;
  TessellationSettings settings;
  kd_mupdf::SharedCookie cookie;
  /// Post-processing of finished pages; empty builds their meshes and atlases.
  PagePostProcessor post_process;
  /// Takes the full batches instead of tessellation tasks when set; lets a
  /// benchmark time recording on its own.
  BatchSink batch_sink = {};
};

/// Priority of the loader: just above the lowest, so every other task goes first.
inline constexpr int64_t kLoaderPriority = std::numeric_limits<int64_t>::min() + 1024;

/// Each chapter's first page over the whole document, and the page total. A
/// failed count counts as 0; a total of 0 or a failed count is asked for once
/// more, after MuPDF's repair of a damaged document has had its chance.
struct PageCount {
  std::vector<uint64_t> chapter_first_pages;
  uint64_t total = 0;
};
PageCount count_pages(fz_context* ctx, fz_document* doc);

/// An opened document with no pages cannot be shown: the open fails with this.
kd::Status<kd_mupdf::DocumentError> check_has_pages(fz_context* ctx, fz_document* doc);

/// The task body; runs the whole load on the calling thread.
void loader_task(LoaderInput input);

/// Spawns `loader_task` on the async compute pool.
void spawn_loader(LoaderInput input);

/// What a links task owns: the page's links, converted on the loader's
/// thread, since resolving a target reads the document the loader is running.
struct LinksTaskInput {
  LoaderSender sender;
  kd_mupdf::SharedCookie cookie;
  std::vector<PageLink> links;
  uint64_t page = 0;
};

/// Builds one page's R-tree of links and sends it.
void links_task(LinksTaskInput input);

}  // namespace kd_core::plugins::document
