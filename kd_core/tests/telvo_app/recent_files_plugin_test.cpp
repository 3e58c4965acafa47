#include "plugins/telvo_app/recent_files_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "plugins/telvo_app/telvo_app_plugin.hpp"
#include "utils/actions.hpp"
#include "support/scratch_folder.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
using namespace kd_core::plugins::telvo_app;
using Paths = std::vector<fs::path>;

namespace {

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

// What the settings panel's Save does: the request, handled in its frame.
void save_settings(kd::app::App& app) {
  app.world().resource_mut<kd_core::utils::Action<kd_core::utils::SaveAppSettings>>().set();
  app.run_schedule(HandleActions);
}

TEST(RecentFilesPlugin, FollowsTheSettingsAndOutsideChangesFrameByFrame) {
  const fs::path file = data_home() / "Kelvadon/Recent.txt";
  fs::create_directories(file.parent_path());
  kd_test::write_file(file, "/one.pdf\n/two.pdf\n/three.pdf\n");
  kd_test::write_file(data_home() / "Kelvadon/Settings.toml", "max_recent_files = 2\n");

  kd::app::App app;
  app.add_plugin(settings::AppSettingsPlugin{});
  app.add_plugin(RecentFilesPlugin{});
  app.update();
  ASSERT_NE(app.world().get_resource<RecentFiles>(), nullptr);
  EXPECT_TRUE(app.world().resource<RecentFiles>().watching());
  EXPECT_EQ(app.world().resource<RecentFiles>().paths(), (Paths{"/one.pdf", "/two.pdf"}));

  // A load request in a frame is written in the same frame.
  app.world().resource_mut<RecentFiles>().add("/four.pdf");
  app.update();
  EXPECT_EQ(kd_test::read_file(file), "/four.pdf\n/one.pdf\n");

  // Raising the limit (saved) keeps the entries and rewrites the file.
  app.world().resource_mut<settings::AppSettings>().max_recent_files = 10;
  save_settings(app);
  app.update();
  EXPECT_EQ(app.world().resource<RecentFiles>().limit(), 10u);

  // Another program rewrites the file: once the watcher has seen it, the next
  // frame shows the new list.
  kd_test::write_file(data_home() / "Kelvadon/elsewhere.tmp", "/five.pdf\n");
  fs::rename(data_home() / "Kelvadon/elsewhere.tmp", file);
  EXPECT_TRUE(kd_test::update_until(app, [&] { return app.world().resource<RecentFiles>().paths() == Paths{"/five.pdf"}; }));
}

// An edit of the limit that is not saved changes nothing on disk: Discard
// gives back the whole list, and only a save cuts it.
TEST(RecentFilesPlugin, TheLimitCutsTheListOnlyOnceItIsSaved) {
  const fs::path file = data_home() / "Kelvadon/Recent.txt";
  fs::create_directories(file.parent_path());
  const std::string three = "/one.pdf\n/two.pdf\n/three.pdf\n";
  kd_test::write_file(file, three);
  kd_test::write_file(data_home() / "Kelvadon/Settings.toml", "max_recent_files = 40\n");

  kd::app::App app;
  app.add_plugin(settings::AppSettingsPlugin{});
  app.add_plugin(RecentFilesPlugin{});
  app.update();
  const Paths all{"/one.pdf", "/two.pdf", "/three.pdf"};
  ASSERT_EQ(app.world().resource<RecentFiles>().paths(), all);

  struct Step {
    const char* name;
    uint64_t edited;
    bool save;
    Paths listed;
    std::string on_disk;
  };
  const Step steps[] = {
      {"edited to 0, not saved", 0, false, all, three},
      {"edited to 1, not saved", 1, false, all, three},
      {"discarded", 40, false, all, three},
      {"saved as 1", 1, true, {"/one.pdf"}, "/one.pdf\n"},
      {"saved as 0", 0, true, {}, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    app.world().resource_mut<settings::AppSettings>().max_recent_files = step.edited;
    if (step.save) save_settings(app);
    app.update();
    app.update();
    EXPECT_EQ(app.world().resource<RecentFiles>().paths(), step.listed);
    EXPECT_EQ(kd_test::read_file(file), step.on_disk);
  }
}

}  // namespace
