/*
 * Completion is worked out from the page's atomics on each call and never stored.
 */
#include "plugins/document/common/progress.hpp"

#include "kd/assert.hpp"

namespace kd_core::plugins::document {

// Const, yet the record is writable: tasks holding a SharedProgress update their counters through
// it.
PageProgress& ProgressArray::operator[](uint64_t i) const {
  KD_ASSERT(i < pages, "index out of bounds: the len is {} but the index is {}", pages, i);
  return items[i];
}

// The flags matter because a fresh page's counters already match, 0 == 0.
bool is_page_complete(const PageProgress& p) {
  return p.recorded.load(std::memory_order_acquire) && p.post_processed.load(std::memory_order_acquire) &&
         p.batches_spawned.load(std::memory_order_acquire) == p.batches_done.load(std::memory_order_acquire) &&
         p.meshes_done.load(std::memory_order_acquire) == p.meshes_expected.load(std::memory_order_acquire);
}

uint64_t complete_pages(const ProgressArray& progress) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < progress.size(); ++i) n += is_page_complete(progress[i]) ? 1 : 0;
  return n;
}

}  // namespace kd_core::plugins::document
