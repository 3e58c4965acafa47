/*
 * Keeps a list of paths in memory in step with a text file that other programs may also write.
 * FileWatcher runs a thread that blocks on inotify and reports changes through a callback, which
 * setup makes set a shared atomic flag and call the wake function. update then reads the flag,
 * reloads if the file is not the version last saved, and writes the list when it is dirty. The
 * watcher thread never touches the list itself, so paths_ has no lock.
 */
#include "plugins/telvo_app/recent_files.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "kd/log.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

namespace fs = std::filesystem;
namespace dirs = utils::directories;
static constexpr kd::log::Target log{"kd_core::plugins::telvo_app::recent_files"};

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A path for the log even when its bytes are not UTF-8.
std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Valid UTF-8 beyond ASCII is escaped too: the bytes C3 A9 come out as \xc3\xa9.
    if (c < 0x20 || c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A final line feed adds no empty entry, but a blank line in between does: "a\r\n\nb\n" gives "a",
// "" and "b". A carriage return is dropped only in front of a line feed.
std::vector<fs::path> split_lines(std::string_view text) {
  std::vector<fs::path> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(std::string(text.substr(start)));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(std::string(line));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// ---------------------------------------------------------------- watcher

struct FileWatcher::State {
  // -1 means not opened. The destructor closes only what was opened, so watch can return early at
  // any stage without cleaning up.
  int inotify_fd = -1;
  int stop_fd = -1;
  // The bare file name, because events from a watched folder carry names relative to it.
  std::string name;
  Callback on_change;
  std::thread thread;

  // The order matters: the write to stop_fd ends the endless poll, the join waits for the thread,
  // and only then are the descriptors closed, as the thread uses them until it returns. A callback
  // in progress is waited for, so it must not destroy its own watcher.
  ~State() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void run() {
    // Aligned because events are read in place through a cast; the kernel pads each name so that
    // the following event is aligned as well.
    alignas(inotify_event) char buffer[16384];
    while (true) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log.error("Recent files watcher error: {}", error_text(errno));
        return;
      }
      // Stopping comes first: changes still queued at shutdown are not reported.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        log.error("Recent files watcher error: {}", error_text(errno));
        return;
      }
      bool changed = false;
      bool gone = false;
      // One read can return several events of different lengths. The header takes 16 bytes, so an
      // event with len 16 at offset 0 puts the next one at 32.
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) changed = true;  // events were lost; one may have been ours
        if (event->mask & IN_IGNORED) gone = true;
        // A write in place ends in IN_CLOSE_WRITE, a replacement by rename in IN_MOVED_TO. The
        // length is tested first because an event without a name has nothing to compare.
        if (event->len > 0 && (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && name == event->name) changed = true;
      }
      // Called once per read however many events matched, and before the check for a removed
      // folder, so a last change still gets through.
      if (changed) on_change();
      if (gone) {
        log.error("Recent files watcher error: the watched folder was removed");
        return;
      }
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
FileWatcher::~FileWatcher() = default;

kd::Result<std::unique_ptr<FileWatcher>, FileWatcher::Error> FileWatcher::watch(const fs::path& file,
                                                                                Callback on_change) {
  auto state = std::make_unique<State>();
  state->name = file.filename().string();
  state->on_change = std::move(on_change);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return kd::Err{Error{Error::Stage::Create, error_text(errno)}};
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return kd::Err{Error{Error::Stage::Create, error_text(errno)}};
  fs::path folder = file.parent_path();
  // A bare name such as "Recent.txt" has an empty parent path, which inotify would refuse.
  if (folder.empty()) folder = ".";
  if (::inotify_add_watch(state->inotify_fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return kd::Err{Error{Error::Stage::Start, error_text(errno)}};
  }
  // The State stays at the same heap address when its unique_ptr moves below, so the thread may
  // hold a raw pointer. Everything run reads is set before the thread starts.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

// ---------------------------------------------------------------- file

std::vector<fs::path> load_recent_files(const std::optional<fs::path>& file, size_t limit, bool* failed) {
  auto report = [&](const dirs::DirectoriesError& error) {
    dirs::log_file_error("Failed to load recent files", file, error);
    if (failed) *failed = true;
    return std::vector<fs::path>{};
  };
  if (failed) *failed = false;
  if (!file) return report(dirs::DirectoriesError::path_not_found());
  auto text = dirs::read_data_file(file);
  if (!text) {
    // Only a missing file is replaced by an empty one; after any other read error, writing would
    // destroy a list that may still be recoverable.
    if (!text.error().is_not_found()) return report(text.error());
    auto created = save_recent_files(file, {});
    if (!created) return report(created.error());
    return {};
  }
  std::vector<fs::path> paths = split_lines(*text);
  // One damaged line costs that entry alone, not the list.
  for (size_t i = 0, line = 1; i < paths.size(); ++line) {
    if (dirs::is_valid_utf8(paths[i].native())) {
      ++i;
      continue;
    }
    log.warn("Skipped line {} of \"{}\": it is not valid UTF-8: {}", line, file->string(), printable(paths[i].native()));
    paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Cutting after the check means damaged lines use up no places.
  if (paths.size() > limit) paths.resize(limit);
  return paths;
}

kd::Status<dirs::DirectoriesError> save_recent_files(const std::optional<fs::path>& file,
                                                     const std::vector<fs::path>& paths, dirs::FileStamp* written) {
  std::string text;
  for (const auto& path : paths) {
    const std::string& bytes = path.native();
    if (!dirs::is_valid_utf8(bytes)) {
      log.warn("Left a recent file out of \"Recent.txt\" because its path is not valid UTF-8: {}", printable(bytes));
      continue;
    }
    // A line feed inside a name would read back as two entries.
    if (bytes.find('\n') != std::string::npos) {
      log.warn("Left a recent file out of \"Recent.txt\" because its path holds a line feed: {}", printable(bytes));
      continue;
    }
    text += bytes;
    text += '\n';
  }
  return dirs::write_data_file(file, text, written);
}

// ---------------------------------------------------------------- list

void RecentFiles::add(const fs::path& path) {
  // Copied first: the argument may refer to an element of paths_, which the erase below would
  // invalidate.
  fs::path entry = path;
  if (!entry.empty() && entry.is_relative()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(entry, ec);
    if (!ec) entry = std::move(absolute);
  }
  // Compared after being made absolute, so both spellings of a path meet. With limit 3 and A, B,
  // C, adding C gives C, A, B; adding D then gives D, C, A.
  auto same = std::find_if(paths_.begin(), paths_.end(), [&](const fs::path& p) { return paths_equal(p, entry); });
  if (same != paths_.end()) paths_.erase(same);
  paths_.insert(paths_.begin(), std::move(entry));
  if (paths_.size() > limit_) paths_.resize(limit_);
  dirty_ = true;
}

void RecentFiles::remove(size_t index) {
  if (index >= paths_.size()) return;
  paths_.erase(paths_.begin() + static_cast<std::ptrdiff_t>(index));
  dirty_ = true;
}

bool RecentFiles::clear() {
  dirs::FileStamp stamp;
  auto saved = save_recent_files(file_, {}, &stamp);
  if (!saved) {
    dirs::log_file_error("Failed to clear recent files", file_, saved.error());
    return false;
  }
  // Remembering this version keeps update from reloading when the watcher reports the write.
  saved_stamp_ = stamp;
  paths_.clear();
  dirty_ = false;
  return true;
}

RecentFiles RecentFiles::setup(const std::optional<fs::path>& file, size_t limit, std::function<void()> wake) {
  RecentFiles list;
  list.file_ = file;
  list.limit_ = limit;
  // Loading first creates a missing file before the watch begins.
  list.paths_ = load_recent_files(file, limit);
  if (!file) {
    log.error("Failed to get recent files file path to create a file watcher");
    return list;
  }
  // Shared rather than a plain member, because the list is moved after setup while the callback
  // keeps using the flag.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  auto watcher = FileWatcher::watch(*file, [changed, wake = std::move(wake)] {
    // The flag first, so the frame the wake-up starts sees it.
    changed->store(true);
    if (wake) wake();
  });
  if (!watcher) {
    if (watcher.error().stage == FileWatcher::Error::Stage::Create) {
      log.error("Failed to create recent files file watcher: {}", watcher.error().text);
    } else {
      log.error("Failed to start watching recent files file: {}", watcher.error().text);
    }
    return list;
  }
  list.watcher_ = std::move(watcher).value();
  list.changed_ = std::move(changed);
  return list;
}

void RecentFiles::update(size_t max_recent_files) {
  // The limit is applied first so that a reload in the same call already uses it.
  if (max_recent_files != limit_) {
    limit_ = max_recent_files;
    if (paths_.size() > limit_) paths_.resize(limit_);
    dirty_ = true;
  }
  // The flag is cleared before the file is looked at; a change arriving during the reload sets it
  // again and is handled by a later call.
  if (watcher_ && changed_->exchange(false)) {
    // The file as we wrote it last is our own save coming back: reloading it
    // would only throw away what changed in memory since. A file deleted since
    // the event has nothing to reload; the next save writes it again.
    const auto stamp = file_ ? dirs::file_stamp(*file_) : std::nullopt;
    if (stamp && !(saved_stamp_ && *stamp == *saved_stamp_)) {
      bool failed = false;
      auto loaded = load_recent_files(file_, limit_, &failed);
      // A failed reload keeps the list in memory; the next save rewrites the file.
      if (!failed) {
        paths_ = std::move(loaded);
        // The outside version replaces unsaved changes too, so there is nothing left to write
        // back.
        dirty_ = false;
      }
    }
  }
  if (dirty_) {
    // Cleared before saving, so a failed save is not repeated each frame but waits for the next
    // change.
    dirty_ = false;
    save();
  }
}

void RecentFiles::save() {
  dirs::FileStamp stamp;
  auto saved = save_recent_files(file_, paths_, &stamp);
  if (!saved) {
    dirs::log_file_error("Failed to save recent files", file_, saved.error());
    // After a failure the file's version is unknown, so the next watcher event must lead to a
    // reload.
    saved_stamp_.reset();
    return;
  }
  saved_stamp_ = stamp;
}

}  // namespace kd_core::plugins::telvo_app
