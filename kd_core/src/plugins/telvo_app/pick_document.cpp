/*
 * Carries a request to open a file through the system's dialog and on to a load request.
 * handle_pick_document takes the action and opens the slot; load_picked_document polls that slot
 * in Update and either sets a LoadDocument action or stores the failure text. The stored text
 * outlives the frame: the error window is drawn from it on later runs until it is closed.
 */
#include "plugins/telvo_app/pick_document.hpp"

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/telvo_app/load_windows.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_app::pick_document"};

constexpr std::string_view kDialogErrorMessage = "The file dialog could not be shown";
// Apart from the open-error window, which may be up at the same time.
constexpr const char* kDialogErrorWindow = "Error##file_dialog";

}  // namespace

utils::file_dialog::DialogRequest open_document_request() {
  utils::file_dialog::DialogRequest r;
  r.kind = utils::file_dialog::DialogKind::OpenFile;
  // The first entry admits any file, so a chosen path may have any extension; load_picked_document
  // passes it on without checking.
  r.filters = {
      {"All files", {"*"}},
      {"Document", {"pdf", "svg", "epub", "xps"}},
      {"Image", {"png", "jpg", "jpeg", "bmp", "tiff", "tif"}},
  };
  return r;
}

namespace pick_document {

void handle_pick_document(kd::app::SystemContext& ctx) {
  auto& request = ctx.resource_mut<utils::Action<PickDocument>>();
  if (!request.take()) return;
  // While a dialog is open the request is dropped, not kept for later.
  ctx.resource_mut<PickDocumentDialog>().slot.open(open_document_request);
}

void load_picked_document(kd::app::SystemContext& ctx) {
  auto& dialog = ctx.resource_mut<PickDocumentDialog>();
  utils::file_dialog::PollResult answer = dialog.slot.poll();
  switch (answer.kind) {
    case utils::file_dialog::PollResult::Kind::Chosen:
      ctx.world().init_resource<utils::Action<utils::LoadDocument>>().write().set(
          utils::LoadDocument{std::move(answer.path)});
      break;
    case utils::file_dialog::PollResult::Kind::Failed:
      // Logged before the move below, which takes the text out of the answer.
      log.error("Failed to show the file dialog: {}", answer.error);
      dialog.error = std::move(answer.error);
      break;
    default:
      break;
  }
  // The error may stem from an earlier run, so this is reached whatever the poll gave. Without a
  // UI context it is kept for a later run.
  if (!dialog.error) return;
  if (primary_ui_context(ctx) != nullptr && show_error_window(kDialogErrorMessage, *dialog.error, kDialogErrorWindow)) dialog.error.reset();
}

}  // namespace pick_document

void PickDocumentPlugin::build(kd::app::App& app) {
  app.init_resource<utils::Action<PickDocument>>();
  // A dialog resource already in the world is kept; the proxy and service_ are then not looked at.
  if (!app.world().contains_resource<PickDocumentDialog>()) {
    const auto* proxy = app.world().get_resource<kd::window::EventLoopProxy>();
    KD_ASSERT(proxy != nullptr, "PickDocumentPlugin needs the resource kd::window::EventLoopProxy");
    auto service = service_ ? service_ : utils::file_dialog::system_file_dialog();
    app.insert_resource(PickDocumentDialog{utils::file_dialog::FileDialogSlot(*proxy, std::move(service)), {}});
  }
  app.add_systems(kd::app::Update, KD_SYSTEM(pick_document::load_picked_document).on_main_thread());
  app.add_systems(HandleActions, KD_SYSTEM(pick_document::handle_pick_document));
}

}  // namespace kd_core::plugins::telvo_app
