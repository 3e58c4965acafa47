/*
 * Runs the settings plugin in a real app against a scratch data folder and checks the resources,
 * file contents, log lines and user notices it leaves. The first update loads the settings, and
 * later runs of the HandleActions schedule save them if a request is pending. Both tests use the
 * same settings path, so each one puts the file into the state it needs before the app starts.
 */
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kd/log.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/settings_file.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "support/scratch_folder.hpp"
#include "utils/actions.hpp"
#include "utils/directories.hpp"
#include "utils/user_notices.hpp"

namespace fs = std::filesystem;
using namespace kd_core::plugins::telvo_app::settings;
using kd_core::utils::Action;
using kd_core::utils::SaveAppSettings;

namespace {

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
// The comma expression calls data_home() for its effect during static initialization and then
// yields true, so the folder is set up before the tests ask for any path.
[[maybe_unused]] const bool env_set = (data_home(), true);

fs::path settings_file() { return data_home() / "Kelvadon/Settings.toml"; }

TEST(AppSettingsPlugin, LoadsBeforeStartupAndSavesOnRequestInTheSameFrame) {
  // Stops the test before the plugin can touch a settings file outside the scratch folder.
  ASSERT_EQ(kd_core::utils::directories::settings_file_path(), settings_file());
  // Forces a first start with no file, which must yield the defaults and write them out.
  fs::remove_all(data_home() / "Kelvadon");
  std::string log;
  kd::log::capture_into(&log);

  kd::app::App app;
  app.add_plugin(AppSettingsPlugin{});
  bool seen_at_startup = false;
  // The probe runs inside Startup, so it sees a resource only if loading was finished before that
  // schedule.
  app.add_systems(kd::app::Startup, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    seen_at_startup = ctx.get_resource<AppSettings>() != nullptr;
                  }));
  app.update();
  EXPECT_TRUE(seen_at_startup);
  ASSERT_NE(app.world().get_resource<AppSettings>(), nullptr);
  EXPECT_TRUE(app.world().resource<AppSettings>() == kDefaultAppSettings);
  EXPECT_EQ(kd_test::read_file(settings_file()), *settings_to_toml(kDefaultAppSettings));
  EXPECT_EQ(log, " INFO Loaded settings from \"" + settings_file().string() + "\"\n");
  log.clear();

  // No request: nothing written.
  app.run_schedule(kd_core::plugins::telvo_app::HandleActions);
  EXPECT_EQ(log, "");

  app.world().resource_mut<AppSettings>().screen_dpi = 144.0f;
  app.world().resource_mut<Action<SaveAppSettings>>().set();
  // A second request before the schedule runs must merge with the first: the log check below
  // allows one save line.
  app.world().resource_mut<Action<SaveAppSettings>>().set();
  app.run_schedule(kd_core::plugins::telvo_app::HandleActions);
  EXPECT_FALSE(app.world().resource<Action<SaveAppSettings>>().is_pending());
  EXPECT_EQ(log, " INFO Saved settings to \"" + settings_file().string() + "\"\n");
  auto reread = parse_settings_text(kd_test::read_file(settings_file()));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->screen_dpi, 144.0f);
  // Detaches the capture while `log` still exists.
  kd::log::capture_into(nullptr);
}

// The settings that could be read are in force, the window is told once
// where the copy of the user's file is, and that copy outlives the save.
TEST(AppSettingsPlugin, BrokenFileIsCopiedAndTheUserToldOnceBeforeASaveReplacesIt) {
  fs::create_directories(settings_file().parent_path());
  // One value has the wrong type and the other is valid, so the load must fall back per setting
  // rather than drop the whole file.
  const std::string users = "screen_dpi = \"wide\"\nui_scaling = \"X300\"\n";
  kd_test::write_file(settings_file(), users);
  (void)kd_core::utils::take_user_notices();
  std::string log;
  kd::log::capture_into(&log);
  kd::app::App app;
  app.add_plugin(AppSettingsPlugin{});
  app.update();
  // The second update would expose a notice that is repeated every frame, since exactly one is
  // expected below.
  app.update();
  kd::log::capture_into(nullptr);
  AppSettings expected = kDefaultAppSettings;
  expected.ui_scaling = UiScaling::X300;
  EXPECT_TRUE(app.world().resource<AppSettings>() == expected);
  EXPECT_TRUE(app.world().resource<SavedAppSettings>().record == expected);
  // Only the start of the line is matched, leaving the parser's detail after it free to change.
  EXPECT_NE(log.find(" WARN Failed to load setting `screen_dpi`, which keeps its default, at \"" +
                     settings_file().string() + "\": (Deserialization) "),
            std::string::npos)
      << log;
  // Loading alone must leave the user's text as it was; only the save below replaces it.
  EXPECT_EQ(kd_test::read_file(settings_file()), users);
  const fs::path copy = settings_file().string() + ".bad";
  EXPECT_EQ(kd_test::read_file(copy), users);
  // Taking the notices also empties the list, so the later check shows that saving adds none.
  const auto notices = kd_core::utils::take_user_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("screen_dpi"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(copy.string()), std::string::npos) << notices[0];

  app.world().resource_mut<Action<SaveAppSettings>>().set();
  app.run_schedule(kd_core::plugins::telvo_app::HandleActions);
  EXPECT_EQ(kd_test::read_file(settings_file()), *settings_to_toml(expected));
  EXPECT_EQ(kd_test::read_file(copy), users);
  EXPECT_TRUE(kd_core::utils::take_user_notices().empty());
  // Removes the copy from the folder shared by the whole process.
  fs::remove(copy);
}

}  // namespace
