#include "plugins/telvo_app/recent_files_plugin.hpp"

#include <filesystem>
#include <vector>

#include "kd/window/event_loop.hpp"
#include "kd/window/events.hpp"
#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

// The list's length follows the saved settings: an edit not saved yet (or
// discarded) must not cut the file.
const settings::AppSettings& saved_settings(kd::app::SystemContext& ctx) {
  if (const auto* saved = ctx.get_resource<settings::SavedAppSettings>()) return saved->record;
  return ctx.resource<settings::AppSettings>();
}

}  // namespace

void setup_recent_files(kd::app::SystemContext& ctx) {
  const auto& settings = saved_settings(ctx);
  std::function<void()> wake;
  if (const auto* proxy = ctx.get_resource<kd::window::EventLoopProxy>()) {
    // Posting fails only once the loop has ended; nothing is left to wake then.
    wake = [proxy = *proxy] { (void)proxy.send_wake_up(); };
  }
  ctx.commands().insert_resource(RecentFiles::setup(utils::directories::recent_files_path(),
                                                    static_cast<size_t>(settings.max_recent_files), std::move(wake)));
}

void update_recent_files(kd::app::SystemContext& ctx) {
  const auto* list = ctx.get_resource<RecentFiles>();
  if (list == nullptr) return;
  const auto limit = static_cast<size_t>(saved_settings(ctx).max_recent_files);
  // Taken for writing only when there is work, so readers see no change otherwise.
  if (!list->needs_update(limit)) return;
  const std::vector<std::filesystem::path> before = list->paths();
  ctx.resource_mut<RecentFiles>().update(limit);
  // The UI drew the old list earlier in this frame: the new one needs a frame.
  if (ctx.resource<RecentFiles>().paths() != before) ctx.send_event(kd::window::RequestRedraw{});
}

void RecentFilesPlugin::build(kd::app::App& app) {
  app.add_event<kd::window::RequestRedraw>();
  app.add_systems(kd::app::Startup, KD_SYSTEM(setup_recent_files));
  app.add_systems(kd::app::PostUpdate, KD_SYSTEM(update_recent_files));
}

}  // namespace kd_core::plugins::telvo_app
