#pragma once
// The program started as a user would, with a data folder of its own, its
// window found by its process, driven with xdotool and read back from X.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_run.hpp"
#include "kd_testing/x_close_request.hpp"
#include "x_window_image.hpp"

#include <X11/Xatom.h>

namespace kd_test {

/// The shown window whose _NET_WM_PID is `pid`, searched from the root down (a
/// window manager's frame puts it a level lower); 0 while there is none.
/// Windows that vanish during the walk are passed over: `xdotool search` ends
/// with an X error then, as it does over and over under a window manager.
inline Window shown_window_of(Display* dpy, pid_t pid) {
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::vector<Window> todo{DefaultRootWindow(dpy)};
  Window found = 0;
  while (!todo.empty() && found == 0) {
    const Window w = todo.back();
    todo.pop_back();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      const bool ours = count == 1 && format == 32 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
      XFree(data);
      XWindowAttributes a;
      if (ours && XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable) found = w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n) != 0 && children != nullptr) {
      todo.insert(todo.end(), children, children + n);
      XFree(children);
    }
  }
  XSync(dpy, False);
  XSetErrorHandler(before);
  return found;
}

class ProgramWindow {
 public:
  /// Starts `args` (the program first) and waits up to a minute for its window;
  /// gives up early when the program ends first (see `why_not_found`).
  ProgramWindow(std::vector<std::string> args, const std::filesystem::path& data, const char* display) {
    // A server refuses connections for a moment while it resets after its last
    // client left, as one may when the program started before has just ended.
    poll_until(std::chrono::steady_clock::now() + std::chrono::seconds(10),
               [&] { return (dpy_ = XOpenDisplay(display)) != nullptr; });
    if (dpy_ == nullptr) {
      why_ = std::string("the test could not connect to display ") + display;
      return;
    }
    pid_ = spawn_with_data_home(std::move(args), data, display);
    if (pid_ <= 0) {
      why_ = "the program could not be started";
      return;
    }
    const bool timed_out = !poll_until(std::chrono::steady_clock::now() + std::chrono::seconds(60), [&] {
      if ((window_ = shown_window_of(dpy_, pid_)) != 0) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
      pid_ = -1;
      why_ = "the program ended before its window showed, " +
             (WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                : "by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
      return true;
    });
    if (timed_out) why_ = "no window of the program showed within a minute";
  }
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;
  ~ProgramWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  bool found() const { return window_ != 0; }
  pid_t pid() const { return pid_; }
  /// Why the window was not found; empty when it was.
  const std::string& why_not_found() const { return why_; }
  Window window() const { return window_; }
  /// The window's size on the X server, or nothing while it is not shown.
  std::optional<std::pair<int, int>> size() const {
    XWindowAttributes a;
    if (!found() || XGetWindowAttributes(dpy_, window_, &a) == 0 || a.map_state != IsViewable) return std::nullopt;
    return std::pair{a.width, a.height};
  }
  /// Asks the window to close as a window manager does for its close button.
  bool request_close() const { return found() && kd_testing::request_window_close(dpy_, window_); }
  /// Sends `signal` to the program.
  bool signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }
  /// Waits up to `limit` for the program to end on its own; its wait status,
  /// or nothing when it had to be killed.
  std::optional<int> wait_exit(std::chrono::steady_clock::duration limit) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const bool ended = poll_until(std::chrono::steady_clock::now() + limit,
                                  [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended ? std::optional<int>(status) : std::nullopt;
  }
  std::optional<WindowImage> image() const { return found() ? grab_window(dpy_, window_) : std::nullopt; }
  /// Sends a key chord such as "ctrl+t" to the window.
  bool key(const std::string& chord) const {
    return output_of({"xdotool", "key", "--window", std::to_string(window_), chord}).has_value();
  }
  /// Moves the pointer to (x, y) in the window and clicks `button` there.
  bool click(int x, int y, int button = 1) const {
    return output_of({"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(x),
                      std::to_string(y), "click", std::to_string(button)})
        .has_value();
  }
  /// Polls the window's image until `done` holds for it, for at most `limit`.
  template <class F>
  bool wait_for(std::chrono::steady_clock::duration limit, F done) const {
    return poll_until(std::chrono::steady_clock::now() + limit, [&] {
      auto im = image();
      return im && done(*im);
    });
  }
  /// Like `wait_for`, but `done` must hold for a picture that has stayed the
  /// same for a quarter of a second: the first page is drawn a frame or more
  /// before the UI takes its strips from the page's area and moves it.
  template <class F>
  bool wait_for_settled(std::chrono::steady_clock::duration limit, F done) const {
    std::optional<WindowImage> last;
    auto since = std::chrono::steady_clock::now();
    return poll_until(std::chrono::steady_clock::now() + limit, [&] {
      auto im = image();
      if (!im) return false;
      const auto now = std::chrono::steady_clock::now();
      if (!last || last->width != im->width || last->height != im->height || last->rgb != im->rgb) {
        last = std::move(im);
        since = now;
        return false;
      }
      return now - since >= std::chrono::milliseconds(250) && done(*last);
    });
  }

 private:
  Display* dpy_ = nullptr;
  pid_t pid_ = -1;
  Window window_ = 0;
  std::string why_;
};

}  // namespace kd_test
