#pragma once
// Broken invariants of a sweep. Input can break them (coordinates rounded
// beyond recognition, or not numbers at all), so a sweep reports them as an
// error its caller drops, where an assertion would end the program.
#include <source_location>
#include <string>
#include <utility>

#include "kd/result.hpp"

namespace kd_tess {

/// Why a sweep gave up: the invariant it broke.
struct SweepError {
  std::string message;
};

/// Ends the sweep that broke an invariant: inside `catch_sweep_failure` the
/// sweep unwinds to it; anywhere else the program ends through the panic hook.
[[noreturn]] void sweep_invariant_failed(std::string message,
                                         const std::source_location& where = std::source_location::current());

namespace detail {
/// What `sweep_invariant_failed` throws inside a guard.
struct SweepFailure {
  std::string message;
};
/// Marks the calling thread as inside (or no longer inside) a guard.
void enter_sweep_guard();
void leave_sweep_guard();
}  // namespace detail

/// Runs `f`; its value, or the error of the sweep invariant it broke.
template <class F>
auto catch_sweep_failure(F&& f) -> kd::Result<decltype(f()), SweepError> {
  struct Guard {
    Guard() { detail::enter_sweep_guard(); }
    ~Guard() { detail::leave_sweep_guard(); }
  };
  try {
    Guard guard;
    return f();
  } catch (detail::SweepFailure& failure) {
    return kd::Err(SweepError{std::move(failure.message)});
  }
}

}  // namespace kd_tess

/// Checks an invariant of a sweep that input can break (see above).
#define KD_SWEEP_ASSERT(cond, ...)                                                            \
  do {                                                                                        \
    if (!(cond)) [[unlikely]]                                                                 \
      ::kd_tess::sweep_invariant_failed(::fmt::format(__VA_ARGS__), std::source_location::current()); \
  } while (0)
