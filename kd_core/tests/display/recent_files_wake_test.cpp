// The recent-files watcher waking a sleeping event loop with a real window.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kd/app/app.hpp"
#include "kd/window/window_plugin.hpp"
#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/recent_files_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "support/scratch_folder.hpp"

namespace fs = std::filesystem;
using namespace kd_core::plugins::telvo_app;
using namespace std::chrono_literals;

namespace {

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

// Ends a loop that would otherwise hang.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, kd::window::EventLoopProxy proxy) {
    thread_ = std::thread([this, limit, proxy] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return stop_; })) {
        fired_ = true;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        // The loop only wakes for wake-ups here; the quit is taken with it.
        (void)proxy.send_wake_up();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A small window and the recent files. Only wake-ups may start a frame once
// the first frames are done: window and device events are taken but do not
// end the wait.
void add_sleeping_window(kd::app::App& app, const char* title) {
  kd::window::UpdateMode sleep_mode = kd::window::UpdateMode::reactive(kd::window::UpdateMode::no_limit());
  sleep_mode.react_to_window_events = false;
  app.insert_resource(kd::window::EventLoopSettings{sleep_mode, sleep_mode});
  kd::window::WindowPlugin window;
  window.primary_window = kd::window::Window{};
  window.primary_window->title = title;
  window.primary_window->width = 320;
  window.primary_window->height = 200;
  app.add_plugin(std::move(window));
  app.add_plugin(settings::AppSettingsPlugin{});
  app.add_plugin(RecentFilesPlugin{});
}

struct Probe {
  int frames = 0;
  int frame_of_rewrite = -1;
  int frame_of_reload = -1;
  std::thread writer;
};

TEST(RecentFilesWake, OutsideRewriteWakesTheLoopAndReloadsTheList) {
  const fs::path file = data_home() / "Kelvadon/Recent.txt";
  fs::create_directories(file.parent_path());
  kd_test::write_file(file, "/before.pdf\n");

  kd::app::App app;
  add_sleeping_window(app, "recent files wake");

  auto probe = std::make_shared<Probe>();
  app.add_systems(kd::app::Last, kd::app::system("probe", [probe, file](kd::app::SystemContext& ctx) {
                    ++probe->frames;
                    const auto& list = ctx.resource<RecentFiles>();
                    // The last frame before the loop starts to wait.
                    if (probe->frames == 3) {
                      probe->frame_of_rewrite = probe->frames;
                      // Another program replaces the file while the loop sleeps.
                      probe->writer = std::thread([file] {
                        std::this_thread::sleep_for(100ms);
                        const fs::path temp = file.parent_path() / "editor.tmp";
                        kd_test::write_file(temp, "/after.pdf\n/before.pdf\n");
                        fs::rename(temp, file);
                      });
                    }
                    if (list.paths() == std::vector<fs::path>{"/after.pdf", "/before.pdf"}) {
                      probe->frame_of_reload = probe->frames;
                      ctx.send_event(kd::app::AppExit{});
                    }
                  }));
  {
    Watchdog watchdog(30s, app.world().resource<kd::window::EventLoopProxy>());
    app.run();
    EXPECT_FALSE(watchdog.fired()) << "the watcher never woke the loop";
  }
  if (probe->writer.joinable()) probe->writer.join();
  ASSERT_GT(probe->frame_of_reload, 0);
  // The loop slept between: a few frames at most, not a busy loop.
  EXPECT_LE(probe->frame_of_reload - probe->frame_of_rewrite, 3);
}

// The list is reloaded after the UI has drawn its frame: the frame that shows
// the new list must come by itself, with no input after the change.
TEST(RecentFilesWake, AReloadedListIsShownByAFrameThatComesByItself) {
  const fs::path file = data_home() / "Kelvadon/Recent.txt";
  fs::create_directories(file.parent_path());
  kd_test::write_file(file, "/first.pdf\n");

  kd::app::App app;
  add_sleeping_window(app, "recent files frame");

  auto probe = std::make_shared<Probe>();
  // Where the UI draws: before the reload of the same frame.
  app.add_systems(kd::app::Update, kd::app::system("drawn", [probe](kd::app::SystemContext& ctx) {
                    ++probe->frames;
                    if (probe->frame_of_reload > 0 && probe->frames > probe->frame_of_reload &&
                        ctx.resource<RecentFiles>().paths() == std::vector<fs::path>{"/second.pdf", "/first.pdf"})
                      ctx.send_event(kd::app::AppExit{});
                  }));
  app.add_systems(kd::app::Last, kd::app::system("probe", [probe, file](kd::app::SystemContext& ctx) {
                    if (probe->frames == 3 && !probe->writer.joinable()) {
                      probe->writer = std::thread([file] {
                        std::this_thread::sleep_for(100ms);
                        const fs::path temp = file.parent_path() / "editor.tmp";
                        kd_test::write_file(temp, "/second.pdf\n/first.pdf\n");
                        fs::rename(temp, file);
                      });
                    }
                    if (probe->frame_of_reload < 0 &&
                        ctx.resource<RecentFiles>().paths() == std::vector<fs::path>{"/second.pdf", "/first.pdf"})
                      probe->frame_of_reload = probe->frames;
                  }));
  {
    Watchdog watchdog(20s, app.world().resource<kd::window::EventLoopProxy>());
    app.run();
    EXPECT_FALSE(watchdog.fired()) << "no frame came to show the reloaded list";
  }
  if (probe->writer.joinable()) probe->writer.join();
  ASSERT_GT(probe->frame_of_reload, 0);
}

}  // namespace
