#pragma once
// "Settings.toml": our own writer of the exact layout, and the reader that turns
// a parsed document into a record with a default for every absent key.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "kd/result.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::telvo_app::settings {

/// Why a settings text could not be read: a syntax error or the first value
/// that could not be converted.
struct SettingsReadError {
  std::string message;   ///< the parse or conversion message alone
  std::string key_path;  ///< dotted key of the offending value; empty for syntax errors
  size_t line = 0;       ///< 1-based; 0 when unknown
  size_t column = 0;     ///< 1-based; 0 when unknown
  /// "TOML parse error at line L, column C", the offending line with a marker
  /// under the value, then the message.
  std::string display;
};

/// The whole document for a record. Fails only for an unsigned field above the
/// largest TOML integer, with the serialisation variant.
kd::Result<std::string, utils::directories::DirectoriesError> settings_to_toml(const AppSettings& settings);

/// Writes the record to `path` (built whole in memory first, then replaced
/// through a temporary file, so a failure never leaves the old file cut).
kd::Status<utils::directories::DirectoriesError> write_settings_file(const std::filesystem::path& path,
                                                                     const AppSettings& settings);

/// The record of a parsed root table; `source` is the text it was parsed from
/// (used to show the offending line). Absent keys take their defaults, unknown
/// keys are skipped, the first bad value fails the whole read.
kd::Result<AppSettings, SettingsReadError> deserialize_app_settings_table(const toml::table& root,
                                                                          std::string_view source);

/// Parses the text and reads the record from it.
kd::Result<AppSettings, SettingsReadError> parse_settings_text(std::string_view text);

/// A settings text read as far as it goes, so that one bad entry does not cost
/// the user every other setting.
struct SalvagedSettings {
  /// Something of the text that could not be used: a setting (`what` is its
  /// key), which keeps its default, or a line (`what` is "line N"), which is
  /// passed over.
  struct Problem {
    std::string what;
    utils::directories::DirectoriesError error;
  };
  AppSettings settings;
  std::vector<Problem> problems;
};

/// Like `parse_settings_text`, but a value that cannot be converted leaves its
/// field at the default, and a line that breaks the document (a duplicate key,
/// a syntax error, bytes that are not UTF-8) is passed over; a broken section
/// header takes its section with it. Fails only when no line can be blamed.
kd::Result<SalvagedSettings, SettingsReadError> salvage_settings_text(std::string_view text);

/// A 32-bit float as the file writes it: its 64-bit widening in the shortest
/// round-trip decimal without exponent, ".0" added when integral; nan, inf, -inf.
std::string format_settings_float(float value);

}  // namespace kd_core::plugins::telvo_app::settings
