#pragma once
// The recent-files list, newest first, kept in "Recent.txt" and reloaded when
// another program changes that file.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kd/result.hpp"
#include "utils/directories.hpp"
#include "utils/executable_path.hpp"

namespace kd_core::plugins::telvo_app {

using utils::paths_equal;

/// Watches one file through inotify on its folder (editors replace files by
/// renaming) on a thread of its own. The callback runs on that thread; it
/// should only set a flag and post a wake-up.
class FileWatcher {
 public:
  using Callback = std::function<void()>;

  /// Why watching could not begin: the watcher itself, or the watch on the folder.
  struct Error {
    enum class Stage { Create, Start } stage;
    std::string text;
  };

  /// Starts watching `file`.
  static kd::Result<std::unique_ptr<FileWatcher>, Error> watch(const std::filesystem::path& file, Callback on_change);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 private:
  struct State;
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// The recent-files resource.
class RecentFiles {
 public:
  RecentFiles() = default;
  RecentFiles(RecentFiles&&) noexcept = default;
  RecentFiles& operator=(RecentFiles&&) noexcept = default;

  /// Moves `path` to the front (the first equal entry is replaced), keeps at
  /// most `limit` entries and marks the list for saving. A relative path is
  /// made absolute first, so it reopens from any working directory.
  void add(const std::filesystem::path& path);
  /// Removes the entry at `index` (ignored when out of range).
  void remove(size_t index);
  /// Empties the list, writing the empty file at once; when the file cannot be
  /// written the list stays as it was (logged) and false is returned.
  bool clear();

  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  size_t limit() const { return limit_; }
  bool dirty() const { return dirty_; }
  bool watching() const { return watcher_ != nullptr; }

  /// Builds the list at start-up: loads `file` (creating it when missing) cut to
  /// `limit` and starts the watcher, which calls `wake` after each change.
  static RecentFiles setup(const std::optional<std::filesystem::path>& file, size_t limit,
                           std::function<void()> wake);

  /// True when `update` has something to do this frame.
  bool needs_update(size_t max_recent_files) const {
    return dirty_ || max_recent_files != limit_ || (changed_ && changed_->load());
  }

  /// Once a frame: applies a changed limit, reloads after an outside change and
  /// saves a changed list.
  void update(size_t max_recent_files);

 private:
  std::optional<std::filesystem::path> file_;
  std::unique_ptr<FileWatcher> watcher_;
  std::shared_ptr<std::atomic<bool>> changed_;
  std::vector<std::filesystem::path> paths_;
  size_t limit_ = 0;
  bool dirty_ = false;
  // The file as we last wrote it: a watcher event for exactly that version is
  // our own save and must not reload over changes made since.
  std::optional<utils::directories::FileStamp> saved_stamp_;

  void save();
};

/// The list stored in `file`, cut to `limit`. A missing file is created empty;
/// a line that is not valid UTF-8 is left out with a warning; any other failure is logged ("Failed to load recent files") and gives an empty
/// list, leaving the file as it was. `error`, when given, tells whether it failed.
std::vector<std::filesystem::path> load_recent_files(const std::optional<std::filesystem::path>& file, size_t limit,
                                                     bool* failed = nullptr);

/// Writes the list, one path a line, replacing the file whole. Paths that are
/// not valid UTF-8 cannot be stored in the file and are skipped with a warning.
kd::Status<utils::directories::DirectoriesError> save_recent_files(
    const std::optional<std::filesystem::path>& file, const std::vector<std::filesystem::path>& paths,
    utils::directories::FileStamp* written = nullptr);

}  // namespace kd_core::plugins::telvo_app
