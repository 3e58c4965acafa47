#include "kd/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace kd::log {
namespace {

struct Directive {
  std::string_view prefix;
  Level min;
};
// Fixed: no environment variable or setting changes it.
constexpr std::array kDirectives{
    Directive{"", Level::info},
    Directive{"kd_gpu", Level::error},
    Directive{"kd_shader", Level::warn},
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("kd", std::move(sink));
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);  // the file is complete up to the last line
  return logger;
}

// The writer and the capture sink. Lines never interleave because spdlog's
// _mt sinks lock around each whole line.
struct Writer {
  std::mutex mutex;  // guards `logger` and `capture`
  std::shared_ptr<spdlog::logger> logger = make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::string* capture = nullptr;
};

// Never destroyed: code that runs while the process ends (destructors of
// statics, tasks still running on the pools) may log at any time, and a
// line to a sink that is gone would end the process by a fault. Each line
// is flushed when written, so nothing is lost by not closing the file.
Writer& writer() {
  static Writer* w = new Writer();
  return *w;
}

// Puts `logger` in place; the one it replaces ends with its last line.
void set_logger(std::shared_ptr<spdlog::logger> logger) {
  Writer& state = writer();
  std::lock_guard lock(state.mutex);
  state.logger.swap(logger);
}

}  // namespace

std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "  OFF";
}

Level min_level_for(std::string_view target) {
  const Directive* best = &kDirectives[0];
  for (const auto& d : kDirectives) {
    if (target.starts_with(d.prefix) && d.prefix.size() >= best->prefix.size()) best = &d;
  }
  return best->min;
}

bool enabled(Level level, std::string_view target) {
  return level != Level::off && level >= min_level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line;
  line.reserve(message.size() + 6);
  line.append(level_label(level));
  line.push_back(' ');
  line.append(message);
  std::shared_ptr<spdlog::logger> w;
  {
    Writer& state = writer();
    std::lock_guard lock(state.mutex);
    w = state.logger;
    if (state.capture) state.capture->append(line).push_back('\n');
  }
  w->log(to_spdlog(level), line);
}

bool open_file(const std::filesystem::path& path, std::string* error_text) {
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), /*truncate=*/true);
    set_logger(make_logger(std::move(sink)));
    return true;
  } catch (const spdlog::spdlog_ex& e) {
    if (error_text) *error_text = e.what();
    return false;
  }
}

void use_stdout() { set_logger(make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>())); }

void use_stderr() { set_logger(make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>())); }

void capture_into(std::string* sink) {
  Writer& state = writer();
  std::lock_guard lock(state.mutex);
  state.capture = sink;
}

}  // namespace kd::log
