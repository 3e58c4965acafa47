#pragma once
// The per-user data folder, the paths of the data files inside it, the one error
// type of every data-file operation, and the helpers that read and write those
// files.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kd/result.hpp"

namespace kd_core::utils::directories {

/// The product folder inside the per-user data location.
inline constexpr std::string_view kProductFolderName = "Kelvadon";
inline constexpr std::string_view kLogFileName = "Log.txt";
inline constexpr std::string_view kSettingsFileName = "Settings.toml";
inline constexpr std::string_view kRecentFileName = "Recent.txt";
inline constexpr std::string_view kWindowStateFileName = "Window.toml";

/// The error of every operation on a data file.
class DirectoriesError {
 public:
  enum class Kind { PathNotFound, NoParent, Io, Deserialization, Serialization };

  static DirectoriesError path_not_found() { return DirectoriesError(Kind::PathNotFound, {}, {}); }
  static DirectoriesError no_parent() { return DirectoriesError(Kind::NoParent, {}, {}); }
  static DirectoriesError io(std::error_code code) { return DirectoriesError(Kind::Io, code, {}); }
  /// An I/O failure the system reported with no errno of its own (e.g. a short write).
  static DirectoriesError io_text(std::string text) { return DirectoriesError(Kind::Io, {}, std::move(text)); }
  static DirectoriesError deserialization(std::string text) {
    return DirectoriesError(Kind::Deserialization, {}, std::move(text));
  }
  static DirectoriesError serialization(std::string text) {
    return DirectoriesError(Kind::Serialization, {}, std::move(text));
  }

  Kind kind() const { return kind_; }
  /// The system's error for `Io` (empty otherwise).
  std::error_code io_error() const { return io_; }
  /// True for an `Io` error saying the file does not exist.
  bool is_not_found() const { return kind_ == Kind::Io && io_ == std::errc::no_such_file_or_directory; }

  /// "Could not find path", "The path had no parent directory", "(IO) ...",
  /// "(Deserialization) ..." or "(Serialization) ...".
  std::string display() const;

 private:
  DirectoriesError(Kind kind, std::error_code io, std::string text)
      : kind_(kind), io_(io), text_(std::move(text)) {}
  Kind kind_;
  std::error_code io_;
  std::string text_;
};

/// Where the data folder is looked for; the environment and the password
/// database in the program, anything in tests.
struct DataDirSources {
  std::optional<std::string> xdg_data_home;  ///< $XDG_DATA_HOME
  std::optional<std::string> home;           ///< $HOME
  std::optional<std::string> passwd_home;    ///< the user's home in the password database
};

/// The sources of the running process.
DataDirSources process_data_dir_sources();

/// $XDG_DATA_HOME/Kelvadon when that is an absolute path, else
/// <home>/.local/share/Kelvadon with home from $HOME (absolute) or else the
/// password database; absent when none is known.
std::optional<std::filesystem::path> locate_app_data_dir(const DataDirSources& sources);

/// The data folder, located once on first use from the process's sources.
/// The folder is neither checked nor created here.
const std::optional<std::filesystem::path>& app_data_dir();

/// Paths of the data files, each absent when the data folder is.
const std::optional<std::filesystem::path>& log_file_path();
const std::optional<std::filesystem::path>& settings_file_path();
const std::optional<std::filesystem::path>& recent_files_path();
const std::optional<std::filesystem::path>& window_state_file_path();

/// Logs one warning: "<context>: <error>" or, with a path,
/// "<context> at \"<path>\": <error>".
void log_file_error(std::string_view context, const std::optional<std::filesystem::path>& path,
                    const DirectoriesError& error);

/// Identifies one version of a file: a rename over it or a write into it
/// changes the stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path` now; none when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// Reads a whole data file. Absent path: `PathNotFound`; a missing file is an
/// `Io` error for which `is_not_found()` holds; a symbolic link to nothing is
/// an `Io` error too, but not a missing file.
kd::Result<std::string, DirectoriesError> read_data_file(const std::optional<std::filesystem::path>& path);

/// Writes a whole data file so that it is never left empty or cut: the content
/// goes to a fresh file in the same folder, is flushed to disk, and is then
/// renamed over the old file. Missing folders are created first. A symbolic
/// link at `path` is followed, so the file it points to is replaced and the link
/// kept; a link to nothing is refused (an `Io` error), so that no folder or
/// file is made wherever it points. An existing file keeps its permission bits. `written`, when given,
/// receives the stamp of the new file.
kd::Status<DirectoriesError> write_data_file(const std::optional<std::filesystem::path>& path,
                                             std::string_view content, FileStamp* written = nullptr);

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace kd_core::utils::directories
