// A chord typed by a real X client, xdotool at its own default speed (Control
// down, the key down, Control up, the key up, a few milliseconds apart), goes
// through the X server, SDL and the keybindings of the assembled program; the
// view must end filled, in the camera and in the window's picture.
// It runs on an X server of its own (kd_testing/private_x_server.hpp).
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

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
#include "kd_testing/pipelines_compiled.hpp"
#include "kd_testing/private_x_server.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "surface_read_back.hpp"

namespace {

using kd_core::plugins::document::Document;
using kd_core::plugins::document::InitialFit;

[[maybe_unused]] const bool env_set = (kd_test::process_data_home(), true);

using kd_testing::run;

TEST(TypedChord, CtrlTwoTypedByXdotoolFillsTheView) {
  if (!kd_testing::on_private_x_server()) return;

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
                      // The filled picture is read a few frames after the keys: by then
                      // nothing may be left to compile, or the page's white could be missing.
                      if (!kd_testing::pipelines_compiled(app)) return;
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
