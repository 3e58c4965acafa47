// A chord typed by a real X client, xdotool at its own default speed (Control
// down, the key down, Control up, the key up, a few milliseconds apart), goes
// through the X server, SDL and the keybindings of the assembled program; the
// view must end filled, in the camera and in the window's picture.
//
// The test runs an X server of its own: typed keys go to the focused window,
// and every window that another test shows on a shared display takes the focus.
#include <SDL2/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "surface_read_back.hpp"

extern char** environ;

namespace {

using kd_core::plugins::document::Document;
using kd_core::plugins::document::InitialFit;

[[maybe_unused]] const bool env_set = (kd_test::process_data_home(), true);

/// How a spawned program's output goes: away, or to the test's own.
enum class Output { Quiet, Shown };

/// Starts `args` with `env` (this process's when empty) and `close_fd` closed;
/// -1 when it cannot. Other descriptors are inherited.
pid_t spawn(const std::vector<std::string>& args, Output output, const std::vector<std::string>& env = {},
            int close_fd = -1) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::Quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

/// Runs `args` to its end; its exit status, or -1.
int run(const std::vector<std::string>& args, Output output = Output::Quiet, const std::vector<std::string>& env = {}) {
  const pid_t pid = spawn(args, output, env);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// An Xvfb of this test alone, on a display number the server picks itself.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                  "1280x800x24"},
                 Output::Quiet, {}, fds[0]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty() && c == '\n') display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  /// ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Set in the process that runs the test's body, to the display it runs on.
constexpr const char* kOnPrivateServer = "KD_TEST_PRIVATE_X_SERVER";

TEST(TypedChord, CtrlTwoTypedByXdotoolFillsTheView) {
  // SDL keeps the display it first opened until the process ends: the body runs
  // in a process of its own, on a server that outlives that process.
  if (std::getenv(kOnPrivateServer) == nullptr) {
    PrivateXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    env.push_back("DISPLAY=" + x.display());
    env.push_back(std::string(kOnPrivateServer) + "=" + x.display());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    EXPECT_EQ(run({"/proc/self/exe", filter}, Output::Shown, env), 0) << "the test failed on " << x.display();
    return;
  }

  // A white page with a small block in its middle: filled, its white meets both
  // edges of the window across the axis it was fitted by.
  kd_test::ScratchFolder work;
  kd_testing::PdfWriter w;
  w.add_page({612, 792, kd_testing::content::fill_rect(256, 346, 100, 100, 0.1, 0.2, 0.9), {}});
  ASSERT_TRUE(kd_testing::write_file(work / "doc.pdf", w.build()));
  const std::vector<std::string> argv{"kelvadon", (work / "doc.pdf").string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));
  const kd_test::SurfaceReadBack& picture =
      kd_test::install_surface_read_back(app, kd::ui::UiDrawSet, kd::render::WindowPresentSet);

  enum class Phase { Opening, Typing, Settling, Done };
  Phase phase = Phase::Opening;
  std::atomic<bool> typed{false};
  std::atomic<int> xdotool_status{-2};
  std::thread typist;
  kd_test::SurfaceReadBack fitted;
  float fitted_scale = 0, filled_scale = 0, vw = 0, vh = 0;
  int settle_frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);

  auto camera = [](kd::app::World& world, float& scale, float& w, float& h) {
    using kd_core::plugins::telvo_render::camera_effects::TelvoCameraEffects;
    for (auto [e, cam, proj, fx] : world.query<const kd::render::Camera, const kd::render::OrthographicProjection,
                                               const TelvoCameraEffects>()) {
      scale = proj.scale;
      if (auto r = cam.logical_viewport_rect()) {
        w = r->width();
        h = r->height();
      }
    }
  };
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    SDL_Window* win = kd_test::sdl_window(ctx.world());
                    if (win == nullptr || phase == Phase::Done) return;
                    if (std::chrono::steady_clock::now() > deadline) {
                      ADD_FAILURE() << "stopped in phase " << int(phase);
                      phase = Phase::Done;
                      kd_test::close_window(win);
                      return;
                    }
                    if (phase == Phase::Opening) {
                      ctx.send_event(kd::window::RequestRedraw{});
                      const auto* doc = ctx.get_resource<Document>();
                      const auto* window = ctx.world().get<kd::window::Window>(*kd::window::primary_window(ctx.world()));
                      if (!doc || doc->initial_fit != InitialFit::Refitted || !window || !window->has_focus ||
                          picture.frames < 3)
                        return;
                      fitted = picture;
                      camera(ctx.world(), fitted_scale, vw, vh);
                      // No more redraws: the program idles as it does for a person,
                      // and the typed keys themselves wake it.
                      phase = Phase::Typing;
                      const kd::window::EventLoopProxy proxy = ctx.resource<kd::window::EventLoopProxy>();
                      typist = std::thread([&, proxy] {
                        xdotool_status = run({"xdotool", "key", "ctrl+2"});
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        typed = true;
                        proxy.send_wake_up();
                      });
                      return;
                    }
                    if (phase == Phase::Typing && !typed) return;
                    phase = Phase::Settling;
                    // A few more frames, so that the picture read back is the filled one.
                    ctx.send_event(kd::window::RequestRedraw{});
                    if (++settle_frames < 4) return;
                    camera(ctx.world(), filled_scale, vw, vh);
                    phase = Phase::Done;
                    kd_test::close_window(win);
                  }));
  app.run();
  if (typist.joinable()) typist.join();

  ASSERT_EQ(xdotool_status.load(), 0) << "xdotool failed";
  ASSERT_EQ(phase, Phase::Done);
  ASSERT_GT(vw, 0.0f);
  // Filled: the page's shorter fit, so that it covers the view across.
  EXPECT_NEAR(fitted_scale, std::max(612 / vw, 792 / vh), 1e-3f * fitted_scale);
  EXPECT_NEAR(filled_scale, std::min(612 / vw, 792 / vh), 1e-3f * filled_scale) << "Ctrl+2 did not fill the view";

  ASSERT_GT(picture.width, 0u);
  ASSERT_EQ(picture.width, fitted.width);
  auto white = [](std::array<int, 3> c) { return c[0] > 245 && c[1] > 245 && c[2] > 245; };
  const bool wide = double(picture.width) / picture.height > 612.0 / 792.0;
  const uint32_t mx = picture.width / 2, my = picture.height / 2;
  auto edges = [&](const kd_test::SurfaceReadBack& p) {
    return wide ? std::pair{p.rgb(0, my), p.rgb(p.width - 1, my)} : std::pair{p.rgb(mx, 0), p.rgb(mx, p.height - 1)};
  };
  EXPECT_FALSE(white(edges(fitted).first)) << "fitted, the window's edge shows the background";
  const auto [first, last] = edges(picture);
  EXPECT_TRUE(white(first) && white(last)) << "the filled page does not reach both edges: " << first[0] << ","
                                           << first[1] << "," << first[2] << " and " << last[0] << "," << last[1]
                                           << "," << last[2];
}

}  // namespace
