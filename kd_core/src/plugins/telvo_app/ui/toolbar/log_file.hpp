#pragma once
// Showing the log file in the desktop's program for it. The desktop's opener
// takes URIs as well as paths, so it gets only an absolute path of an
// existing regular file, as one argument, never through a shell; it runs and
// is waited for on the async compute pool, and a failure is logged and kept
// for the toolbar to show.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kd_core::plugins::telvo_app::ui::toolbar {

/// The outcome of the last attempts, shared with the tasks.
class LogFileOpener {
 public:
  LogFileOpener();

  /// Starts showing `path`; returns at once. `wake` runs on the task's thread
  /// after a failure, so that the UI draws it.
  void open(const std::filesystem::path& path, std::function<void()> wake = {});

  /// The last failure's text ("Failed to show log file: ..."), until dismissed.
  std::optional<std::string> failure() const;
  void dismiss();

 private:
  struct Shared {
    mutable std::mutex failure_mutex;
    std::optional<std::string> failure;
  };
  std::shared_ptr<Shared> shared_;
};

/// Why `path` cannot be handed to the opener, or empty when it can.
std::string log_file_refusal(const std::filesystem::path& path);

/// The task's body: checks the path, runs the opener and waits for it; the
/// failure's text, or empty on success.
std::string open_log_file(const std::filesystem::path& path);

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
