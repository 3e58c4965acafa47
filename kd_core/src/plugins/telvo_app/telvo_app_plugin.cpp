/*
 * Assembles the application by fixing the order of its schedules and then adding the feature
 * plugins. The order goes in as a resource first, then the two schedules that kd::app does not
 * name are created, and the plugins come last, so both schedules exist by the time a plugin
 * builds.
 */
#include "plugins/telvo_app/telvo_app_plugin.hpp"

#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_app/camera/camera_plugin.hpp"
#include "plugins/telvo_app/file_drag_and_drop.hpp"
#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"
#include "plugins/telvo_app/load_document.hpp"
#include "plugins/telvo_app/location_history/location_history_plugin.hpp"
#include "plugins/telvo_app/mouse/mouse_plugin.hpp"
#include "plugins/telvo_app/pick_document.hpp"
#include "plugins/telvo_app/recent_files_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "plugins/telvo_app/text_selection/text_selection_plugin.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"

namespace kd_core::plugins::telvo_app {

kd::app::MainScheduleOrder telvo_schedule_order() {
  kd::app::MainScheduleOrder order;
  // HandleActions comes directly after UiSchedule, so what the interface leaves for it can be
  // handled in the same pass, before PostUpdate and Last.
  order.labels = {kd::app::First,  kd::app::PreUpdate, kd::app::Update, UiSchedule,
                  HandleActions,   kd::app::PostUpdate, kd::app::Last};
  order.startup_labels = {kd::app::PreStartup, kd::app::Startup, kd::app::PostStartup};
  return order;
}

void TelvoAppPlugin::build(kd::app::App& app) {
  app.insert_resource(telvo_schedule_order());
  app.init_schedule(UiSchedule);
  app.init_schedule(HandleActions);
  // In this order; each plugin builds at once, so later ones find what
  // earlier ones registered.
  app.add_plugin(settings::AppSettingsPlugin{});
  // A new plugin belongs after those whose registrations its build needs, and before those that
  // need its own.
  app.add_plugin(RecentFilesPlugin{});
  app.add_plugin(keybindings::KeybindingPlugin{});
  app.add_plugin(FileDragAndDropPlugin{});
  app.add_plugin(PickDocumentPlugin{});
  app.add_plugin(LoaderPlugin{});
  app.add_plugin(document::DocumentPlugin{});
  app.add_plugin(location_history::LocationHistoryPlugin{});
  app.add_plugin(mouse::MousePlugin{});
  app.add_plugin(text_selection::TextSelectionPlugin{});
  app.add_plugin(camera::CameraPlugin{});
  app.add_plugin(window::AppWindowPlugin{});
}

}  // namespace kd_core::plugins::telvo_app
