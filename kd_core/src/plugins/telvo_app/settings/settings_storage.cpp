#include "plugins/telvo_app/settings/settings_storage.hpp"

#include "kd/log.hpp"
#include "plugins/telvo_app/settings/settings_file.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::telvo_app::settings {
namespace {

namespace dirs = utils::directories;
static constexpr kd::log::Target log{"kd_core::plugins::telvo_app::settings"};

kd::Result<AppSettings, dirs::DirectoriesError> read_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return kd::Err{dirs::DirectoriesError::path_not_found()};
  auto text = dirs::read_data_file(path);
  if (!text) {
    if (!text.error().is_not_found()) return kd::Err{std::move(text).error()};
    // First start: the file is created with the defaults.
    auto written = write_settings_file(*path, kDefaultAppSettings);
    if (!written) return kd::Err{std::move(written).error()};
    return kDefaultAppSettings;
  }
  if (!dirs::is_valid_utf8(*text)) {
    return kd::Err{dirs::DirectoriesError::io_text("stream did not contain valid UTF-8")};
  }
  auto parsed = parse_settings_text(*text);
  if (!parsed) return kd::Err{dirs::DirectoriesError::deserialization(parsed.error().display)};
  return std::move(parsed).value();
}

}  // namespace

AppSettings load_settings_from(const std::optional<std::filesystem::path>& path) {
  auto read = read_settings(path);
  if (!read) {
    // The user's file stays as it is; only an explicit save replaces it.
    dirs::log_file_error("Failed to load settings", path, read.error());
    return kDefaultAppSettings;
  }
  log.info("Loaded settings from \"{}\"", path->string());
  return sanitize_settings(*read);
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
