/*
 * Finds the user's data folder and reads, writes and stamps the files in it. The folder is derived
 * once from the environment or the password database, and the file paths built on it are cached
 * for the life of the process. Reading and writing take an optional path and report an absent one
 * as an error, so callers can pass those cached paths on unchecked. Writing goes through a
 * temporary file beside the target and a rename, and both directions refuse a symbolic link that
 * leads nowhere.
 */
#include "utils/directories.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kd/log.hpp"

namespace kd_core::utils::directories {
namespace {

namespace fs = std::filesystem;
static constexpr kd::log::Target log{"kd_core::utils::directories"};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` returns -1 when the system has no fixed limit; 16384 is then the starting size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small for the entry. Doubling stops once it holds 1 MiB:
    // from 16384 that is six doublings, after which ERANGE counts as no home.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// Relative values are ignored, as the base-directory convention asks: they
// would name a different folder in every working directory.
bool usable(const std::optional<std::string>& dir) { return dir && !dir->empty() && (*dir)[0] == '/'; }

std::optional<fs::path> data_file(std::string_view name) {
  const auto& dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

DirectoriesError errno_error(int err) { return DirectoriesError::io(std::error_code(err, std::generic_category())); }

// Follows symbolic links at the last component so a linked data file stays linked.
fs::path resolve_final_link(fs::path path) {
  // The limit ends the walk for links that point at each other in a circle.
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    // A relative target counts from the link's own folder, not the working directory: `/a/b/f`
    // pointing to `../c/f` becomes `/a/b/../c/f`.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// A symbolic link that does not end at an existing file.
bool is_dangling_link(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return false;
  // `status` follows the whole chain. A circle of links also counts as dangling, because its
  // status is unknown and `exists` is false for that.
  return !fs::exists(fs::status(path, ec));
}

DirectoriesError dangling_link_error(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return DirectoriesError::io_text(fmt::format("the symbolic link points to \"{}\", which does not exist", target.string()));
}

// `write` may accept fewer bytes than asked, so the loop advances by what was taken: 10 bytes with
// 4 accepted leaves 6 for the next call. On failure `err` receives the errno.
bool write_all(int fd, std::string_view content, int* err) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string DirectoriesError::display() const {
  switch (kind_) {
    case Kind::PathNotFound: return "Could not find path";
    case Kind::NoParent: return "The path had no parent directory";
    // An error made by `io_text` has a zero code, which tests false, so its text is shown instead.
    case Kind::Io: return "(IO) " + (io_ ? io_.message() : text_);
    case Kind::Deserialization: return "(Deserialization) " + text_;
    case Kind::Serialization: return "(Serialization) " + text_;
  }
  KD_UNREACHABLE("bad DirectoriesError kind {}", static_cast<int>(kind_));
}

DataDirSources process_data_dir_sources() {
  DataDirSources sources;
  sources.xdg_data_home = env("XDG_DATA_HOME");
  sources.home = env("HOME");
  // The password database is consulted only when $HOME is unset, empty or relative.
  if (!usable(sources.home)) sources.passwd_home = home_from_passwd();
  return sources;
}

std::optional<fs::path> locate_app_data_dir(const DataDirSources& sources) {
  if (usable(sources.xdg_data_home)) return fs::path(*sources.xdg_data_home) / kProductFolderName;
  const std::optional<std::string>* home = nullptr;
  if (usable(sources.home)) {
    home = &sources.home;
  } else if (usable(sources.passwd_home)) {
    home = &sources.passwd_home;
  }
  if (home == nullptr) return std::nullopt;
  return fs::path(**home) / ".local" / "share" / kProductFolderName;
}

const std::optional<fs::path>& app_data_dir() {
  // Initialised once, even with several threads calling; later changes to the environment have no
  // effect.
  static const std::optional<fs::path> dir = locate_app_data_dir(process_data_dir_sources());
  return dir;
}

const std::optional<fs::path>& log_file_path() {
  static const std::optional<fs::path> path = data_file(kLogFileName);
  return path;
}
const std::optional<fs::path>& settings_file_path() {
  static const std::optional<fs::path> path = data_file(kSettingsFileName);
  return path;
}
const std::optional<fs::path>& recent_files_path() {
  static const std::optional<fs::path> path = data_file(kRecentFileName);
  return path;
}
const std::optional<fs::path>& window_state_file_path() {
  static const std::optional<fs::path> path = data_file(kWindowStateFileName);
  return path;
}

void log_file_error(std::string_view context, const std::optional<fs::path>& path,
                    const DirectoriesError& error) {
  if (path) {
    log.warn("{} at \"{}\": {}", context, path->string(), error.display());
  } else {
    log.warn("{}: {}", context, error.display());
  }
}

kd::Result<std::string, DirectoriesError> read_data_file(const std::optional<fs::path>& path) {
  if (!path) return kd::Err{DirectoriesError::path_not_found()};
  // Non-blocking so a named pipe put in place of the file cannot stall the start.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, because the link check below makes system calls that can overwrite errno.
    const int err = errno;
    // A link to nothing is not a missing file: creating one in its place
    // would write wherever the link points.
    if (err == ENOENT && is_dangling_link(*path)) return kd::Err{dangling_link_error(*path)};
    return kd::Err{errno_error(err)};
  }
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file examined is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Opening a directory read-only succeeds, so that case is given its usual error here.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    if (err != 0) return kd::Err{errno_error(err)};
    return kd::Err{DirectoriesError::io_text("not a regular file")};
  }
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return kd::Err{errno_error(err)};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

namespace {
// Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

// `stat` follows links, so for a linked data file this describes the target, as the stamp from
// `write_data_file` does.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

kd::Status<DirectoriesError> write_data_file(const std::optional<fs::path>& path, std::string_view content,
                                             FileStamp* written) {
  if (!path) return kd::Err{DirectoriesError::path_not_found()};
  // Must come before the folders are created, or they would be made at the link's missing target.
  if (is_dangling_link(*path)) return kd::Err{dangling_link_error(*path)};
  const fs::path target = resolve_final_link(*path);
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return kd::Err{DirectoriesError::no_parent()};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return kd::Err{DirectoriesError::io(ec)};

  // The old file's permission bits carry over; a new file gets the umask's.
  struct stat old_stat {};
  const bool had_old = ::stat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode);

  // Process id and counter keep names apart between processes and threads, as in
  // `.Settings.toml.tmp-1234-0`. O_EXCL refuses a leftover file of the same name, and the next
  // attempt takes a new number.
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string name = ".";
    name += target.filename().string();
    name += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    // Same folder as the target, because a rename cannot cross file systems.
    temp = parent / name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return kd::Err{errno_error(errno)};
  }
  if (fd < 0) return kd::Err{errno_error(EEXIST)};

  int err = 0;
  bool ok = write_all(fd, content, &err);
  // The mask strips the file-type bits: 0100600 becomes 0600. A failure here does not stop the
  // write.
  if (ok && had_old) (void)::fchmod(fd, old_stat.st_mode & 07777);
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (ok && ::fsync(fd) != 0) {
    err = errno;
    ok = false;
  }
  // The rename keeps inode and modification time, so this is the final file's stamp.
  struct stat new_stat {};
  // Filled before the close and the rename, so the stamp means something only when the call
  // succeeds.
  if (ok && written != nullptr && ::fstat(fd, &new_stat) == 0) *written = stamp_of(new_stat);
  // Some file systems report a delayed write error only at close. An earlier error is kept in
  // preference to this one.
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  // Replaces the name atomically: readers see the old file or the new one, never a mixture.
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return kd::Err{errno_error(err)};
  }
  // Makes the rename itself durable; a failure here loses nothing already written.
  int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return kd::Unit{};
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms. The lead byte gives
    // its low bits and each following byte six more: C3 A9 yields 3, then 3 * 64 + 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected before its bytes are read.
    if (static_cast<size_t>(end - p) < len) return false;
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone cannot exclude these: E0 80 80 decodes to 0, an overlong form, and ED A0
    // 80 to the surrogate 0xD800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

}  // namespace kd_core::utils::directories
