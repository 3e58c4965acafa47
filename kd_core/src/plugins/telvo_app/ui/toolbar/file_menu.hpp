#pragma once
// The toolbar's file menu: Open and Settings with their chords, About, Logs,
// and Recent with the recent files and Clear. Each choice is a request or a
// flag and closes the whole menu.
#include <filesystem>
#include <string>
#include <string_view>

#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {

/// What the menu writes.
struct FileMenuTargets {
  bool& show_settings;
  bool& show_about;
  RecentFiles* recent = nullptr;
  utils::Action<utils::LoadDocument>& load;
  utils::Action<utils::PickDocument>& pick;
};

/// The menu's contents, drawn while its popup is open.
void file_menu(const settings::AppSettings& settings, FileMenuTargets targets);

/// `text` cut to `limit` code points: the first limit - 1 and "…".
std::string shorten_front(std::string_view text, size_t limit);
/// `text` cut to `limit` code points from the left: "…" and the last limit - 1.
std::string shorten_back(std::string_view text, size_t limit);

/// A recent file's button text: the file name (at most 60 code points) and,
/// after a gap, its folder in parentheses (at most 40, cut from the left).
struct RecentLabel {
  std::string name;
  std::string folder;  ///< with its parentheses; empty for a root
};
RecentLabel recent_label(const std::filesystem::path& path);

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
