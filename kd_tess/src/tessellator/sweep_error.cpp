/*
 * Failed sweep checks throw inside a guard on the same thread and panic elsewhere.
 */
#include "kd_tess/sweep_error.hpp"

#include "kd/assert.hpp"

namespace kd_tess {
namespace {
// A count, so that guards can nest.
thread_local int guards = 0;
}

void detail::enter_sweep_guard() { ++guards; }
void detail::leave_sweep_guard() { --guards; }

void sweep_invariant_failed(std::string message, const std::source_location& where) {
  if (guards > 0) throw detail::SweepFailure{std::move(message)};
  kd::panic(message, where);
}

}  // namespace kd_tess
