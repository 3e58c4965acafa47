// The assembled program on the display (Xvfb in CI): a relative document path
// on the command line loads at start-up, a file dropped through SDL opens, and
// the program's own file opens the built-in picture; the window's title, the
// log and "Recent.txt" follow.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "support/wait_until.hpp"
#include "utils/executable_path.hpp"

namespace fs = std::filesystem;
using kd_core::plugins::document::Document;
using kd_core::plugins::document::LoadState;

namespace {

using kd_test::close_window;
using kd_test::sdl_window;

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

void push_drop(SDL_Window* window, const fs::path& path) {
  SDL_Event e{};
  e.type = SDL_DROPFILE;
  e.drop.file = SDL_strdup(path.c_str());
  e.drop.windowID = SDL_GetWindowID(window);
  SDL_PushEvent(&e);
}

std::string pdf(int pages) {
  kd_testing::PdfWriter w;
  for (int i = 0; i < pages; ++i) w.add_page({300, 200, kd_testing::content::text(20, 100, 24, "Page"), {}});
  return w.build();
}

TEST(OpenDocument, CommandLineDropAndOwnFileOpenInTheRunningProgram) {
  kd_test::ScratchFolder work;
  fs::create_directories(work / "relative");
  ASSERT_TRUE(kd_testing::write_file(work / "relative/doc.pdf", pdf(2)));
  ASSERT_TRUE(kd_testing::write_file(work / "dropped.pdf", pdf(3)));
  const fs::path absolute = work / "relative/doc.pdf";
  const fs::path dropped = work / "dropped.pdf";
  const auto exe = kd_core::utils::executable_path();
  ASSERT_TRUE(exe);

  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  const std::vector<std::string> argv{"kelvadon", "relative/doc.pdf"};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));
  fs::current_path(before);  // the path was made absolute at start-up

  // Each step waits for a loaded document, notes the title on screen and
  // moves on; the window closes after the last.
  struct Step {
    fs::path path;
    std::function<void(SDL_Window*)> next;
  };
  std::vector<std::string> titles;
  std::vector<Step> steps = {
      {absolute, [&](SDL_Window* w) { push_drop(w, dropped); }},
      {dropped, [&](SDL_Window* w) { push_drop(w, *exe); }},
      {*exe, [&](SDL_Window* w) { close_window(w); }},
  };
  size_t step = 0;
  int settled = 0;
  const auto deadline = kd_test::wait_deadline();
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    SDL_Window* w = sdl_window(ctx.world());
                    if (w == nullptr) return;
                    ctx.send_event(kd::window::RequestRedraw{});
                    if (std::chrono::steady_clock::now() > deadline) {
                      ADD_FAILURE() << "step " << step << " never loaded";
                      step = steps.size();
                      close_window(w);
                      return;
                    }
                    if (step >= steps.size()) return;
                    const auto* doc = ctx.get_resource<Document>();
                    if (!doc || doc->path != steps[step].path.string() || doc->load_state != LoadState::Loaded) return;
                    // The title reaches SDL after the frame that set it.
                    if (++settled < 3) return;
                    settled = 0;
                    titles.push_back(SDL_GetWindowTitle(w));
                    steps[step++].next(w);
                  }));
  app.run();

  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], "doc.pdf (" + absolute.string() + ") - Kelvadon");
  EXPECT_EQ(titles[1], "dropped.pdf (" + dropped.string() + ") - Kelvadon");
  EXPECT_EQ(titles[2], "Kelvadon -\xE5\xBF\x83-");
  const std::string log = kd_test::read_file(data_home() / "Kelvadon/Log.txt");
  EXPECT_NE(log.find("Opened document " + absolute.string()), std::string::npos) << log;
  EXPECT_NE(log.find("Document loaded in"), std::string::npos) << log;
  // Newest first, the program's own file never listed.
  const std::string recent = kd_test::read_file(data_home() / "Kelvadon/Recent.txt");
  EXPECT_EQ(recent.substr(0, recent.find('\n', recent.find('\n') + 1)), dropped.string() + "\n" + absolute.string());
}

}  // namespace
