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
#include "kd_testing/pipelines_compiled.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "support/wait_until.hpp"
#include "surface_read_back.hpp"
#include "kd/ui/ui_plugin.hpp"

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

/// One key going down or up.
struct KeyEvent {
  SDL_Scancode key;
  bool down;
};

/// What a step types: `first` pushed at once, `later` two frames after; its
/// check runs two frames after that, against the camera before the step.
struct Step {
  const char* what;
  std::vector<KeyEvent> first, later;
  std::function<void(const Seen& before, const Seen& now)> check;
};

/// A chord held over two frames: modifiers first down, last up.
Step held(const char* what, const std::vector<SDL_Scancode>& chord, std::function<void(const Seen&, const Seen&)> check) {
  Step s{what, {}, {}, std::move(check)};
  for (SDL_Scancode k : chord) s.first.push_back({k, true});
  for (auto k = chord.rbegin(); k != chord.rend(); ++k) s.later.push_back({*k, false});
  return s;
}

/// Opens a generated document of `pages` pages in the program and runs the
/// steps once its first page has been refitted.
void run_steps(int pages, const std::vector<Step>& steps) {
  kd_test::ScratchFolder work;
  kd_testing::PdfWriter w;
  for (int i = 0; i < pages; ++i) w.add_page({612, 792, kd_testing::content::fill_rect(50, 50, 200, 100, 0, 0, 1), {}});
  ASSERT_TRUE(kd_testing::write_file(work / "doc.pdf", w.build()));
  const std::vector<std::string> argv{"kelvadon", (work / "doc.pdf").string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));

  size_t step = 0;
  int phase = 0;  // frames since the step began
  Seen before;
  const auto deadline = kd_test::wait_deadline();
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
                      for (const KeyEvent& e : s.first) push_key(win, e.key, e.down);
                    } else if (phase == 2) {
                      for (const KeyEvent& e : s.later) push_key(win, e.key, e.down);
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

TEST(CameraKeys, ShortcutsMoveTheDocumentCameraInTheRunningProgram) {
  constexpr float kTol = 1e-3f;
  auto fitted = [](const Seen& b, const Seen& s) {
    (void)b;
    EXPECT_NEAR(s.scale, std::max(612 / s.vw, 792 / s.vh), kTol * s.scale);
    EXPECT_NEAR(s.x, 306.0f, 0.01f);
    EXPECT_NEAR(s.y, -396.0f, 0.01f);
  };
  run_steps(3, {
    held("the first fit on opening", {}, fitted),
    held("Ctrl+2 fills", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_2},
        [](const Seen&, const Seen& s) {
          EXPECT_NEAR(s.scale, std::min(612 / s.vw, 792 / s.vh), kTol * s.scale);
        }),
    held("Ctrl+Down pans 300 pixels down the page", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_DOWN},
        [](const Seen& b, const Seen& s) {
          EXPECT_NEAR(s.y, b.y - 300.0f * b.scale, 0.01f);
          EXPECT_EQ(s.x, b.x);
          EXPECT_EQ(s.scale, b.scale);
        }),
    held("Ctrl+Right pans 300 pixels across", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_RIGHT},
        [](const Seen& b, const Seen& s) {
          // As far as the page clamp lets it.
          const float reach = 612.0f + s.vw * s.scale / 2 - 0.01f * std::min(s.vw, s.vh) * s.scale;
          EXPECT_NEAR(s.x, std::min(b.x + 300.0f * b.scale, reach), 0.01f);
        }),
    held("PageDown shows the next page", {SDL_SCANCODE_PAGEDOWN},
        [](const Seen& b, const Seen& s) { EXPECT_EQ(s.page, b.page + 1); }),
    held("I turns dark mode on", {SDL_SCANCODE_I}, [](const Seen& b, const Seen& s) { EXPECT_NE(s.dark, b.dark); }),
    held("Ctrl+1 fits", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_1}, fitted),
    held("F2 turns the view by 90 degrees", {SDL_SCANCODE_F2},
        [](const Seen&, const Seen& s) { EXPECT_NEAR(s.angle, std::numbers::pi_v<float> / 2, 1e-5f); }),
    held("Ctrl+0 shows actual size", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_0},
        [](const Seen&, const Seen& s) { EXPECT_NEAR(s.scale, 72.0f * s.factor / 96.0f, 1e-6f); }),
    held("Ctrl+= zooms in one step", {SDL_SCANCODE_LCTRL, SDL_SCANCODE_EQUALS},
        [](const Seen& b, const Seen& s) { EXPECT_NEAR(s.scale, b.scale / 1.5f, 1e-6f); }),
  });
}

TEST(CameraKeys, WholeChordsPushedWithinOneFrameAreAllKept) {
  // Every event of a step is pushed at once, so the window layer takes them in
  // one frame: Control is up again before the frame looks at the keys.
  constexpr SDL_Scancode ctrl = SDL_SCANCODE_LCTRL, two = SDL_SCANCODE_2, pgdn = SDL_SCANCODE_PAGEDOWN,
                         eq = SDL_SCANCODE_EQUALS;
  run_steps(4, {
      {"Ctrl+2 typed within a frame fills", {{ctrl, true}, {two, true}, {ctrl, false}, {two, false}}, {},
       [](const Seen&, const Seen& s) { EXPECT_NEAR(s.scale, std::min(612 / s.vw, 792 / s.vh), 1e-3f * s.scale); }},
      {"two PageDowns within a frame go two pages on", {{pgdn, true}, {pgdn, false}, {pgdn, true}, {pgdn, false}},
       {}, [](const Seen& b, const Seen& s) { EXPECT_EQ(s.page, b.page + 2); }},
      {"Ctrl+= twice within a frame zooms in two steps",
       {{ctrl, true}, {eq, true}, {eq, false}, {eq, true}, {eq, false}, {ctrl, false}}, {},
       [](const Seen& b, const Seen& s) { EXPECT_NEAR(s.scale, b.scale / 2.25f, 1e-6f); }},
  });
}

TEST(CameraKeys, PagingAndFillingChangeTheWindowsPicture) {
  // Page 1 white with a red block, page 2 all blue. PageDown must show the blue
  // page, PageUp bring the first picture back exactly, and Ctrl+2 fill the view
  // across so that the page's white reaches both edges of the window.
  kd_test::ScratchFolder work;
  namespace pc = kd_testing::content;
  kd_testing::PdfWriter w;
  w.add_page({612, 792, pc::fill_rect(50, 500, 300, 200, 0.9, 0.1, 0.1), {}});
  w.add_page({612, 792, pc::fill_rect(0, 0, 612, 792, 0.1, 0.2, 0.9), {}});
  ASSERT_TRUE(kd_testing::write_file(work / "doc.pdf", w.build()));
  const std::vector<std::string> argv{"kelvadon", (work / "doc.pdf").string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));
  kd::app::SubApp& render_app = app.render_app();
  render_app.init_resource<kd_test::SurfaceReadBack>();
  render_app.add_systems(kd::app::RenderSchedule, KD_SYSTEM(kd_test::read_back_surface)
                                                      .after(kd::ui::UiDrawSet)
                                                      .before(kd::render::WindowPresentSet));

  const std::vector<std::vector<SDL_Scancode>> chords = {
      {}, {SDL_SCANCODE_PAGEDOWN}, {SDL_SCANCODE_PAGEUP}, {SDL_SCANCODE_LCTRL, SDL_SCANCODE_2}};
  std::vector<kd_test::SurfaceReadBack> pictures;
  size_t step = 0;
  int phase = 0, steady = 0;
  const auto deadline = kd_test::wait_deadline();
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    SDL_Window* win = sdl_window(ctx.world());
                    if (win == nullptr || step >= chords.size()) return;
                    ctx.send_event(kd::window::RequestRedraw{});
                    if (std::chrono::steady_clock::now() > deadline) {
                      ADD_FAILURE() << "no steady picture at step " << step
                                    << (kd_testing::pipelines_compiled(render_app.world()) ? "" : " (pipelines still compiling)");
                      step = chords.size();
                      close_window(win);
                      return;
                    }
                    const auto* doc = ctx.get_resource<Document>();
                    if (step == 0 && (!doc || doc->initial_fit != InitialFit::Refitted)) return;
                    const auto& chord = chords[step];
                    if (phase == 0) for (SDL_Scancode k : chord) push_key(win, k, true);
                    if (phase == 2)
                      for (auto k = chord.rbegin(); k != chord.rend(); ++k) push_key(win, *k, false);
                    // Then the picture must stay the same over three read-backs in a row,
                    // none of them while a pipeline compiles: a picture can stay the same
                    // without what that pipeline draws for longer than three frames.
                    const auto& rb = render_app.world().resource<kd_test::SurfaceReadBack>();
                    const bool compiled = kd_testing::pipelines_compiled(render_app.world());
                    if (phase > 4 && rb.frames > 0 && compiled && pictures.size() == step + 1 &&
                        rb.pixels == pictures.back().pixels)
                      ++steady;
                    else
                      steady = 0;
                    if (phase > 4 && rb.frames > 0) {
                      if (pictures.size() == step + 1) pictures.back() = rb;
                      else pictures.push_back(rb);
                    }
                    ++phase;
                    if (steady == 3) {
                      phase = steady = 0;
                      if (++step == chords.size()) close_window(win);
                    }
                  }));
  app.run();
  ASSERT_EQ(pictures.size(), chords.size());
  const kd_test::SurfaceReadBack &fitted = pictures[0], &next = pictures[1], &back = pictures[2], &filled = pictures[3];
  ASSERT_GT(fitted.width, 0u);
  auto count = [](const kd_test::SurfaceReadBack& p, auto pred) {
    size_t n = 0;
    for (uint32_t y = 0; y < p.height; y += 2)
      for (uint32_t x = 0; x < p.width; x += 2) n += pred(p.rgb(x, y)) ? 1 : 0;
    return n;
  };
  auto red = [](std::array<int, 3> c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; };
  auto blue = [](std::array<int, 3> c) { return c[0] < 60 && c[1] < 90 && c[2] > 200; };
  EXPECT_GT(count(fitted, red), 100u) << "the first page's block";
  EXPECT_EQ(count(fitted, blue), 0u);
  EXPECT_EQ(count(next, red), 0u) << "PageDown left the first page on screen";
  EXPECT_GT(count(next, blue), 1000u) << "PageDown did not show the blue page";
  EXPECT_TRUE(back.pixels == fitted.pixels) << "PageUp did not bring the first picture back exactly";
  // Filled: the page's white at both ends of the axis across which it was fitted.
  auto white = [](std::array<int, 3> c) { return c[0] > 245 && c[1] > 245 && c[2] > 245; };
  const bool wide = double(filled.width) / filled.height > 612.0 / 792.0;
  const uint32_t mx = filled.width / 2, my = filled.height / 2;
  const auto first = wide ? filled.rgb(0, my) : filled.rgb(mx, 0);
  const auto last = wide ? filled.rgb(filled.width - 1, my) : filled.rgb(mx, filled.height - 1);
  EXPECT_TRUE(white(first) && white(last)) << "filled: " << first[0] << "," << first[1] << "," << first[2] << " and "
                                           << last[0] << "," << last[1] << "," << last[2];
  const auto fitted_first = wide ? fitted.rgb(0, my) : fitted.rgb(mx, 0);
  EXPECT_FALSE(white(fitted_first)) << "fitted, the window's edge shows the background";
}

}  // namespace
