#pragma once
// The task that opens a document file off the main thread and answers once.
#include <filesystem>
#include <memory>
#include <variant>

#include "kd/app/channel.hpp"
#include "kd/result.hpp"
#include "kd/window/event_loop.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"

namespace kd_core::plugins::telvo_app {

/// Closes a document on the releasing thread's MuPDF context.
struct DropDocument {
  void operator()(fz_document* doc) const {
    if (doc != nullptr) fz_drop_document(kd_mupdf::thread_context(), doc);
  }
};
/// An owning handle of an open MuPDF document.
using OwnedDocument = std::unique_ptr<fz_document, DropDocument>;

/// A document the task opened.
struct OpenedDocument {
  OwnedDocument document;
  /// It cannot be read without a password.
  bool needs_password = false;
};

/// The task's one answer.
using OpenResult = kd::Result<OpenedDocument, kd_mupdf::DocumentError>;

/// Priority of the open task: ahead of background drops and every load task.
inline constexpr int64_t kOpenTaskPriority = 256;

/// Refuses what MuPDF must not read: a missing or unreadable file (with the
/// system's reason), a folder, a FIFO (opening it would block), a device or a
/// socket. Never blocks.
kd::Status<kd_mupdf::DocumentError> check_openable_file(const std::filesystem::path& path);

/// An opened document without pages cannot be shown; the open fails instead.
kd::Status<kd_mupdf::DocumentError> require_pages(fz_context* ctx, fz_document* doc);

/// Opens `path` on the calling thread: the file checks, MuPDF's open and, when
/// no password is needed, the page count.
OpenResult open_document_file(const std::filesystem::path& path);

/// The task body: opens, sends the answer (a document nobody takes is closed
/// here) and posts the wake-up.
void load_document_task(kd::app::Sender<OpenResult> sender, kd::window::EventLoopProxy wake,
                        std::filesystem::path path);

/// Spawns `load_document_task` detached on the async compute pool.
void spawn_load_document_task(kd::app::Sender<OpenResult> sender, kd::window::EventLoopProxy wake,
                              std::filesystem::path path);

}  // namespace kd_core::plugins::telvo_app
