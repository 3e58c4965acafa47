/*
 * Exercises loading and saving the settings file on a real disk, inside a scratch folder, together
 * with the log lines and the user notice that go with it. The main promise tested is that loading
 * never alters a file that already exists: unusable content costs only the affected settings, and
 * a copy of the bytes is put at `bad_settings_copy_path`. Saving is what replaces the content, and
 * a save that fails must leave the earlier state in place. The fixture captures the log, so tests
 * drain it between steps to tie each message to the call that caused it.
 */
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
  // The logger is given the address of a member, so `TearDown` has to detach it before the
  // fixture, and `log_` with it, is destroyed.
  void SetUp() override { kd::log::capture_into(&log_); }
  void TearDown() override { kd::log::capture_into(nullptr); }
  // Returns the captured text and leaves `log_` empty, so each call sees only what was logged
  // since the previous one. Exact comparisons with a single line depend on that.
  std::string take_log() { return std::exchange(log_, {}); }

  kd_test::ScratchFolder dir_;
  // Neither of the two folders in this path exists at first; tests that place a file themselves
  // create them. It is initialised from `dir_` and must therefore stay declared after it.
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
  // An existing empty file is valid input in which every setting is absent. Unlike a missing file,
  // it is not filled with the defaults.
  EXPECT_EQ(kd_test::read_file(file_), "");
}

// An out-of-range value is not a broken entry: 1000 is clamped to 256 in memory without a warning.
// The file keeps 1000 until an explicit save writes the corrected record.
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

// A file with one bad entry: the user's other settings stay in force, the bad
// one keeps its default with a warning naming it, the file is exactly as it
// was, a copy of it waits beside it (the next save replaces the file), and the
// user is told once.
TEST_F(SettingsStorage, OneBadEntryCostsThatSettingAloneAndTheFileIsCopied) {
  const std::string head = "enable_dark_mode_by_default = true\nmax_recent_files = 7\n";
  const std::string tail = "\n[background_color]\nred = 1\ngreen = 2\nblue = 3\n";
  AppSettings users = kDefaultAppSettings;
  users.enable_dark_mode_by_default = true;
  users.max_recent_files = 7;
  users.background_color = {1, 2, 3};
  struct Case {
    const char* name;
    std::string broken;         // between the user's lines
    const char* warning;        // the start of the warning that names it
    const char* named;          // how the notice names it
    // Null when nothing in the broken part is usable. Otherwise it applies the neighbouring good
    // lines to the expected record, such as `fill_margin = 0.5` after the bad `fit_margin` line.
    void (*kept)(AppSettings&); // what else of the broken part is in force
  };
  const Case cases[] = {
      {"wrong type", "screen_dpi = \"120\"\n", "Failed to load setting `screen_dpi`", "screen_dpi", nullptr},
      {"unknown enumeration name", "ui_scaling = \"x150\"\n", "Failed to load setting `ui_scaling`", "ui_scaling",
       nullptr},
      {"colour of 300", "[text_selection_color]\nred = 300\ngreen = 0\nblue = 0\nalpha = 255\n",
       "Failed to load setting `text_selection_color`", "text_selection_color", nullptr},
      {"negative count", "find_context_length = -1\n", "Failed to load setting `find_context_length`",
       "find_context_length", nullptr},
      {"float for a count", "max_transparent_items = 40.0\n", "Failed to load setting `max_transparent_items`",
       "max_transparent_items", nullptr},
      {"one field of a keybinding", "[kb_next_page]\ncontrol = 1\nalt = false\nshift = false\nmac_cmd = false\nbutton = \"KeyN\"\n",
       "Failed to load setting `kb_next_page`", "kb_next_page", nullptr},
      {"duplicate key", "max_error = 0.25\nmax_error = 0.5\n", "Failed to load settings: line 4 is passed over",
       "line 4", [](AppSettings& s) { s.max_error = 0.25f; }},
      {"syntax error", "fit_margin = = 3\nfill_margin = 0.5\n", "Failed to load settings: line 3 is passed over",
       "line 3", [](AppSettings& s) { s.fill_margin = 0.5f; }},
      {"a line that is not UTF-8", "default_mouse_mode = \"Pan\xff\"\nfit_margin = 0.5\n",
       "Failed to load settings: line 3 is passed over", "line 3", [](AppSettings& s) { s.fit_margin = 0.5f; }},
      {"duplicate section", tail + "\n[background_color]\nred = 9\ngreen = 9\nblue = 9\n",
       "Failed to load settings: line 9 is passed over", "line 9", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = head + c.broken + tail;
    fs::create_directories(file_.parent_path());
    // The cases share one folder, so the copy left by the previous case is removed to prove that
    // this load makes its own.
    fs::remove(bad_settings_copy_path(file_));
    kd_test::write_file(file_, content);
    std::string notice;
    AppSettings s = load_settings_from(file_, &notice);
    AppSettings expected = users;
    if (c.kept) c.kept(expected);
    EXPECT_TRUE(s == expected);
    const std::string log = take_log();
    EXPECT_NE(log.find(std::string(" WARN ") + c.warning), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO Loaded settings from \"" + file_.string() + "\""), std::string::npos) << log;
    EXPECT_EQ(kd_test::read_file(file_), content);
    EXPECT_EQ(kd_test::read_file(bad_settings_copy_path(file_)), content);
    EXPECT_NE(notice.find(c.named), std::string::npos) << notice;
    EXPECT_NE(notice.find(bad_settings_copy_path(file_).string()), std::string::npos) << notice;
  }
}

// Files of which nothing can be used, or broken as a whole: defaults are in
// force, one warning says why, the user's bytes are exactly as they were, and
// the copy replaces an older one.
TEST_F(SettingsStorage, BrokenFilesAreKeptCopiedAndWhatCanBeReadIsUsed) {
  // A complete file whose `screen_dpi` differs from the default of 96. Cutting it a little past
  // the middle must still give 120, which shows that the part before the cut was read and not
  // replaced by defaults.
  const std::string full = *settings_to_toml(AppSettings{.screen_dpi = 120.0f});
  struct Case {
    const char* name;
    std::string content;
    std::string error_start;
    float screen_dpi;
  };
  // `screen_dpi` shows how much was rescued: 100 in the duplicate case, where the first value
  // stands, but 96 for the unclosed string, where even the valid first line is given up and the
  // warning names no line. The strings holding NUL bytes are built with an explicit length, since
  // a plain literal would end at the first NUL.
  const Case cases[] = {
      {"syntax error", "screen_dpi = = 3\n", "Failed to load settings: line 1 is passed over at", 96.0f},
      {"wrong type", "ui_scaling = \"X150\"\nscreen_dpi = \"120\"\n", "Failed to load setting `screen_dpi`", 96.0f},
      {"truncated", full.substr(0, full.size() / 2 + 7), "Failed to load settings: line ", 120.0f},
      {"binary garbage", std::string("\x00\x01\x02\xfe\xff\x80 garbage \x00", 16),
       "Failed to load settings: line 1 is passed over at \"" + file_.string() + "\": (IO) stream did not contain valid UTF-8", 96.0f},
      {"valid utf-8 control bytes", std::string("\x01\x02\x03\x00\x7f", 5), "Failed to load settings: line 1 is passed over", 96.0f},
      {"duplicate", "screen_dpi = 100.0\nscreen_dpi = 2.0\n", "Failed to load settings: line 2 is passed over", 100.0f},
      {"unclosed string to the end", "screen_dpi = 100.0\nui_scaling = \"\"\"X150\n\n",
       "Failed to load settings at \"", 96.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file_.parent_path());
    kd_test::write_file(bad_settings_copy_path(file_), "an older copy");
    kd_test::write_file(file_, c.content);
    std::string notice;
    AppSettings s = load_settings_from(file_, &notice);
    EXPECT_EQ(s.screen_dpi, c.screen_dpi);
    const std::string log = take_log();
    // `rfind` with position 0 matches only at the start of the text, so the warning has to be the
    // first thing logged, not merely present somewhere.
    EXPECT_EQ(log.rfind(" WARN " + c.error_start, 0), 0u) << log;
    EXPECT_EQ(kd_test::read_file(file_), c.content);
    EXPECT_EQ(kd_test::read_file(bad_settings_copy_path(file_)), c.content);
    EXPECT_NE(notice.find(bad_settings_copy_path(file_).string()), std::string::npos) << notice;
  }
}

// A link to nothing is not a missing file: nothing is created where it
// points, the link stays, and a save is refused rather than followed.
TEST_F(SettingsStorage, ALinkToNothingIsUnreadableAndNeverFollowed) {
  // Only the folder of the link is created. The target's folders are left out on purpose, so any
  // attempt to write through the link would show up as a new `elsewhere` folder.
  fs::create_directories(file_.parent_path());
  const fs::path nowhere = dir_ / "elsewhere/deeper/Settings.toml";
  fs::create_symlink(nowhere, file_);
  std::string notice;
  EXPECT_TRUE(load_settings_from(file_, &notice) == kDefaultAppSettings);
  const std::string log = take_log();
  EXPECT_EQ(log.rfind(" WARN Failed to load settings at \"" + file_.string() + "\": (IO) the symbolic link points to", 0), 0u)
      << log;
  EXPECT_FALSE(notice.empty());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
  EXPECT_FALSE(store_settings_to(file_, kDefaultAppSettings));
  EXPECT_NE(take_log().find(" WARN Failed to save settings at \"" + file_.string() + "\": (IO) the symbolic link"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
  // A link to a file that exists is followed, and stays a link.
  fs::create_directories(nowhere.parent_path());
  // With the target in place the same link becomes usable. The save below has to write through it
  // into `nowhere`; replacing the link by a regular file would cut the user's real file off.
  kd_test::write_file(nowhere, "screen_dpi = 150.0\n");
  EXPECT_EQ(load_settings_from(file_).screen_dpi, 150.0f);
  ASSERT_TRUE(store_settings_to(file_, AppSettings{.screen_dpi = 160.0f}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
  EXPECT_NE(kd_test::read_file(nowhere).find("screen_dpi = 160.0\n"), std::string::npos);
}

// A folder at the file's path makes both loading and saving fail with an IO warning. The file
// inside it proves that neither one clears the path to make room.
TEST_F(SettingsStorage, FolderInPlaceOfTheFileIsNeverRemoved) {
  fs::create_directories(file_);
  kd_test::write_file(file_ / "precious", "mine");
  EXPECT_TRUE(load_settings_from(file_) == kDefaultAppSettings);
  EXPECT_NE(take_log().find(" WARN Failed to load settings at \"" + file_.string() + "\": (IO) "), std::string::npos);
  EXPECT_FALSE(store_settings_to(file_, kDefaultAppSettings));
  EXPECT_NE(take_log().find(" WARN Failed to save settings at \"" + file_.string() + "\": (IO) "), std::string::npos);
  EXPECT_EQ(kd_test::read_file(file_ / "precious"), "mine");
}

// With no path at all, loading still returns the defaults and saving reports failure. The messages
// carry no file name, since there is none to give.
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
  // The parent folder goes too, so the second save has to create it again as well as the file.
  fs::remove_all(file_.parent_path());
  ASSERT_TRUE(store_settings_to(file_, s));
  EXPECT_TRUE(load_settings_from(file_) == s);
  // A failed save (the record cannot be written) leaves the previous file whole.
  const std::string before = kd_test::read_file(file_);
  AppSettings bad = s;
  // TOML integers are signed 64-bit values, so the largest `uint64_t` has no representation and
  // the record cannot be turned into text.
  bad.max_edges_per_solid_batch = ~uint64_t{0};
  // Drops the messages of the successful calls above, so the check below reads only what the
  // failed save logged.
  take_log();
  EXPECT_FALSE(store_settings_to(file_, bad));
  EXPECT_NE(take_log().find("Failed to save settings at"), std::string::npos);
  EXPECT_EQ(kd_test::read_file(file_), before);
}

}  // namespace
