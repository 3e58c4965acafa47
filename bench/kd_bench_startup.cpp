// Starts the viewer on a document as a new user would (a fresh data folder each
// round) and reads the screen back as fast as it can until the picture has
// settled: the time from the start to the first picture equal to the settled
// one is the time until the first page is drawn complete. Also the time until
// the window shows anything, and until the log says that the UI's whole font
// atlas (every script, as far as the texture limit lets it) is in.
//
//   kd_bench_startup DOCUMENT [PROGRAM]
//
// Needs an X display (DISPLAY; Xvfb in practice). PROGRAM is the viewer to
// start, the one built beside the benchmark by default. KD_BENCH_ROUNDS sets
// the rounds (10 by default), KD_BENCH_SETTLE_MS how long the picture must stay
// unchanged before a round ends (2000 by default), KD_BENCH_VERBOSE prints each
// round on stderr.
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
};

bool log_has(const fs::path& log, const char* text) {
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(text) != std::string::npos;
}

Round run_once(ScreenReader& screen, const std::string& program, const std::string& document, double settle_ms) {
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
  kill(child, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) break;
    usleep(20000);
    if (i == 149) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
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
    std::vector<double> lit, page, atlas;
    for (int i = 0; i < rounds; ++i) {
      const Round r = run_once(screen, program, document, settle_ms);
      if (verbose)
        std::fprintf(stderr, "round %d: lit %.0f ms, page %.0f ms, full atlas %.0f ms%s\n", i, r.first_lit_ms,
                     r.first_page_ms, r.full_atlas_ms, r.settled ? "" : " (never settled)");
      if (!r.settled) {
        ++failed;
        continue;
      }
      lit.push_back(r.first_lit_ms);
      page.push_back(r.first_page_ms);
      if (r.full_atlas_ms >= 0) atlas.push_back(r.full_atlas_ms);
    }
    print_series("window_first_picture_ms", lit);
    print_series("window_first_page_ms", page);
    if (!atlas.empty()) print_series("full_font_atlas_ms", atlas);
    std::printf("rounds_not_settled: %d\n", failed);
  }
  XCloseDisplay(display);
  return failed == rounds ? 1 : 0;
}
