#pragma once
// Showing the log file in the desktop's program for it. The desktop's opener
// takes URIs as well as paths, so it gets only an absolute path of an
// existing regular file, as one argument, never through a shell; it runs and
// is waited for on the async compute pool, and a failure is logged and shown
// to the user as a notice.
#include <filesystem>
#include <string>

namespace kd_core::plugins::telvo_app::ui::toolbar {

/// Starts showing `path` and returns at once.
void show_log_file(const std::filesystem::path& path);

/// Why `path` cannot be handed to the opener, or empty when it can.
std::string log_file_refusal(const std::filesystem::path& path);

/// The task's body: checks the path, runs the opener and waits for it; the
/// failure's text, or empty on success.
std::string open_log_file(const std::filesystem::path& path);

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
