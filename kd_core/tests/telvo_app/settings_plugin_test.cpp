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

namespace fs = std::filesystem;
using namespace kd_core::plugins::telvo_app::settings;
using kd_core::utils::Action;
using kd_core::utils::SaveAppSettings;

namespace {

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

fs::path settings_file() { return data_home() / "Kelvadon/Settings.toml"; }

TEST(AppSettingsPlugin, LoadsBeforeStartupAndSavesOnRequestInTheSameFrame) {
  ASSERT_EQ(kd_core::utils::directories::settings_file_path(), settings_file());
  fs::remove_all(data_home() / "Kelvadon");
  std::string log;
  kd::log::capture_into(&log);

  kd::app::App app;
  app.add_plugin(AppSettingsPlugin{});
  bool seen_at_startup = false;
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
  app.world().resource_mut<Action<SaveAppSettings>>().set();
  app.run_schedule(kd_core::plugins::telvo_app::HandleActions);
  EXPECT_FALSE(app.world().resource<Action<SaveAppSettings>>().is_pending());
  EXPECT_EQ(log, " INFO Saved settings to \"" + settings_file().string() + "\"\n");
  auto reread = parse_settings_text(kd_test::read_file(settings_file()));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->screen_dpi, 144.0f);
  kd::log::capture_into(nullptr);
}

TEST(AppSettingsPlugin, BrokenFileIsKeptUntilTheUserSaves) {
  fs::create_directories(settings_file().parent_path());
  kd_test::write_file(settings_file(), "screen_dpi = \"wide\"\nui_scaling = \"X300\"\n");
  std::string log;
  kd::log::capture_into(&log);
  kd::app::App app;
  app.add_plugin(AppSettingsPlugin{});
  app.update();
  app.update();
  kd::log::capture_into(nullptr);
  EXPECT_TRUE(app.world().resource<AppSettings>() == kDefaultAppSettings);
  EXPECT_NE(log.find(" WARN Failed to load settings at \"" + settings_file().string() + "\": (Deserialization) "),
            std::string::npos)
      << log;
  EXPECT_EQ(kd_test::read_file(settings_file()), "screen_dpi = \"wide\"\nui_scaling = \"X300\"\n");

  app.world().resource_mut<Action<SaveAppSettings>>().set();
  app.run_schedule(kd_core::plugins::telvo_app::HandleActions);
  EXPECT_EQ(kd_test::read_file(settings_file()), *settings_to_toml(kDefaultAppSettings));
}

}  // namespace
