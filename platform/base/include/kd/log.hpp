#pragma once
// The one logging facade. Each event has a level and a target (the module path
// of the code that logs, e.g. "kd_core::plugins::log"); a fixed filter decides by
// target prefix, and every line that passes goes to the installed writers as
// "<LEVEL> <message>" with the level right-aligned in five characters.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kd::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

/// "TRACE", "DEBUG", " INFO", " WARN" or "ERROR".
std::string_view level_label(Level level);

/// The lowest level that passes for a target: info in general, errors only for
/// the GPU layer ("kd_gpu"), warnings for the shader translator ("kd_shader").
/// The longest matching prefix decides.
Level min_level_for(std::string_view target);

/// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

/// Formats nothing; writes one finished line if the filter passes it.
void write(Level level, std::string_view target, std::string_view message);

/// Writes lines to this file (truncated) instead of standard output, unbuffered.
/// On failure returns false and leaves the current writer in place.
bool open_file(const std::filesystem::path& path, std::string* error_text);

/// Sends lines to standard output (the writer before `open_file`).
void use_stdout();

/// Sends lines to standard error (death tests read it).
void use_stderr();

/// Test hook: every written line is also appended here (nullptr to stop).
void capture_into(std::string* sink);

/// A logging target: `static const kd::log::Target log{"kd_core::plugins::log"};`
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const { emit(Level::trace, f, std::forward<A>(a)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::info, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const { emit(Level::warn, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::error, f, std::forward<A>(a)...); }

 private:
  template <class... A>
  void emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(level, name_)) return;
    write(level, name_, fmt::format(f, std::forward<A>(a)...));
  }
  std::string_view name_;
};

}  // namespace kd::log
