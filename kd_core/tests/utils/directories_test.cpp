/*
 * Checks how the data folder is located and how files in it are read, written, stamped and
 * reported on when something fails. The location rules are tested with plain values first, then
 * through the process environment, which is set once for all tests. The file tests work in scratch
 * folders of their own and look at the disk after each write, because a failed write must leave
 * what was there untouched.
 */
#include "utils/directories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "kd/log.hpp"
#include "support/scratch_folder.hpp"

namespace fs = std::filesystem;
using namespace kd_core::utils::directories;

namespace {

// The data folder is located once per process, so the environment it reads is
// set before any test runs: the one scratch data folder all tests of the
// process share.
const fs::path& process_xdg_home() { return kd_test::process_data_home().path(); }
// A namespace-scope initialiser runs before main starts the tests. Nothing reads the reference,
// hence maybe_unused.
[[maybe_unused]] const fs::path& early_xdg = process_xdg_home();

struct LocateCase {
  const char* name;
  DataDirSources sources;
  std::optional<fs::path> expected;
};

TEST(DataFolder, LocatedFromXdgThenHomeThenPasswordDatabase) {
  // The sources stand in order of preference, and an empty or relative value counts as not given.
  // For {"rel/data", "/home/u", nullopt} the first is passed over and the second gives
  // /home/u/.local/share/Kelvadon. Only the first source gets the application name appended
  // directly; the two home folders get .local/share in between.
  const LocateCase cases[] = {
      {"xdg wins", {"/x/data", "/home/u", "/home/p"}, fs::path("/x/data/Kelvadon")},
      {"empty xdg ignored", {"", "/home/u", std::nullopt}, fs::path("/home/u/.local/share/Kelvadon")},
      {"relative xdg ignored", {"rel/data", "/home/u", std::nullopt}, fs::path("/home/u/.local/share/Kelvadon")},
      {"home", {std::nullopt, "/home/u", "/home/p"}, fs::path("/home/u/.local/share/Kelvadon")},
      {"passwd when home unset", {std::nullopt, std::nullopt, "/home/p"}, fs::path("/home/p/.local/share/Kelvadon")},
      {"passwd when home empty", {std::nullopt, "", "/home/p"}, fs::path("/home/p/.local/share/Kelvadon")},
      {"nothing known", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"only relative values", {"a", "b", "c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locate_app_data_dir(c.sources), c.expected) << c.name;
  }
}

// The last check holds only while no test of the process has written to the shared data folder.
TEST(DataFolder, ProcessFolderAndFilePathsFollowTheEnvironment) {
  ASSERT_TRUE(app_data_dir().has_value());
  EXPECT_EQ(*app_data_dir(), process_xdg_home() / "Kelvadon");
  EXPECT_EQ(*log_file_path(), process_xdg_home() / "Kelvadon" / "Log.txt");
  EXPECT_EQ(*settings_file_path(), process_xdg_home() / "Kelvadon" / "Settings.toml");
  EXPECT_EQ(*recent_files_path(), process_xdg_home() / "Kelvadon" / "Recent.txt");
  EXPECT_EQ(*window_state_file_path(), process_xdg_home() / "Kelvadon" / "Window.toml");
  // Locating the folder does not create it.
  EXPECT_FALSE(fs::exists(*app_data_dir()));
}

TEST(DirectoriesErrorText, EveryVariantDisplaysItsText) {
  EXPECT_EQ(DirectoriesError::path_not_found().display(), "Could not find path");
  EXPECT_EQ(DirectoriesError::no_parent().display(), "The path had no parent directory");
  // The part after the prefix is the error code's own system message.
  EXPECT_EQ(DirectoriesError::io(std::make_error_code(std::errc::permission_denied)).display(),
            "(IO) Permission denied");
  EXPECT_EQ(DirectoriesError::deserialization("bad value").display(), "(Deserialization) bad value");
  EXPECT_EQ(DirectoriesError::serialization("no way").display(), "(Serialization) no way");
  // Only the code for a nonexistent file counts as not found, so callers can tell a first run from
  // a file they may not open.
  EXPECT_TRUE(DirectoriesError::io(std::make_error_code(std::errc::no_such_file_or_directory)).is_not_found());
  EXPECT_FALSE(DirectoriesError::io(std::make_error_code(std::errc::permission_denied)).is_not_found());
}

TEST(LogFileError, OneWarningWithOrWithoutPath) {
  std::string lines;
  // The log keeps a pointer to this local string, so capturing has to end before the test returns.
  kd::log::capture_into(&lines);
  log_file_error("Failed to save window state", fs::path("/d/Window.toml"),
                 DirectoriesError::io(std::make_error_code(std::errc::read_only_file_system)));
  log_file_error("Failed to load settings", std::nullopt, DirectoriesError::path_not_found());
  kd::log::capture_into(nullptr);
  // Without a path the whole " at ..." part drops out, leaving the message, a colon and the error
  // text.
  EXPECT_EQ(lines,
            " WARN Failed to save window state at \"/d/Window.toml\": (IO) Read-only file system\n"
            " WARN Failed to load settings: Could not find path\n");
}

TEST(WriteDataFile, CreatesMissingFoldersAndReplacesWhole) {
  kd_test::ScratchFolder dir;
  // None of the folders a, b and c exists yet.
  const fs::path file = dir / "a/b/c/Window.toml";
  ASSERT_TRUE(write_data_file(file, "first = 1\n").ok());
  EXPECT_EQ(kd_test::read_file(file), "first = 1\n");
  // One byte replaces ten, so any rest of the old text would show if the file were overwritten
  // without being cut.
  ASSERT_TRUE(write_data_file(file, "x").ok());
  EXPECT_EQ(kd_test::read_file(file), "x");
  // No temporary file is left beside it.
  int entries = 0;
  // Counts everything in the folder; the one entry expected is Window.toml.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  auto read = read_data_file(file);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "x");
}

TEST(WriteDataFile, KeepsPermissionBitsAndSymbolicLinks) {
  kd_test::ScratchFolder dir;
  const fs::path real = dir / "dotfiles/Settings.toml";
  fs::create_directories(real.parent_path());
  kd_test::write_file(real, "old");
  ::chmod(real.c_str(), 0640);
  const fs::path link = dir / "data/Settings.toml";
  fs::create_directories(link.parent_path());
  // A relative link target is resolved from the link's own folder, so from data it leads to
  // dotfiles beside it.
  fs::create_symlink("../dotfiles/Settings.toml", link);

  ASSERT_TRUE(write_data_file(link, "new").ok());
  // symlink_status looks at the link itself. Renaming a new file over the link would leave a plain
  // file here and the old text in dotfiles.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(kd_test::read_file(real), "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes: 0100640 & 07777 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteDataFile, FailuresAreReportedAndLoseNothing) {
  kd_test::ScratchFolder dir;
  // A folder where the file should be: the folder and its content survive.
  const fs::path folder = dir / "Recent.txt";
  fs::create_directories(folder);
  kd_test::write_file(folder / "keep", "mine");
  auto in_place = write_data_file(folder, "content");
  ASSERT_FALSE(in_place.ok());
  EXPECT_EQ(in_place.error().kind(), DirectoriesError::Kind::Io);
  EXPECT_EQ(kd_test::read_file(folder / "keep"), "mine");
  int entries = 0;
  // The count is taken in the parent of the target, where a temporary file would lie; only the
  // folder Recent.txt may be there.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "temporary file left behind";

  // A file where a parent folder should be.
  kd_test::write_file(dir / "plain", "x");
  // The path does have a parent, but a regular file cannot hold entries, so the kind is Io and not
  // NoParent.
  auto under_file = write_data_file(dir / "plain/Window.toml", "content");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().kind(), DirectoriesError::Kind::Io);
  EXPECT_EQ(kd_test::read_file(dir / "plain"), "x");

  auto absent = write_data_file(std::nullopt, "content");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), DirectoriesError::Kind::PathNotFound);

  // A bare file name has an empty parent path, which is reported apart from having no path at all.
  auto no_parent = write_data_file(fs::path("Window.toml"), "content");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().kind(), DirectoriesError::Kind::NoParent);
}

TEST(Utf8Check, AcceptsWellFormedTextOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain /ascii/path.pdf", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\x80", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xc3", false},
      {"ab\xe2\x82", false},
      {"\x80", false},
      {"\xff\xfe", false},
  };
  // PrintToString escapes unprintable bytes, so a failing case can be recognised in the output.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
}

TEST(FileStamps, WrittenStampMatchesTheFileAndChangesWithIt) {
  kd_test::ScratchFolder dir;
  const fs::path file = dir / "Recent.txt";
  FileStamp first;
  ASSERT_TRUE(write_data_file(file, "a\n", &first).ok());
  // file_stamp gives an optional, so a file that cannot be stamped would fail this comparison too.
  EXPECT_EQ(file_stamp(file), first);
  FileStamp second;
  ASSERT_TRUE(write_data_file(file, "a\n", &second).ok());
  // Both writes had the same text, so a stamp reflects more than content: a rewrite is noticed
  // even when nothing in the text changed.
  EXPECT_NE(first, second);
  EXPECT_EQ(file_stamp(file), second);
  kd_test::write_file(file, "changed in place\n");
  EXPECT_NE(file_stamp(file), second);
  EXPECT_FALSE(file_stamp(dir / "missing").has_value());
}

TEST(ReadDataFile, MissingFileAndAbsentPath) {
  kd_test::ScratchFolder dir;
  auto missing = read_data_file(dir / "nothing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
  auto absent = read_data_file(std::nullopt);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), DirectoriesError::Kind::PathNotFound);
  // A folder exists, so this is an Io error with the system's text and not a missing file.
  auto folder = read_data_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), DirectoriesError::Kind::Io);
  EXPECT_EQ(folder.error().display(), "(IO) Is a directory");
  // A named pipe in place of the file is refused instead of waited on.
  ASSERT_EQ(::mkfifo((dir / "Settings.toml").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer opens it, and no writer ever comes
  // here, so without the refusal the test would hang.
  auto pipe = read_data_file(dir / "Settings.toml");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().display(), "(IO) not a regular file");
}

}  // namespace
