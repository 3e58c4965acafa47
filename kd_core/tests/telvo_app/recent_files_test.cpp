/*
 * Exercises the recent files list against real files in a scratch folder, from path comparison and
 * line parsing up to the file watcher. A list comes from setup, which loads the file; add and
 * remove change it in memory, and update, which stands for one frame, takes in outside changes,
 * applies the limit and saves. The watcher reports from a thread of its own, so those tests read
 * the wake count, change the file, wait for the count to pass and then call update. Warnings are
 * checked through a captured log.
 */
#include "plugins/telvo_app/recent_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kd/log.hpp"
#include "support/scratch_folder.hpp"

using namespace kd_core::plugins::telvo_app;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

namespace {

// Counts wake-ups posted from the watcher thread.
class WakeCounter {
 public:
  // The callback keeps a pointer to this counter and runs on the watcher thread, so the counter
  // must outlive the list that holds it. The tests declare the counter before the list, which
  // destroys the list first.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      cv_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits for the count to pass `seen`; the bound only keeps a broken watcher
  // from hanging the test.
  bool wait_past(int seen) {
    // Read `seen` before making the change: a wake that arrives before this call has then already
    // raised the count, and the wait returns at once. The result is false when the time runs out.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class RecentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { kd::log::capture_into(&log_); }
  // The log capture holds a pointer to log_, so it is detached before the fixture and its string
  // go away.
  void TearDown() override { kd::log::capture_into(nullptr); }
  // Hands over the text and leaves log_ empty, so a check sees just the messages logged since the
  // last call.
  std::string take_log() { return std::exchange(log_, {}); }

  // Another program replacing the file the way editors do.
  void rewrite_from_outside(std::string_view content) {
    // The temporary file sits in the same folder, so the rename stays on one file system and
    // replaces the target in a single step. The folder must exist by then; setup has created it in
    // the tests that call this.
    const fs::path temp = file_.parent_path() / "other-program.tmp";
    kd_test::write_file(temp, content);
    fs::rename(temp, file_);
  }

  kd_test::ScratchFolder dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in declaration
  // order.
  fs::path file_ = dir_ / "share/Kelvadon/Recent.txt";
  std::string log_;
};

// Repeated separators, a "." inside the path and a trailing slash make no difference. A leading
// "./", "..", letter case, a backslash and the two ways of encoding é do, since nothing is
// resolved or normalized beyond the separators and inner dots.
TEST(PathsEqual, ComponentsCompareAsBytes) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/home/u/a.pdf", "/home/u/a.pdf", true},
      {"/home//u///a.pdf", "/home/u/a.pdf", true},
      {"/home/u/./a.pdf", "/home/u/a.pdf", true},
      {"/home/u/docs/", "/home/u/docs", true},
      {"/home/U/a.pdf", "/home/u/a.pdf", false},
      {"/home/u/../u/a.pdf", "/home/u/a.pdf", false},
      {"home/u/a.pdf", "/home/u/a.pdf", false},
      {"./a.pdf", "a.pdf", false},
      {"./a.pdf", "./a.pdf", true},
      {"a\\b.pdf", "a/b.pdf", false},
      {"/x/caf\xc3\xa9.pdf", "/x/cafe\xcc\x81.pdf", false},
      {"", "", true},
      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST_F(RecentFilesTest, FirstStartCreatesAnEmptyFileQuietly) {
  // Loading creates the missing folders and an empty file. A first start is no error, so the log
  // must stay empty.
  EXPECT_TRUE(load_recent_files(file_, 40).empty());
  EXPECT_TRUE(fs::is_regular_file(file_));
  EXPECT_EQ(kd_test::read_file(file_), "");
  EXPECT_EQ(take_log(), "");
}

TEST_F(RecentFilesTest, LinesAndLimits) {
  fs::create_directories(file_.parent_path());
  // A line may end in CR LF or LF, and the last one needs no ending. The blank line is kept as an
  // empty path, so saving gives it back; saving always ends lines with LF, the last one included.
  kd_test::write_file(file_, "a\r\nb\n\nc");
  EXPECT_EQ(load_recent_files(file_, 40), (Paths{"a", "b", "", "c"}));
  ASSERT_TRUE(save_recent_files(file_, {"a", "b", "", "c"}).ok());
  EXPECT_EQ(kd_test::read_file(file_), "a\nb\n\nc\n");

  // A carriage return is dropped only in front of a line feed. At the end of the text it belongs
  // to the path.
  kd_test::write_file(file_, "x\ny\r");
  EXPECT_EQ(load_recent_files(file_, 40), (Paths{"x", "y\r"}));

  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "/doc" + std::to_string(i) + ".pdf\n";
  kd_test::write_file(file_, fifty);
  Paths loaded = load_recent_files(file_, 40);
  ASSERT_EQ(loaded.size(), 40u);
  EXPECT_EQ(loaded.front(), "/doc0.pdf");
  EXPECT_EQ(loaded.back(), "/doc39.pdf");
  // The limit cuts what is loaded, not the file: the ten entries past 40 are still on disk.
  EXPECT_EQ(kd_test::read_file(file_), fifty);
}

TEST_F(RecentFilesTest, AddMovesToFrontKeepsTheLimitAndMakesPathsAbsolute) {
  RecentFiles list = RecentFiles::setup(file_, 3, {});
  list.add("/d/a.pdf");
  list.add("/d/b.pdf");
  list.add("/d/c.pdf");
  // This equals "/d/a.pdf" by component, so the old entry goes and the new spelling takes the
  // front: c, b, a becomes a, c, b. Adding e then pushes b out past the limit of 3.
  list.add("/d//a.pdf");
  EXPECT_EQ(list.paths(), (Paths{"/d//a.pdf", "/d/c.pdf", "/d/b.pdf"}));
  list.add("/d/e.pdf");
  EXPECT_EQ(list.paths(), (Paths{"/d/e.pdf", "/d//a.pdf", "/d/c.pdf"}));
  // add touches memory alone. update writes the file and clears the dirty mark.
  EXPECT_TRUE(list.dirty());
  list.update(3);
  EXPECT_FALSE(list.dirty());
  EXPECT_EQ(kd_test::read_file(file_), "/d/e.pdf\n/d//a.pdf\n/d/c.pdf\n");

  list.add("relative/doc.pdf");
  // A relative path is completed with the current folder when it is added, so a later change of
  // folder cannot alter its meaning.
  EXPECT_EQ(list.paths().front(), fs::current_path() / "relative/doc.pdf");
  list.remove(0);
  // An index past the end is ignored. The list is down to two entries here, because adding the
  // relative path had already pushed c out.
  list.remove(17);
  EXPECT_EQ(list.paths(), (Paths{"/d/e.pdf", "/d//a.pdf"}));

  // A limit of 0 keeps nothing and still rewrites the file.
  list.update(0);
  EXPECT_TRUE(list.paths().empty());
  list.add("/d/z.pdf");
  EXPECT_TRUE(list.paths().empty());
  list.update(0);
  EXPECT_EQ(kd_test::read_file(file_), "");
}

TEST_F(RecentFilesTest, ChangedLimitCutsInTheSameFrameAndDoesNotRestore) {
  std::string forty;
  Paths expected;
  for (int i = 0; i < 40; ++i) {
    forty += "/p" + std::to_string(i) + "\n";
    expected.push_back("/p" + std::to_string(i));
  }
  fs::create_directories(file_.parent_path());
  kd_test::write_file(file_, forty);
  RecentFiles list = RecentFiles::setup(file_, 40, {});
  EXPECT_EQ(list.paths(), expected);
  list.update(5);
  EXPECT_EQ(list.paths().size(), 5u);
  EXPECT_EQ(kd_test::read_file(file_), "/p0\n/p1\n/p2\n/p3\n/p4\n");
  // Raising the limit again cannot bring p5 to p39 back: the update with 5 cut the file along with
  // the list.
  list.update(40);
  EXPECT_EQ(list.paths().size(), 5u);
  EXPECT_EQ(kd_test::read_file(file_), "/p0\n/p1\n/p2\n/p3\n/p4\n");
}

TEST_F(RecentFilesTest, PathsTheFileCannotHoldAreSkippedWithAWarning) {
  RecentFiles list = RecentFiles::setup(file_, 40, {});
  list.add("/ok.pdf");
  list.add(fs::path(std::string("/bad\xff\xfe.pdf")));
  list.add(fs::path(std::string("/two\nlines.pdf")));
  // Drops whatever setup and add logged, so the text checked below comes from the save alone.
  take_log();
  list.update(40);
  EXPECT_EQ(kd_test::read_file(file_), "/ok.pdf\n");
  const std::string log = take_log();
  // The file holds one UTF-8 path per line, so a path with invalid bytes or a line feed has no
  // form in it. The log shows such bytes escaped, which keeps the warning on one line.
  EXPECT_NE(log.find(" WARN Left a recent file out of \"Recent.txt\" because its path is not valid UTF-8: /bad\\xff\\xfe.pdf"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("because its path holds a line feed: /two\\x0alines.pdf"), std::string::npos) << log;
  // The two paths are left out of the file alone; the list in memory still has all three entries.
  EXPECT_EQ(list.paths().size(), 3u);
}

TEST_F(RecentFilesTest, OutsideRewriteReloadsInTheFrameItWakes) {
  WakeCounter wakes;
  RecentFiles list = RecentFiles::setup(file_, 40, wakes.callback());
  ASSERT_TRUE(list.watching());
  list.add("/mine.pdf");
  list.update(40);

  // Replaced by rename.
  int seen = wakes.count();
  rewrite_from_outside("/theirs.pdf\n/mine.pdf\n");
  ASSERT_TRUE(wakes.wait_past(seen));
  list.update(40);
  EXPECT_EQ(list.paths(), (Paths{"/theirs.pdf", "/mine.pdf"}));

  // Written in place.
  seen = wakes.count();
  kd_test::write_file(file_, "/edited.pdf\n");
  ASSERT_TRUE(wakes.wait_past(seen));
  list.update(40);
  EXPECT_EQ(list.paths(), (Paths{"/edited.pdf"}));

  // Another file in the folder wakes nothing; the next outside change still does.
  seen = wakes.count();
  kd_test::write_file(file_.parent_path() / "Other.txt", "x");
  kd_test::write_file(file_, "/last.pdf\n");
  ASSERT_TRUE(wakes.wait_past(seen));
  list.update(40);
  EXPECT_EQ(list.paths(), (Paths{"/last.pdf"}));
}

TEST_F(RecentFilesTest, OwnSaveDoesNotReloadOverAPathAddedSince) {
  WakeCounter wakes;
  RecentFiles list = RecentFiles::setup(file_, 40, wakes.callback());
  ASSERT_TRUE(list.watching());
  // Taken before the update that saves, so the wake caused by our own rename is the one waited
  // for.
  int seen = wakes.count();
  list.add("/first.pdf");
  list.update(40);
  // Our own rename reaches the watcher like any other change.
  ASSERT_TRUE(wakes.wait_past(seen));
  // A document opened in the next frame, before the list's update runs.
  list.add("/second.pdf");
  list.update(40);
  // Had the wake led to a reload, the file's single entry would have replaced the list and
  // "/second.pdf" would be lost.
  EXPECT_EQ(list.paths(), (Paths{"/second.pdf", "/first.pdf"}));
  EXPECT_EQ(kd_test::read_file(file_), "/second.pdf\n/first.pdf\n");
}

TEST_F(RecentFilesTest, OutsideChangeWinsOverAnAddOfTheSameFrame) {
  WakeCounter wakes;
  RecentFiles list = RecentFiles::setup(file_, 40, wakes.callback());
  int seen = wakes.count();
  rewrite_from_outside("/outside.pdf\n");
  ASSERT_TRUE(wakes.wait_past(seen));
  list.add("/added.pdf");
  // update takes in the outside file before it thinks of saving. The added path is dropped with
  // the old list, and the other program's content is not overwritten.
  list.update(40);
  EXPECT_EQ(list.paths(), (Paths{"/outside.pdf"}));
  EXPECT_EQ(kd_test::read_file(file_), "/outside.pdf\n");
}

TEST_F(RecentFilesTest, DeletedFileIsWrittenAgainOnTheNextChange) {
  RecentFiles list = RecentFiles::setup(file_, 40, {});
  list.add("/a.pdf");
  list.update(40);
  fs::remove(file_);
  list.update(40);
  // A missing file does not empty the list. The entries stay in memory, and the save after the
  // next add writes them all.
  EXPECT_EQ(list.paths(), (Paths{"/a.pdf"}));
  list.add("/b.pdf");
  list.update(40);
  EXPECT_EQ(kd_test::read_file(file_), "/b.pdf\n/a.pdf\n");
}

// A damaged line costs that entry alone: the others are kept, a warning names
// the line, and the file stays as it was until the list next changes.
TEST_F(RecentFilesTest, LinesThatAreNotUtf8AreSkippedAndTheOthersKept) {
  struct Case {
    const char* name;
    std::string content;
    Paths kept;
    // Kept in ascending order, because the log is searched onward from the previous match.
    std::vector<int> skipped_lines;
  };
  // The explicit length of 12 keeps the zero bytes, which would otherwise end the string. Its
  // lines are \x89PNG, \x1a and the last four bytes; the middle one is a control character but
  // valid UTF-8, so it is kept.
  const Case cases[] = {
      {"binary garbage", std::string("\x89PNG\r\n\x1a\n\x00\x00\xff\xd8", 12), {"\x1a"}, {1, 3}},
      {"cut inside a character", "/caf\xc3", {}, {1}},
      {"latin-1", "/r\xe9sum\xe9.pdf\n", {}, {1}},
      {"one bad line among good ones", "/a.pdf\n/r\xe9sum\xe9.pdf\r\n/b.pdf\n/caf\xc3\n/c.pdf", {"/a.pdf", "/b.pdf", "/c.pdf"}, {2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file_.parent_path());
    kd_test::write_file(file_, c.content);
    RecentFiles list = RecentFiles::setup(file_, 40, {});
    EXPECT_EQ(list.paths(), c.kept);
    const std::string log = take_log();
    size_t at = 0;
    for (int line : c.skipped_lines) {
      at = log.find(" WARN Skipped line " + std::to_string(line) + " of \"" + file_.string() + "\"", at);
      EXPECT_NE(at, std::string::npos) << "line " << line << "\n" << log;
    }
    EXPECT_EQ(log.find("Failed to load recent files"), std::string::npos) << log;
    EXPECT_EQ(kd_test::read_file(file_), c.content);
    // The next change writes the entries that were kept, and the new one.
    list.add("/new.pdf");
    list.update(40);
    std::string written = "/new.pdf\n";
    for (const auto& p : c.kept) written += p.native() + "\n";
    EXPECT_EQ(kd_test::read_file(file_), written);
  }
}

TEST_F(RecentFilesTest, FolderInPlaceOfTheFile) {
  // A folder at the file's path makes both reading and writing fail with an IO error. The list
  // must go on working in memory, and the folder's content must survive the failed save.
  fs::create_directories(file_);
  kd_test::write_file(file_ / "keep.txt", "mine");
  RecentFiles list = RecentFiles::setup(file_, 40, {});
  EXPECT_TRUE(list.paths().empty());
  EXPECT_NE(take_log().find(" WARN Failed to load recent files at \"" + file_.string() + "\": (IO) "),
            std::string::npos);
  list.add("/a.pdf");
  list.update(40);
  EXPECT_NE(take_log().find(" WARN Failed to save recent files at \"" + file_.string() + "\": (IO) "),
            std::string::npos);
  EXPECT_EQ(list.paths(), (Paths{"/a.pdf"}));
  EXPECT_EQ(kd_test::read_file(file_ / "keep.txt"), "mine");
}

TEST_F(RecentFilesTest, NoDataFolder) {
  // Without a path, setup logs twice, once for the load and once for the watcher. A later save
  // adds one warning and keeps the list.
  RecentFiles list = RecentFiles::setup(std::nullopt, 40, {});
  EXPECT_FALSE(list.watching());
  EXPECT_EQ(take_log(),
            " WARN Failed to load recent files: Could not find path\n"
            "ERROR Failed to get recent files file path to create a file watcher\n");
  list.add("/a.pdf");
  list.update(40);
  EXPECT_EQ(take_log(), " WARN Failed to save recent files: Could not find path\n");
  EXPECT_EQ(list.paths(), (Paths{"/a.pdf"}));
}

// Clearing writes the empty file at once through the same atomic save; when
// it cannot be written nothing the user had is lost.
TEST_F(RecentFilesTest, ClearEmptiesTheFileOrKeepsTheList) {
  RecentFiles list = RecentFiles::setup(file_, 40, {});
  list.add("/a.pdf");
  list.add("/b.pdf");
  list.update(40);
  ASSERT_EQ(kd_test::read_file(file_), "/b.pdf\n/a.pdf\n");
  // clear saves by itself, so the file is empty before any update runs.
  EXPECT_TRUE(list.clear());
  EXPECT_TRUE(list.paths().empty());
  EXPECT_EQ(kd_test::read_file(file_), "");
  list.update(40);  // its own save coming back reloads nothing
  EXPECT_TRUE(list.paths().empty());

  // The file turned into a folder: the save fails and the list stays.
  list.add("/c.pdf");
  list.update(40);
  fs::remove(file_);
  fs::create_directories(file_);
  take_log();
  // The list is emptied only after the empty file has been written, so the failed save leaves
  // "/c.pdf" in place.
  EXPECT_FALSE(list.clear());
  EXPECT_EQ(list.paths(), (Paths{"/c.pdf"}));
  EXPECT_NE(take_log().find(" WARN Failed to clear recent files at \"" + file_.string() + "\": (IO) "),
            std::string::npos);
}

}  // namespace
