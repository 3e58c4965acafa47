#pragma once
// Internal invariants: a failed check is logged with "[panic]" and its source
// location, then the program ends.
#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>

namespace kd {

/// Called with the panic's location and message before the program ends.
using PanicHook = void (*)(const std::source_location& where, std::string_view message);

/// Replaces the panic hook; the previous one is not kept. Thread-safe.
void set_panic_hook(PanicHook hook);

/// The hook that logs "[panic] file:line:column: message" as an error.
void log_panic(const std::source_location& where, std::string_view message);

/// Runs the panic hook and ends the program. Callable from any thread.
[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace kd

/// Ends the program through the panic hook when `cond` is false.
#define KD_ASSERT(cond, ...)                                                                  \
  do {                                                                                        \
    if (!(cond)) [[unlikely]]                                                                 \
      ::kd::panic(::fmt::format(__VA_ARGS__), std::source_location::current());               \
  } while (0)

/// Marks a state that cannot be reached.
#define KD_UNREACHABLE(...)                                                                   \
  ::kd::panic(std::string("internal error: entered unreachable code: ") +                     \
                  ::fmt::format(__VA_ARGS__),                                                 \
              std::source_location::current())
