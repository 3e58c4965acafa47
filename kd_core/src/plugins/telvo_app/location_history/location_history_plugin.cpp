/*
 * Keeps `current_location` of the open document in step with the view and moves through the stored
 * locations on request. The snapshot taken in `First` is what a later jump hands to the history
 * and what a save in `Last` pushes. A jump replaces that snapshot with its target, so a save in
 * the same frame stores the target.
 */
#include "plugins/telvo_app/location_history/location_history_plugin.hpp"

#include <algorithm>

#include "plugins/document/document.hpp"
#include "plugins/telvo_app/location_history/camera_hook.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::location_history {
namespace {

using document::Document;

}  // namespace

void update_current_location(kd::app::SystemContext& ctx) {
  const std::optional<CameraPose> pose = document_camera_pose(ctx.world());
  Document& doc = ctx.resource_mut<Document>();
  Location& now = doc.location_history.current_location;
  // Without a camera pose the camera fields keep their last values, while the page is still
  // updated.
  if (pose) {
    now.rotation = pose->rotation;
    now.translation = pose->translation;
    now.projection_scale = pose->projection_scale;
  }
  now.page = doc.current_page;
}

void handle_page_jumps(kd::app::SystemContext& ctx) {
  // Both requests are taken before they are compared, so neither lingers into a later frame; back
  // and forward together cancel out.
  const bool backward = ctx.resource_mut<utils::Action<utils::JumpBackward>>().take();
  const bool forward = ctx.resource_mut<utils::Action<utils::JumpForward>>().take();
  if (backward == forward) return;
  Document& doc = ctx.resource_mut<Document>();
  LocationHistory& history = doc.location_history;
  // A copy, because `current_location` is overwritten below.
  const Location now = history.current_location;
  const std::optional<Location> target = backward ? history.back(now) : history.forward(now);
  if (!target) return;
  history.current_location = *target;
  // The page is clamped to the document: stored page 9 of a document with 5 pages gives 4. Zero
  // pages is handled apart, as subtracting 1 would wrap to a huge unsigned value.
  doc.requested_page = doc.page_count == 0 ? 0 : std::min<uint64_t>(target->page, doc.page_count - 1);
  // The result is ignored: without a document camera the page request still stands.
  set_document_camera_pose(ctx.world(), CameraPose{target->rotation, target->translation, target->projection_scale});
}

void save_current_location(kd::app::SystemContext& ctx) {
  if (!ctx.resource_mut<utils::Action<utils::SavePageLocationInHistory>>().take()) return;
  LocationHistory& history = ctx.resource_mut<Document>().location_history;
  history.push(history.current_location);
}

void LocationHistoryPlugin::build(kd::app::App& app) {
  app.init_resource<utils::Action<utils::SavePageLocationInHistory>>();
  app.init_resource<utils::Action<utils::JumpBackward>>();
  app.init_resource<utils::Action<utils::JumpForward>>();
  app.add_systems(kd::app::First,
                  KD_SYSTEM(update_current_location).run_if(kd::app::resource_exists<Document>()));
  // The camera's `actions_handler` orders itself after this one.
  app.add_systems(HandleActions, KD_SYSTEM(handle_page_jumps).run_if(kd::app::resource_exists<Document>()));
  app.add_systems(kd::app::Last, KD_SYSTEM(save_current_location).run_if(kd::app::resource_exists<Document>()));
}

}  // namespace kd_core::plugins::telvo_app::location_history
