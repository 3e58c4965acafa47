#pragma once
// Loading progress of each page, shared by every task working on the page.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kd_core::plugins::document {

/// Counters and flags of one page; written by the tasks, read every frame.
struct PageProgress {
  std::atomic<uint64_t> batches_spawned{0};
  std::atomic<uint64_t> batches_done{0};
  std::atomic<uint64_t> meshes_done{0};
  std::atomic<uint64_t> meshes_expected{0};
  std::atomic<bool> recorded{false};
  std::atomic<bool> post_processed{false};
};

/// One record per page; the array's length is the page count.
struct ProgressArray {
  explicit ProgressArray(uint64_t pages) : pages(pages), items(new PageProgress[pages]) {}
  uint64_t pages;
  std::unique_ptr<PageProgress[]> items;
  PageProgress& operator[](uint64_t i) const;
  uint64_t size() const { return pages; }
};
using SharedProgress = std::shared_ptr<const ProgressArray>;

/// Recorded and post-processed, every batch tessellated and every mesh built.
bool is_page_complete(const PageProgress& p);

/// Pages complete out of the total, for the loading display.
uint64_t complete_pages(const ProgressArray& progress);

}  // namespace kd_core::plugins::document
