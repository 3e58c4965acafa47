/*
 * Shows a file dialog through the desktop portal or, failing that, an external program, and hands
 * its answer back to the frame loop. `FileDialogSlot::open` makes a one-place channel, keeps the
 * receiver in `answer_` and gives the sender to the service's callback, which the dialog's thread
 * calls once `run_system_dialog` returns. A dialog program goes through an argument builder,
 * `run_program` and `program_answer`; an empty optional from the last means "not installed, try
 * the next". `poll` has to be called until it gives a definite answer, because a filled `answer_`
 * turns every further `open` into a no-op.
 */
#include "utils/file_dialog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "kd/assert.hpp"
#include "kd/log.hpp"

extern char** environ;

namespace kd_core::utils::file_dialog {
namespace {

constexpr kd::log::Target log{"kd_core::utils::file_dialog"};

// Changes case byte by byte. The casts matter: a negative `char`, as in UTF-8 text, is not a valid
// argument to the `cctype` functions.
std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) c = char(upper ? std::toupper((unsigned char)c) : std::tolower((unsigned char)c));
  return out;
}

// Where the dialog opens: the folder, with the suggested name when given.
std::optional<std::string> start_path(const DialogRequest& r) {
  // With neither item given the dialog picks its own place, so the result is none rather than an
  // empty path.
  if (!r.folder && !r.file_name) return std::nullopt;
  std::filesystem::path p = r.folder.value_or(std::filesystem::path());
  // Folder "/home/a" and name "b.pdf" give "/home/a/b.pdf"; without a folder the name stands
  // alone.
  if (r.file_name) return (p / *r.file_name).string();
  std::string s = p.string();
  // The trailing slash marks the path as a folder to open in. Without it "/home/a" would read as
  // the entry "a" inside "/home".
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

std::string os_error(int code) { return std::string(std::strerror(code)); }

class SystemFileDialog final : public FileDialogService {
 public:
  explicit SystemFileDialog(DialogPrograms programs) : programs_(std::move(programs)) {}
  // The callback sits behind a shared pointer because a throwing thread constructor takes the
  // lambda and its captures with it, while the catch block still has to call `done`.
  void show(DialogRequest request, std::function<void(DialogAnswer)> done) override {
    // One thread per dialog, ending with it: a dialog may stay open for as
    // long as the user likes, so no pool worker waits for it.
    auto shared = std::make_shared<std::function<void(DialogAnswer)>>(std::move(done));
    try {
      // The thread owns the request and a copy of `programs_` and does not capture `this`, so the
      // service may be destroyed while a dialog is open.
      std::thread([request = std::move(request), shared, programs = programs_] {
        (*shared)(run_system_dialog(request, programs));
      }).detach();
    } catch (const std::system_error& e) {
      // No thread, no dialog: the user sees it as closed.
      log.warn("The file dialog's thread could not start ({}); taken as cancelled", e.what());
      (*shared)(DialogAnswer::cancelled());
    }
  }

 private:
  DialogPrograms programs_;
};

}  // namespace

std::vector<std::string> filter_patterns(const FileFilter& filter) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    // Keeps the first of equal patterns: the extensions "pdf" and "PDF" give "*.pdf" and "*.PDF"
    // once each, and "001" gives the single "*.001".
    for (const std::string& q : out)
      if (q == p) return;
    out.push_back(std::move(p));
  };
  for (const std::string& e : filter.extensions) {
    if (e == "*") {
      add("*");
      continue;
    }
    add("*." + ascii_case(e, false));
    add("*." + ascii_case(e, true));
  }
  return out;
}

std::vector<std::string> zenity_arguments(const DialogRequest& r, const std::string& program) {
  std::vector<std::string> argv{program, "--file-selection"};
  if (r.kind == DialogKind::SaveFile) {
    argv.push_back("--save");
    argv.push_back("--confirm-overwrite");
  }
  if (r.title) argv.push_back("--title=" + *r.title);
  if (auto start = start_path(r)) argv.push_back("--filename=" + *start);
  for (const FileFilter& f : r.filters) {
    // Zenity takes the name first, then the patterns separated by spaces: "--file-filter=PDF |
    // *.pdf *.PDF".
    std::string line = "--file-filter=" + f.name + " |";
    for (const std::string& p : filter_patterns(f)) line += " " + p;
    argv.push_back(std::move(line));
  }
  return argv;
}

std::vector<std::string> kdialog_arguments(const DialogRequest& r, const std::string& program) {
  std::vector<std::string> argv{program};
  if (r.title) {
    argv.push_back("--title");
    argv.push_back(*r.title);
  }
  if (r.owner_x11_window) {
    argv.push_back("--attach");
    argv.push_back(std::to_string(*r.owner_x11_window));
  }
  argv.push_back(r.kind == DialogKind::SaveFile ? "--getsavefilename" : "--getopenfilename");
  // The start folder comes before the filter, so it is always given.
  std::string start = start_path(r).value_or("");
  // The start folder and the filter are told apart by position alone, so an empty start would
  // shift the filter into the folder's place. HOME fills the gap, or the current directory when
  // HOME is unset or empty.
  if (start.empty()) {
    const char* home = std::getenv("HOME");
    start = home != nullptr && *home != '\0' ? home : ".";
  }
  argv.push_back(start);
  std::string filter;
  for (const FileFilter& f : r.filters) {
    // All filters share one argument, one per line, with the patterns before the name, the reverse
    // of zenity's order: "*.pdf *.PDF|PDF".
    if (!filter.empty()) filter += "\n";
    std::string patterns;
    for (const std::string& p : filter_patterns(f)) patterns += (patterns.empty() ? "" : " ") + p;
    filter += patterns + "|" + f.name;
  }
  if (!filter.empty()) argv.push_back(filter);
  return argv;
}

std::optional<std::filesystem::path> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || ascii_case(uri.substr(0, scheme.size()), false) != scheme) return std::nullopt;
  std::string_view rest = uri.substr(scheme.size());
  // An authority other than empty or "localhost" names another machine.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && ascii_case(host, false) != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  std::string out;
  out.reserve(rest.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // An unescaped "?" or "#" starts the query or fragment, which is no part of the path. In a
    // file name these arrive as "%3F" and "%23" and are decoded below.
    if (c == '?' || c == '#') break;
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must lie inside the text: in "/a%4" the sign is at 2 and the size is 4, so 2 + 2
    // >= 4 refuses it.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = char(hi * 16 + lo);
    // A NUL cannot be part of a file name.
    if (byte == '\0') return std::nullopt;
    out += byte;
    i += 2;
  }
  return std::filesystem::path(out);
}

// The child's write ends are wired to its standard output and error, both pipes are drained to
// their end, and only then is the child reaped. `kind` stays `Failed` until something better is
// known.
ProgramRun run_program(const std::vector<std::string>& argv) {
  ProgramRun run;
  KD_ASSERT(!argv.empty(), "a program run needs the program's name");
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of children that other threads start meanwhile; a
  // stray copy of a write end would hold back the end of file awaited below. The copies made by
  // dup2 on 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.failure = "cannot create a pipe: " + os_error(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, not in `errno`.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The write ends are closed next in this process as well, since the reads below see no end of
  // file while one is still open here.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // A missing program is kept apart from other start failures so that the caller can move on to
    // the next one.
    if (rc == ENOENT) {
      run.kind = ProgramRun::Kind::NotFound;
    } else {
      run.failure = "cannot start " + argv[0] + ": " + os_error(rc);
    }
    return run;
  }
  // Both pipes are watched together. Reading one to its end first could block forever if the child
  // filled the other and waited for room.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // `poll` skips entries with a negative descriptor, so the other pipe can go on alone; the
        // loop ends when both are closed.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  // Closed pipes do not prove that the child has ended, so this may still block. It also collects
  // the exit status, without which the child would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.failure = "cannot wait for " + argv[0] + ": " + os_error(errno);
      return run;
    }
  }
  if (WIFEXITED(status)) {
    run.kind = ProgramRun::Kind::Exited;
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.kind = ProgramRun::Kind::Signalled;
    run.exit_status = WTERMSIG(status);
  }
  return run;
}

std::optional<DialogAnswer> program_answer(const ProgramRun& run, const std::string& program) {
  auto with_output = [&](std::string text) {
    std::string err = run.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (!err.empty()) text += ": " + err;
    return text;
  };
  switch (run.kind) {
    case ProgramRun::Kind::NotFound:
      return std::nullopt;
    case ProgramRun::Kind::Failed:
      return DialogAnswer::failed(run.failure);
    case ProgramRun::Kind::Signalled:
      return DialogAnswer::failed(with_output(program + " was ended by signal " + std::to_string(run.exit_status)));
    case ProgramRun::Kind::Exited:
      break;
  }
  // Status 1 is the user closing the dialog, so whatever was printed to standard error is ignored.
  if (run.exit_status == 1) return DialogAnswer::cancelled();
  if (run.exit_status != 0)
    return DialogAnswer::failed(with_output(program + " failed with exit status " + std::to_string(run.exit_status)));
  std::string path = run.out;
  // Only the one newline that ends the output is cut; other white space may belong to the name. A
  // newline left inside counts as a second name below.
  if (!path.empty() && path.back() == '\n') path.pop_back();
  if (path.empty()) return DialogAnswer::failed(program + " answered without a file name");
  if (path.find('\n') != std::string::npos)
    return DialogAnswer::failed(program + " answered with more than one file name");
  return DialogAnswer::chosen(std::filesystem::path(path));
}

// The first definite answer wins, and a cancel or a failure is definite too: a user who closes one
// dialog is not shown the next.
DialogAnswer run_system_dialog(const DialogRequest& request, const DialogPrograms& programs) {
  if (programs.use_portal) {
    if (auto answer = portal_dialog(request)) return std::move(*answer);
  }
  if (auto answer = program_answer(run_program(zenity_arguments(request, programs.zenity)), programs.zenity))
    return std::move(*answer);
  if (auto answer = program_answer(run_program(kdialog_arguments(request, programs.kdialog)), programs.kdialog))
    return std::move(*answer);
  return DialogAnswer::failed("No file dialog is available: the desktop portal did not answer and neither " +
                              programs.zenity + " nor " + programs.kdialog + " is installed");
}

std::shared_ptr<FileDialogService> system_file_dialog(DialogPrograms programs) {
  return std::make_shared<SystemFileDialog>(std::move(programs));
}

FileDialogSlot::FileDialogSlot(kd::window::EventLoopProxy proxy, std::shared_ptr<FileDialogService> service)
    : proxy_(std::move(proxy)), service_(std::move(service)) {
  KD_ASSERT(service_ != nullptr, "a file dialog slot needs a dialog service");
}

// Also true when the answer has arrived but `poll` has not collected it yet.
bool FileDialogSlot::pending() const { return answer_.has_value(); }

void FileDialogSlot::open(const std::function<DialogRequest()>& request) {
  if (answer_) return;
  auto [tx, rx] = kd::app::bounded_channel<DialogAnswer>(1);
  // The receiver is stored before `show` runs, because a service may call back at once on this
  // thread. `request` is only called when the slot was free.
  answer_.emplace(std::move(rx));
  // The wake-up follows the send, so the frame it starts finds the answer.
  service_->show(request(), [tx = std::move(tx), proxy = proxy_](DialogAnswer answer) mutable {
    (void)tx.try_send(std::move(answer));
    tx.reset();
    (void)proxy.send_wake_up();
  });
}

PollResult FileDialogSlot::poll() {
  if (!answer_) return {};
  auto got = answer_->try_recv();
  if (!got.ok()) {
    if (got.error() == kd::app::TryRecvError::Empty) return {PollResult::Kind::Pending, {}, {}};
    // The dialog's side went away without an answer.
    log.warn("The file dialog ended without an answer; taken as cancelled");
    answer_.reset();
    return {PollResult::Kind::Cancelled, {}, {}};
  }
  // The slot is emptied before the answer is handed out, so the caller may open the next dialog
  // right away.
  answer_.reset();
  DialogAnswer a = std::move(got).value();
  switch (a.kind) {
    case DialogAnswer::Kind::Chosen:
      return {PollResult::Kind::Chosen, std::move(a.path), {}};
    case DialogAnswer::Kind::Cancelled:
      return {PollResult::Kind::Cancelled, {}, {}};
    case DialogAnswer::Kind::Failed:
      break;
  }
  return {PollResult::Kind::Failed, {}, std::move(a.error)};
}

}  // namespace kd_core::utils::file_dialog
