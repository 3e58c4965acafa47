#pragma once
// Reading "Settings.toml" into the record in force, and saving it on request.
#include <filesystem>
#include <optional>
#include <string>

#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::telvo_app::settings {

/// The record to put in force at start-up. A missing file is created with the
/// defaults; a file that exists but cannot be read or parsed is left exactly
/// as it is (a warning says why) and the defaults are used. A record read from
/// the file is corrected by `sanitize_settings`.
AppSettings load_settings_from(const std::optional<std::filesystem::path>& path);

/// What became of one write; `reason` says why it failed.
struct SettingsWriteOutcome {
  bool saved = false;
  std::string reason;
  explicit operator bool() const { return saved; }
};

/// Writes the record; failures are logged as warnings.
SettingsWriteOutcome store_settings_to(const std::optional<std::filesystem::path>& path, const AppSettings& settings);

}  // namespace kd_core::plugins::telvo_app::settings
