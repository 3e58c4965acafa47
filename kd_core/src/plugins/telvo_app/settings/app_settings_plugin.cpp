/*
 * Moves the settings record between the settings file and the app's resources: one system loads it
 * before start-up, another answers save requests. Both also maintain `SavedAppSettings`, a second
 * copy that changes only on load or after a successful write, so edits in `AppSettings` can run
 * ahead of the file.
 */
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"

#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/settings_storage.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "utils/actions.hpp"
#include "utils/directories.hpp"
#include "utils/user_notices.hpp"

namespace kd_core::plugins::telvo_app::settings {

void load_settings(kd::app::SystemContext& ctx) {
  std::string notice;
  AppSettings settings = load_settings_from(utils::directories::settings_file_path(), &notice);
  // Said once, in the window: the log alone would leave the user wondering
  // where their settings went.
  if (!notice.empty()) utils::post_user_notice(std::move(notice));
  // Copied before the next line moves `settings` away; swapping the two would store a moved-from
  // record here.
  ctx.commands().insert_resource(SavedAppSettings{settings});
  ctx.commands().insert_resource(std::move(settings));
}

void store_settings(kd::app::SystemContext& ctx) {
  auto* request = ctx.get_resource<utils::Action<utils::SaveAppSettings>>();
  if (request == nullptr || !request->is_pending()) return;
  // Taken first: a failed save is not retried.
  ctx.resource_mut<utils::Action<utils::SaveAppSettings>>().take();
  const AppSettings& settings = ctx.resource<AppSettings>();
  const SettingsWriteOutcome outcome = store_settings_to(utils::directories::settings_file_path(), settings);
  auto& report = ctx.resource_mut<SettingsSaveReport>();
  // Rises for failed writes too, so a reader can tell two identical outcomes apart.
  report.serial += 1;
  report.saved = outcome.saved;
  report.reason = outcome.reason;
  report.written = settings;
  // Skipped on failure, so the record still describes the last load or successful save.
  if (outcome.saved) ctx.resource_mut<SavedAppSettings>().record = settings;
}

void AppSettingsPlugin::build(kd::app::App& app) {
  app.init_resource<utils::Action<utils::SaveAppSettings>>();
  app.init_resource<SettingsSaveReport>();
  app.init_resource<SavedAppSettings>();
  app.add_systems(kd::app::PreStartup, KD_SYSTEM(load_settings));
  app.add_systems(HandleActions, KD_SYSTEM(store_settings));
}

}  // namespace kd_core::plugins::telvo_app::settings
