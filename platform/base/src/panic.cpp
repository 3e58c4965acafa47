/*
 * Both ways of ending the program log first: a panic runs a replaceable hook and then aborts,
 * while a user-facing failure exits with status 1.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "kd/assert.hpp"
#include "kd/exit.hpp"
#include "kd/log.hpp"

namespace kd {
namespace {
std::atomic<PanicHook> hook{&log_panic};
}

// Null restores log_panic, so panic() can call the loaded pointer without a check.
void set_panic_hook(PanicHook h) { hook.store(h ? h : &log_panic); }

void log_panic(const std::source_location& where, std::string_view message) {
  static const log::Target target{"kd_core::plugins::log"};
  target.error("[panic] {}:{}:{}: {}", where.file_name(), where.line(), where.column(), message);
}

void panic(std::string_view message, const std::source_location& where) {
  hook.load()(where, message);
  std::abort();
}

void exit_with_error(std::string_view message) {
  static const log::Target target{"kd::app"};
  // Passed as an argument, so braces in the message are not parsed as a format.
  target.error("{}", message);
  // Started from a terminal, the user sees why no window came.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace kd
