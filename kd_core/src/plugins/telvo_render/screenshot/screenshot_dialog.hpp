#pragma once
// The screenshot's save dialog: what it proposes and what is done with its answer.
// The dialogs here add no extension of their own, so the answer gets ".png"
// when it has none:
//
//   screenshot_save_dialog_request("/docs/report.final.pdf").file_name   // "report.png"
//   with_png_extension("/tmp/shot")                                      // "/tmp/shot.png"
//   with_png_extension("/tmp/shot.jpg")                                  // unchanged (written as PNG, with a warning)
//   screenshot_destination("/tmp/keep")  // "/tmp/keep.png", ask_again when that exists
#include <filesystem>
#include <optional>

#include "utils/file_dialog.hpp"

namespace kd_core::plugins::telvo_render::screenshot {

/// The save dialog for a screenshot of the document at `document` (none: no
/// document name to propose): file type "Image" (png), proposed name the
/// document's file name up to its first dot, else "Screenshot", with ".png".
utils::file_dialog::DialogRequest screenshot_save_dialog_request(const std::optional<std::filesystem::path>& document);

/// The chosen path with ".png" appended when its file name has no extension.
std::filesystem::path with_png_extension(std::filesystem::path chosen);

/// Where the dialog's answer is saved. The dialog asked before replacing the
/// name as typed; when ".png" is added and a file of that final name exists,
/// nobody was asked about it, so `ask_again` is set and the dialog is shown
/// once more for the final name (`screenshot_ask_again_request`).
struct ScreenshotDestination {
  std::filesystem::path path;
  bool ask_again = false;
};
ScreenshotDestination screenshot_destination(std::filesystem::path chosen);

/// The save dialog again, in the folder of `path`, proposing its name.
utils::file_dialog::DialogRequest screenshot_ask_again_request(const std::filesystem::path& path);

}  // namespace kd_core::plugins::telvo_render::screenshot
