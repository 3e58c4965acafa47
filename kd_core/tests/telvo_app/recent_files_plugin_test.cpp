#include "plugins/telvo_app/recent_files_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "support/scratch_folder.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
using namespace kd_core::plugins::telvo_app;
using Paths = std::vector<fs::path>;

namespace {

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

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

  // Raising the limit keeps the entries and rewrites the file.
  app.world().resource_mut<settings::AppSettings>().max_recent_files = 10;
  app.update();
  EXPECT_EQ(app.world().resource<RecentFiles>().limit(), 10u);

  // Another program rewrites the file: once the watcher has seen it, the next
  // frame shows the new list.
  kd_test::write_file(data_home() / "Kelvadon/elsewhere.tmp", "/five.pdf\n");
  fs::rename(data_home() / "Kelvadon/elsewhere.tmp", file);
  EXPECT_TRUE(kd_test::update_until(app, [&] { return app.world().resource<RecentFiles>().paths() == Paths{"/five.pdf"}; }));
}

}  // namespace
