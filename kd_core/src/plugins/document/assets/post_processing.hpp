#pragma once
// The step between tessellation and mesh building: counts what a page will
// produce, orders and merges its display list, starts its mesh tasks and
// builds its text.
#include "plugins/document/tessellation/tessellation_shared.hpp"

namespace kd_core::plugins::document {

/// Post-processes one finished page; the loader's default `PagePostProcessor`.
void post_process_page(PostProcessInput input);

}  // namespace kd_core::plugins::document
