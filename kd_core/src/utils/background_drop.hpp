#pragma once
// Releasing large values off the frame: the value moves into a detached task
// of the async compute pool, whose worker runs its destructor.
#include <type_traits>
#include <utility>

#include "kd/app/global_task_pools.hpp"

namespace kd_core::utils::drop {

/// Hands `value` to a pool task that releases it; returns at once. Needs the
/// async compute pool (from start-up on). Should the pool be shutting down, the
/// value is released on the caller's thread instead.
template <class T>
void drop_in_background(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "drop_in_background takes the value over");
  kd::app::AsyncComputeTaskPool::get().spawn_detached(
      0, [held = std::forward<T>(value)]() mutable { [[maybe_unused]] std::decay_t<T> released = std::move(held); });
}

}  // namespace kd_core::utils::drop
