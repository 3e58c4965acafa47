#pragma once
// Runs a test body on each instruction path of the lane-parallel code.
#include "segment_distance.hpp"

namespace kd_msdf::test {

/// Runs the body once on the portable path and, where the processor has it,
/// once on the AVX2 path; the body gets the path's name.
template <class Body>
void on_each_path(Body body) {
  const bool previous = detail::use_wide_lanes(false);
  body("portable");
  if (__builtin_cpu_supports("avx2")) {
    detail::use_wide_lanes(true);
    body("avx2");
  }
  detail::use_wide_lanes(previous);
}

}  // namespace kd_msdf::test
