/*
 * Checks a holder for one pending request in two forms: take answers a bool for a kind without
 * data and an optional for a kind with data. In both, set fills the holder and take empties it,
 * which is why the first two tests take again after a successful take.
 */
#include "utils/actions.hpp"

#include <gtest/gtest.h>

namespace {
using namespace kd_core::utils;

TEST(Action, FlagKindRaisesOnceAndTakeLowersIt) {
  Action<ToggleFullscreen> a;
  EXPECT_FALSE(a.take());
  a.set();
  a.set();  // two toggles in one frame are one toggle
  EXPECT_TRUE(a.is_pending());
  EXPECT_TRUE(a.take());
  EXPECT_FALSE(a.take());
  EXPECT_FALSE(a.is_pending());
}

TEST(Action, PayloadKindLastWriteWinsAndIsMovedOut) {
  Action<LoadDocument> a;
  EXPECT_FALSE(a.take().has_value());
  a.set(LoadDocument{"/tmp/first.pdf"});
  a.set(LoadDocument{"/tmp/second.pdf"});
  auto got = a.take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, "/tmp/second.pdf");
  EXPECT_FALSE(a.take().has_value());
}

TEST(Action, PayloadFieldsSurviveTheRoundTrip) {
  Action<FitRect> a;
  a.set(FitRect{{1, 2, 3, 4}, 0.5f, FindMatchCentering::Never, FindMatchCentering::WhenHidden, true, false});
  auto r = a.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rect, (std::array<float, 4>{1, 2, 3, 4}));
  EXPECT_EQ(r->horizontal_centering, FindMatchCentering::Never);
  EXPECT_EQ(r->vertical_centering, FindMatchCentering::WhenHidden);
  EXPECT_TRUE(r->maintain_rotation);

  Action<ShowCopyLinkContextMenu> m;
  m.set({"Page 3"});
  m.set({"https://example.org/"});
  EXPECT_EQ(m.take()->text, "https://example.org/");
}

// Decided at compile time: a kind that changes sides also changes what take returns to its
// callers, so the build stops here.
static_assert(FlagKind<JumpToPage> && !FlagKind<RotateCamera> && !FlagKind<FitLinkTarget>);
}  // namespace
