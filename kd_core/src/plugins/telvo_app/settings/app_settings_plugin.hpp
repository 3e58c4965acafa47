#pragma once
// Keeps `AppSettings` and "Settings.toml" in step: loaded once before start-up,
// written whenever a save is requested.
#include <cstdint>
#include <string>

#include "kd/app/app.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::telvo_app::settings {

/// Pre-startup: reads the settings file (creating it at the first start) and
/// inserts `AppSettings` through the command queue, so every startup system
/// finds it.
void load_settings(kd::app::SystemContext& ctx);

/// The last write of the settings file, for the settings panel: `serial`
/// counts the writes, `written` is the record of the last one.
struct SettingsSaveReport {
  uint64_t serial = 0;
  bool saved = false;
  std::string reason;
  AppSettings written;
};

/// The record as the settings file last held it: loaded at start-up, then
/// each successful save. What may change files of its own (the recent-files
/// list's length) follows this, not the settings being edited.
struct SavedAppSettings {
  AppSettings record;
};

/// `HandleActions`: takes `Action<SaveAppSettings>`, writes `AppSettings` and
/// records the outcome in `SettingsSaveReport`.
void store_settings(kd::app::SystemContext& ctx);

/// Adds the save request resource, `load_settings` and `store_settings`.
class AppSettingsPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app::settings
