#include <atomic>
#include <cstdlib>

#include "kd/assert.hpp"
#include "kd/log.hpp"

namespace kd {
namespace {
std::atomic<PanicHook> hook{&log_panic};
}

void set_panic_hook(PanicHook h) { hook.store(h ? h : &log_panic); }

void log_panic(const std::source_location& where, std::string_view message) {
  static const log::Target target{"kd_core::plugins::log"};
  target.error("[panic] {}:{}:{}: {}", where.file_name(), where.line(), where.column(), message);
}

void panic(std::string_view message, const std::source_location& where) {
  hook.load()(where, message);
  std::abort();
}

}  // namespace kd
