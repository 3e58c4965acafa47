// Reloading a document with nothing else happening: no pointer motion, no other
// key, no redraw asked for by the test. Every load must end by itself, in about
// the time the first load of the same document took. The loader's messages post
// no wake-up, so a load that starts in a frame which asked for no next frame sits
// until some unrelated event arrives; here none arrives, so such a load would
// never end, and a watchdog ends the run at a bound scaled from the first load.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "support/scratch_folder.hpp"
#include "program_run.hpp"
#include "sdl_window_events.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kd_core::plugins::document::Document;
using kd_core::plugins::document::LoadState;

namespace {

[[maybe_unused]] const bool env_set = (kd_test::process_data_home(), true);

constexpr int kReloads = 3;

/// A later load of the same document may take this much longer than the first
/// before it counts as stuck: generous for a busy machine (and scaled with every
/// other wait of the tests), finite for a lost wake-up, which never ends.
Clock::duration reload_bound(Clock::duration first) {
  const double scale = std::chrono::duration<double>(kd_test::wait_limit()) / std::chrono::seconds(120);
  return std::chrono::duration_cast<Clock::duration>((first * 8 + std::chrono::seconds(10)) * scale);
}

/// Only a guard against hanging the suite while the first load has no reference yet.
constexpr auto kFirstLoadGuard = std::chrono::seconds(300);

std::string document_pdf() {
  // Enough pages that a load spans many frames.
  return kd_testing::typeset_manual(24);
}

/// Ends the run once its deadline passes without being moved; the probe moves it.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void set_deadline(Clock::time_point t) {
    {
      std::lock_guard lock(mutex_);
      deadline_ = t;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point d = *deadline_;
      if (cv_.wait_until(lock, d, [&] { return stop_ || deadline_ != d; })) continue;
      fired_ = true;
      deadline_.reset();
      // A quit request wakes the loop like any window event and closes the window.
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  }

  mutable std::mutex mutex_;  // guards deadline_, stop_, fired_
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool stop_ = false;
  bool fired_ = false;
  std::thread thread_;
};

TEST(ReloadWake, EveryReloadEndsWithoutInputInTheAppWithItsRealWindow) {
  kd_test::ScratchFolder work;
  const fs::path path = work / "manual.pdf";
  ASSERT_TRUE(kd_testing::write_file(path, document_pdf()));
  const std::vector<std::string> argv{"kelvadon", path.string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));

  Watchdog watchdog;
  watchdog.set_deadline(Clock::now() + kFirstLoadGuard);
  std::vector<Clock::duration> loads;  // the first, then one per reload
  Clock::time_point started = Clock::now();
  bool waiting_for_load = true;
  bool closing = false;
  // Runs in the frames that happen anyway; it never asks for one.
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    SDL_Window* w = kd_test::sdl_window(ctx.world());
                    const auto* doc = ctx.get_resource<Document>();
                    if (w == nullptr || doc == nullptr || closing) return;
                    if (waiting_for_load) {
                      if (doc->load_state != LoadState::Loaded) return;
                      loads.push_back(Clock::now() - started);
                      waiting_for_load = false;
                      if (loads.size() > kReloads) {
                        closing = true;
                        kd_test::close_window(w);
                        return;
                      }
                      // F5 as the keyboard sends it: the reload key down, then up.
                      started = Clock::now();
                      kd_test::push_key(w, SDL_SCANCODE_F5, true);
                      kd_test::push_key(w, SDL_SCANCODE_F5, false);
                      watchdog.set_deadline(started + reload_bound(loads.front()));
                      return;
                    }
                    // The reload has begun once the document was reset for it.
                    if (doc->load_state == LoadState::Loading) waiting_for_load = true;
                  }));
  app.run();

  EXPECT_FALSE(watchdog.fired()) << "a load did not end; loads that ended: " << loads.size();
  ASSERT_EQ(loads.size(), kReloads + 1u);
  for (size_t i = 1; i < loads.size(); ++i) {
    SCOPED_TRACE("reload " + std::to_string(i));
    EXPECT_LE(loads[i], reload_bound(loads.front()));
  }
}

/// The load times the log reports, in seconds, in order.
std::vector<double> logged_load_seconds(const std::string& log) {
  static const std::regex line(R"(Document loaded in ([0-9.]+)(s|ms|µs|ns))");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const double v = std::stod((*it)[1].str());
    const std::string unit = (*it)[2].str();
    out.push_back(unit == "s" ? v : unit == "ms" ? v / 1e3 : unit == "ns" ? v / 1e9 : v / 1e6);
  }
  return out;
}

/// Runs a program with arguments (no shell) and returns its exit status.
int run_command(const std::vector<std::string>& args) { return kd_testing::run(args, kd_testing::Output::Shown); }

using kd_test::poll_until;

TEST(ReloadWake, F5FromTheKeyboardReloadsThreeTimesInTheRunningProgram) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs a display";
  ASSERT_EQ(run_command({"xdotool", "version"}), 0) << "xdotool is needed";
  kd_test::ScratchFolder work;
  const fs::path path = work / "manual.pdf";
  ASSERT_TRUE(kd_testing::write_file(path, document_pdf()));
  // A data folder of its own, so its log is the only one read.
  const fs::path data = work / "data";
  fs::create_directories(data);
  const fs::path log = data / "Kelvadon/Log.txt";

  const pid_t pid = kd_test::spawn_with_data_home({KD_KELVADON_EXE, path.string()}, data, display);
  ASSERT_GT(pid, 0);

  auto loads = [&] { return logged_load_seconds(kd_test::read_file(log)); };
  bool ok = poll_until(Clock::now() + kFirstLoadGuard, [&] { return loads().size() >= 1; });
  std::vector<double> seen = loads();
  if (ok) {
    const double first = seen.front();
    const auto bound = reload_bound(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(first)));
    for (int k = 1; k <= kReloads && ok; ++k) {
      // xdotool's own default key timing, to the program's window; the pointer
      // is never moved.
      EXPECT_EQ(run_command({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name", "", "key", "--window", "%1", "F5"}), 0);
      ok = poll_until(Clock::now() + bound + std::chrono::seconds(1),
                      [&] { return loads().size() >= static_cast<size_t>(k) + 1; });
      EXPECT_TRUE(ok) << "reload " << k << " did not end within " << std::chrono::duration<double>(bound).count()
                      << " s";
    }
    seen = loads();
    for (size_t i = 1; i < seen.size(); ++i) {
      SCOPED_TRACE("reload " + std::to_string(i));
      EXPECT_LE(seen[i], std::chrono::duration<double>(bound).count());
    }
  } else {
    ADD_FAILURE() << "the first load did not end";
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(seen.size(), kReloads + 1u) << kd_test::read_file(log);
}

}  // namespace
