#pragma once
// The step between tessellation and mesh building: counts what a page will
// produce, orders and merges its display list, starts its mesh tasks and
// builds its text.
#include <atomic>

#include "plugins/document/common/tessellation_shared.hpp"

namespace kd_core::plugins::document {

/// How many drawn items pages had, and how many stayed in transparent bins.
struct PostProcessCounts {
  std::atomic<uint64_t> items{0};
  std::atomic<uint64_t> transparent_items{0};
};

/// Post-processes one finished page; the loader's default `PagePostProcessor`.
/// `counts`, when given, adds the page's items.
void post_process_page(PostProcessInput input, PostProcessCounts* counts = nullptr);

}  // namespace kd_core::plugins::document
