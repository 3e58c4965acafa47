// Wake-ups from other threads while windows come and go; needs an X display.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/sdl_backend.hpp"

// After the project's headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>

extern char** environ;

namespace {

constexpr const char* child_variable = "KD_LATE_WAKE_UP_CHILD";

// A worker keeps pushing events, as the file watcher does through the loop's proxy,
// while the main thread waits in short spans and destroys the window it waited on.
// A wake-up still on its way to a destroyed window fails on the server; unless that
// failure is handled, Xlib ends the process when it reads it, at the latest when SDL
// quits at exit.
[[noreturn]] void windows_come_and_go() {
  auto backend = kd::window::detail::SdlBackend::start();
  if (!backend) std::_Exit(3);
  const Uint32 type = (*backend)->wake_up_type();
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop.load()) {
      SDL_Event event{};
      event.type = type;
      SDL_PushEvent(&event);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  SDL_Window* staying = SDL_CreateWindow("staying", 0, 0, 32, 32, 0);
  for (int round = 0; round < 300; ++round) {
    SDL_Window* window = SDL_CreateWindow("passing", 0, 0, 64, 64, 0);
    SDL_Event event;
    for (int wait = 0; wait < 20; ++wait) {
      while (SDL_PollEvent(&event)) {
      }
      SDL_WaitEventTimeout(&event, 1);
    }
    SDL_DestroyWindow(window);
  }
  stop.store(true);
  pusher.join();
  SDL_DestroyWindow(staying);
  backend->reset();
  std::exit(0);  // SDL quits at exit and reads what the server answered
}

// A request of `request` kind to a window this connection made and destroyed, then a
// round trip so that the error is read now.
[[noreturn]] void request_to_destroyed_window(bool send_event) {
  auto backend = kd::window::detail::SdlBackend::start();
  if (!backend) std::_Exit(3);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) std::_Exit(4);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
  XDestroyWindow(display, window);
  if (send_event) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.format = 32;
    XSendEvent(display, window, False, NoEventMask, &event);
  } else {
    XMapWindow(display, window);
  }
  XSync(display, False);
  XCloseDisplay(display);
  std::exit(0);
}

// The children are this program started again; they never reach the tests.
const bool is_child = [] {
  const char* scenario = std::getenv(child_variable);
  if (scenario == nullptr) return false;
  const std::string name = scenario;
  if (name == "come-and-go") windows_come_and_go();
  if (name == "send-event") request_to_destroyed_window(true);
  if (name == "map-window") request_to_destroyed_window(false);
  std::_Exit(5);
}();

struct Case {
  const char* scenario;
  int copies;  // at once: the race needs the server busy; a lone process loses it rarely
  bool survives;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario; }

class LateWakeUp : public testing::TestWithParam<Case> {};

TEST_P(LateWakeUp, OnlyAWakeUpToADestroyedWindowIsForgiven) {
  ASSERT_FALSE(is_child);
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
  const Case& c = GetParam();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(child_variable) + "=" + c.scenario);
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  std::vector<pid_t> pids;
  for (int i = 0; i < c.copies; ++i) {
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child " << pid << " was killed by signal " << WTERMSIG(status);
    // Xlib's default handler ends the process with 1; 3 and more are the child's own failures.
    ASSERT_LT(WEXITSTATUS(status), 3) << "child " << pid << " could not set up";
    if (c.survives) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid << " was ended by an X error";
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1) << "child " << pid << " outlived an X error it should not";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Window, LateWakeUp,
                         testing::Values(Case{"come-and-go", 6, true}, Case{"send-event", 1, true},
                                         Case{"map-window", 1, false}),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.scenario;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
