// A right click on a link in the running program offers "Copy Link", which
// puts the link's address on the clipboard.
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

TEST(UiCopyLinkClipboard, RightClickOnALinkThenCopyLinkPutsItsAddressOnTheClipboard) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs a display";
  ASSERT_TRUE(kd_test::output_of({"xdotool", "version"})) << "xdotool is needed";
  ASSERT_TRUE(kd_test::output_of({"xclip", "-version"})) << "xclip is needed";
  kd_test::ScratchFolder work;
  const fs::path document = work / "panels.pdf";
  kd_test::write_file(document, kd_test::panel_document());
  fs::create_directories(work / "data");
  kd_test::ProgramWindow program({KD_KELVADON_EXE, document.string()}, work / "data", display);
  ASSERT_TRUE(program.found());

  // The middle of the green band, which is the link.
  int x = 0, y = 0;
  ASSERT_TRUE(program.wait_for_settled(60s, [&](const kd_test::WindowImage& im) {
    long sx = 0, sy = 0, n = 0;
    for (int j = 0; j < im.height; ++j)
      for (int i = 0; i < im.width; ++i)
        if (kd_test::is_page_green(im.at(i, j))) sx += i, sy += j, ++n;
    if (n < 1000) return false;
    x = int(sx / n);
    y = int(sy / n);
    return true;
  })) << "the first page was not drawn";
  auto clipboard = [] { return kd_test::output_of({"xclip", "-o", "-selection", "clipboard"}).value_or(""); };
  const std::string before = clipboard();
  ASSERT_NE(before, kd_test::kLinkUri);

  // The menu opens with its corner at the pointer; its one button lies just inside.
  ASSERT_TRUE(program.click(x, y, 3));
  EXPECT_TRUE(program.wait_for(10s, [&](const kd_test::WindowImage& im) {
    return !kd_test::is_page_green(im.at(x + 30, y + 15));
  })) << "no menu at the pointer";
  ASSERT_TRUE(program.click(x + 40, y + 18));
  EXPECT_TRUE(kd_test::poll_until(std::chrono::steady_clock::now() + 10s,
                                  [&] { return clipboard() == kd_test::kLinkUri; }))
      << clipboard();
  EXPECT_TRUE(program.wait_for(10s, [&](const kd_test::WindowImage& im) {
    return kd_test::is_page_green(im.at(x + 30, y + 15));
  })) << "the menu stayed open";
}

}  // namespace
