#pragma once
// Opening a document through the system's open dialog: `Action<PickDocument>`
// shows it, and the chosen file becomes `Action<LoadDocument>`.
#include <memory>
#include <optional>
#include <string>

#include "kd/app/app.hpp"
#include "utils/actions.hpp"
#include "utils/file_dialog.hpp"

namespace kd_core::plugins::telvo_app {

using utils::PickDocument;

/// The open dialog's slot, and the failure to show it that the user has not
/// closed yet.
struct PickDocumentDialog {
  utils::file_dialog::FileDialogSlot slot;
  std::optional<std::string> error;
};

/// The open dialog's request: one existing file, with the program's filters.
utils::file_dialog::DialogRequest open_document_request();

namespace pick_document {
/// `HandleActions`: shows the open dialog for a request, unless one is open.
void handle_pick_document(kd::app::SystemContext& ctx);
/// Update: turns the dialog's answer into a load request; a dialog that could
/// not be shown is logged and reported in an error window.
void load_picked_document(kd::app::SystemContext& ctx);
}  // namespace pick_document

/// Registers the request and the dialog's slot, and adds both systems. Needs the
/// windowing layer's proxy. The dialog service is the system's unless given.
class PickDocumentPlugin final : public kd::app::Plugin {
 public:
  PickDocumentPlugin() = default;
  explicit PickDocumentPlugin(std::shared_ptr<utils::file_dialog::FileDialogService> service)
      : service_(std::move(service)) {}
  void build(kd::app::App& app) override;

 private:
  std::shared_ptr<utils::file_dialog::FileDialogService> service_;
};

}  // namespace kd_core::plugins::telvo_app
