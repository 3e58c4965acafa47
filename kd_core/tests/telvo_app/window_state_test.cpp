/*
 * Checks how a window's placement is stored as TOML and how a stored placement is fitted to the
 * monitors present at restore. The file tests go from the text form through parsing to loading and
 * saving at a path, and pin which error kind each failure gives. Parsing keeps odd sizes such as 0
 * as they are; raising and shrinking them is left to `place_window`. The placement tests are pure
 * arithmetic on rectangles and need no display.
 */
#include "plugins/telvo_app/window/window_placement.hpp"
#include "plugins/telvo_app/window/window_state.hpp"

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace {
using namespace kd_core::plugins::telvo_app::window;
using Kind = kd_core::utils::directories::DirectoriesError::Kind;

// Pins the exact text, key order included, because other tests compare saved files with it byte
// for byte.
TEST(WindowStateFile, WrittenFormIsFiveLines) {
  EXPECT_EQ(window_state_to_toml(kDefaultWindowState),
            "x = 320\ny = 180\nwidth = 1280\nheight = 720\nis_maximized = false\n");
  EXPECT_EQ(window_state_to_toml({-8, 12, 1000, 700, true}),
            "x = -8\ny = 12\nwidth = 1000\nheight = 700\nis_maximized = true\n");
  // The ends of each field's range must survive the round trip. UINT32_MAX does not fit a signed
  // 32-bit integer, so the reader has to take the number in a wider type before narrowing it.
  // Height 0 comes back as 0, since reading applies no minimum.
  WindowState extreme{INT32_MIN, INT32_MAX, UINT32_MAX, 0, true};
  auto back = window_state_from_toml(window_state_to_toml(extreme));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, extreme);
}

// Key order, comments and unknown keys do not matter, but all five known keys must be present with
// the right type and range. A single bad key rejects the whole file; no field falls back to a
// default.
TEST(WindowStateFile, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<WindowState> expected;  // none: rejected
    // Text the error message must contain, normally the key at fault or the line where parsing
    // stopped.
    const char* error_part = "";
  };
  // Values are range-checked rather than wrapped: 2147483648 is one more than an int32 can hold
  // and is refused. Nor are types converted, so 1.5 is not cut to 1 and the integer 1 is not read
  // as true. An empty file lacks every key, and the message names `x`, the first one.
  const Case cases[] = {
      {"other order, comment, extra key",
       "# saved\nis_maximized = true\nheight = 700\nextra = \"x\"\nwidth = 1000\ny = 12\nx = -1920\n",
       WindowState{-1920, 12, 1000, 700, true}},
      {"hex integers are integers", "x = 0x10\ny = 0\nwidth = 0\nheight = 50\nis_maximized = false\n",
       WindowState{16, 0, 0, 50, false}},
      {"missing is_maximized", "x = 1\ny = 2\nwidth = 3\nheight = 4\n", std::nullopt, "is_maximized"},
      {"empty file: x first", "", std::nullopt, "`x`"},
      {"negative width", "x = 1\ny = 2\nwidth = -1\nheight = 4\nis_maximized = false\n", std::nullopt, "width"},
      {"x past i32", "x = 2147483648\ny = 2\nwidth = 3\nheight = 4\nis_maximized = false\n", std::nullopt, "`x`"},
      {"flag as integer", "x = 1\ny = 2\nwidth = 3\nheight = 4\nis_maximized = 1\n", std::nullopt, "is_maximized"},
      {"float position", "x = 1.5\ny = 2\nwidth = 3\nheight = 4\nis_maximized = false\n", std::nullopt, "`x`"},
      {"duplicate key", "x = 1\nx = 2\ny = 2\nwidth = 3\nheight = 4\nis_maximized = false\n", std::nullopt, "line 2"},
      {"not toml", "x = = 1\n", std::nullopt, "line 1"},
      {"keys are case-sensitive", "X = 1\ny = 2\nwidth = 3\nheight = 4\nis_maximized = false\n", std::nullopt,
       "`x`"},
  };
  for (const auto& c : cases) {
    auto got = window_state_from_toml(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Syntax errors and bad values share one kind, so callers can tell bad contents from a file
      // that could not be read.
      EXPECT_EQ(got.error().kind(), Kind::Deserialization) << c.name;
      EXPECT_NE(got.error().display().find(c.error_part), std::string::npos)
          << c.name << ": " << got.error().display();
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // check.
      EXPECT_EQ(got.error().display().rfind("(Deserialization) ", 0), 0u) << got.error().display();
    }
  }
}

// Neither `a` nor `b` exists yet. A missing file is not an error: the load creates the folders,
// writes the defaults and returns them.
TEST(WindowStateFile, FirstLoadCreatesFolderAndBuiltInFile) {
  kd_test::ScratchFolder dir;
  auto path = dir / "a/b/Window.toml";
  auto got = load_window_state_at(path);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, kDefaultWindowState);
  EXPECT_EQ(kd_test::read_file(path), window_state_to_toml(kDefaultWindowState));
}

// Only a missing file makes a load write. One that exists but cannot be used is reported and left
// alone, so a user's damaged file is not replaced by the defaults.
TEST(WindowStateFile, SaveThenLoadAndBadFilesStayUntouched) {
  kd_test::ScratchFolder dir;
  auto path = dir / "Window.toml";
  WindowState s{1920, 100, 800, 600, true};
  ASSERT_TRUE(save_window_state_at(path, s));
  auto got = load_window_state_at(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);

  // A rejected file is neither rewritten nor emptied by the load.
  const std::string broken = "x = 1\ny = 2\n";
  kd_test::write_file(path, broken);
  EXPECT_FALSE(load_window_state_at(path));
  EXPECT_EQ(kd_test::read_file(path), broken);

  // The byte 0xff cannot occur in UTF-8, so this fails while the text is being read, before any
  // parsing, and counts as an I/O error.
  kd_test::write_file(path, "x = 1\ny = 2\nwidth = 3\nheight = 4\nis_maximized = \"\xff\"\n");
  auto bad_utf8 = load_window_state_at(path);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), Kind::Io);

  // A folder where the file should be is an I/O error, not a reason to write.
  auto folder = dir / "Dir.toml";
  std::filesystem::create_directory(folder);
  auto as_folder = load_window_state_at(folder);
  ASSERT_FALSE(as_folder);
  EXPECT_EQ(as_folder.error().kind(), Kind::Io);
}

// No value stands for a data folder that could not be determined. Both directions report it rather
// than choosing another place.
TEST(WindowStateFile, UnknownFolderFailsBothWays) {
  auto loaded = load_window_state_at(std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), Kind::PathNotFound);
  auto saved = save_window_state_at(std::nullopt, kDefaultWindowState);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Could not find path");
}

// A regular file stands where the parent folder should be, so the folder cannot be made. The save
// must fail without replacing that file.
TEST(WindowStateFile, FailedSaveKeepsWhatWasThere) {
  kd_test::ScratchFolder dir;
  kd_test::write_file(dir / "file", "x");
  auto saved = save_window_state_at(dir / "file/Window.toml", kDefaultWindowState);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), Kind::Io);
  EXPECT_EQ(kd_test::read_file(dir / "file"), "x");
}

// One restore: the stored placement, the monitors in the order they are listed, and the placement
// that should result.
struct PlaceCase {
  const char* name;
  WindowState saved;
  std::vector<MonitorRect> monitors;
  WindowState expected;
};

// Sizes are first raised to at least 180 x 120, then cut to the chosen monitor, and last the
// corner is moved until the window fits. For example x = 5000 with width 800 on a 1920 wide
// monitor becomes 1920 - 800 = 1120. Edges are half-open: x = 1920 belongs to the right monitor,
// not the left. The maximised flag passes through unchanged. Adding INT32_MAX and UINT32_MAX must
// not wrap, so the sums need a wider type.
TEST(WindowPlacement, RestoreArithmetic) {
  const MonitorRect left{0, 0, 1920, 1080};
  const MonitorRect right{1920, 0, 1920, 1080};
  const PlaceCase cases[] = {
      {"on the right monitor's left edge stays there", {1920, 100, 800, 600, false}, {left, right},
       {1920, 100, 800, 600, false}},
      {"listed the other way round too", {1920, 100, 800, 600, false}, {right, left}, {1920, 100, 800, 600, false}},
      {"far right moves in, size kept", {5000, 200, 800, 600, false}, {left}, {1120, 200, 800, 600, false}},
      {"too big shrinks to the monitor", {100, 50, 2560, 1440, true}, {left}, {0, 0, 1920, 1080, true}},
      {"left of every monitor moves onto the nearest", {-1920, 100, 800, 600, false}, {left, right},
       {0, 100, 800, 600, false}},
      {"tiny size raised before the fit", {10, 10, 100, 50, false}, {left}, {10, 10, 180, 120, false}},
      {"fitting rectangle kept exactly", {300, 200, 1000, 700, true}, {left, right}, {300, 200, 1000, 700, true}},
      {"no monitor keeps the placement", {5000, -300, 800, 600, false}, {}, {5000, -300, 800, 600, false}},
      {"no monitor still raises the size", {0, 0, 0, 0, false}, {}, {0, 0, 180, 120, false}},
      {"bottom edge belongs below", {0, 1080, 400, 300, false}, {left, MonitorRect{0, 1080, 1920, 1080}},
       {0, 1080, 400, 300, false}},
      {"just past the last pixel of the only monitor", {1920, 0, 400, 300, false}, {left},
       {1520, 0, 400, 300, false}},
      {"extreme corner does not overflow", {INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX, false}, {left},
       {0, 0, 1920, 1080, false}},
      {"extreme negative corner", {INT32_MIN, INT32_MIN, 800, 600, false}, {right}, {1920, 0, 800, 600, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_window(c.saved, c.monitors), c.expected) << c.name;
  }
}

TEST(WindowPlacement, NearestMonitorChoice) {
  const MonitorRect a{0, 0, 1000, 1000};
  const MonitorRect b{2000, 0, 1000, 1000};
  // Equally near (1500 is 501 from a's last pixel 999 and 500 from b's first): b is nearer.
  EXPECT_EQ(nearest_monitor(std::vector{a, b}, 1500, 10), b);
  // A tie between two monitors goes to the later one.
  const MonitorRect c{0, 2000, 1000, 1000};
  const MonitorRect d{0, -1001, 1000, 1000};  // last row -2
  // Column 500 lies within both monitors, so only rows count: 2000 - 999 = 1001 down to c and 999
  // - (-2) = 1001 up to d. Swapping the list swaps the winner.
  EXPECT_EQ(nearest_monitor(std::vector{c, d}, 500, 999), d);
  EXPECT_EQ(nearest_monitor(std::vector{d, c}, 500, 999), c);
  EXPECT_FALSE(nearest_monitor({}, 0, 0));
}
}  // namespace
