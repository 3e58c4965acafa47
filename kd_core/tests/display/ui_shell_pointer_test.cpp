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
#include "support/scratch_folder.hpp"
// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "x_window_image.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The window's pixels as grey levels (the brightest channel).
struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> v;
  uint8_t at(int x, int y) const { return v[size_t(y) * size_t(width) + size_t(x)]; }
};

std::optional<Grey> grab(Display* dpy, Window w) {
  const auto image = kd_test::grab_window(dpy, w);
  if (!image) return std::nullopt;
  Grey g{image->width, image->height, std::vector<uint8_t>(size_t(image->width) * size_t(image->height))};
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      const auto p = image->at(x, y);
      g.v[size_t(y) * size_t(g.width) + size_t(x)] = std::max({p[0], p[1], p[2]});
    }
  }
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
  ASSERT_TRUE(kd_test::output_of({"xdotool", "version"})) << "xdotool is needed";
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
  // The crosses must have stayed put for a quarter of a second: the UI's
  // strips may still move the list in the first frames.
  auto since = Clock::now();
  const bool shown = poll_until(std::chrono::seconds(60), [&] {
    auto id = kd_test::output_of({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", ""});
    if (!id || id->empty()) return false;
    window = Window(std::stoul(*id));
    auto g = grab(dpy, window);
    if (!g) return false;
    std::vector<int> now = crosses(*g);
    if (now != marks) {
      marks = std::move(now);
      since = Clock::now();
      return false;
    }
    return marks.size() == 3 && Clock::now() - since >= std::chrono::milliseconds(250);
  });
  EXPECT_TRUE(shown) << "three crosses were not found; found " << marks.size();
  if (shown) {
    EXPECT_TRUE(kd_test::output_of({"xdotool", "mousemove", "--window", std::to_string(window), "15",
                           std::to_string(marks[1]), "click", "1"}));
    const std::string expected = files[0].string() + "\n" + files[2].string() + "\n";
    EXPECT_TRUE(poll_until(std::chrono::seconds(20), [&] { return kd_test::read_file(recent) == expected; }))
        << kd_test::read_file(recent);
    // The list that is left is drawn from the next frame on (the pointer moved
    // off the crosses, which light up under it).
    EXPECT_TRUE(kd_test::output_of({"xdotool", "mousemove", "--window", std::to_string(window), "400", "400"}));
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
