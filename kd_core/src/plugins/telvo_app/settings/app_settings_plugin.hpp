#pragma once
// Keeps `AppSettings` and "Settings.toml" in step: loaded once before start-up,
// written whenever a save is requested.
#include "kd/app/app.hpp"

namespace kd_core::plugins::telvo_app::settings {

/// Pre-startup: reads the settings file (creating it at the first start) and
/// inserts `AppSettings` through the command queue, so every startup system
/// finds it.
void load_settings(kd::app::SystemContext& ctx);

/// `HandleActions`: takes `Action<SaveAppSettings>` and writes `AppSettings`.
void store_settings(kd::app::SystemContext& ctx);

/// Adds the save request resource, `load_settings` and `store_settings`.
class AppSettingsPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app::settings
