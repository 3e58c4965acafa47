/*
 * Loads the settings record from disk and saves it, turning each failure into a log entry plus a
 * usable result, so callers handle no error type. Loading reads the text, salvages what it can and
 * corrects that with sanitize_settings; a save writes the record as given. Loading itself writes
 * only when the file is missing, or to put a copy beside a file that was only partly understood or
 * not at all.
 */
#include "plugins/telvo_app/settings/settings_storage.hpp"

#include <fmt/format.h>

#include "kd/log.hpp"
#include "plugins/telvo_app/settings/settings_file.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::telvo_app::settings {
namespace {

namespace dirs = utils::directories;
static constexpr kd::log::Target log{"kd_core::plugins::telvo_app::settings"};

// The user's bytes beside the file, before anything can replace it; the
// notice's last words.
std::string keep_copy(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path copy = bad_settings_copy_path(path);
  auto written = dirs::write_data_file(copy, bytes);
  // A failed copy does not stop the load. Both returned phrases end a sentence after "; ", hence
  // the lower case and no full stop.
  if (!written) {
    dirs::log_file_error("Failed to keep a copy of the settings", copy, written.error());
    return "no copy of the file could be made (see the log)";
  }
  log.info("Kept a copy of the settings file at \"{}\"", copy.string());
  return fmt::format("a copy of the file is kept at \"{}\"", copy.string());
}

}  // namespace

std::filesystem::path bad_settings_copy_path(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  // Appends to the name itself, so "Settings.toml" becomes "Settings.toml.bad"; replace_extension
  // would drop ".toml", and /= would add a path component.
  copy += ".bad";
  return copy;
}

AppSettings load_settings_from(const std::optional<std::filesystem::path>& path, std::string* notice) {
  std::string ignored;
  // Binds to a local string when the caller passes null, so the code below can write the notice
  // without checking.
  std::string& told = notice != nullptr ? *notice : ignored;
  told.clear();
  auto failed = [&](const dirs::DirectoriesError& error) {
    dirs::log_file_error("Failed to load settings", path, error);
    return kDefaultAppSettings;
  };
  if (!path) return failed(dirs::DirectoriesError::path_not_found());
  auto text = dirs::read_data_file(path);
  if (!text) {
    // Only a file that is not there may be replaced with defaults; after any other read error the
    // user's settings may still be on disk, and writing would lose them.
    if (!text.error().is_not_found()) {
      // Nothing was read, so there is nothing to copy; the file stays as it is.
      told = "The settings could not be read, so the defaults are in use (see the log)";
      return failed(text.error());
    }
    // First start: the file is created with the defaults.
    auto written = write_settings_file(*path, kDefaultAppSettings);
    if (!written) return failed(written.error());
    log.info("Loaded settings from \"{}\"", path->string());
    return kDefaultAppSettings;
  }
  auto salvaged = salvage_settings_text(*text);
  if (!salvaged) {
    // Called for its log entry; the returned defaults are dropped because the notice has still to
    // be built.
    failed(dirs::DirectoriesError::deserialization(salvaged.error().display));
    told = "The settings could not be read, so the defaults are in use; " + keep_copy(*path, *text);
    return kDefaultAppSettings;
  }
  if (!salvaged->problems.empty()) {
    std::string names;
    for (const auto& problem : salvaged->problems) {
      const bool line = problem.what.starts_with("line ");
      dirs::log_file_error(line ? fmt::format("Failed to load settings: {} is passed over", problem.what)
                                : fmt::format("Failed to load setting `{}`, which keeps its default,", problem.what),
                           path, problem.error);
      if (!names.empty()) names += ", ";
      names += problem.what;
    }
    told = fmt::format("Some settings could not be read ({}) and have their defaults; {}", names,
                       keep_copy(*path, *text));
  }
  log.info("Loaded settings from \"{}\"", path->string());
  return sanitize_settings(salvaged->settings);
}

SettingsWriteOutcome store_settings_to(const std::optional<std::filesystem::path>& path, const AppSettings& settings) {
  if (!path) {
    const auto error = dirs::DirectoriesError::path_not_found();
    dirs::log_file_error("Failed to save settings", std::nullopt, error);
    return {false, error.display()};
  }
  auto written = write_settings_file(*path, settings);
  if (!written) {
    dirs::log_file_error("Failed to save settings", path, written.error());
    return {false, written.error().display()};
  }
  log.info("Saved settings to \"{}\"", path->string());
  return {true, {}};
}

}  // namespace kd_core::plugins::telvo_app::settings
