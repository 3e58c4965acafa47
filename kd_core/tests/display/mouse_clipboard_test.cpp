// The assembled program on the display (Xvfb in CI) with a generated document:
// mouse and key events pushed into SDL's queue drag a selection across a line
// in Select mode, copy it with Ctrl+C (read back by xclip, another X client),
// click an internal link and come back with Alt+Left; a held Space shows the
// closed hand of Pan mode.
// Other tests' windows come and go on the same display: a new one takes the
// keyboard focus (the program lets go of held keys) or passes under the pointer
// (the program forgets where the cursor is, then takes the display's pointer as
// the cursor). A step that went wrong while that happened is done again; one
// that goes wrong undisturbed fails.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "kd/render/camera.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/window.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/mouse/mouse_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
using kd_core::plugins::document::Document;
using kd_core::plugins::document::InitialFit;
using kd_core::plugins::document::LoadState;
namespace mouse = kd_core::plugins::telvo_app::mouse;

namespace {

using kd_test::close_window;
using kd_test::push_key;
using kd_test::sdl_window;

[[maybe_unused]] const bool env_set = (kd_test::process_data_home(), true);

void push_motion(SDL_Window* window, float x, float y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = SDL_GetWindowID(window);
  e.motion.x = int(std::lround(x));
  e.motion.y = int(std::lround(y));
  SDL_PushEvent(&e);
}

void push_button(SDL_Window* window, uint8_t button, bool down, float x, float y) {
  // The cursor is put there again first: another test's window passing over this
  // one on the shared display makes SDL report the cursor as gone.
  push_motion(window, x, y);
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = SDL_GetWindowID(window);
  e.button.button = button;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = int(std::lround(x));
  e.button.y = int(std::lround(y));
  SDL_PushEvent(&e);
}

/// Frame `phase` (1 to 4) of typing `key` with `modifier` held: modifier down,
/// key down, key up, modifier up, one event a frame.
void push_chord_step(SDL_Window* window, int phase, SDL_Scancode modifier, SDL_Scancode key) {
  if (phase == 1) push_key(window, modifier, true);
  if (phase == 2) push_key(window, key, true);
  if (phase == 3) push_key(window, key, false);
  if (phase == 4) push_key(window, modifier, false);
}

/// Where a PDF point (y up) of the shown 612 x 792 page is in the window, from
/// the document camera as it is now (no rotation).
std::optional<std::pair<float, float>> window_point(kd::app::World& world, float pdf_x, float pdf_y) {
  using kd_core::plugins::telvo_render::camera_effects::TelvoCameraEffects;
  for (auto [e, cam, tf, proj, fx] : world.query<const kd::render::Camera, const kd::render::Transform,
                                                 const kd::render::OrthographicProjection, const TelvoCameraEffects>()) {
    const auto r = cam.logical_viewport_rect();
    if (!r) return std::nullopt;
    const float wx = pdf_x, wy = pdf_y - 792.0f;  // world: y up, the page below y = 0
    const float nx = (wx - tf.translation.x) / proj.area.max.x, ny = (wy - tf.translation.y) / proj.area.max.y;
    return std::pair{r->min.x + (nx + 1) / 2 * r->width(), r->min.y + (1 - ny) / 2 * r->height()};
  }
  return std::nullopt;
}

TEST(MouseSession, DragSelectCopyAndALinkThereAndBack) {
  kd_test::ScratchFolder work;
  namespace pc = kd_testing::content;
  kd_testing::PdfWriter w;
  w.add_page({612, 792,
              pc::text(72, 700, 36, "Hello World") + pc::text(72, 400, 36, "Second line"),
              {{72, 100, 300, 160, 2, "", ""}}});
  w.add_page({612, 792, pc::text(72, 700, 36, "Not this page"), {}});
  w.add_page({612, 792, pc::text(72, 700, 36, "Target page"), {}});
  ASSERT_TRUE(kd_testing::write_file(work / "doc.pdf", w.build()));
  const std::vector<std::string> argv{"kelvadon", (work / "doc.pdf").string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));

  enum class Stage { Wait, Drag, Copy, Read, Link, Back, Grab, Done };
  Stage stage = Stage::Wait;
  int phase = 0, steady = 0, link_tries = 0;
  std::future<std::string> clipboard;
  std::string copied;
  std::optional<std::string> selected;
  uint64_t page_after_link = 0, page_after_back = 99;
  bool grab_shown = false, grab_gone = false, grab_at_frame_start = false;
  app.add_systems(kd::app::PreUpdate, kd::app::system("cursor probe", [&](kd::app::SystemContext&) {
                                        grab_at_frame_start = SDL_GetCursor() == mouse::grabbing_cursor();
                                      })
                                          .after(kd::ui::UiBeginSet)
                                          .on_main_thread());
  std::pair<float, float> from{}, to{}, link{};
  bool disturbed = false;
  int redone = 0;
  const auto begin = [&](Stage next) {
    stage = next;
    phase = 0;
    disturbed = false;
  };
  // Goes back to the start of `again` when the step was disturbed.
  const auto redo_if_disturbed = [&](Stage again) {
    if (!disturbed || redone >= 20) return false;
    ++redone;
    begin(again);
    return true;
  };
  const auto deadline = kd_test::wait_deadline();
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
    SDL_Window* win = sdl_window(ctx.world());
    for (const auto* e : ctx.read_events<kd::window::WindowFocused>()) disturbed |= !e->focused;
    disturbed |= !ctx.read_events<kd::window::CursorLeft>().empty();
    // Entering again, SDL reports the display's own pointer, wherever it is.
    disturbed |= !ctx.read_events<kd::window::CursorEntered>().empty();
    if (win == nullptr || stage == Stage::Done) return;
    ctx.send_event(kd::window::RequestRedraw{});
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "stopped at stage " << int(stage);
      stage = Stage::Done;
      close_window(win);
      return;
    }
    const auto* doc = ctx.get_resource<Document>();
    ++phase;
    switch (stage) {
      case Stage::Wait: {
        if (!doc || doc->load_state != LoadState::Loaded || doc->initial_fit != InitialFit::Refitted ||
            !doc->page_text.document)
          return;
        // The view must have settled (a late resize refits it): the same points five frames in a row.
        const auto a = window_point(ctx.world(), 60, 712), b = window_point(ctx.world(), 350, 710);
        const auto l = window_point(ctx.world(), 180, 130);
        if (!a || !b || !l) return;
        if (*a != from || *b != to || *l != link) steady = 0;
        from = *a, to = *b, link = *l;
        if (++steady < 5) return;
        begin(Stage::Drag);
        return;
      }
      case Stage::Drag:
        // Press, move past the threshold in two steps, release.
        if (phase == 1) push_motion(win, from.first, from.second);
        if (phase == 2) push_button(win, SDL_BUTTON_LEFT, true, from.first, from.second);
        if (phase == 3) push_motion(win, from.first + 10, from.second);
        if (phase == 4) push_motion(win, to.first, to.second);
        if (phase == 5) push_button(win, SDL_BUTTON_LEFT, false, to.first, to.second);
        if (phase == 7) {
          if (doc && doc->selection) selected = doc->selection->text;
          if (selected != "Hello World" && redo_if_disturbed(Stage::Drag)) return;
          begin(Stage::Copy);
        }
        return;
      case Stage::Copy:
        push_chord_step(win, phase, SDL_SCANCODE_LCTRL, SDL_SCANCODE_C);
        if (phase == 6) {
          // The program answers xclip's request from its own loop, so the read runs beside it.
          clipboard = std::async(std::launch::async, [] {
            std::string out;
            FILE* p = popen("timeout 20 xclip -o -selection clipboard 2>/dev/null", "r");
            if (p == nullptr) return std::string("<xclip did not start>");
            char buf[256];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            pclose(p);
            return out;
          });
          stage = Stage::Read;
          phase = 0;
        }
        return;
      case Stage::Read:
        if (clipboard.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return;
        copied = clipboard.get();
        if (copied != selected && redo_if_disturbed(Stage::Copy)) return;
        begin(Stage::Link);
        return;
      case Stage::Link:
        // Press and release reach the program in one frame: no real pointer event
        // from another window on the shared display can come between them. A click
        // that left the page as it was is tried twice more.
        if (phase == 1) push_motion(win, link.first, link.second);
        if (phase == 3) {
          push_button(win, SDL_BUTTON_LEFT, true, link.first, link.second);
          push_button(win, SDL_BUTTON_LEFT, false, link.first, link.second);
        }
        if (phase == 8) {
          page_after_link = doc ? doc->current_page : 99;
          if (page_after_link == 0 && ++link_tries < 3) {
            phase = 0;
            return;
          }
          stage = Stage::Back;
          phase = 0;
        }
        return;
      case Stage::Back:
        push_chord_step(win, phase, SDL_SCANCODE_LALT, SDL_SCANCODE_LEFT);
        if (phase == 8) {
          page_after_back = doc ? doc->current_page : 99;
          if (page_after_back != 0 && redo_if_disturbed(Stage::Back)) return;
          begin(Stage::Grab);
        }
        return;
      case Stage::Grab:
        // Holding Space gives Pan mode: SDL shows the closed hand, and the UI's arrow after.
        if (phase == 1) push_motion(win, from.first, from.second + 200);
        if (phase == 2) push_key(win, SDL_SCANCODE_SPACE, true);
        // Read as the frame began, after the UI's backend had its say on the cursor.
        if (phase == 6) grab_shown = grab_at_frame_start && mouse::grabbing_cursor() != nullptr;
        if (phase == 7) push_key(win, SDL_SCANCODE_SPACE, false);
        if (phase == 11) {
          grab_gone = !grab_at_frame_start;
          if (!(grab_shown && grab_gone) && redo_if_disturbed(Stage::Grab)) return;
          stage = Stage::Done;
          close_window(win);
        }
        return;
      case Stage::Done:
        return;
    }
  }));
  app.run();
  EXPECT_EQ(stage, Stage::Done);
  SCOPED_TRACE("drag from " + std::to_string(from.first) + "," + std::to_string(from.second) + " to " +
               std::to_string(to.first) + "," + std::to_string(to.second) + ", link at " +
               std::to_string(link.first) + "," + std::to_string(link.second) + ", steps done again " +
               std::to_string(redone));
  RecordProperty("steps_redone", redone);
  EXPECT_EQ(selected, "Hello World") << "the drag's selection";
  EXPECT_EQ(copied, "Hello World") << "what another client read from the clipboard";
  EXPECT_EQ(page_after_link, 2u) << "the link leads to the third page";
  EXPECT_EQ(page_after_back, 0u) << "Alt+Left comes back";
  EXPECT_NE(mouse::grabbing_cursor(), nullptr);
  EXPECT_TRUE(grab_shown) << "Space held: the closed hand";
  EXPECT_TRUE(grab_gone) << "Space released: the UI's cursor again";
}

}  // namespace
