#pragma once
// The system's file dialogs without holding up the frame loop.
//
// A system keeps a `FileDialogSlot` in a resource, asks it to `open` a dialog
// and `poll`s it every frame; the dialog runs on a thread of its own, and its
// answer comes back over a channel followed by a wake-up of the event loop:
//
//   slot.open([] { return DialogRequest{DialogKind::OpenFile, {{"All files", {"*"}}}}; });
//   ...
//   PollResult r = slot.poll();          // once a frame
//   if (r.kind == PollResult::Kind::Chosen) open(r.path);
//
// The dialog itself comes from a `FileDialogService`: the desktop portal, else
// zenity, else kdialog (`system_file_dialog`), or whatever a test puts there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd/window/event_loop.hpp"

namespace kd_core::utils::file_dialog {

/// One line of the dialog's type list; the extension "*" stands for every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

enum class DialogKind : uint8_t { OpenFile, SaveFile };

/// What to show. Unset items are left to the dialog.
struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> file_name;
  /// The X11 window the dialog belongs to; none leaves the main window usable.
  std::optional<uint64_t> owner_x11_window;
};

/// The one answer of a dialog.
struct DialogAnswer {
  enum class Kind : uint8_t { Chosen, Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  /// `Chosen`: the file.
  std::filesystem::path path;
  /// `Failed`: why no dialog could be shown, for the log and the user.
  std::string error;

  static DialogAnswer chosen(std::filesystem::path p) { return {Kind::Chosen, std::move(p), {}}; }
  static DialogAnswer cancelled() { return {}; }
  static DialogAnswer failed(std::string why) { return {Kind::Failed, {}, std::move(why)}; }
};

/// Shows dialogs. `show` returns at once; `done` is called exactly once, on
/// any thread, with the answer.
class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  virtual void show(DialogRequest request, std::function<void(DialogAnswer)> done) = 0;
};

/// Where the dialog programs are looked for (names are searched in PATH).
struct DialogPrograms {
  bool use_portal = true;
  std::string zenity = "zenity";
  std::string kdialog = "kdialog";
};

/// The system's dialog on a thread per dialog: the desktop portal where one
/// answers, else zenity, else kdialog.
std::shared_ptr<FileDialogService> system_file_dialog(DialogPrograms programs = {});

/// Runs the system's dialog on the calling thread until it closes.
DialogAnswer run_system_dialog(const DialogRequest& request, const DialogPrograms& programs);

// ---- the pieces, for tests ---------------------------------------------------

/// The glob patterns of a filter: both letter cases of each extension
/// ("*.pdf", "*.PDF"), since file names match case-sensitively here.
std::vector<std::string> filter_patterns(const FileFilter& filter);

/// The argument vectors of the two dialog programs (program name first).
std::vector<std::string> zenity_arguments(const DialogRequest& request, const std::string& program);
std::vector<std::string> kdialog_arguments(const DialogRequest& request, const std::string& program);

/// The local path of a "file://" URI with its percent escapes decoded; none for
/// other schemes, remote hosts or bad escapes.
std::optional<std::filesystem::path> file_uri_to_path(std::string_view uri);

/// What running one dialog program gave.
struct ProgramRun {
  enum class Kind : uint8_t { NotFound, Exited, Signalled, Failed };
  Kind kind = Kind::Failed;
  int exit_status = 0;  ///< `Exited`: the status; `Signalled`: the signal
  std::string out;
  std::string err;
  std::string failure;  ///< `Failed`: why it could not run
};

/// Starts `argv` (no shell), with standard input from /dev/null, and collects
/// its output until it ends.
ProgramRun run_program(const std::vector<std::string>& argv);

/// The answer of a dialog program run: exit 0 with a path, exit 1 a cancel,
/// anything else a failure; none when the program does not exist.
std::optional<DialogAnswer> program_answer(const ProgramRun& run, const std::string& program);

/// The desktop portal's answer; none when no portal answers on the session bus.
std::optional<DialogAnswer> portal_dialog(const DialogRequest& request);

// ---- the slot -----------------------------------------------------------------

/// What `FileDialogSlot::poll` found.
struct PollResult {
  enum class Kind : uint8_t { NotPending, Pending, Cancelled, Chosen, Failed };
  Kind kind = Kind::NotPending;
  std::filesystem::path path;
  std::string error;
};

/// One dialog user's place for the dialog in flight; see the file comment.
class FileDialogSlot {
 public:
  FileDialogSlot(kd::window::EventLoopProxy proxy, std::shared_ptr<FileDialogService> service);

  /// Shows the dialog that `request` builds, unless one is pending or
  /// answered and not collected yet; then nothing happens.
  void open(const std::function<DialogRequest()>& request);

  /// Looks for the answer without waiting; a definite answer empties the slot.
  PollResult poll();

  bool pending() const;

 private:
  kd::window::EventLoopProxy proxy_;
  std::shared_ptr<FileDialogService> service_;
  // Only the systems holding the slot's resource touch it; the channel is
  // all the dialog's thread shares with them.
  std::optional<kd::app::Receiver<DialogAnswer>> answer_;
};

}  // namespace kd_core::utils::file_dialog
