// The assembled program opened on its own executable shows the built-in picture
// with the animated effect: frames keep coming with no input and the picture
// changes between them; once another document is opened the effect is off and
// the loop goes back to waiting for events.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "kd/render/window_surfaces.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "kd_testing/pipelines_compiled.hpp"
#include "plugins/document/document.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "support/wait_until.hpp"
#include "surface_read_back.hpp"
#include "utils/actions.hpp"
#include "utils/executable_path.hpp"

namespace fs = std::filesystem;
using kd_core::plugins::document::Document;
using kd_core::plugins::document::LoadState;
using Clock = std::chrono::steady_clock;

namespace {

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

// Events the display sends (not the program's own wake-ups): other tests' windows
// on the same display keep sending some, and each may start a frame.
std::atomic<int> g_display_events{0};
int count_display_event(void*, SDL_Event* e) {
  // SDL's own marker, queued at each poll, is no event from the display.
  if (e->type < SDL_USEREVENT && e->type != SDL_POLLSENTINEL) ++g_display_events;
  return 0;
}

TEST(KokoroWindow, TheBuiltInPictureAnimatesWithoutInputAndAnotherDocumentStopsIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
  kd_test::ScratchFolder work;
  const fs::path other = work / "other.pdf";
  kd_testing::PdfWriter w;
  w.add_page({300, 200, kd_testing::content::fill_rect(20, 20, 100, 60, 0.2, 0.4, 0.8), {}});
  ASSERT_TRUE(kd_testing::write_file(other, w.build()));
  const auto exe = kd_core::utils::executable_path();
  ASSERT_TRUE(exe);

  const std::vector<std::string> argv{"kelvadon", exe->string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));
  const kd_test::SurfaceReadBack& rb =
      kd_test::install_surface_read_back(app, kd::ui::UiDrawSet, kd::render::WindowPresentSet);
  const kd::window::EventLoopProxy proxy = app.world().resource<kd::window::EventLoopProxy>();

  // The probe asks for no redraw itself: every frame after the picture has
  // loaded comes from the effect (or from the watchdog's wake-ups, which only
  // come while loading and once at the end of each measured span).
  enum class Phase { Loading, Animating, Switching, Idle, Done };
  std::atomic<Phase> phase{Phase::Loading};
  std::atomic<Clock::rep> since{0};
  constexpr auto span = std::chrono::seconds(2);
  constexpr auto animating_limit = std::chrono::seconds(30);
  auto elapsed = [&] { return Clock::now() - Clock::time_point(Clock::duration(since.load())); };
  int frames_at = 0, animated_frames = 0, idle_frames = -1;
  // Frames that came with no event from the display: only the effect makes those
  // (and the watchdog's wake-ups).
  int quiet_frames = 0, events_at_last_frame = 0, frames_at_last_look = 0;
  const auto count_quiet_frames = [&] {
    if (rb.frames == frames_at_last_look) return;
    const int events = g_display_events.load();
    if (events == events_at_last_frame) quiet_frames += rb.frames - frames_at_last_look;
    events_at_last_frame = events;
    frames_at_last_look = rb.frames;
  };
  SDL_AddEventWatch(count_display_event, nullptr);
  std::vector<std::byte> first_picture;
  bool picture_changed = false;
  std::atomic<bool> stop_watchdog{false};
  const auto deadline = kd_test::wait_deadline();
  std::thread watchdog([&] {
    Clock::rep woken_for = -1;  // the span whose end was woken for
    while (!stop_watchdog) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const Phase p = phase.load();
      const bool span_over = (p == Phase::Animating || p == Phase::Idle) && elapsed() >= span && woken_for != since;
      if (span_over) woken_for = since;
      const bool too_long = p == Phase::Animating && elapsed() >= animating_limit;
      if (p == Phase::Loading || p == Phase::Switching || span_over || too_long || Clock::now() > deadline)
        proxy.send_wake_up();
    }
  });
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    SDL_Window* window = kd_test::sdl_window(ctx.world());
                    if (window == nullptr || phase == Phase::Done) return;
                    if (Clock::now() > deadline) {
                      ADD_FAILURE() << "stuck in phase " << int(phase.load());
                      phase = Phase::Done;
                      kd_test::close_window(window);
                      return;
                    }
                    const auto* doc = ctx.get_resource<Document>();
                    const bool loaded = doc && doc->load_state == LoadState::Loaded;
                    auto start_span = [&](Phase next) {
                      frames_at = frames_at_last_look = rb.frames;
                      events_at_last_frame = g_display_events.load();
                      quiet_frames = 0;
                      since = Clock::now().time_since_epoch().count();
                      phase = next;
                    };
                    switch (phase.load()) {
                      case Phase::Loading:
                        if (loaded && doc->path == exe->string() && rb.frames > 0) {
                          first_picture = rb.pixels;
                          start_span(Phase::Animating);
                        }
                        break;
                      case Phase::Animating:
                        picture_changed |= rb.pixels != first_picture;
                        count_quiet_frames();
                        // At least the span, and as long as a loaded machine needs for the frames.
                        if ((elapsed() >= span && quiet_frames >= 5 && picture_changed) ||
                            elapsed() >= animating_limit) {
                          animated_frames = quiet_frames;
                          ctx.world().resource_mut<kd_core::utils::Action<kd_core::utils::LoadDocument>>().set({other});
                          start_span(Phase::Switching);
                        }
                        break;
                      case Phase::Switching:
                        // Loaded, its pipelines compiled (each one that ends wakes a frame), and
                        // half a second for what the load itself asked to redraw.
                        if (!(loaded && doc->path == other.string() && kd_testing::pipelines_compiled(app)))
                          since = Clock::now().time_since_epoch().count();
                        else if (elapsed() >= std::chrono::milliseconds(500)) start_span(Phase::Idle);
                        break;
                      case Phase::Idle:
                        count_quiet_frames();
                        if (elapsed() >= span) {
                          idle_frames = rb.frames - frames_at;
                          phase = Phase::Done;
                          kd_test::close_window(window);
                        }
                        break;
                      case Phase::Done:
                        break;
                    }
                  }));
  app.run();
  SDL_DelEventWatch(count_display_event, nullptr);
  stop_watchdog = true;
  watchdog.join();

  // With no input the effect alone keeps the frames coming, however slowly.
  EXPECT_GE(animated_frames, 5) << "the effect did not keep the view redrawing";
  EXPECT_TRUE(picture_changed) << "the picture did not move";
  // Without the effect: the watchdog's one wake-up, and at most a stray event or two.
  EXPECT_GE(idle_frames, 0) << "the idle span never ended";
  EXPECT_LE(quiet_frames, 3) << "the view kept redrawing after the effect was switched off (" << idle_frames
                             << " frames in all)";
}

}  // namespace
