/*
 * Checks the icon from decoding to delivery: pixels of the embedded image, rejected input, and the
 * start-up system run through a real app with its log captured.
 */
#include "kd_res/plugin.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kd/log.hpp"

namespace {
using namespace kd_res::plugin;

TEST(WindowIcon, EmbeddedPngDecodesToOpaqueCentreAndClearCorners) {
  auto icon = load_icon(kWindowIconId);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  // Rows are tightly packed, so (128, 128) reads byte (128 * 256 + 128) * 4 + 3 = 131587.
  auto alpha = [&](uint32_t x, uint32_t y) { return icon->rgba[(y * icon->width + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);      // rounded corner
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 128), 255);
  // The page is light, the tile around it dark.
  const uint8_t* page = &icon->rgba[(150 * 256 + 90) * 4];
  const uint8_t* tile = &icon->rgba[(128 * 256 + 30) * 4];
  // Three channels sum to at most 765, so the limits mean averages above 200 and below 100.
  EXPECT_GT(page[0] + page[1] + page[2], 600);
  EXPECT_LT(tile[0] + tile[1] + tile[2], 300);
  // Compares pointers, so an equal but separately decoded icon would fail.
  EXPECT_EQ(load_icon(kWindowIconId), icon);  // decoded once
}

TEST(WindowIcon, UnknownIdAndBrokenPngGiveNoIcon) {
  EXPECT_FALSE(load_icon(1));
  std::vector<unsigned char> png(window_icon_png().begin(), window_icon_png().end());
  // Signature and header chunk take 33 bytes, so 40 ends inside the next chunk's start.
  EXPECT_FALSE(decode_icon(std::span(png).first(40)));  // cut short
  // Byte 20 is the top byte of the big-endian height; changing it also breaks the chunk's
  // checksum.
  png[20] ^= 0xff;                                      // header damaged
  EXPECT_FALSE(decode_icon(png));
  const unsigned char junk[] = {1, 2, 3};
  EXPECT_FALSE(decode_icon(junk));
}

TEST(WindowIcon, EveryWindowGetsItOrOneWarningEach) {
  for (uint16_t id : {kWindowIconId, uint16_t{5}}) {
    kd::app::App app;
    app.add_plugin(SetWindowIconPlugin{id});
    auto a = app.world().spawn(kd::window::Window{});
    auto b = app.world().spawn(kd::window::Window{});
    std::string lines;
    kd::log::capture_into(&lines);
    // The windows are spawned first because the start-up system only visits those that exist when
    // it runs.
    app.update();
    kd::log::capture_into(nullptr);
    bool known = id == kWindowIconId;
    EXPECT_EQ(app.world().get<kd::window::Window>(a)->icon != nullptr, known);
    EXPECT_EQ(app.world().get<kd::window::Window>(b)->icon != nullptr, known);
    EXPECT_EQ(lines, known ? "" : " WARN Failed to load the window icon 5 for a window\n WARN Failed to load the window icon 5 for a window\n");
  }
  // No window: nothing happens and nothing is logged.
  kd::app::App empty;
  empty.add_plugin(SetWindowIconPlugin{5});
  std::string lines;
  kd::log::capture_into(&lines);
  empty.update();
  kd::log::capture_into(nullptr);
  EXPECT_EQ(lines, "");
}
}  // namespace
