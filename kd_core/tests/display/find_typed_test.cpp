// The Find sequence as a user types it with xdotool at typing speed (60 ms a
// key) into the assembled program, Enter pressed at once after the last
// letter, ten times over a long document: each time the view ends on the page
// of the active match, which belongs to the list of the query as typed.
// It runs on an X server of its own (kd_testing/private_x_server.hpp).
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/events.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "kd_testing/private_x_server.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"

namespace {

using kd_core::plugins::document::Document;
using kd_core::plugins::document::LoadState;

[[maybe_unused]] const bool env_set = (kd_test::process_data_home(), true);

constexpr int kPages = 400;
constexpr int kRounds = 10;

// Every page holds the short prefixes "qa0" .. "qa9"; the word of round r
// ("qa<r>zebu") only its own far page, so that a step taken on the list of a
// prefix lands somewhere else.
int page_of_round(int r) { return 35 + r * 36; }

std::string word_of_round(int r) { return "qa" + std::to_string(r) + "zebu"; }

TEST(FindTyped, EnterRightAfterTheQueryEndsOnTheActiveMatchsPage) {
  if (!kd_testing::on_private_x_server()) return;
  kd_test::ScratchFolder work;
  kd_testing::PdfWriter w;
  for (int p = 0; p < kPages; ++p) {
    std::string line = "qa0 qa1 qa2 qa3 qa4 qa5 qa6 qa7 qa8 qa9";
    for (int r = 0; r < kRounds; ++r)
      if (p == page_of_round(r)) line += " " + word_of_round(r);
    w.add_page({400, 300, kd_testing::content::text(20, 250, 10, kd_testing::winansi(line)), {}});
  }
  ASSERT_TRUE(kd_testing::write_file(work / "long.pdf", w.build()));
  const std::vector<std::string> argv{"kelvadon", (work / "long.pdf").string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));

  struct Seen {
    std::string query;
    std::optional<uint64_t> active;
    uint64_t match_page = 0, current_page = 0;
  };
  std::vector<Seen> seen;
  std::atomic<int> asked{-1};  // the round whose outcome the typist waits for
  std::atomic<int> taken{-1};
  std::atomic<int> xdotool_failures{0};
  std::thread typist;
  bool started = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);

  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    SDL_Window* win = kd_test::sdl_window(ctx.world());
                    if (win == nullptr) return;
                    if (std::chrono::steady_clock::now() > deadline || taken.load() == kRounds - 1) {
                      if (taken.load() != kRounds - 1) ADD_FAILURE() << "stopped after round " << taken.load();
                      asked = kRounds;  // lets the typist go
                      kd_test::close_window(win);
                      return;
                    }
                    const auto* doc = ctx.get_resource<Document>();
                    const auto* window = ctx.world().get<kd::window::Window>(*kd::window::primary_window(ctx.world()));
                    if (!started) {
                      ctx.send_event(kd::window::RequestRedraw{});
                      if (doc == nullptr || doc->load_state != LoadState::Loaded || !window || !window->has_focus) return;
                      started = true;
                      const kd::window::EventLoopProxy proxy = ctx.resource<kd::window::EventLoopProxy>();
                      typist = std::thread([&, proxy] {
                        const auto xdo = [&](std::vector<std::string> args) {
                          args.insert(args.begin(), "xdotool");
                          if (kd_testing::run(args) != 0) ++xdotool_failures;
                        };
                        for (int r = 0; r < kRounds; ++r) {
                          xdo({"key", "ctrl+f"});
                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                          xdo({"type", "--delay", "60", word_of_round(r)});
                          xdo({"key", "Return"});
                          // No input for three seconds: the view must get there by itself.
                          std::this_thread::sleep_for(std::chrono::seconds(3));
                          asked = r;
                          while (taken.load() < r && asked.load() < kRounds) {
                            (void)proxy.send_wake_up();
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          }
                          xdo({"key", "Escape"});
                          xdo({"key", "Escape"});
                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        }
                      });
                      return;
                    }
                    const int r = asked.load();
                    if (r < 0 || r <= taken.load() || r >= kRounds || doc == nullptr) return;
                    Seen s{doc->find_query, doc->search.active_match, 0, doc->current_page};
                    if (s.active && *s.active < doc->search.results.matches.size())
                      s.match_page = doc->search.results.matches[*s.active].page;
                    seen.push_back(s);
                    taken = r;
                  }));
  app.run();
  if (typist.joinable()) typist.join();

  EXPECT_EQ(xdotool_failures.load(), 0);
  ASSERT_EQ(seen.size(), size_t(kRounds));
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(word_of_round(r));
    const Seen& s = seen[size_t(r)];
    EXPECT_EQ(s.query, word_of_round(r));
    ASSERT_TRUE(s.active.has_value()) << "Enter selected no match";
    EXPECT_EQ(s.match_page, uint64_t(page_of_round(r)));
    EXPECT_EQ(s.current_page, s.match_page) << "the view is not on the active match's page";
    std::printf("round %d: query %s, match on page %llu, view on page %llu\n", r, s.query.c_str(),
                (unsigned long long)s.match_page + 1, (unsigned long long)s.current_page + 1);
  }
}

}  // namespace
