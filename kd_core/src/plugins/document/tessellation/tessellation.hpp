#pragma once
// Batches to geometry on worker tasks; pages finish when every batch is in.
#include <array>
#include <cstdint>

#include "kd_mupdf/context.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/load_handles.hpp"
#include "plugins/document/common/loader_message.hpp"
#include "plugins/document/common/task_priority.hpp"
#include "plugins/document/common/tessellation_shared.hpp"

namespace kd_core::plugins::document {

/// Everything one tessellation task owns.
struct TessellationTaskInput : LoadHandles {
  DeviceBatch batch;
  uint64_t page_index = 0;
  std::array<float, 4> page_bounds{};
};

/// Tessellates one batch, files its results under its page, and post-processes
/// the page when this was its last outstanding batch.
void tessellation_task(TessellationTaskInput input);

/// How many of a load's tasks tessellate at once on a machine with `processors`
/// logical processors: a third of them, at least 3. The loader keeps ahead of
/// about five times its own work with that many on the machines measured.
uint32_t tessellation_runner_limit(size_t processors);

/// Hands a full batch to tessellation: to a new task on the async compute pool
/// while fewer than the load's `max_runners` run, else to the queue the
/// running ones take from.
void submit_batch(TessellationTaskInput input);

/// What the loader hands the page finish task.
struct PageFinishInput : LoadHandles {
  uint64_t page_index = 0;
  std::array<float, 4> page_bounds{};
  uint64_t expected = 0;
};

/// Stores the page's batch count and white background, and post-processes the
/// page when all its batches are already in.
void page_finish_task(PageFinishInput input);

/// The white page-background quad (depth 1, layer 0).
OpaqueMeshRecord page_background(std::array<float, 4> bounds);

}  // namespace kd_core::plugins::document
