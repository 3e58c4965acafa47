// The document camera: its arithmetic as tables of cases on a bare transform and
// projection, then the request handler on a framework world with documents
// generated here and loaded by the real loader.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/render/camera.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/loaded_document.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_app/camera/camera_plugin.hpp"
#include "plugins/telvo_app/location_history/location_history_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "support/telvo_schedules.hpp"
#include "utils/actions.hpp"
#include "utils/follow_link.hpp"

namespace {
namespace cam = kd_core::plugins::telvo_app::camera;
namespace u = kd_core::utils;
using kd::render::OrthographicProjection;
using kd::render::Quat;
using kd::render::Transform;
using kd::render::Vec2;
using kd_core::plugins::document::Document;
using C = u::FindMatchCentering;
using namespace std::chrono_literals;

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/// A camera at (x, y) with `angle` and `scale`, over a vw x vh logical-pixel view.
struct Rig {
  // The view works on this rig's own transform and projection, so tests pass `view` to the camera
  // code and read the results from these members. A copied Rig would have a view still tied to the
  // original's members.
  Transform transform;
  OrthographicProjection projection;
  cam::CameraView view;
  Rig(float vw = 1000, float vh = 600, float scale = 1.0f, float x = 0, float y = 0, float angle = 0,
      float factor = 1.0f, float dpi = 96.0f)
      : view{transform, projection, {{0, 0}, {vw, vh}}, factor, dpi} {
    transform = Transform::from_xyz(x, y, 1);
    transform.rotation = Quat::from_rotation_z(angle);
    projection.scale = scale;
    // The visible area is computed from the scale, so this has to follow the line that sets it;
    // otherwise the area would belong to the old scale.
    projection.update(vw, vh);
  }
  float x() const { return transform.translation.x; }
  float y() const { return transform.translation.y; }
  float angle() const { return cam::camera_angle(transform.rotation); }
  float scale() const { return projection.scale; }
  /// The area must follow the scale after every step.
  void expect_area_consistent(const char* what) const {
    // The tolerance is a thousandth of the expected extent, not a fixed amount, because the same
    // check runs at the smallest and the largest scale.
    EXPECT_NEAR(projection.area.width(), view.vw() * projection.scale, 1e-3f * view.vw() * projection.scale) << what;
    EXPECT_NEAR(projection.area.height(), view.vh() * projection.scale, 1e-3f * view.vh() * projection.scale) << what;
  }
};

/// The world point seen at a window position, computed independently of the camera code.
Vec2 seen_at(const Rig& r, Vec2 q) {
  // The window position becomes a share of the visible area, with y flipped because window y grows
  // downwards and world y upwards. The offset is then turned with the camera and added to its
  // position. In a 1000 x 600 view at scale 1, (500, 300) gives offset (0, 0), the camera's own
  // position, and (0, 0) gives (-500, 300) before turning.
  const auto& a = r.projection.area;
  const float ox = (q.x / r.view.vw()) * a.width() + a.min.x;
  const float oy = -(q.y / r.view.vh()) * a.height() + a.max.y;
  const kd::render::Vec3 w = r.transform.rotation.rotate({ox, oy, 0});
  return {r.x() + w.x, r.y() + w.y};
}

// Order is least x, least y, greatest x, greatest y. A page hangs below world y = 0: its top edge
// is at 0, its bottom at -792, and its centre at (306, -396).
const cam::WorldRect kLetter{0, -792, 612, 0};

// ---- zoom model -------------------------------------------------------------

TEST(CameraZoom, LevelsScalesAndTheirRange) {
  // The wanted scale is 72 * factor / (dpi * level), in page points per logical pixel: 72 / 96 =
  // 0.75 for level 1 at 96 dpi, 72 * 1.25 / 96 = 0.9375 at a factor of 1.25, and 72 / (72 * 2) =
  // 0.5 for level 2 at 72 dpi. A greater level therefore means a smaller scale, and results
  // outside the allowed range are held at its ends.
  struct Case {
    const char* what;
    float factor, dpi, level, want_scale;
  };
  const std::vector<Case> cases = {
      {"actual size at 96 dpi", 1.0f, 96.0f, 1.0f, 0.75f},
      {"actual size at 1.25x", 1.25f, 96.0f, 1.0f, 0.9375f},
      {"double size", 1.0f, 72.0f, 2.0f, 0.5f},
      {"level 0: infinite scale, held at the largest", 1.0f, 96.0f, 0.0f, cam::kMaxScale},
      {"a huge level: held at the smallest", 1.0f, 96.0f, 1e12f, cam::kMinScale},
      {"a negative level: held at the smallest", 1.0f, 96.0f, -3.0f, cam::kMinScale},
  };
  for (const Case& c : cases) {
    Rig r(1000, 600, 1.0f, 0, 0, 0, c.factor, c.dpi);
    cam::set_zoom_level(r.view, c.level);
    EXPECT_FLOAT_EQ(r.scale(), c.want_scale) << c.what;
    r.expect_area_consistent(c.what);
  }
  Rig start;
  EXPECT_FLOAT_EQ(cam::zoom_level(start.view), 0.75f) << "scale 1 at 96 dpi reads 0.75";
  // NaN fails every comparison, so limiting to a range cannot be relied on to catch it; the level
  // has to be refused and the old scale kept.
  Rig nan;
  cam::set_zoom_level(nan.view, kNaN);
  EXPECT_EQ(nan.scale(), 1.0f) << "a NaN level keeps the scale";
  Rig twice(1000, 600, 1.0f, 0, 0, 0, 2.0f);
  EXPECT_FLOAT_EQ(cam::zoom_level(twice.view), 1.5f) << "twice the scale factor, twice the level";
}

// Zooming about a cursor changes the scale and also shifts the camera. For the cursor (130, 477)
// and factor 1.25, the offset from the view centre is (-370, -177) and the scale goes from 1 to
// 0.8, so the camera moves by 0.2 of that offset, (-74, -35.4), to (226, -435.4). The point (-70,
// -577) is under the cursor before and after.
TEST(CameraZoom, ScreenZoomKeepsThePointUnderTheCursor) {
  struct Case {
    const char* what;
    Vec2 cursor;
    float factor, angle;
  };
  const std::vector<Case> cases = {
      {"centre, factor 2", {500, 300}, 2.0f, 0.0f},
      {"off centre, one wheel notch in", {130, 477}, 1.25f, 0.0f},
      {"off centre, out, turned", {910, 40}, 0.8f, 0.7f},
      {"factor 1", {200, 100}, 1.0f, 0.3f},
  };
  for (const Case& c : cases) {
    // The camera starts away from the origin, so arithmetic that forgets its position would not
    // pass by chance.
    Rig r(1000, 600, 1.0f, 300, -400, c.angle);
    const Vec2 before = seen_at(r, c.cursor);
    cam::screen_zoom(r.view, c.cursor, c.factor);
    const Vec2 after = seen_at(r, c.cursor);
    EXPECT_NEAR(after.x, before.x, 1e-3f) << c.what;
    EXPECT_NEAR(after.y, before.y, 1e-3f) << c.what;
    EXPECT_NEAR(r.scale(), 1.0f / c.factor, 1e-6f) << c.what;
    r.expect_area_consistent(c.what);
  }
  // The view centre has no offset from the camera, so there is nothing to shift by.
  Rig centre(1000, 600, 1.0f, 10, 20);
  cam::screen_zoom(centre.view, {500, 300}, 2.0f);
  EXPECT_FLOAT_EQ(centre.x(), 10.0f) << "at the centre only the scale changes";
  EXPECT_FLOAT_EQ(centre.y(), 20.0f);
}

// A dpi that is zero, negative, NaN or infinite cannot be divided by to give a usable scale, so 96
// takes its place. A margin is the share of the view left free: NaN and negative values become 0,
// and 1 is lowered to the limit because it would leave no room for the page.
TEST(CameraZoom, BrokenSettingsAndMarginsAreReplaced) {
  struct Case {
    float in, dpi, margin;
  };
  const std::vector<Case> cases = {
      {96.0f, 96.0f, 0.0f},   {0.0f, 96.0f, 0.0f}, {kNaN, 96.0f, 0.0f},
      {kInf, 96.0f, 0.0f},    {-5.0f, 96.0f, 0.0f}, {144.0f, 144.0f, 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(cam::valid_screen_dpi(c.in), c.dpi) << c.in;
  EXPECT_EQ(cam::valid_margin(kNaN), 0.0f);
  EXPECT_EQ(cam::valid_margin(-0.5f), 0.0f);
  EXPECT_EQ(cam::valid_margin(1.0f), cam::kMaxMargin);
  EXPECT_EQ(cam::valid_margin(0.25f), 0.25f);
}

// ---- movement and rotation --------------------------------------------------

TEST(CameraMove, ADragMovesThePageWithTheCursor) {
  // The point grabbed at (400, 200) must be under the cursor where the drag ends, so the camera
  // moves against the drag by drag * scale, turned by its angle. For 100 px down at scale 0.5 the
  // camera goes up 50, from y = -60 to -10. The point grabbed at y = -10 is then seen at window
  // row 300, the middle of the view.
  struct Case {
    const char* what;
    float scale, angle;
    Vec2 drag;
  };
  const std::vector<Case> cases = {
      {"100 px right at scale 1", 1.0f, 0.0f, {100, 0}},
      {"100 px down at scale 0.5", 0.5f, 0.0f, {0, 100}},
      {"diagonal, turned 90 degrees", 2.0f, kPi / 2, {30, -70}},
      {"turned 200 degrees", 0.3f, 3.49f, {-12, 44}},
  };
  for (const Case& c : cases) {
    Rig r(1000, 600, c.scale, 50, -60, c.angle);
    const Vec2 grabbed = seen_at(r, {400, 200});
    cam::screen_move(r.view, c.drag);
    const Vec2 now = seen_at(r, {400 + c.drag.x, 200 + c.drag.y});
    EXPECT_NEAR(now.x, grabbed.x, 1e-3f) << c.what;
    EXPECT_NEAR(now.y, grabbed.y, 1e-3f) << c.what;
  }
}

// The turn is the angle between the two cursor positions as seen from the view centre, (500, 300),
// and the camera turns the opposite way so that the page follows the cursor. Going from the right
// of the centre to above it is a quarter circle counter-clockwise, so the camera turns by -90
// degrees. A start at the exact centre has no direction, so the call returns false.
TEST(CameraRotation, ScreenTurnsFollowTheCursorAndStayFinite) {
  struct Case {
    const char* what;
    Vec2 from, to;
    std::optional<float> turn;  // none: dropped
  };
  const std::vector<Case> cases = {
      {"quarter circle counter-clockwise: -90 degrees", {1000, 300}, {500, 0}, -kPi / 2},
      {"back again: +90 degrees", {500, 0}, {1000, 300}, kPi / 2},
      {"collinear, outwards", {600, 300}, {900, 300}, 0.0f},
      {"collinear, same point (a rounded dot product above 1)", {558.96f, 275.12f}, {558.96f, 275.12f}, 0.0f},
      {"collinear, further out", {566.33f, 272.01f}, {603.18f, 256.46f}, 0.0f},
      {"opposite sides", {700, 300}, {300, 300}, kPi},
      {"from the exact centre", {500, 300}, {900, 300}, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig r;
    const bool taken = cam::screen_rotate(r.view, c.from, c.to);
    EXPECT_EQ(taken, c.turn.has_value()) << c.what;
    const Quat q = r.transform.rotation;
    // The dot product of two unit vectors can round to just above 1, where an arc cosine is NaN.
    // One NaN in the quaternion would spoil the camera for all later frames, so this is checked
    // for dropped turns too.
    EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w)) << c.what;
    if (c.turn) {
      // Angles are compared modulo a whole turn, since -90 and 270 degrees are the same result.
      EXPECT_NEAR(std::remainder(r.angle() - *c.turn, 2 * kPi), 0.0f, 2e-3f) << c.what;
    }
  }
}

// The new angle is start plus delta, rounded to the nearest multiple of a positive snap and then
// brought into [0, 2 pi). With a snap of pi / 2, a turn of 2.0 is 1.27 steps and lands on one
// step, while 0.1 is 0.06 steps and lands on 0. For -3 - 9 = -12 the remainder is about -5.717,
// and one added turn makes it about 0.566.
TEST(CameraRotation, TurnsSnapAndWrapIntoOneTurn) {
  struct Case {
    const char* what;
    float start;
    std::optional<float> snap;
    float delta, want;
  };
  const std::vector<Case> cases = {
      {"snap a small turn back to 0", 0.0f, kPi / 2, 0.1f, 0.0f},
      {"just below 0 wraps up", 0.0f, std::nullopt, -0.1f, cam::kTwoPi - 0.1f},
      {"from a clockwise (negative) angle", -0.5f, std::nullopt, 0.2f, cam::kTwoPi - 0.3f},
      {"snap to the nearest quarter", 0.0f, kPi / 2, 2.0f, kPi / 2},
      {"snap 0 is ignored", 0.0f, 0.0f, 0.4f, 0.4f},
      {"a negative snap is ignored", 0.0f, -1.0f, 0.4f, 0.4f},
      {"a NaN snap is ignored", 0.0f, kNaN, 0.4f, 0.4f},
      {"far below -2 pi still lands in one turn", -3.0f, std::nullopt, -9.0f, std::fmod(-12.0f, cam::kTwoPi) + cam::kTwoPi},
      {"a whole turn is 0", 0.0f, std::nullopt, cam::kTwoPi, 0.0f},
  };
  for (const Case& c : cases) {
    Rig r(1000, 600, 1.0f, 0, 0, c.start);
    cam::rotate_camera(r.view, c.snap, c.delta);
    // The rotation by the wrapped angle itself (an angle outside [0, 2 pi)
    // gives the negated quaternion).
    const Quat want = Quat::from_rotation_z(c.want);
    const Quat got = r.transform.rotation;
    // Comparing z and w directly, not the angle, shows whether the wrap took place. For -0.1 the
    // half angle is -0.05 and w is about 0.999; for 2 pi - 0.1 it is about -0.999.
    EXPECT_NEAR(got.z, want.z, 2e-5f) << c.what;
    EXPECT_NEAR(got.w, want.w, 2e-5f) << c.what;
  }
  // A NaN turn is reported as refused, and the rotation stays the identity it started with.
  Rig nan;
  EXPECT_FALSE(cam::rotate_camera(nan.view, std::nullopt, kNaN));
  EXPECT_EQ(nan.transform.rotation, Quat{});
}

// The flag picks the screen's horizontal axis. In a view turned by 90 degrees that axis lies along
// world y, so horizontal centring sets y to the page's middle, -396, and leaves x alone. Upright,
// centring vertically gives the same position.
TEST(CameraRotation, CentringFollowsTheCameraAxes) {
  Rig turned(1000, 600, 1.0f, 0, 0, kPi / 2);
  cam::center_on_page(turned.view, kLetter, true);
  EXPECT_NEAR(turned.x(), 0.0f, 1e-3f) << "turned 90 degrees, horizontal centring moves along world y";
  EXPECT_NEAR(turned.y(), -396.0f, 1e-3f);
  Rig upright(1000, 600, 1.0f, 0, 0, 0);
  cam::center_on_page(upright.view, kLetter, false);
  EXPECT_NEAR(upright.x(), 0.0f, 1e-3f);
  EXPECT_NEAR(upright.y(), -396.0f, 1e-3f);
}

// ---- fitting and filling ----------------------------------------------------

TEST(CameraFit, RectanglesFillTheViewByTheirModes) {
  struct Case {
    const char* what;
    float start_x, start_y, start_angle, start_scale;
    cam::WorldRect rect;
    C h, v;
    bool keep_rotation, keep_zoom;
    float margin;
    float want_x, want_y, want_angle, want_scale;
  };
  // The rows with a kept zoom test the centring modes on a view that spans x from -500 to 500. A
  // rectangle from 480 to 520 sticks out and is centred at 500 when hidden; with a margin of 0.1
  // the view counts as -450 to 450, so 400 to 460 sticks out as well. The row with the infinite
  // extent works because 3e38 - (-3e38) overflows a float, although both edges are finite.
  const std::vector<Case> cases = {
      {"zero height line", 7, 9, 0.5f, 1, {0, 100, 500, 100}, C::Always, C::Always, false, false, 0, 250, 100, 0, 0.5f},
      {"letter page upright", 0, 0, 0, 1, kLetter, C::Always, C::Always, true, false, 0, 306, -396, 0, 1.32f},
      {"letter page at 90 degrees", 0, 0, kPi / 2, 1, kLetter, C::Always, C::Always, true, false, 0, 306, -396,
       kPi / 2, 1.02f},
      {"margin 0.25 leaves a quarter", 0, 0, 0, 1, kLetter, C::Always, C::Always, true, false, 0.25f, 306, -396, 0,
       1.76f},
      {"fully visible, when hidden: stays", 10, 10, 0, 1, {0, 0, 50, 50}, C::WhenHidden, C::WhenHidden, true, true,
       0, 10, 10, 0, 1},
      {"crossing the right edge, when hidden: centred", 0, 0, 0, 1, {480, 0, 520, 10}, C::WhenHidden, C::WhenHidden,
       true, true, 0, 500, 0, 0, 1},
      {"margin shrinks the view for when hidden", 0, 0, 0, 1, {400, 0, 460, 10}, C::WhenHidden, C::Never, true, true,
       0.1f, 430, 0, 0, 1},
      {"never: 10 past the right edge moves 10", 0, 0, 0, 1, {480, 0, 510, 10}, C::Never, C::Never, true, true, 0, 10,
       0, 0, 1},
      {"never: wider than the view is centred", 0, 0, 0, 1, {-600, 0, 800, 10}, C::Never, C::Never, true, true, 0,
       100, 0, 0, 1},
      {"a tiny target stops at the smallest scale", 0, 0, 0, 1, {0, 0, 1e-30f, 1e-30f}, C::Always, C::Always, true,
       false, 0, 5e-31f, 5e-31f, 0, cam::kMinScale},
      {"a huge target stops at the largest scale", 0, 0, 0, 1, {0, 0, 1e38f, 1e38f}, C::Always, C::Always, true, false,
       0, 5e37f, 5e37f, 0, cam::kMaxScale},
      {"an infinite extent keeps the scale", 0, 0, 0, 1, {-3e38f, -1, 3e38f, 1}, C::Always, C::Always, true, false, 0,
       0, 0, 0, 1},
      {"a margin of 1 is limited", 0, 0, 0, 1, {0, 0, 1000, 600}, C::Always, C::Always, true, false, 1.0f, 500, 300, 0,
       100.0f},
  };
  for (const Case& c : cases) {
    Rig r(1000, 600, c.start_scale, c.start_x, c.start_y, c.start_angle);
    cam::fit_rect_in_view(r.view, c.rect, c.h, c.v, c.keep_rotation, c.keep_zoom, c.margin);
    // At a wanted position of 5e37 neighbouring floats lie far more than 0.001 apart, so the
    // tolerance grows with the value.
    const float tol = std::max(1e-3f, 1e-5f * std::fabs(c.want_x));
    EXPECT_NEAR(r.x(), c.want_x, tol) << c.what;
    EXPECT_NEAR(r.y(), c.want_y, std::max(1e-3f, 1e-5f * std::fabs(c.want_y))) << c.what;
    EXPECT_NEAR(std::remainder(r.angle() - c.want_angle, 2 * kPi), 0.0f, 1e-5f) << c.what;
    EXPECT_NEAR(r.scale(), c.want_scale, 1e-5f * c.want_scale) << c.what;
    EXPECT_TRUE(std::isfinite(r.scale()) && r.scale() >= cam::kMinScale && r.scale() <= cam::kMaxScale) << c.what;
    r.expect_area_consistent(c.what);
  }
}

// The rectangles are a point, one with a NaN edge, one with an infinite edge and one whose edges
// are the wrong way round. The camera starts turned and scaled, and the call allows both to
// change, so even a reset of the rotation before the rectangle is refused would be noticed.
TEST(CameraFit, PointsAndNonFiniteRectanglesChangeNothing) {
  for (const cam::WorldRect& rect : {cam::WorldRect{5, 5, 5, 5}, cam::WorldRect{0, kNaN, 10, 10},
                                     cam::WorldRect{0, 0, kInf, 10}, cam::WorldRect{10, 10, 0, 0}}) {
    Rig r(1000, 600, 2.0f, 3, 4, 0.6f);
    const Transform before = r.transform;
    cam::fit_rect_in_view(r.view, rect, C::Always, C::Always, false, false, 0);
    EXPECT_EQ(r.transform, before);
    EXPECT_EQ(r.scale(), 2.0f);
  }
}

TEST(CameraFit, FittedPageEdgesLieOnTheViewEdges) {
  // A 612 x 792 page in a 1000 x 600 view: its top and bottom at the view's
  // first and last rows, at 0 and at 90 degrees (then its sides).
  for (const float angle : {0.0f, kPi / 2}) {
    // At scale 1.32 half the view's height is 300 * 1.32 = 396, exactly from the page's centre to
    // its top. Turned, the half height is 300 * 1.02 = 306, from the centre to a side. One unit of
    // scale is one row of the view, hence the tolerance.
    Rig r(1000, 600, 1.0f, 0, 0, angle);
    cam::fit_rect_in_view(r.view, kLetter, C::Always, C::Always, true, false, 0);
    const Vec2 top = seen_at(r, {500, 0}), bottom = seen_at(r, {500, 600});
    if (angle == 0.0f) {
      EXPECT_NEAR(top.y, 0.0f, r.scale()) << "top edge within a row";
      EXPECT_NEAR(bottom.y, -792.0f, r.scale());
    } else {
      // Least and greatest are taken because which side is on top depends on the direction of the
      // turn.
      EXPECT_NEAR(std::min(top.x, bottom.x), 0.0f, r.scale()) << "turned: the sides meet the view's edges";
      EXPECT_NEAR(std::max(top.x, bottom.x), 612.0f, r.scale());
    }
  }
}

// Filling takes the smaller of the two ratios where fitting takes the greater, so the page may run
// past the view along one axis. Letter gets 612 / 1000 = 0.612, half the view's height is then
// 183.6, and the camera's y is held between -792 + 183.6 = -608.4 and -183.6. A start at 100 ends
// at -183.6, one at -2000 at -608.4, and -400 stays.
TEST(CameraFill, ThePageFillsTheViewAcrossAndStaysWithinAlong) {
  struct Case {
    const char* what;
    float vw, vh, start_y, angle;
    bool keep_rotation;
    float margin;
    float want_x, want_y, want_scale;
  };
  const std::vector<Case> cases = {
      {"portrait in landscape: fills the width, top kept inside", 1000, 600, 100, 0, true, 0, 306, -183.6f, 0.612f},
      {"portrait in landscape: bottom kept inside", 1000, 600, -2000, 0, true, 0, 306, -608.4f, 0.612f},
      {"portrait in landscape: a middle position stays", 1000, 600, -400, 0, true, 0, 306, -400, 0.612f},
      {"with a margin", 1000, 600, -400, 0, true, 0.5f, 306, -400, 1.224f},
      {"rotation reset", 1000, 600, -400, 1.0f, false, 0, 306, -400, 0.612f},
  };
  for (const Case& c : cases) {
    Rig r(c.vw, c.vh, 1.0f, 0, c.start_y, c.angle);
    cam::fill_page(r.view, kLetter, c.keep_rotation, c.margin);
    EXPECT_NEAR(r.x(), c.want_x, 1e-2f) << c.what;
    EXPECT_NEAR(r.y(), c.want_y, 1e-2f) << c.what;
    EXPECT_NEAR(r.scale(), c.want_scale, 1e-5f) << c.what;
    r.expect_area_consistent(c.what);
  }
  // Here the ratios are 792 / 600 = 1.32 and 612 / 1000 = 0.612, so the height decides.
  Rig landscape(600, 1000, 1.0f);
  cam::fill_page(landscape.view, {0, -612, 792, 0}, true, 0);
  EXPECT_NEAR(landscape.scale(), 0.612f, 1e-5f) << "landscape page in a portrait view fills the height";
}

// ---- page overflow and clamp -------------------------------------------------

TEST(CameraPages, OverflowAndClampAsSeenOnScreen) {
  struct Case {
    const char* what;
    float x, y, angle;
    std::optional<bool> downward;
    float overshoot;
  };
  const std::vector<Case> cases = {
      {"8 below the bottom", 306, -800, 0, true, 8},
      {"5 above the top", 306, 5, 0, false, 5},
      {"inside", 306, -400, 0, std::nullopt, 0},
      {"at 90 degrees the page's greatest x is its bottom", 620, -400, kPi / 2, true, 8},
      {"at 180 degrees the top of the world is the bottom on screen", 306, 6, kPi, true, 6},
  };
  for (const Case& c : cases) {
    Rig r(1000, 600, 1.0f, c.x, c.y, c.angle);
    const auto over = cam::page_overflow(r.view, kLetter);
    ASSERT_EQ(over.has_value(), c.downward.has_value()) << c.what;
    if (!over) continue;
    EXPECT_EQ(over->downward, *c.downward) << c.what;
    EXPECT_NEAR(over->overshoot, c.overshoot, 1e-3f) << c.what;
  }
  // The overshoot is carried over to the page being entered: leaving downwards by 8 enters at its
  // top edge, 0, less 8.
  Rig below(1000, 600, 1.0f, 306, -800);
  cam::place_after_overflow(below.view, kLetter, {true, 8});
  EXPECT_NEAR(below.y(), -8.0f, 1e-4f) << "8 below the next page's top";

  struct Clamp {
    const char* what;
    float x, y, scale, angle, want_x, want_y;
  };
  // k = 1 % of the smaller view extent; the view box keeps k of the page.
  const std::vector<Clamp> clamps = {
      {"far below: upper edge k above the bottom", 306, -5000, 1, 0, 306, -792 - 300 + 6},
      {"zoomed out far right", 9000, -396, 10, 0, 612 + 5000 - 60, -396},
      {"NaN goes to the lower limit", kNaN, kNaN, 1, 0, -500 + 6, -792 - 300 + 6},
      {"turned 90 degrees: extents swap", 306, -5000, 1, kPi / 2, 306, -792 - 500 + 6},
  };
  for (const Clamp& c : clamps) {
    Rig r(1000, 600, c.scale, c.x, c.y, c.angle);
    cam::page_clamp(r.view, kLetter);
    EXPECT_NEAR(r.x(), c.want_x, 1e-2f) << c.what;
    EXPECT_NEAR(r.y(), c.want_y, 1e-2f) << c.what;
  }
}

// A left of 20 would put the camera at x = 520 and show 20 to 1020, past the page's right edge at
// 612. Pulling the view back to that edge would give 112, but the page is narrower than the view,
// so the move stops at its centre, 306. Vertically the view from -50 to -650 fits, so the top is
// honoured.
TEST(CameraLinks, XyzKeepsWhatIsNotGivenAndStaysInsideThePage) {
  Rig r(1000, 600, 1.0f, 100, -100);
  cam::show_xyz(r.view, 20, -50, kNaN, kLetter);
  EXPECT_EQ(r.scale(), 1.0f) << "NaN zoom keeps the zoom";
  EXPECT_NEAR(r.x(), 306, 1e-3f) << "left at 20, pulled left for the right edge, but not past the page's centre";
  EXPECT_NEAR(r.y(), -50 - 300, 1e-3f) << "top at -50";
  // With NaN for left and top the camera's position stays, and just the zoom changes: 72 / (96 *
  // 2) = 0.375.
  Rig kept(1000, 600, 0.5f, 306, -396);
  cam::show_xyz(kept.view, kNaN, kNaN, 2.0f, kLetter);
  EXPECT_NEAR(kept.scale(), 0.375f, 1e-6f);
  EXPECT_NEAR(kept.x(), 306, 1e-3f);
  EXPECT_NEAR(kept.y(), -396, 1e-3f);
}

TEST(CameraDepth, EveryDepthCodeTheTessellatorWritesLiesInsideTheClipVolume) {
  // What the camera at start-up draws with: codes 0 .. 2^24 - 1 become z = code / 2^23.
  kd::app::App app;
  app.add_systems(kd::app::Startup, KD_SYSTEM(cam::spawn_camera));
  app.update();
  auto [e, projection, transform] =
      app.world().single<const OrthographicProjection, const Transform>();
  // The copy is needed because the component is borrowed as const, and it must be given a view
  // size before its matrix can be used.
  OrthographicProjection p = projection;
  p.update(1000, 600);
  const kd::render::Mat4 clip_from_world = p.matrix() * transform.compute_matrix().inverse();
  float last = -1.0f;
  // The codes are both ends of the range and the neighbours around its middle, where z crosses 1.
  // The strict comparison below shows that adjacent codes keep distinct depths after the float
  // arithmetic of the matrix.
  for (const uint32_t code : {0u, 1u, 0x7FFFFFu, 0x800000u, 0x800001u, 0xFFFFFEu, 0xFFFFFFu}) {
    const float z = float(code) * 0x1p-23f;
    const float depth = clip_from_world.transform_point({306, -396, z}).z;
    EXPECT_GE(depth, 0.0f) << code;
    EXPECT_LE(depth, 1.0f) << code;
    EXPECT_GT(depth, last) << "a later code is nearer: " << code;
    last = depth;
  }
}

// ---- the handler on a world -------------------------------------------------

class CameraHandler : public ::testing::Test {
 protected:
  // Loading documents needs running pools, so they are started once before the first test of this
  // fixture and stopped after the last.
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }

  kd::app::App app;
  kd::app::Entity camera{};

  void SetUp() override {
    namespace ta = kd_core::plugins::telvo_app;
    kd_test::add_telvo_schedules(app);
    app.insert_resource(ta::settings::AppSettings{});
    app.add_plugin(ta::location_history::LocationHistoryPlugin{});
    app.add_plugin(cam::CameraPlugin{});
    // The camera entity exists only after a first frame, so the lookup and the sizing below must
    // come after it.
    app.update();  // spawns the camera
    camera = std::get<0>(app.world().single<kd::render::Camera>());
    size(1000, 600);
  }
  /// What the framework does in post-update for a window of this logical size.
  void size(uint32_t w, uint32_t h) {
    auto& c = *app.world().get_mut<kd::render::Camera>(camera);
    // A width of 0 stands for a view without a size: the render target is cleared and the
    // projection is left as it was.
    if (w == 0) {
      c.computed_target.reset();
      return;
    }
    // With a scale factor of 1, physical and logical sizes are equal, so the tests can count in
    // either.
    c.computed_target = kd::render::RenderTargetInfo{{w, h}, 1.0f};
    app.world().get_mut<OrthographicProjection>(camera)->update(float(w), float(h));
  }
  /// One frame, with what the page-asset update does with a requested page.
  void frame() {
    app.update();
    // The request is taken after the update, so the handler sees the new page in the next frame.
    // The exchange empties the request, so one page change is applied once.
    if (Document* d = app.world().get_resource_mut<Document>())
      if (d->requested_page) d->current_page = *std::exchange(d->requested_page, std::nullopt);
    const auto& c = *app.world().get<kd::render::Camera>(camera);
    if (c.computed_target) {  // the framework recomputes the area from the scale
      auto& p = *app.world().get_mut<OrthographicProjection>(camera);
      p.update(float(c.computed_target->physical_size.x), float(c.computed_target->physical_size.y));
    }
  }
  Transform& transform() { return *app.world().get_mut<Transform>(camera); }
  OrthographicProjection& projection() { return *app.world().get_mut<OrthographicProjection>(camera); }
  bool dark() { return app.world().get<kd_core::plugins::telvo_render::camera_effects::TelvoCameraEffects>(camera)->dark_mode; }
  template <class T, class... V>
  void request(V... v) {
    // The request stays pending until a frame in which the handler takes it, so each test sets its
    // requests first and then calls `frame()`.
    app.world().resource_mut<u::Action<T>>().set(v...);
  }
  template <class T>
  bool pending() {
    return app.world().resource<u::Action<T>>().is_pending();
  }

  /// Pages of the given sizes, loaded by the real loader.
  Document& open(const std::vector<std::pair<double, double>>& sizes) {
    kd_testing::PdfWriter w;
    for (auto [pw, ph] : sizes)
      w.add_page({pw, ph, kd_testing::content::fill_rect(10, 10, 50, 50, 1, 0, 0), {}, false});
    // The document becomes a resource of the test's world, and the returned reference points into
    // it; removing the resource ends its use.
    Document& d = kd_test::load_document(app.world(), w.build(), "pages.pdf");
    EXPECT_EQ(d.page_count, sizes.size());
    return d;
  }
  Document& doc() { return app.world().resource_mut<Document>(); }
  /// Waits for the links of page `page` of a loaded document.
  const kd_core::plugins::document::PageLinkTree& links_of(uint64_t page) {
    Document& d = doc();
    // Links can still be missing when the load has ended, so the document update is run by hand
    // until they are there. The fit request and the flags are local throwaways, so nothing from
    // this loop reaches the camera handler.
    kd_core::utils::Action<u::FitRect> fit;
    kd_core::plugins::document::UpdateModeFlags flags;
    EXPECT_TRUE(kd_test::wait_until([&] { return page < d.links.size() && d.links[page]; },
                                    [&] { kd_core::plugins::document::document_update(d, 0.0f, false, fit, flags); }))
        << "page " << page << " never had its links";
    return *d.links[page];
  }
  /// The one link under page point (x, y).
  std::optional<u::PageLink> link_at(uint64_t page, float x, float y) {
    namespace d = kd_core::plugins::document;
    std::vector<u::PageLink> hits;
    links_of(page).query(d::bgi::intersects(d::LinkPoint(x, y)), std::back_inserter(hits));
    // No hit and several hits both give nothing, so a caller never follows a link picked at random
    // from overlapping ones.
    if (hits.size() != 1) return std::nullopt;
    return hits[0];
  }
  /// Follows `link` as a click does, from a view at 65 %, and gives the zoom
  /// level after it as a share of that one.
  float zoom_after_following(const u::PageLink& link) {
    request<u::SetCameraZoom>(u::SetCameraZoom{0.65f});
    frame();
    const float before = projection().scale;
    u::follow_link(link, app.world().resource_mut<u::Action<u::FitLinkTarget>>());
    frame();
    // The zoom level is inversely proportional to the scale, so 0.65 * before / after gives the
    // level reached, whatever the screen's dpi. An unchanged scale gives 0.65 back.
    return 0.65f * before / projection().scale;
  }
};

// This frame runs without a document and must clear the requests. If they were kept, the first
// frame after opening would apply them and change the dark mode, the scale and the rotation
// checked below.
TEST_F(CameraHandler, RequestsMadeWithoutADocumentAreDroppedNotKept) {
  request<u::ToggleDarkMode>();
  request<u::FitPage>();
  request<u::SetCameraZoom>(u::SetCameraZoom{4.0f});
  request<u::RotateCamera>(u::RotateCamera{std::nullopt, 1.0f});
  frame();
  EXPECT_FALSE(pending<u::ToggleDarkMode>());
  EXPECT_FALSE(pending<u::FitPage>());
  EXPECT_FALSE(pending<u::SetCameraZoom>());
  open({{612, 792}});
  const Transform before = transform();
  frame();
  EXPECT_FALSE(dark()) << "pressing I with nothing open flips nothing later";
  // The helper's own fit request never reaches the handler, so the scale is still the starting
  // one.
  EXPECT_EQ(projection().scale, 1.0f);
  EXPECT_EQ(transform().rotation, before.rotation);
  request<u::ToggleDarkMode>();
  frame();
  EXPECT_TRUE(dark()) << "with a document open the toggle acts";
}

TEST_F(CameraHandler, AChangedBackgroundShowsInTheNextFrameWithADocument) {
  auto& settings = app.world().resource_mut<kd_core::plugins::telvo_app::settings::AppSettings>();
  settings.background_color = {255, 0, 51};
  frame();
  const auto& unchanged = app.world().get<kd::render::Camera>(camera)->clear_color.color;
  EXPECT_NEAR(unchanged.r, 25 / 255.0, 1e-9) << "no document: the handler does not run";
  open({{612, 792}});
  frame();
  const auto& c = app.world().get<kd::render::Camera>(camera)->clear_color;
  EXPECT_EQ(c.kind, kd::render::ClearColorConfig::Kind::custom);
  EXPECT_DOUBLE_EQ(c.color.r, 1.0);
  EXPECT_DOUBLE_EQ(c.color.g, 0.0);
  // 51 / 255 is 0.2: the setting's 0 to 255 channels become shares of 1.
  EXPECT_DOUBLE_EQ(c.color.b, 0.2);
  EXPECT_DOUBLE_EQ(c.color.a, 1.0);
}

// Unlike a missing document, a view without a size keeps its requests pending, since a fit cannot
// be computed from it. Once the size is there, the same request gives 792 / 600 = 1.32.
TEST_F(CameraHandler, AnUnsizedViewTakesNothing) {
  open({{612, 792}});
  size(0, 0);
  request<u::ToggleDarkMode>();
  request<u::FitPage>();
  frame();
  EXPECT_TRUE(pending<u::ToggleDarkMode>());
  EXPECT_TRUE(pending<u::FitPage>());
  size(1000, 600);
  frame();
  EXPECT_FALSE(pending<u::FitPage>());
  EXPECT_TRUE(dark());
  EXPECT_NEAR(projection().scale, 1.32f, 1e-5f) << "fitted once the view has a size";
}

TEST_F(CameraHandler, RequestsOfOneFrameApplyInOrder) {
  open({{612, 792}});
  // Screen zoom first, the plain zoom on its result, then the absolute zoom wins.
  request<u::ScreenZoomCamera>(u::ScreenZoomCamera{{500, 300}, 2.0f});
  // From scale 1, the screen zoom gives 0.5 and the plain zoom halves that to 0.25. In the second
  // frame 0.25 becomes 0.125, and the absolute level 1 then replaces it by 72 / 96 = 0.75.
  request<u::ZoomCamera>(u::ZoomCamera{2.0f});
  frame();
  EXPECT_NEAR(projection().scale, 0.25f, 1e-6f);
  request<u::ZoomCamera>(u::ZoomCamera{2.0f});
  request<u::SetCameraZoom>(u::SetCameraZoom{1.0f});
  frame();
  EXPECT_NEAR(projection().scale, 0.75f, 1e-6f);
  // An absolute turn after a relative one.
  request<u::RotateCamera>(u::RotateCamera{std::nullopt, 1.0f});
  request<u::SetCameraRotation>(u::SetCameraRotation{kPi / 2});
  frame();
  EXPECT_NEAR(cam::camera_angle(transform().rotation), kPi / 2, 1e-6f);
}

TEST_F(CameraHandler, TheFirstFitShowsTheWholeFirstPage) {
  Document& d = open({{612, 792}, {612, 792}});
  request<u::FitRect>(u::FitRect{*d.page_bounds[0], 0.0f, C::Always, C::Always, false, false});
  frame();
  EXPECT_NEAR(projection().scale, 1.32f, 1e-5f);
  EXPECT_NEAR(transform().translation.x, 306.0f, 1e-3f);
  EXPECT_NEAR(transform().translation.y, -396.0f, 1e-3f);
  // After the fit the view reaches past the page on the left and right, but the camera itself is
  // at the page's centre, and that is what decides a page change.
  EXPECT_EQ(d.current_page, 0u) << "a fitted page is inside its own bounds: no page change";
}

TEST_F(CameraHandler, ScrollingPastTheBottomLandsOnTheNextPagesTop) {
  Document& d = open({{612, 792}, {612, 792}, {612, 792}});
  request<u::FillPage>();
  frame();
  const float scale = projection().scale;
  // One scroll of 2000 px: well past the bottom of page 0.
  transform().translation.y = -792.0f + 300.0f * scale;  // view's lower edge on the page's bottom
  // Filling gives scale 0.612, so the camera stands at -792 + 183.6 = -608.4. Moving by 310 px
  // takes it 189.72 down to -798.12, which is 6.12 below page 0. On the next page it must
  // therefore be at -6.12, which is -10 * 0.612.
  request<u::ScreenMoveCamera>(u::ScreenMoveCamera{{0.0f, -(300.0f + 10.0f)}});
  frame();
  EXPECT_EQ(d.current_page, 1u);
  EXPECT_NEAR(transform().translation.y, -10.0f * scale, 1e-2f) << "the overshoot carried onto the next page";
}

TEST_F(CameraHandler, ANextPageWhoseBoundsArriveLateIsStillTheNextPage) {
  Document& d = open({{612, 792}, {842, 1191}, {612, 792}});
  const auto late = d.page_bounds[1];
  // Without bounds for page 1 the camera cannot be placed on it yet. It stays at -800, still
  // outside page 0, and the frames run in between would each turn another page if the same
  // overshoot were counted again.
  d.page_bounds[1].reset();  // not reported yet
  request<u::FillPage>();
  frame();
  transform().translation.y = -792.0f - 8.0f;  // 8 below page 0
  frame();
  EXPECT_EQ(d.current_page, 1u);
  EXPECT_NEAR(transform().translation.y, -800.0f, 1e-3f) << "the camera waits for the bounds";
  frame();
  frame();
  EXPECT_EQ(d.current_page, 1u);
  d.page_bounds[1] = late;  // they arrive
  frame();
  EXPECT_EQ(d.current_page, 1u) << "the same overshoot must not turn a second page";
  EXPECT_NEAR(transform().translation.y, (*late)[3] - 8.0f, 1e-3f) << "8 below the top of the A3 page";
}

// Page 1 is left through its upper edge as seen on screen, so page 0 is entered at its lower one.
// Upright, y = 3 becomes -1191 + 3 = -1188. At 180 degrees the upper edge on screen is the one at
// -842, so the camera starts at -845, and the lower edge of the A3 page is the one at 0, which
// gives -3.
TEST_F(CameraHandler, ScrollingUpIntoALargerPageIsClampedAgainstThatPage) {
  // A3 before A4, zoomed in; upright and at 180 degrees.
  for (const float angle : {0.0f, kPi}) {
    SCOPED_TRACE(angle);
    Document& d = open({{842, 1191}, {595, 842}});
    d.current_page = 1;
    transform().translation = {297.5f, -421.0f, 1.0f};  // the A4 page's centre
    request<u::SetCameraRotation>(u::SetCameraRotation{angle});
    request<u::SetCameraZoom>(u::SetCameraZoom{4.0f});
    // The turn and the zoom get a frame of their own while the camera is in the middle of the
    // page, so that the page change below comes from the moved position alone.
    frame();
    ASSERT_EQ(d.current_page, 1u) << "turned and zoomed in the middle of the A4 page";
    // The view centre 3 units above page 1's top as seen on screen, at the page's right.
    transform().translation.x = 595.0f - 2.0f;
    transform().translation.y = angle == 0.0f ? 3.0f : -842.0f - 3.0f;
    frame();
    ASSERT_EQ(d.current_page, 0u);
    const cam::WorldRect a3 = *d.page_bounds[0];
    const float want_y = angle == 0.0f ? a3[1] + 3.0f : a3[3] - 3.0f;
    EXPECT_NEAR(transform().translation.y, want_y, 1e-2f) << "3 above the A3 page's bottom as seen on screen";
    EXPECT_NEAR(transform().translation.x, 593.0f, 1e-2f)
        << "the A3 page is wider: the A4 page's right edge does not hold the view";
    // The next round loads its own document, so the old one is taken out and a frame is run
    // without any. `d` must not be used after this.
    app.world().remove_resource<Document>();
    frame();
  }
}

// The view is compared for exact equality, so going back has to restore the stored transform and
// scale; working them out again would risk rounding. Going forward must then lead to the link's
// page again.
TEST_F(CameraHandler, FollowingALinkAndGoingBackRestoresTheViewExactly) {
  Document& d = open({{612, 792}, {612, 792}, {612, 792}, {612, 792}, {612, 792}});
  request<u::SetCameraRotation>(u::SetCameraRotation{0.3f});
  request<u::SetCameraZoom>(u::SetCameraZoom{1.7f});
  frame();
  const Transform before = transform();
  const float scale_before = projection().scale;
  request<u::FitLinkTarget>(u::FitLinkTarget{3, u::LinkTargetKind::Fit, {}});
  frame();
  EXPECT_EQ(d.current_page, 3u);
  EXPECT_NE(projection().scale, scale_before);
  EXPECT_EQ(d.location_history.entries().size(), 1u);
  request<u::JumpBackward>();
  frame();
  EXPECT_EQ(d.current_page, 0u);
  EXPECT_EQ(transform(), before);
  EXPECT_EQ(projection().scale, scale_before);
  request<u::JumpForward>();
  frame();
  EXPECT_EQ(d.current_page, 3u);
}

TEST_F(CameraHandler, LinkTargetsBeyondTheLastPageOrWithoutBoundsOnlyAskForThePage) {
  Document& d = open({{612, 792}, {612, 792}, {612, 792}, {612, 792}, {612, 792}});
  frame();
  const Transform before = transform();
  // Page index 7 does not exist in a document of five, so the request ends at the last index, 4.
  // The position across and the rotation are left alone.
  request<u::FitLinkTarget>(u::FitLinkTarget{7, u::LinkTargetKind::FitH, {kNaN, 0, 0, 0}});
  frame();
  EXPECT_EQ(d.current_page, 4u);
  EXPECT_EQ(transform().translation.x, before.translation.x);
  EXPECT_EQ(transform().rotation, before.rotation);
}

TEST_F(CameraHandler, FitHFitsThePagesOwnWidth) {
  // A page whose box does not start at x = 0.
  Document& d = open({{612, 792}});
  // The bounds are overwritten to move the page 100 to the right. Its width stays 612, giving
  // scale 0.612, and its centre is 100 + 306 = 406. With the top at -50 the camera's y is -50 -
  // 183.6 = -233.6.
  d.page_bounds[0] = cam::WorldRect{100, -792, 712, 0};
  request<u::FitLinkTarget>(u::FitLinkTarget{0, u::LinkTargetKind::FitH, {-50, 0, 0, 0}});
  frame();
  EXPECT_NEAR(projection().scale, 0.612f, 1e-5f);
  EXPECT_NEAR(transform().translation.x, 406.0f, 1e-3f) << "centred on the page, not on 0..width";
  EXPECT_NEAR(transform().translation.y + projection().area.max.y, -50.0f, 1e-3f) << "the view's top at -50";
}

TEST_F(CameraHandler, AnXyzLinkWithAZoomOfZeroOrNullKeepsTheZoom) {
  struct Case {
    const char* what;
    std::string view;
    float level;  // after following it from 65 %
  };
  const std::vector<Case> cases = {
      {"zoom 0", "/XYZ 0 792 0", 0.65f},
      {"zoom null", "/XYZ 0 792 null", 0.65f},
      {"zoom 2", "/XYZ 0 792 2", 2.0f},
  };
  kd_testing::PdfWriter w;
  kd_testing::PdfPage first{612, 792, kd_testing::content::fill_rect(10, 10, 50, 50, 1, 0, 0), {}};
  // The link boxes are 40 high and 50 apart, so they never overlap and each can be hit on its own.
  // The probe below aims at their middles: for the first, 120 - 792 = -672.
  for (size_t i = 0; i < cases.size(); ++i)
    first.links.push_back({100, 100 + 50.0 * double(i), 200, 140 + 50.0 * double(i), 1, "", "", cases[i].view});
  w.add_page(first);
  w.add_page({612, 792, kd_testing::content::fill_rect(10, 10, 50, 50, 0, 0, 1), {}});
  kd_test::load_document(app.world(), w.build(), "links.pdf");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The case before ended on page 1, and the links are on page 0.
    doc().current_page = 0;
    const auto link = link_at(0, 150, 120 + 50.0f * float(i) - 792);  // page space: PDF space moved down a page
    ASSERT_TRUE(link.has_value());
    EXPECT_NEAR(zoom_after_following(*link), cases[i].level, 1e-4f);
    EXPECT_EQ(doc().current_page, 1u);
  }
}

TEST_F(CameraHandler, TheSamplesContentsLinkKeepsTheZoom) {
  std::ifstream file(KD_BUNDLED_SAMPLE, std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(pdf.empty()) << KD_BUNDLED_SAMPLE;
  Document& d = kd_test::load_document(app.world(), pdf, "sample.pdf");
  // The Contents line "Vector art" on the first page, found in its text.
  const auto* index = d.page_text.index_of(0);
  ASSERT_NE(index, nullptr);
  const size_t at = index->text.find("Vector art");
  ASSERT_NE(at, std::string::npos);
  // The text position is a byte offset. It leads to the cluster holding that byte, and from there
  // to the cluster's first box, the one of the letter V.
  const auto& box = index->boxes[index->clusters[index->byte_clusters[at]].box_start];
  // Half the advance and half the up vector from the box's origin give the middle of the glyph,
  // where a reader would click.
  const auto link = link_at(0, box.origin.x + box.advance.x / 2 + box.up.x / 2, box.origin.y + box.up.y / 2);
  ASSERT_TRUE(link.has_value()) << "no link under the words";
  EXPECT_NEAR(zoom_after_following(*link), 0.65f, 1e-4f) << "clicking \"Vector art\" at 65 %";
  EXPECT_EQ(d.current_page, 1u);
}

}  // namespace
