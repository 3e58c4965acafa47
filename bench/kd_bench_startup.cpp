// Starts the viewer on a document as a new user would (a fresh data folder each
// round) and reads the screen back as fast as it can until the picture has
// settled: the time from the start to the first picture equal to the settled
// one is the time until the first page is drawn complete. Also the time until
// the window shows anything, and until the log says that the UI's whole font
// atlas (every script, as far as the texture limit lets it) is in. Each round
// then waits for the picture to be still again and ends the program, by
// SIGTERM or by a close request to its window in turn, and times until its window is gone from the screen and until the
// process has ended; further rounds close the window as soon as it first
// shows a picture, while the document and the UI's fonts are still loading.
//
//   kd_bench_startup DOCUMENT [PROGRAM]
//
// Needs an X display (DISPLAY; Xvfb in practice) without a window manager.
// PROGRAM is the viewer to start, the one built beside the benchmark by
// default. KD_BENCH_ROUNDS sets the rounds (10 by default),
// KD_BENCH_EARLY_ROUNDS the early closes (5 by default), KD_BENCH_SETTLE_MS
// how long the picture must stay unchanged before a round ends (2000 by
// default), KD_BENCH_VERBOSE prints each round on stderr.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kd_testing/x_close_request.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What the log says once the full atlas has been swapped in.
constexpr const char* kAtlasLine = "whole UI font atlas is in";
constexpr double kGiveUpMs = 30000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The screen, read through shared memory (a plain read of a full screen takes
// tens of milliseconds, too coarse for the figure).
class ScreenReader {
 public:
  explicit ScreenReader(Display* display) : display_(display) {
    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, width_, height_);
    if (image_ == nullptr) return;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    ok_ = XShmAttach(display_, &shm_) != 0;
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~ScreenReader() {
    if (image_ == nullptr) return;
    if (ok_) XShmDetach(display_, &shm_);
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  bool ok() const { return ok_; }

  // A hash of the screen's pixels, and whether any is not black.
  std::optional<std::pair<uint64_t, bool>> read() {
    if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes)) return std::nullopt;
    uint64_t h = 1469598103934665603ull;
    bool lit = false;
    for (int y = 0; y < height_; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(image_->data + size_t(y) * image_->bytes_per_line);
      for (int x = 0; x < width_; ++x) {
        const uint32_t p = row[x] & 0xFFFFFFu;
        lit = lit || p != 0;
        h = (h ^ p) * 1099511628211ull;
      }
    }
    return std::pair{h, lit};
  }

 private:
  Display* display_;
  Window root_ = 0;
  int width_ = 0, height_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool ok_ = false;
};

struct Round {
  double first_lit_ms = -1;    ///< the first picture that is not all black
  double first_page_ms = -1;   ///< the first picture equal to the settled one
  double full_atlas_ms = -1;   ///< the log's line about the full atlas seen
  bool settled = false;
  double gone_ms = -1;         ///< from the close to a screen all black again
  double exit_ms = -1;         ///< from the close to the end of the process
  int exit_status = -1;        ///< the process's exit status, -1 when it did not exit
};

enum class Close { signal, request };

// The program's top-level window: SDL sets the process id on it. None while
// it is not mapped.
Window window_of(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return None;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return None;
  Window found = None;
  for (unsigned i = 0; i < count && found == None; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1 && format == 32 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        found = children[i];
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Closes the program and times it: until the screen is all black again (no
// window manager draws anything else) and until the process has ended.
// Killed after 10 s, which leaves exit_status at -1.
void end_round(Display* display, ScreenReader& screen, pid_t child, Close how, Round& r) {
  const Window window = how == Close::request ? window_of(display, child) : None;
  const Clock::time_point t0 = Clock::now();
  if (how == Close::signal || window == None || !kd_testing::request_window_close(display, window)) kill(child, SIGTERM);
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      r.exit_ms = ms_since(t0);
      if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
      break;
    }
    if (r.gone_ms < 0) {
      auto shot = screen.read();
      if (shot && !shot->second) r.gone_ms = ms_since(t0);
    } else {
      usleep(500);
    }
    if (ms_since(t0) > 10000) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
  }
  if (r.gone_ms < 0) r.gone_ms = r.exit_ms;
}

bool log_has(const fs::path& log, const char* text) {
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(text) != std::string::npos;
}

// One start of the program. An early round closes it at its first picture,
// the others once the picture has settled.
Round run_once(Display* display, ScreenReader& screen, const std::string& program, const std::string& document,
               double settle_ms, Close how, bool early) {
  Round r;
  char pattern[] = "/tmp/kd_bench_startup_XXXXXX";
  const char* data = mkdtemp(pattern);
  if (data == nullptr) return r;
  const fs::path log = fs::path(data) / "Kelvadon" / "Log.txt";
  const Clock::time_point t0 = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setenv("XDG_DATA_HOME", data, 1);
    execl(program.c_str(), program.c_str(), document.c_str(), static_cast<char*>(nullptr));
    std::perror("exec");
    _exit(127);
  }
  uint64_t last = 0;
  double changed_at = 0;
  bool any = false;
  int polls = 0;
  for (;;) {
    auto shot = screen.read();
    const double t = ms_since(t0);
    if (shot) {
      if (shot->second && r.first_lit_ms < 0) r.first_lit_ms = t;
      if (early && r.first_lit_ms >= 0) {
        end_round(display, screen, child, how, r);
        fs::remove_all(data);
        return r;
      }
      if (!any || shot->first != last) {
        last = shot->first;
        changed_at = t;
        any = true;
      }
    }
    if (r.full_atlas_ms < 0 && (++polls % 4) == 0 && log_has(log, kAtlasLine)) r.full_atlas_ms = t;
    if (r.first_lit_ms >= 0 && t - changed_at >= settle_ms) {
      r.settled = true;
      break;
    }
    if (t > kGiveUpMs) break;
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "the program ended early\n");
      fs::remove_all(data);
      return r;
    }
  }
  r.first_page_ms = changed_at;
  // The atlas line may come after the picture settled (it changes nothing drawn).
  for (int i = 0; r.full_atlas_ms < 0 && i < 200; ++i) {
    if (log_has(log, kAtlasLine)) r.full_atlas_ms = ms_since(t0);
    usleep(20000);
  }
  // The frame that puts the atlas in is a long one: the close waits until the
  // picture has been still for a while, so that it meets an idle program.
  for (double still_since = ms_since(t0), end = still_since + 5000; ms_since(t0) < end;) {
    auto shot = screen.read();
    if (shot && shot->first != last) {
      last = shot->first;
      still_since = ms_since(t0);
    }
    if (ms_since(t0) - still_since >= 300) break;
  }
  end_round(display, screen, child, how, r);
  fs::remove_all(data);
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void print_series(const char* name, const std::vector<double>& v) {
  std::printf("%s: %.0f\n%s_runs:", name, median(v), name);
  for (double x : v) std::printf(" %.0f", x);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kd_bench_startup DOCUMENT [PROGRAM]\n");
    return 2;
  }
  const std::string document = fs::absolute(argv[1]).string();
  const std::string program = argc > 2 ? std::string(argv[2]) : std::string(KD_BENCH_VIEWER);
  int rounds = 10;
  if (const char* s = std::getenv("KD_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(s));
  int early_rounds = 5;
  if (const char* s = std::getenv("KD_BENCH_EARLY_ROUNDS")) early_rounds = std::max(0, std::atoi(s));
  double settle_ms = 2000;
  if (const char* s = std::getenv("KD_BENCH_SETTLE_MS")) settle_ms = std::max(100, std::atoi(s));
  const bool verbose = std::getenv("KD_BENCH_VERBOSE") != nullptr;

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display (DISPLAY=%s)\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return 1;
  }
  int failed = 0;
  {
    ScreenReader screen(display);
    if (!screen.ok()) {
      std::fprintf(stderr, "the screen cannot be read through shared memory\n");
      XCloseDisplay(display);
      return 1;
    }
    std::vector<double> lit, page, atlas, exit_term, exit_close, gone, exit_early, gone_early;
    int bad_exits = 0;
    const auto note_exit = [&](const Round& r) {
      if (r.exit_status != 0) ++bad_exits;
    };
    for (int i = 0; i < rounds; ++i) {
      const Close how = i % 2 == 0 ? Close::signal : Close::request;
      const Round r = run_once(display, screen, program, document, settle_ms, how, false);
      if (verbose)
        std::fprintf(stderr, "round %d: lit %.0f ms, page %.0f ms, full atlas %.0f ms%s, %s: gone %.0f ms, exit %.0f ms\n",
                     i, r.first_lit_ms, r.first_page_ms, r.full_atlas_ms, r.settled ? "" : " (never settled)",
                     how == Close::signal ? "SIGTERM" : "close", r.gone_ms, r.exit_ms);
      note_exit(r);
      if (!r.settled) {
        ++failed;
        continue;
      }
      lit.push_back(r.first_lit_ms);
      page.push_back(r.first_page_ms);
      if (r.full_atlas_ms >= 0) atlas.push_back(r.full_atlas_ms);
      if (r.exit_status == 0) (how == Close::signal ? exit_term : exit_close).push_back(r.exit_ms);
      if (how == Close::request) gone.push_back(r.gone_ms);
    }
    for (int i = 0; i < early_rounds; ++i) {
      const Round r = run_once(display, screen, program, document, settle_ms, Close::request, true);
      if (verbose)
        std::fprintf(stderr, "early round %d: lit %.0f ms, close: gone %.0f ms, exit %.0f ms\n", i, r.first_lit_ms,
                     r.gone_ms, r.exit_ms);
      note_exit(r);
      if (r.first_lit_ms < 0 || r.exit_status != 0) continue;
      exit_early.push_back(r.exit_ms);
      gone_early.push_back(r.gone_ms);
    }
    print_series("window_first_picture_ms", lit);
    print_series("window_first_page_ms", page);
    if (!atlas.empty()) print_series("full_font_atlas_ms", atlas);
    print_series("exit_ms", exit_term);
    print_series("exit_close_ms", exit_close);
    print_series("window_gone_ms", gone);
    if (early_rounds > 0) {
      print_series("exit_early_ms", exit_early);
      print_series("window_gone_early_ms", gone_early);
    }
    std::printf("rounds_not_settled: %d\n", failed);
    std::printf("exits_not_clean: %d\n", bad_exits);
  }
  XCloseDisplay(display);
  return failed == rounds ? 1 : 0;
}
