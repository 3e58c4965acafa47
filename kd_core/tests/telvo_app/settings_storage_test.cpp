#include "plugins/telvo_app/settings/settings_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kd/log.hpp"
#include "plugins/telvo_app/settings/settings_file.hpp"
#include "support/scratch_folder.hpp"

using namespace kd_core::plugins::telvo_app::settings;
namespace fs = std::filesystem;

namespace {

class SettingsStorage : public ::testing::Test {
 protected:
  void SetUp() override { kd::log::capture_into(&log_); }
  void TearDown() override { kd::log::capture_into(nullptr); }
  std::string take_log() { return std::exchange(log_, {}); }

  kd_test::ScratchFolder dir_;
  fs::path file_ = dir_ / "data/Kelvadon/Settings.toml";
  std::string log_;
};

TEST_F(SettingsStorage, FirstStartCreatesFolderAndDefaultFile) {
  AppSettings s = load_settings_from(file_);
  EXPECT_TRUE(s == kDefaultAppSettings);
  EXPECT_EQ(kd_test::read_file(file_), *settings_to_toml(kDefaultAppSettings));
  EXPECT_EQ(take_log(), " INFO Loaded settings from \"" + file_.string() + "\"\n");
}

TEST_F(SettingsStorage, EmptyFileGivesDefaultsAndStaysEmpty) {
  fs::create_directories(file_.parent_path());
  kd_test::write_file(file_, "");
  EXPECT_TRUE(load_settings_from(file_) == kDefaultAppSettings);
  EXPECT_EQ(take_log(), " INFO Loaded settings from \"" + file_.string() + "\"\n");
  EXPECT_EQ(kd_test::read_file(file_), "");
}

TEST_F(SettingsStorage, CorrectedValuesStayInTheFileUntilSaved) {
  fs::create_directories(file_.parent_path());
  kd_test::write_file(file_, "max_recent_files = 1000\n");
  AppSettings s = load_settings_from(file_);
  EXPECT_EQ(s.max_recent_files, 256u);
  EXPECT_EQ(take_log().find("WARN"), std::string::npos);
  EXPECT_EQ(kd_test::read_file(file_), "max_recent_files = 1000\n");
  ASSERT_TRUE(store_settings_to(file_, s));
  EXPECT_NE(kd_test::read_file(file_).find("max_recent_files = 256\n"), std::string::npos);
  EXPECT_EQ(take_log(), " INFO Saved settings to \"" + file_.string() + "\"\n");
}

// Files that cannot be used: defaults are in force, one warning says why, and
// the user's bytes are exactly as they were.
TEST_F(SettingsStorage, BrokenFilesAreKeptAndDefaultsUsed) {
  const std::string full = *settings_to_toml(AppSettings{.screen_dpi = 120.0f});
  struct Case {
    const char* name;
    std::string content;
    const char* error_start;
  };
  const Case cases[] = {
      {"syntax error", "screen_dpi = = 3\n", "(Deserialization) TOML parse error at line 1"},
      {"wrong type", "ui_scaling = \"X150\"\nscreen_dpi = \"120\"\n", "(Deserialization) TOML parse error at line 2"},
      {"truncated", full.substr(0, full.size() / 2 + 7), "(Deserialization) TOML parse error"},
      {"binary garbage", std::string("\x00\x01\x02\xfe\xff\x80 garbage \x00", 16), "(IO) stream did not contain valid UTF-8"},
      {"valid utf-8 control bytes", std::string("\x01\x02\x03\x00\x7f", 5), "(Deserialization) TOML parse error"},
      {"duplicate", "screen_dpi = 1.0\nscreen_dpi = 2.0\n", "(Deserialization) TOML parse error"},
  };
  for (const auto& c : cases) {
    fs::create_directories(file_.parent_path());
    kd_test::write_file(file_, c.content);
    AppSettings s = load_settings_from(file_);
    EXPECT_TRUE(s == kDefaultAppSettings) << c.name;
    const std::string log = take_log();
    const std::string head = " WARN Failed to load settings at \"" + file_.string() + "\": " + c.error_start;
    EXPECT_EQ(log.rfind(head, 0), 0u) << c.name << "\n" << log;
    EXPECT_EQ(kd_test::read_file(file_), c.content) << c.name;
  }
}

TEST_F(SettingsStorage, FolderInPlaceOfTheFileIsNeverRemoved) {
  fs::create_directories(file_);
  kd_test::write_file(file_ / "precious", "mine");
  EXPECT_TRUE(load_settings_from(file_) == kDefaultAppSettings);
  EXPECT_NE(take_log().find(" WARN Failed to load settings at \"" + file_.string() + "\": (IO) "), std::string::npos);
  EXPECT_FALSE(store_settings_to(file_, kDefaultAppSettings));
  EXPECT_NE(take_log().find(" WARN Failed to save settings at \"" + file_.string() + "\": (IO) "), std::string::npos);
  EXPECT_EQ(kd_test::read_file(file_ / "precious"), "mine");
}

TEST_F(SettingsStorage, AbsentDataFolder) {
  EXPECT_TRUE(load_settings_from(std::nullopt) == kDefaultAppSettings);
  EXPECT_EQ(take_log(), " WARN Failed to load settings: Could not find path\n");
  EXPECT_FALSE(store_settings_to(std::nullopt, kDefaultAppSettings));
  EXPECT_EQ(take_log(), " WARN Failed to save settings: Could not find path\n");
}

TEST_F(SettingsStorage, SaveRecreatesADeletedFileAndReplacesWhole) {
  AppSettings s;
  s.screen_dpi = 200.0f;
  ASSERT_TRUE(store_settings_to(file_, s));
  fs::remove_all(file_.parent_path());
  ASSERT_TRUE(store_settings_to(file_, s));
  EXPECT_TRUE(load_settings_from(file_) == s);
  // A failed save (the record cannot be written) leaves the previous file whole.
  const std::string before = kd_test::read_file(file_);
  AppSettings bad = s;
  bad.max_edges_per_solid_batch = ~uint64_t{0};
  take_log();
  EXPECT_FALSE(store_settings_to(file_, bad));
  EXPECT_NE(take_log().find("Failed to save settings at"), std::string::npos);
  EXPECT_EQ(kd_test::read_file(file_), before);
}

}  // namespace
