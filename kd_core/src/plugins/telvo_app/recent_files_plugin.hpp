#pragma once
// The recent-files resource and its two systems.
#include "kd/app/app.hpp"

namespace kd_core::plugins::telvo_app {

/// Startup: loads "Recent.txt" (after `AppSettings` exists), starts its watcher
/// with the event-loop proxy as wake-up, and inserts `RecentFiles`.
void setup_recent_files(kd::app::SystemContext& ctx);

/// Post-update: applies the limit from the settings, reloads after an outside
/// change and saves the list when it changed.
void update_recent_files(kd::app::SystemContext& ctx);

/// Adds `setup_recent_files` and `update_recent_files`.
class RecentFilesPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app
