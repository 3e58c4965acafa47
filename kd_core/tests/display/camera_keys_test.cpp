// The assembled program on the display (Xvfb in CI) opens a generated document
// given on the command line; key presses pushed into SDL's event queue then move
// the document camera through the real keybindings and camera handler, and the
// camera is checked after each against the window's own viewport.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "app.hpp"
#include "kd/render/camera.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "scratch_folder.hpp"
#include "sdl_window_events.hpp"

namespace fs = std::filesystem;
using kd_core::plugins::document::Document;
using kd_core::plugins::document::InitialFit;
using kd_core::plugins::document::LoadState;

namespace {

using kd_test::close_window;
using kd_test::push_key;
using kd_test::sdl_window;

[[maybe_unused]] const bool env_set = (kd_test::process_data_home(), true);

/// The camera as the checks read it.
struct Seen {
  float x = 0, y = 0, angle = 0, scale = 0, vw = 0, vh = 0, factor = 1;
  bool dark = false;
  uint64_t page = 0;
};

Seen look(kd::app::World& world) {
  using kd_core::plugins::telvo_render::camera_effects::TelvoCameraEffects;
  Seen s;
  for (auto [e, cam, tf, proj, fx] : world.query<const kd::render::Camera, const kd::render::Transform,
                                                 const kd::render::OrthographicProjection, const TelvoCameraEffects>()) {
    s.x = tf.translation.x;
    s.y = tf.translation.y;
    s.angle = kd_core::plugins::telvo_app::camera::camera_angle(tf.rotation);
    s.scale = proj.scale;
    s.dark = fx.dark_mode;
    if (auto r = cam.logical_viewport_rect()) {
      s.vw = r->width();
      s.vh = r->height();
    }
    if (cam.computed_target) s.factor = cam.computed_target->scale_factor;
  }
  if (const auto* d = world.get_resource<Document>()) s.page = d->current_page;
  return s;
}

TEST(CameraKeys, ShortcutsMoveTheDocumentCameraInTheRunningProgram) {
  kd_test::ScratchFolder work;
  kd_testing::PdfWriter w;
  for (int i = 0; i < 3; ++i) w.add_page({612, 792, kd_testing::content::fill_rect(50, 50, 200, 100, 0, 0, 1), {}});
  ASSERT_TRUE(kd_testing::write_file(work / "doc.pdf", w.build()));
  const std::vector<std::string> argv{"kelvadon", (work / "doc.pdf").string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));

  // Each step presses its chord (modifiers first), releases it two frames later
  // and checks the camera two frames after that against the one before.
  struct Step {
    const char* what;
    std::vector<SDL_Scancode> chord;
    std::function<void(const Seen& before, const Seen& now)> check;
  };
  constexpr float kTol = 1e-3f;
  auto fitted = [](const Seen& b, const Seen& s) {
    (void)b;
    EXPECT_NEAR(s.scale, std::max(612 / s.vw, 792 / s.vh), kTol * s.scale);
    EXPECT_NEAR(s.x, 306.0f, 0.01f);
    EXPECT_NEAR(s.y, -396.0f, 0.01f);
  };
  const std::vector<Step> steps = {
      {"the first fit on opening", {}, fitted},
      {"Ctrl+2 fills", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_2},
       [](const Seen&, const Seen& s) {
         EXPECT_NEAR(s.scale, std::min(612 / s.vw, 792 / s.vh), kTol * s.scale);
       }},
      {"Ctrl+Down pans 300 pixels down the page", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_DOWN},
       [](const Seen& b, const Seen& s) {
         EXPECT_NEAR(s.y, b.y - 300.0f * b.scale, 0.01f);
         EXPECT_EQ(s.x, b.x);
         EXPECT_EQ(s.scale, b.scale);
       }},
      {"Ctrl+Right pans 300 pixels across", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_RIGHT},
       [](const Seen& b, const Seen& s) {
         // As far as the page clamp lets it.
         const float reach = 612.0f + s.vw * s.scale / 2 - 0.01f * std::min(s.vw, s.vh) * s.scale;
         EXPECT_NEAR(s.x, std::min(b.x + 300.0f * b.scale, reach), 0.01f);
       }},
      {"PageDown shows the next page", {SDL_SCANCODE_PAGEDOWN},
       [](const Seen& b, const Seen& s) { EXPECT_EQ(s.page, b.page + 1); }},
      {"I turns dark mode on", {SDL_SCANCODE_I}, [](const Seen& b, const Seen& s) { EXPECT_NE(s.dark, b.dark); }},
      {"Ctrl+1 fits", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_1}, fitted},
      {"F2 turns the view by 90 degrees", {SDL_SCANCODE_F2},
       [](const Seen&, const Seen& s) { EXPECT_NEAR(s.angle, std::numbers::pi_v<float> / 2, 1e-5f); }},
      {"Ctrl+0 shows actual size", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_0},
       [](const Seen&, const Seen& s) { EXPECT_NEAR(s.scale, 72.0f * s.factor / 96.0f, 1e-6f); }},
      {"Ctrl+= zooms in one step", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_EQUALS},
       [](const Seen& b, const Seen& s) { EXPECT_NEAR(s.scale, b.scale / 1.5f, 1e-6f); }},
  };

  size_t step = 0;
  int phase = 0;  // frames since the step began
  Seen before;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    SDL_Window* win = sdl_window(ctx.world());
                    if (win == nullptr) return;
                    ctx.send_event(kd::window::RequestRedraw{});
                    if (std::chrono::steady_clock::now() > deadline) {
                      ADD_FAILURE() << "stopped at step " << step << " (the document never settled)";
                      step = steps.size();
                      close_window(win);
                      return;
                    }
                    if (step >= steps.size()) return;
                    if (step == 0 && phase == 0) {
                      // Wait for the refit made once the first page is complete in a shown window.
                      const auto* doc = ctx.get_resource<Document>();
                      if (!doc || doc->load_state != LoadState::Loaded || doc->initial_fit != InitialFit::Refitted)
                        return;
                    }
                    const Step& s = steps[step];
                    if (phase == 0) {
                      before = look(ctx.world());
                      for (SDL_Scancode k : s.chord) push_key(win, k, true);
                    } else if (phase == 2) {
                      for (auto k = s.chord.rbegin(); k != s.chord.rend(); ++k) push_key(win, *k, false);
                    } else if (phase == 4) {
                      SCOPED_TRACE(s.what);
                      s.check(before, look(ctx.world()));
                      phase = -1;
                      if (++step == steps.size()) close_window(win);
                    }
                    ++phase;
                  }));
  app.run();
  EXPECT_EQ(step, steps.size());
}

}  // namespace
