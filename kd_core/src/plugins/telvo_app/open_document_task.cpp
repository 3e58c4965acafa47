/*
 * Opens a document on a pool thread and sends exactly one result, a document or an error, back
 * through a channel. `spawn_load_document_task` moves everything the job needs into a closure,
 * `load_document_task` runs it, and `open_document_file` does the work in steps where the first
 * failure becomes the answer. The file checks come before MuPDF touches the path, and pages are
 * counted only when no password is needed.
 */
#include "plugins/telvo_app/open_document_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kd/app/global_task_pools.hpp"
#include "plugins/document/loading/loader.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

kd_mupdf::DocumentError io_error(const std::filesystem::path& path, const std::string& why) {
  return kd_mupdf::DocumentError{kd_mupdf::IoError{path.string() + ": " + why}};
}

}  // namespace

kd::Status<kd_mupdf::DocumentError> check_openable_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // `c_str()` ends at the first NUL, so `stat` and `open` would look at a shorter path than the
  // one given.
  if (name.find('\0') != std::string::npos) return kd::Unit{};  // the NUL check reports it
  // Looked at before anything opens it: opening a device can act on it.
  struct stat st{};
  // `stat` follows symbolic links, so a link is judged by what it points to.
  if (::stat(name.c_str(), &st) != 0) return kd::Err{io_error(path, std::strerror(errno))};
  if (S_ISDIR(st.st_mode)) return kd::Err{io_error(path, "is a folder, not a document")};
  if (S_ISFIFO(st.st_mode)) return kd::Err{io_error(path, "is a pipe, not a document file")};
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return kd::Err{io_error(path, "is a device, not a document file")};
  if (S_ISSOCK(st.st_mode)) return kd::Err{io_error(path, "is a socket, not a document file")};
  if (!S_ISREG(st.st_mode)) return kd::Err{io_error(path, "is not a regular file")};
  // Readable? Without blocking, should it have become a FIFO meanwhile.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The descriptor only proves that the file can be read; MuPDF is later given the name, not this
  // descriptor.
  if (fd < 0) return kd::Err{io_error(path, std::strerror(errno))};
  ::close(fd);
  return kd::Unit{};
}

kd::Status<kd_mupdf::DocumentError> require_pages(fz_context* ctx, fz_document* doc) {
  return document::check_has_pages(ctx, doc);
}

OpenResult open_document_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (const size_t nul = name.find('\0'); nul != std::string::npos)
    return kd::Err{kd_mupdf::DocumentError{kd_mupdf::NulError{name, nul}}};
  if (auto ok = check_openable_file(path); !ok) return kd::Err{std::move(ok).error()};
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;
  // Owned at once, so each return below closes the document.
  OwnedDocument doc(try_open_document(ctx, name.c_str(), slot.out()));
  if (auto e = slot.take()) return kd::Err{kd_mupdf::DocumentError{std::move(*e)}};
  // MuPDF can return no document without raising an error, so null needs its own message.
  if (!doc) return kd::Err{kd_mupdf::DocumentError{kd_mupdf::MuPdfError{0, "no document handler opened the file"}}};
  // The slot must be checked before the number is used, as after an error it says nothing about a
  // password.
  const int needs = try_needs_password(ctx, doc.get(), slot.out());
  if (auto e = slot.take()) return kd::Err{kd_mupdf::DocumentError{std::move(*e)}};
  // Pages can be counted only once the password is in; the prompt checks then.
  if (needs == 0) {
    if (auto pages = require_pages(ctx, doc.get()); !pages) return kd::Err{std::move(pages).error()};
  }
  return OpenedDocument{std::move(doc), needs != 0};
}

void load_document_task(kd::app::Sender<OpenResult> sender, kd::window::EventLoopProxy wake,
                        std::filesystem::path path) {
  // The answer goes out before the wake-up, so the woken event loop can already find it. The
  // wake-up is posted even when nobody takes the answer.
  OpenResult result = open_document_file(path);
  // A receiver gone (cancelled, or replaced by a newer request) hands the
  // answer back: its document is closed here, on this thread's context.
  if (auto sent = sender.try_send(std::move(result)); !sent) {
    [[maybe_unused]] OpenResult discarded = std::move(sent.error().value);
  }
  (void)wake.send_wake_up();
}

void spawn_load_document_task(kd::app::Sender<OpenResult> sender, kd::window::EventLoopProxy wake,
                              std::filesystem::path path) {
  // `mutable` lets the body move the captures on, and having given them away, the closure can run
  // only once.
  kd::app::spawn_prioritized(kOpenTaskPriority, [sender = std::move(sender), wake = std::move(wake),
                                                 path = std::move(path)]() mutable {
    load_document_task(std::move(sender), std::move(wake), std::move(path));
  });
}

}  // namespace kd_core::plugins::telvo_app
