#pragma once
// The document camera's arithmetic, free of the world so that it can be checked
// case by case. World space: x right, y up, one unit a PDF point; a page lies at
// x 0..width, y -height..0. Window positions are logical pixels, y down.
//
// The camera's scale s is world units per logical pixel; its projection area is
// the viewport's logical size times s around the camera. The zoom level is the
// size relative to print: at level 1 an inch covers `screen_dpi` physical pixels,
// so s = 72 f / (L D) with f the window's scale factor:
//
//   CameraView v{transform, projection, viewport, 1.0f, 96.0f};
//   set_zoom_level(v, 1.0f);          // s = 0.75
//   screen_zoom(v, {500, 300}, 2.0f); // s = 0.375, the point under (500, 300) stays
//
// Every scale the camera takes lies in [kMinScale, kMaxScale]; a result that is
// NaN (or, from a fit, not finite) leaves the old scale in place, so a broken
// link target or setting never blanks the view.
#include <array>
#include <cstdint>
#include <optional>

#include "kd/render/camera.hpp"
#include "kd/render/math.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::camera {

/// The scale range the camera keeps to, in world units per logical pixel.
inline constexpr float kMinScale = 1e-5f;
inline constexpr float kMaxScale = 1e4f;
/// The largest margin a fit or fill takes; larger ones would leave no room.
inline constexpr float kMaxMargin = 0.99f;
/// Screen resolution used when the setting is not a usable number.
inline constexpr float kFallbackDpi = 96.0f;
/// 2 pi as the nearest 32-bit float.
inline constexpr float kTwoPi = 6.2831855f;

/// A world rectangle: min x, min y, max x, max y.
using WorldRect = std::array<float, 4>;

/// The camera as the handler steps see it: transform and projection written in
/// place, the viewport in logical pixels, the window's scale factor and the
/// screen resolution.
struct CameraView {
  kd::render::Transform& transform;
  kd::render::OrthographicProjection& projection;
  kd::render::Rect viewport;
  float scale_factor = 1.0f;
  float screen_dpi = kFallbackDpi;

  float vw() const { return viewport.width(); }
  float vh() const { return viewport.height(); }
};

/// `screen_dpi` when it is a finite number in [1, 65535], else 96.
float valid_screen_dpi(float dpi);
/// A fit or fill margin limited to [0, 0.99]; NaN counts as 0.
float valid_margin(float margin);

/// The signed camera angle about +z in (-pi, pi]; 0 for a rotation whose vector
/// part is shorter than 1e-8.
float camera_angle(const kd::render::Quat& rotation);
/// `v` turned by `rotation` (only its turn about +z matters to the camera).
kd::render::Vec2 rotate(const kd::render::Quat& rotation, kd::render::Vec2 v);
/// `v` turned back by `rotation`.
kd::render::Vec2 unrotate(const kd::render::Quat& rotation, kd::render::Vec2 v);

/// The scale as `projection.scale`, within the range, NaN kept out.
float clamp_scale(float scale);
/// Stores `scale` (clamped) and scales the projection area with it, so that the
/// steps after it see the new extent. A NaN, or an old scale that is not usable,
/// leaves everything as it is. Returns whether the scale was taken.
bool set_scale(kd::render::OrthographicProjection& projection, float scale);
/// The zoom level measured from the projection area and the viewport's physical width.
float zoom_level(const CameraView& view);
/// The scale that shows zoom level `level`.
float scale_for_zoom_level(const CameraView& view, float level);

/// The world position under a window position.
kd::render::Vec2 window_to_world(const CameraView& view, kd::render::Vec2 position);

/// Moves the view so that the page follows a drag of `delta` logical pixels.
void screen_move(CameraView& view, kd::render::Vec2 delta);
/// Turns the view about its centre so that the page turns with the cursor from
/// `from` to `to`. A position at the centre, or a turn that is not finite, is
/// ignored (false).
bool screen_rotate(CameraView& view, kd::render::Vec2 from, kd::render::Vec2 to);
/// Multiplies the zoom level by `factor`, keeping the world point under `position`.
void screen_zoom(CameraView& view, kd::render::Vec2 position, float factor);
/// Adds `delta` to the angle, snaps it to a positive finite `snap`, and wraps it
/// into [0, 2 pi). A non-finite delta is ignored (false).
bool rotate_camera(CameraView& view, std::optional<float> snap, float delta);
/// Sets the angle (radians, no wrap); a non-finite angle is ignored.
void set_rotation(CameraView& view, float angle);
/// Multiplies the zoom level by `factor` about the view centre.
void zoom_camera(CameraView& view, float factor);
/// Sets the zoom level.
void set_zoom_level(CameraView& view, float level);
/// Centres the page along the camera's horizontal (or vertical) axis.
void center_on_page(CameraView& view, const WorldRect& page, bool horizontal);

/// Brings `rect` into view: optionally resets the angle, zooms so the rectangle
/// fills the view up to `margin` (or keeps the zoom), and shifts the camera
/// along each of its axes by that axis's centring mode. A rectangle with a
/// non-finite coordinate, or with extent on neither axis, changes nothing.
void fit_rect_in_view(CameraView& view, const WorldRect& rect, utils::FindMatchCentering horizontal,
                      utils::FindMatchCentering vertical, bool maintain_rotation, bool maintain_zoom, float margin);
/// Fills the view with the page across the axis it overflows, keeping the
/// position along that axis within the page.
void fill_page(CameraView& view, const WorldRect& page, bool maintain_rotation, float margin);

/// The view of the location a link target names (the XYZ kind): left, top and
/// zoom level, each kept when not finite; on a known page the view is then
/// pulled inside the page's right and lower edges.
void show_xyz(CameraView& view, float left, float top, float zoom, const std::optional<WorldRect>& page);

/// Which way the view centre left the page, and by how much (world units along
/// the screen's up direction).
struct Overflow {
  bool downward = false;
  float overshoot = 0.0f;
};
/// Whether the view centre has left `page` below its lowest or above its
/// highest point as seen on screen.
std::optional<Overflow> page_overflow(const CameraView& view, const WorldRect& page);
/// Puts the view centre `overflow.overshoot` past the top (downward) or the
/// bottom (upward) of `page`, the page scrolled onto.
void place_after_overflow(CameraView& view, const WorldRect& page, const Overflow& overflow);
/// Keeps the view's world-aligned box overlapping the page by one hundredth of
/// its smaller extent; a NaN translation goes to the lower limit.
void page_clamp(CameraView& view, const WorldRect& page);

}  // namespace kd_core::plugins::telvo_app::camera
