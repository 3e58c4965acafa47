#pragma once
// The order in which the pools run a load's tasks, shared by every stage.
#include <cstdint>

namespace kd_core::plugins::document {

/// The priority of a page's tasks: earlier pages first.
inline int64_t page_task_priority(uint64_t page) { return -1024 - int64_t(page); }

}  // namespace kd_core::plugins::document
