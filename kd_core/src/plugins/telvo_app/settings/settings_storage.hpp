#pragma once
// Reading "Settings.toml" into the record in force, and saving it on request.
#include <filesystem>
#include <optional>
#include <string>

#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::telvo_app::settings {

/// The record to put in force at start-up. A missing file is created with the
/// defaults. A file that cannot be read whole is read as far as it goes: a bad
/// value leaves its setting at the default and a broken line is passed over
/// (each logged as a warning), and what is left of it is used; the user's file
/// stays exactly as it is, and a copy of it is made at once beside it as
/// "Settings.toml.bad" (replacing an older copy), since the next save replaces
/// the file. `notice`, when given, receives the one line to show the user then
/// (empty when all went well). A record read from the file is corrected by
/// `sanitize_settings`.
AppSettings load_settings_from(const std::optional<std::filesystem::path>& path, std::string* notice = nullptr);

/// Where the copy of an unreadable settings file goes.
std::filesystem::path bad_settings_copy_path(const std::filesystem::path& path);

/// What became of one write; `reason` says why it failed.
struct SettingsWriteOutcome {
  bool saved = false;
  std::string reason;
  explicit operator bool() const { return saved; }
};

/// Writes the record; failures are logged as warnings.
SettingsWriteOutcome store_settings_to(const std::optional<std::filesystem::path>& path, const AppSettings& settings);

}  // namespace kd_core::plugins::telvo_app::settings
