// The screenshot window's numbers: the edit rules with the aspect locked and
// unlocked, the DPI axis, and what keeps Save from being used.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "plugins/telvo_app/ui/screenshot_window.hpp"

namespace kd_core::plugins::telvo_app::ui::screenshot {
namespace {

// A 2000 × 1000 pixel view of 1000 × 500 points (144 pixels per inch at factor 1).
ScreenshotWindowState window(bool locked) {
  // The area is given as two corners in points, then its size in pixels. The lock is set after
  // open_window, so the caller's choice is the one that stands.
  ScreenshotWindowState s;
  ViewArea view{{0, 0, 1000, 500}, {2000, 1000}};
  open_window(s, view);
  s.lock_aspect = locked;
  return s;
}

// DPI is pixels per point times 72. In the first case a width of 4000 is factor 2 of the view's
// 2000, the lock doubles the height to 2000, and 2000 pixels over 500 points give 288.
TEST(ScreenshotWindowRules, EditsFollowTheLock) {
  struct Case {
    const char* what;
    bool locked;
    std::function<void(ScreenshotWindowState&)> edit;
    uint32_t width, height;
    float width_factor, height_factor, dpi;
  } cases[] = {
      {"locked width in pixels", true, [](auto& s) { edit_width(s, 4000); }, 4000, 2000, 2.0f, 2.0f, 288.0f},
      {"locked height factor", true, [](auto& s) { edit_height_factor(s, 0.5f); }, 1000, 500, 0.5f, 0.5f, 72.0f},
      {"locked DPI", true, [](auto& s) { edit_dpi(s, 72.0f); }, 1000, 500, 0.5f, 0.5f, 72.0f},
      {"unlocked width factor: the height is the DPI axis", false,
       [](auto& s) {
         edit_width_factor(s, 2.0f);
         // The DPI is taken from the height, 1000 / 500 × 72 = 144, where the stretched width
         // would give 288.
         apply_dpi_rule(s);
       },
       4000, 1000, 2.0f, 1.0f, 144.0f},
      {"unlocked, a second width edit leaves the DPI", false,
       [](auto& s) {
         edit_width_factor(s, 2.0f);
         // A marker value no rule would produce here: if the second width edit touched the DPI,
         // the 100 would be gone.
         s.dpi = 100.0f;
         edit_width_factor(s, 3.0f);
       },
       6000, 1000, 3.0f, 1.0f, 100.0f},
      {"unlocked height factor past the width: the DPI waits for the next frame", false,
       [](auto& s) {
         edit_width_factor(s, 2.0f);
         apply_dpi_rule(s);
         // No apply_dpi_rule follows, so the DPI still shows the 144 from before this edit.
         edit_height_factor(s, 3.0f);
       },
       4000, 3000, 2.0f, 3.0f, 144.0f},
      {"unlocked DPI keeps the factors' ratio", false,
       [](auto& s) {
         edit_width_factor(s, 2.0f);
         apply_dpi_rule(s);
         // Going from 144 to 288 doubles both factors, 2 and 1 to 4 and 2, which makes 8000 × 2000
         // pixels.
         edit_dpi(s, 288.0f);
       },
       8000, 2000, 4.0f, 2.0f, 288.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenshotWindowState s = window(c.locked);
    c.edit(s);
    EXPECT_EQ(s.size[0], c.width);
    EXPECT_EQ(s.size[1], c.height);
    EXPECT_FLOAT_EQ(s.scale[0], c.width_factor);
    EXPECT_FLOAT_EQ(s.scale[1], c.height_factor);
    EXPECT_FLOAT_EQ(s.dpi, c.dpi);
  }
}

// The next frame turns the factors into pixels again: the view's zoom changes
// the DPI, the pixel size stays.
TEST(ScreenshotWindowRules, FollowingTheViewKeepsTheFactors) {
  ScreenshotWindowState s = window(true);
  edit_width_factor(s, 2.0f);
  auto [tx, rx] = kd::app::channel<document::LoaderMessage>();
  // No message is sent through the channel, so the document never learns its page bounds. The page
  // mode check below depends on that.
  document::Document doc("a.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
  follow_capture_area(s, ViewArea{{0, 0, 500, 250}, {2000, 1000}}, doc);
  // Factor 2 of 2000 pixels is still 4000, now spread over 500 points: 4000 / 500 × 72 = 576.
  EXPECT_EQ(s.size[0], 4000u);
  EXPECT_FLOAT_EQ(s.dpi, 576.0f);
  // Page mode without known bounds changes nothing.
  s.target = ScreenshotTarget::Page;
  follow_capture_area(s, ViewArea{{0, 0, 1, 1}, {10, 10}}, doc);
  EXPECT_EQ(s.size[0], 4000u);
}

TEST(ScreenshotWindowRules, SaveIsRefusedPastTheCapsWithTheReason) {
  struct Case {
    const char* what;
    std::function<void(ScreenshotWindowState&)> edit;
    const char* reason;  // none: Save can be used
  } cases[] = {
      {"the view's size", [](auto&) {}, nullptr},
      {"the largest side", [](auto& s) { s.lock_aspect = false, edit_width(s, 16384), edit_height(s, 16384); }, nullptr},
      {"a width of 20000", [](auto& s) { edit_width(s, 20000); }, "Each side can be at most 16384 pixels"},
      {"a factor with no pixels left", [](auto& s) { edit_width_factor(s, 1e-7f); }, "The image has no pixels"},
      {"an empty capture area",
       [](auto& s) {
         open_window(s, ViewArea{{3, 3, 3, 3}, {2000, 1000}});
       },
       "The capture area is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenshotWindowState s = window(true);
    c.edit(s);
    const auto refusal = save_refusal(s);
    if (c.reason == nullptr) {
      // The refusal is read only when the check fails, that is, when there is one.
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(*refusal, c.reason);
    }
  }
  // An empty area has no DPI to show (the window shows a dash).
  ScreenshotWindowState s = window(true);
  open_window(s, ViewArea{{3, 3, 3, 3}, {2000, 1000}});
  EXPECT_FALSE(std::isfinite(s.dpi));
}

// Negative and NaN input become 0, and values past the range become 4294967295. The clamping
// matters because converting an out-of-range float to an integer is undefined in C++.
TEST(ScreenshotWindowRules, SizesRoundHalfAwayAndClampIntoTheirType) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(round_size(2.5f), 3u);
  EXPECT_EQ(round_size(2.49f), 2u);
  EXPECT_EQ(round_size(-4.0f), 0u);
  EXPECT_EQ(round_size(std::nanf("")), 0u);
  EXPECT_EQ(round_size(inf), 4294967295u);
  EXPECT_EQ(round_size(1e12f), 4294967295u);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app::ui::screenshot
