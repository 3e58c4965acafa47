/*
 * Builds the save dialog's proposal and turns its answer into the path to write. The chosen path
 * passes through `screenshot_destination`; when the extension added there leads to an existing
 * file, a second request proposes the completed name.
 */
#include "plugins/telvo_render/screenshot/screenshot_dialog.hpp"

#include <string>

namespace kd_core::plugins::telvo_render::screenshot {

utils::file_dialog::DialogRequest screenshot_save_dialog_request(const std::optional<std::filesystem::path>& document) {
  utils::file_dialog::DialogRequest r;
  r.kind = utils::file_dialog::DialogKind::SaveFile;
  r.filters = {{"Image", {"png"}}};
  std::string stem;
  if (document) {
    const std::string name = document->filename().string();
    // A name without a dot is kept whole, as `find` gives npos; ".notes" gives an empty stem and
    // so "Screenshot.png".
    stem = name.substr(0, name.find('.'));
  }
  r.file_name = (stem.empty() ? std::string("Screenshot") : stem) + ".png";
  return r;
}

std::filesystem::path with_png_extension(std::filesystem::path chosen) {
  const std::string name = chosen.filename().string();
  if (name.empty() || name == "." || name == "..") return chosen;
  const auto dot = name.rfind('.');
  // A leading dot alone is no extension: ".shot" becomes ".shot.png".
  if (dot == std::string::npos || dot == 0) chosen.replace_filename(name + ".png");
  return chosen;
}

ScreenshotDestination screenshot_destination(std::filesystem::path chosen) {
  std::filesystem::path final_path = with_png_extension(chosen);
  // Nothing was added, so the dialog's own question covered this name.
  if (final_path == chosen) return {std::move(final_path), false};
  std::error_code ec;
  // A link counts as the file it would replace, even one that points nowhere.
  const bool taken = std::filesystem::exists(std::filesystem::symlink_status(final_path, ec));
  return {std::move(final_path), taken};
}

utils::file_dialog::DialogRequest screenshot_ask_again_request(const std::filesystem::path& path) {
  utils::file_dialog::DialogRequest r = screenshot_save_dialog_request(std::nullopt);
  r.folder = path.parent_path();
  r.file_name = path.filename().string();
  return r;
}

}  // namespace kd_core::plugins::telvo_render::screenshot
