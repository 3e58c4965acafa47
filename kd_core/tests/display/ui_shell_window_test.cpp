// The shell's UI in the running program, started as a new user would, driven
// by xdotool and read back from the window: with no document the central area
// lists the recent files, and the cross of one forgets it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.hpp"
#include "scratch_folder.hpp"
// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a program (no shell); its standard output, or nothing when it failed.
std::optional<std::string> output_of(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The window's pixels as grey levels (the brightest channel).
struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> v;
  uint8_t at(int x, int y) const { return v[size_t(y) * size_t(width) + size_t(x)]; }
};

std::optional<Grey> grab(Display* dpy, Window w) {
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, w, &a) == 0 || a.map_state != IsViewable) return std::nullopt;
  XImage* im = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (im == nullptr) return std::nullopt;
  Grey g{a.width, a.height, std::vector<uint8_t>(size_t(a.width) * size_t(a.height))};
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(im, x, y);
      g.v[size_t(y) * size_t(a.width) + size_t(x)] =
          uint8_t(std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}));
    }
  }
  XDestroyImage(im);
  return g;
}

// The vertical centres of the recent files' crosses: grey marks about as tall
// as they are wide in the column left of the file buttons (the heading above
// them is brighter, the separator one pixel tall).
std::vector<int> crosses(const Grey& g) {
  std::vector<int> out;
  int start = -1;
  uint8_t brightest = 0;
  for (int y = 0; y <= g.height; ++y) {
    bool mark = false;
    for (int x = 10; y < g.height && x < 20; ++x) {
      const uint8_t p = g.at(x, y);
      mark = mark || p > 60;
      if (p > 60) brightest = std::max(brightest, p);
    }
    if (mark && start < 0) start = y;
    if (!mark && start >= 0) {
      const int h = y - start;
      if (h >= 6 && h <= 14 && brightest < 200) out.push_back(start + h / 2);
      start = -1;
    }
    if (!mark) brightest = 0;
  }
  return out;
}

// Polls `done` until it holds, for at most `limit`.
template <class F>
bool poll_until(Clock::duration limit, F done) {
  return kd_test::poll_until(Clock::now() + limit, done);
}

TEST(UiShellWindow, TheCrossOfTheSecondRecentFileForgetsItAndKeepsTheOthersInOrder) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs a display";
  ASSERT_TRUE(output_of({"xdotool", "version"})) << "xdotool is needed";
  kd_test::ScratchFolder work;
  const fs::path data = work / "data";
  fs::create_directories(data / "Kelvadon");
  std::vector<fs::path> files;
  for (const char* name : {"first.pdf", "second.pdf", "third.pdf"}) {
    files.push_back(work / name);
    kd_test::write_file(files.back(), "%PDF-1.4\n");
  }
  const fs::path recent = data / "Kelvadon/Recent.txt";
  kd_test::write_file(recent, files[0].string() + "\n" + files[1].string() + "\n" + files[2].string() + "\n");

  const pid_t pid = kd_test::spawn_with_data_home({KD_KELVADON_EXE}, data, display);
  ASSERT_GT(pid, 0);

  Display* dpy = XOpenDisplay(display);
  ASSERT_NE(dpy, nullptr);
  Window window = 0;
  std::vector<int> marks;
  const bool shown = poll_until(std::chrono::seconds(60), [&] {
    auto id = output_of({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", ""});
    if (!id || id->empty()) return false;
    window = Window(std::stoul(*id));
    auto g = grab(dpy, window);
    if (!g) return false;
    marks = crosses(*g);
    return marks.size() == 3;
  });
  EXPECT_TRUE(shown) << "three crosses were not found; found " << marks.size();
  if (shown) {
    EXPECT_TRUE(output_of({"xdotool", "mousemove", "--window", std::to_string(window), "15",
                           std::to_string(marks[1]), "click", "1"}));
    const std::string expected = files[0].string() + "\n" + files[2].string() + "\n";
    EXPECT_TRUE(poll_until(std::chrono::seconds(20), [&] { return kd_test::read_file(recent) == expected; }))
        << kd_test::read_file(recent);
    // The list that is left is drawn from the next frame on (the pointer moved
    // off the crosses, which light up under it).
    EXPECT_TRUE(output_of({"xdotool", "mousemove", "--window", std::to_string(window), "400", "400"}));
    EXPECT_TRUE(poll_until(std::chrono::seconds(20), [&] {
      auto g = grab(dpy, window);
      return g && crosses(*g).size() < 3;
    }));
  }
  XCloseDisplay(dpy);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
