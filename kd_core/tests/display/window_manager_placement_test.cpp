// Under a window manager that frames the window with a border and a title bar,
// a window left alone starts where it was the last time: the saved placement
// is the one a new window is placed by, so it does not creep by the frame's
// size on every start.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kd_testing/pdf_writer.hpp"
#include "plugins/telvo_app/window/window_state.hpp"
#include "support/scratch_folder.hpp"
// Last: Xlib's macros.
#include "program_window.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace window = kd_core::plugins::telvo_app::window;

namespace {

bool on_path(const std::string& program) {
  return kd_testing::run({"sh", "-c", "command -v " + program}) == 0;
}

// True once a window manager has announced itself on the display's root.
bool window_manager_running(Display* dpy) {
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool got = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type,
                                      &format, &count, &after, &data) == Success &&
                   count == 1;
  if (data != nullptr) XFree(data);
  return got;
}

TEST(WindowManagerPlacement, AWindowLeftAloneStartsWhereItWasUnderATitleBar) {
  if (!on_path("openbox")) GTEST_SKIP() << "openbox is not installed: the placement under a frame is not checked";
  // A server of its own: the window manager must not frame other tests' windows.
  kd_testing::PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const char* display = x.display().c_str();
  Display* dpy = XOpenDisplay(display);
  ASSERT_NE(dpy, nullptr);
  std::vector<std::string> env{"DISPLAY=" + x.display()};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
  const pid_t wm = kd_testing::spawn({"openbox", "--sm-disable"}, kd_testing::Output::Quiet, env);
  ASSERT_GT(wm, 0);
  const bool managed = kd_test::poll_until(std::chrono::steady_clock::now() + 30s, [&] { return window_manager_running(dpy); });
  if (managed) {
    kd_test::ScratchFolder work;
    const fs::path document = work / "page.pdf";
    ASSERT_TRUE(kd_testing::write_file(document, kd_testing::typeset_manual(1)));
    const fs::path folder = work / "data" / "Kelvadon";
    fs::create_directories(folder);
    const window::WindowState placed{200, 150, 640, 480, false};
    kd_test::write_file(folder / "Window.toml", window::window_state_to_toml(placed));

    // Each start closes as the window manager's close button does, with no move.
    std::vector<std::string> starts;
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE(start);
      kd_test::ProgramWindow program({KD_KELVADON_EXE, document.string()}, work / "data", display);
      ASSERT_TRUE(program.found());
      ASSERT_TRUE(kd_test::poll_until(std::chrono::steady_clock::now() + 60s, [&] {
        return kd_test::read_file(folder / "Log.txt").find("Opened document") != std::string::npos;
      })) << kd_test::read_file(folder / "Log.txt");
      ASSERT_TRUE(program.request_close());
      const auto status = program.wait_exit(60s);
      ASSERT_TRUE(status) << "the program did not end by itself";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      starts.push_back(kd_test::read_file(folder / "Window.toml"));
    }
    for (const std::string& saved : starts) EXPECT_EQ(saved, window::window_state_to_toml(placed));
  }
  kill(wm, SIGTERM);
  waitpid(wm, nullptr, 0);
  XCloseDisplay(dpy);
  ASSERT_TRUE(managed) << "openbox did not start";
}

}  // namespace
