/*
 * Converts the window placement to and from TOML text and keeps it in the data folder. Loading
 * reads the file, checks its encoding, parses it and then checks each key's presence, type and
 * range before a `WindowState` is filled. Failures travel as `DirectoriesError` values up to the
 * caller; `save_window_state` is the exception and logs its own. A missing file is not a failure
 * in itself: it is created with the built-in placement.
 */
#include "plugins/telvo_app/window/window_state.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <limits>

#include "utils/text.hpp"

namespace kd_core::plugins::telvo_app::window {
namespace dirs = utils::directories;
using dirs::DirectoriesError;

// The key names must match those `window_state_from_toml` looks up, or the program could not read
// its own file.
std::string window_state_to_toml(const WindowState& s) {
  return fmt::format("x = {}\ny = {}\nwidth = {}\nheight = {}\nis_maximized = {}\n", s.x, s.y, s.width, s.height,
                     s.is_maximized ? "true" : "false");
}

namespace {

std::string where(const toml::source_region& r) {
  return fmt::format("at line {} column {}", r.begin.line, r.begin.column);
}

// One integer key within [lo, hi].
kd::Result<int64_t, DirectoriesError> int_key(const toml::table& t, std::string_view key, int64_t lo, int64_t hi,
                                              std::string_view type_name) {
  const toml::node* n = t.get(key);
  if (!n) return kd::Err{DirectoriesError::deserialization(fmt::format("missing field `{}`", key))};
  // Null for any other node type, so a float such as `320.0` is refused and not converted.
  const auto* v = n->as_integer();
  if (!v) {
    return kd::Err{DirectoriesError::deserialization(
        fmt::format("invalid type for `{}`: expected {} {}", key, type_name, where(n->source())))};
  }
  int64_t value = v->get();
  // This check makes the narrowing casts in `window_state_from_toml` lossless: a width of -1 is an
  // error here and does not wrap to a huge size.
  if (value < lo || value > hi) {
    return kd::Err{DirectoriesError::deserialization(
        fmt::format("invalid value {} for `{}`: expected {} {}", value, key, type_name, where(n->source())))};
  }
  return value;
}

}  // namespace

kd::Result<WindowState, DirectoriesError> window_state_from_toml(std::string_view text) {
  toml::table table;
  // The parser reports bad syntax by throwing; it is caught here so that callers deal with
  // `Result` alone.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return kd::Err{DirectoriesError::deserialization(fmt::format("{} {}", e.description(), where(e.source())))};
  }
  constexpr int64_t i32_min = std::numeric_limits<int32_t>::min();
  constexpr int64_t i32_max = std::numeric_limits<int32_t>::max();
  constexpr int64_t u32_max = std::numeric_limits<uint32_t>::max();
  WindowState s;
  // Keys are checked one after another and the first bad one ends the read, so an error names a
  // single key.
  auto x = int_key(table, "x", i32_min, i32_max, "i32");
  if (!x) return kd::Err{x.error()};
  auto y = int_key(table, "y", i32_min, i32_max, "i32");
  if (!y) return kd::Err{y.error()};
  // Zero passes here; `place_window` raises it to the minimum size later.
  auto w = int_key(table, "width", 0, u32_max, "u32");
  if (!w) return kd::Err{w.error()};
  auto h = int_key(table, "height", 0, u32_max, "u32");
  if (!h) return kd::Err{h.error()};
  const toml::node* m = table.get("is_maximized");
  if (!m) return kd::Err{DirectoriesError::deserialization("missing field `is_maximized`")};
  const auto* b = m->as_boolean();
  if (!b) {
    return kd::Err{DirectoriesError::deserialization(
        fmt::format("invalid type for `is_maximized`: expected a boolean {}", where(m->source())))};
  }
  s.x = static_cast<int32_t>(*x);
  s.y = static_cast<int32_t>(*y);
  s.width = static_cast<uint32_t>(*w);
  s.height = static_cast<uint32_t>(*h);
  s.is_maximized = b->get();
  return s;
}

kd::Status<DirectoriesError> save_window_state_at(const std::optional<std::filesystem::path>& path,
                                                  const WindowState& state) {
  return dirs::write_data_file(path, window_state_to_toml(state));
}

kd::Result<WindowState, DirectoriesError> load_window_state_at(const std::optional<std::filesystem::path>& path) {
  auto text = dirs::read_data_file(path);
  if (!text) {
    // Just a missing file leads to writing the defaults. Any other read error is returned, which
    // leaves the existing file untouched.
    if (!text.error().is_not_found()) return kd::Err{text.error()};
    auto written = save_window_state_at(path, kDefaultWindowState);
    // If the new file cannot be written, the caller gets that error and not the defaults;
    // `restore_window_state` then falls back to them itself.
    if (!written) return kd::Err{written.error()};
    return kDefaultWindowState;
  }
  // Checked before parsing, so wrong encoding is reported as a read error and not as a syntax
  // error.
  if (!utils::is_valid_utf8(*text)) return kd::Err{DirectoriesError::io_text("stream did not contain valid UTF-8")};
  return window_state_from_toml(*text);
}

void save_window_state(const WindowState& state) {
  const auto& path = dirs::window_state_file_path();
  auto saved = save_window_state_at(path, state);
  if (!saved) dirs::log_file_error("Failed to save window state", path, saved.error());
}

kd::Result<WindowState, DirectoriesError> load_window_state() {
  return load_window_state_at(dirs::window_state_file_path());
}

}  // namespace kd_core::plugins::telvo_app::window
