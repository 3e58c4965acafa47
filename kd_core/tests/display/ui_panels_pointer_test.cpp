// The Outline and Layers panels and the render statistics in the running
// program, started as a new user would on a generated document, driven by
// xdotool and read back from the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "panel_document.hpp"
#include "support/scratch_folder.hpp"
// Last: Xlib's macros.
#include "program_window.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The first column of the page along the window's middle row (the page is
// bright there on every page of the document; the panels and the background
// are dark).
std::optional<int> page_left(const kd_test::WindowImage& im) {
  const int y = im.height / 2;
  for (int x = 0; x < im.width; ++x) {
    const auto p = im.at(x, y);
    if (std::max({p[0], p[1], p[2]}) > 200) return x;
  }
  return std::nullopt;
}

template <class F>
int count(const kd_test::WindowImage& im, F is) {
  int n = 0;
  for (const auto& p : im.rgb) n += is(p) ? 1 : 0;
  return n;
}

class UiPanelsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::getenv("DISPLAY");
    ASSERT_NE(display_, nullptr) << "needs a display";
    ASSERT_TRUE(kd_test::output_of({"xdotool", "version"})) << "xdotool is needed";
    document_ = work_ / "panels.pdf";
    kd_test::write_file(document_, kd_test::panel_document());
    fs::create_directories(work_ / "data");
    program_.emplace(std::vector<std::string>{KD_KELVADON_EXE, document_.string()}, work_ / "data", display_);
    ASSERT_TRUE(program_->found()) << "the program's window did not show";
    ASSERT_TRUE(program_->wait_for_settled(60s, [](const auto& im) { return count(im, kd_test::is_red) > 1000; }))
        << "the first page was not drawn";
    start_ = *program_->image();
    left_ = page_left(start_).value_or(-1);
    ASSERT_GT(left_, 0);
  }
  const char* display_ = nullptr;
  kd_test::ScratchFolder work_;
  fs::path document_;
  std::optional<kd_test::ProgramWindow> program_;
  kd_test::WindowImage start_;
  int left_ = 0;
};

// The panel is 300 pixels wide at 100 %; the page stays centred in what it
// leaves, so it moves right by half that.
TEST_F(UiPanelsWindow, CtrlTOpensTheOutlineWhoseEntryShowsItsPageAndEscapeClosesIt) {
  ASSERT_TRUE(program_->key("ctrl+t"));
  int moved = 0;
  EXPECT_TRUE(program_->wait_for(20s, [&](const auto& im) {
    moved = page_left(im).value_or(left_) - left_;
    return moved == 150;
  })) << "the page moved by " << moved;

  // Down the panel's rows until one leads to the orange page ("Part Two").
  bool orange = false;
  for (int y = 90; y < 260 && !orange; y += 8) {
    ASSERT_TRUE(program_->click(150, y));
    orange = program_->wait_for(1500ms, [](const auto& im) { return count(im, kd_test::is_orange) > 10000; });
  }
  EXPECT_TRUE(orange) << "no outline entry showed the last page";

  ASSERT_TRUE(program_->key("Escape"));
  EXPECT_TRUE(program_->wait_for(20s, [&](const auto& im) { return page_left(im) == left_; }))
      << "the page did not return to where it was";
}

TEST_F(UiPanelsWindow, UntickingALayerRemovesItsPixelsAndF8ShowsTheStatistics) {
  const int red = count(start_, kd_test::is_red), blue = count(start_, kd_test::is_blue);
  ASSERT_GT(blue, 1000);
  ASSERT_TRUE(program_->key("ctrl+l"));
  ASSERT_TRUE(program_->wait_for(20s, [&](const auto& im) { return page_left(im) == left_ + 150; }));
  // Down the checkbox column: the rows list "Layer B" first, then "Layer A".
  bool gone = false;
  for (int y = 90; y < 260 && !gone; y += 6) {
    ASSERT_TRUE(program_->click(39, y));
    std::optional<kd_test::WindowImage> now;
    program_->wait_for(1000ms, [&](const auto& im) {
      now = im;
      return count(im, kd_test::is_red) < red / 100 || count(im, kd_test::is_blue) < blue / 100;
    });
    if (!now) continue;
    if (count(*now, kd_test::is_blue) < blue / 100) {
      ASSERT_TRUE(program_->click(39, y));  // Layer B back on
      ASSERT_TRUE(program_->wait_for(5s, [&](const auto& im) { return count(im, kd_test::is_blue) > blue / 2; }));
      y += 12;
      continue;
    }
    gone = count(*now, kd_test::is_red) < red / 100;
  }
  ASSERT_TRUE(gone) << "no checkbox removed the red layer";
  const auto after = program_->image();
  ASSERT_TRUE(after);
  EXPECT_GT(count(*after, kd_test::is_blue), blue * 9 / 10) << "the other layer must stay";
  EXPECT_GT(count(*after, kd_test::is_page_green), 1000);

  // The statistics strip along the bottom: its figures are pure green while small.
  auto strip_green = [](const kd_test::WindowImage& im) {
    int n = 0;
    for (int y = im.height - 30; y < im.height; ++y)
      for (int x = 0; x < im.width; ++x) {
        const auto p = im.at(x, y);
        n += p[0] < 60 && p[1] > 240 && p[2] < 60 ? 1 : 0;
      }
    return n;
  };
  EXPECT_EQ(strip_green(*after), 0);
  ASSERT_TRUE(program_->key("F8"));
  EXPECT_TRUE(program_->wait_for(20s, [&](const auto& im) { return strip_green(im) > 20; }))
      << "no statistics strip";
}

}  // namespace
