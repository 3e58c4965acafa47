// The running program asked to end, by its window's close request or by
// SIGTERM, while a long document is still loading: it ends by itself with
// status 0, logs no error, and leaves the user's files whole: the settings
// as they were, the recent files with the new document in front, and the
// window's placement as it last was on screen (resized from the one it
// started with, so the file shows the save made on the way out).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kd_testing/pdf_writer.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/settings_file.hpp"
#include "plugins/telvo_app/window/window_state.hpp"
#include "support/scratch_folder.hpp"
// Last: Xlib's macros.
#include "program_window.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace settings = kd_core::plugins::telvo_app::settings;
namespace window = kd_core::plugins::telvo_app::window;

namespace {

// Long enough that its load is still running well after it has started.
constexpr int kPages = 600;

TEST(ProgramExit, EndsCleanlyMidLoadKeepingWhatItSaves) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs a display";
  ASSERT_TRUE(kd_test::output_of({"xdotool", "version"})) << "xdotool is needed";
  kd_test::ScratchFolder work;
  const fs::path document = work / "long.pdf";
  ASSERT_TRUE(kd_testing::write_file(document, kd_testing::typeset_manual(kPages)));

  // What a user had before: settings of their own, a recent file, a placement.
  settings::AppSettings own;
  own.fit_margin = 12.0f;
  own.enable_dark_mode_by_default = true;
  const auto own_text = settings::settings_to_toml(own);
  ASSERT_TRUE(own_text);
  const fs::path earlier = work / "earlier.pdf";
  const window::WindowState placement{40, 30, 640, 480, false};

  // Held across both cases: a server whose last client leaves resets, and the
  // second program would start while it does.
  Display* held = XOpenDisplay(display);
  ASSERT_NE(held, nullptr) << "cannot connect to " << display;
  const std::unique_ptr<Display, int (*)(Display*)> hold(held, XCloseDisplay);

  struct Case {
    const char* how;
    bool signal;
  } cases[] = {{"close request", false}, {"SIGTERM", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const fs::path data = work / (std::string("data-") + (c.signal ? "signal" : "close"));
    const fs::path folder = data / "Kelvadon";
    fs::create_directories(folder);
    kd_test::write_file(folder / "Settings.toml", *own_text);
    kd_test::write_file(folder / "Recent.txt", earlier.string() + "\n");
    kd_test::write_file(folder / "Window.toml", window::window_state_to_toml(placement));
    const fs::path log_path = folder / "Log.txt";

    kd_test::ProgramWindow program({KD_KELVADON_EXE, document.string()}, data, display);
    ASSERT_TRUE(program.found()) << program.why_not_found() << "\n" << kd_test::read_file(log_path);
    ASSERT_TRUE(kd_test::poll_until(std::chrono::steady_clock::now() + 60s, [&] {
      return kd_test::read_file(log_path).find("Opened document") != std::string::npos;
    })) << kd_test::read_file(log_path);
    const std::pair<int, int> resized{700, 500};
    ASSERT_TRUE(kd_test::output_of({"xdotool", "windowsize", std::to_string(program.window()),
                                    std::to_string(resized.first), std::to_string(resized.second)}));
    ASSERT_TRUE(kd_test::poll_until(std::chrono::steady_clock::now() + 10s, [&] { return program.size() == resized; }));
    ASSERT_TRUE(c.signal ? program.signal(SIGTERM) : program.request_close());

    // Bounded only so that a hang fails instead of stalling the suite.
    const auto status = program.wait_exit(120s);
    ASSERT_TRUE(status) << "the program did not end by itself";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);

    const std::string log = kd_test::read_file(log_path);
    ASSERT_EQ(log.find("Document loaded in"), std::string::npos) << "the load ended before the close\n" << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("[panic]"), std::string::npos) << log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the log's last line is cut";

    EXPECT_EQ(kd_test::read_file(folder / "Settings.toml"), *own_text);
    EXPECT_EQ(kd_test::read_file(folder / "Recent.txt"), document.string() + "\n" + earlier.string() + "\n");
    const std::string placed = kd_test::read_file(folder / "Window.toml");
    const auto saved = window::window_state_from_toml(placed);
    ASSERT_TRUE(saved) << placed;
    EXPECT_EQ(placed, window::window_state_to_toml(*saved)) << "not the five lines the program writes";
    EXPECT_EQ(int(saved->width), resized.first);
    EXPECT_EQ(int(saved->height), resized.second);
  }
}

}  // namespace
