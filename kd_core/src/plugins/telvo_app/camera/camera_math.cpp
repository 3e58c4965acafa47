/*
 * Edits a document camera in place: the functions read a CameraView, work out a new angle, scale
 * or position and write it through the view's references. Scale changes go through set_scale,
 * which resizes the projection area in the same call, so code that runs afterwards measures the
 * new extent. That makes order matter: a fit sets the angle first, then the scale, and only then
 * the shift that depends on both. Offsets along the screen's axes are worked out in the camera's
 * frame and turned back into world axes before they reach the translation. Nothing is kept between
 * calls.
 */
#include "plugins/telvo_app/camera/camera_math.hpp"

#include <algorithm>
#include <cmath>

namespace kd_core::plugins::telvo_app::camera {
namespace {

using kd::render::Quat;
using kd::render::Rect;
using kd::render::Vec2;
using kd::render::Vec3;

float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }

Vec2 translation(const CameraView& v) { return {v.transform.translation.x, v.transform.translation.y}; }
void move_by(CameraView& v, Vec2 d) {
  v.transform.translation.x += d.x;
  v.transform.translation.y += d.y;
}
void move_to(CameraView& v, Vec2 p) {
  v.transform.translation.x = p.x;
  v.transform.translation.y = p.y;
}

bool finite_rect(const WorldRect& r) {
  return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]) && std::isfinite(r[3]);
}
Vec2 centre(const WorldRect& r) { return {(r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f}; }

/// The smallest and largest of the rectangle's corners projected on `u`.
std::pair<float, float> extent_along(const WorldRect& r, Vec2 u) {
  const float a = dot({r[0], r[1]}, u), b = dot({r[2], r[1]}, u), c = dot({r[0], r[3]}, u), d = dot({r[2], r[3]}, u);
  return {std::min({a, b, c, d}), std::max({a, b, c, d})};
}

/// The world-aligned size of a w x h box turned by `angle`.
Vec2 turned_extent(float w, float h, float angle) {
  // Absolute values make the sign of the angle irrelevant. A 100 x 50 box turned by a quarter turn
  // gives about 50 x 100.
  const float c = std::cos(angle), s = std::sin(angle);
  return {std::fabs(w * c) + std::fabs(h * s), std::fabs(w * s) + std::fabs(h * c)};
}

/// The shift along one camera axis that a centring mode asks for.
float centring_shift(utils::FindMatchCentering mode, float centre, float half, float view_centre, float view_half) {
  const float always = centre - view_centre;
  const float box_min = centre - half, box_max = centre + half;
  const float view_min = view_centre - view_half, view_max = view_centre + view_half;
  switch (mode) {
    case utils::FindMatchCentering::Always: return always;
    case utils::FindMatchCentering::WhenHidden:
      // A box only partly outside is centred as well; a box wholly inside stays put.
      return view_min <= box_min && box_max <= view_max ? 0.0f : always;
    case utils::FindMatchCentering::Never: {
      // A box larger than the view cannot be brought in whole, so it is centred. Past this test at
      // most one of the two overhangs below is positive, so they never cancel out: a box at
      // 90..110 in a view of 0..100 shifts by 10, one at -5..20 by -5.
      if (box_max - box_min > view_max - view_min) return always;
      auto positive = [](float d) { return std::isnan(d) ? 0.0f : std::max(0.0f, d); };
      return positive(box_max - view_max) - positive(view_min - box_min);
    }
  }
  return always;
}

/// Takes a scale computed by a fit or fill: kept out when it is not finite.
void set_fitted_scale(kd::render::OrthographicProjection& projection, float scale) {
  // Infinity has to be stopped here, because set_scale would clamp it to kMaxScale and zoom far
  // out.
  if (std::isfinite(scale)) set_scale(projection, scale);
}

}  // namespace

float valid_screen_dpi(float dpi) { return std::isfinite(dpi) && dpi >= 1.0f && dpi <= 65535.0f ? dpi : kFallbackDpi; }

// NaN is tested first because std::clamp would let it through. The upper limit keeps 1 - margin,
// which the fits divide by, well above zero.
float valid_margin(float margin) { return std::isnan(margin) ? 0.0f : std::clamp(margin, 0.0f, kMaxMargin); }

float camera_angle(const Quat& q) {
  // With no vector part there is no axis to read a turn from. Otherwise a quarter turn, z = w =
  // 0.707, gives atan2(1, 0), which is pi / 2.
  if (std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z) < 1e-8f) return 0.0f;
  // sin and cos of the whole angle, so q and -q read the same.
  return std::atan2(2.0f * q.z * q.w, q.w * q.w - q.z * q.z);
}

Vec2 rotate(const Quat& q, Vec2 v) {
  const Vec3 r = q.rotate({v.x, v.y, 0.0f});
  return {r.x, r.y};
}

// Negating the vector part gives the inverse only for a unit quaternion; nothing here normalises
// it.
Vec2 unrotate(const Quat& q, Vec2 v) { return rotate(Quat{-q.x, -q.y, -q.z, q.w}, v); }

float clamp_scale(float scale) {
  if (std::isnan(scale)) return scale;
  return std::min(std::max(scale, kMinScale), kMaxScale);
}

bool set_scale(kd::render::OrthographicProjection& projection, float scale) {
  if (std::isnan(scale)) return false;
  const float next = clamp_scale(scale);
  const float old = projection.scale;
  projection.scale = next;
  // The area follows by the ratio of the clamped scale to the old one: going from 1 to 0.5 turns a
  // half width of 400 into 200. When the old scale is zero, negative or not finite there is no
  // usable ratio, so the new scale is stored and the area keeps its size.
  if (std::isfinite(old) && old > 0.0f) {
    const float k = next / old;
    Rect& a = projection.area;
    a = Rect{{a.min.x * k, a.min.y * k}, {a.max.x * k, a.max.y * k}};
  }
  return true;
}

float zoom_level(const CameraView& v) {
  const float physical_width = v.vw() * v.scale_factor;
  // The area's width in inches times the resolution is the pixel width at print size. With 800
  // physical pixels showing 600 units at 96 dpi, that is 800 / (600 / 72 * 96) = 1.
  return physical_width / ((v.projection.area.width() / 72.0f) * v.screen_dpi);
}

float scale_for_zoom_level(const CameraView& v, float level) {
  // Inverse of zoom_level for an area that matches its scale. Level 0 gives infinity, which
  // set_scale clamps to kMaxScale; a negative level ends at kMinScale.
  return 72.0f * v.scale_factor / (level * v.screen_dpi);
}

Vec2 window_to_world(const CameraView& v, Vec2 q) {
  // Maps the viewport to -1..1 on both axes, flipping y because window positions grow downward.
  // Multiplying by the area's upper corner alone relies on the area being centred on the camera.
  const float nx = 2.0f * (q.x - v.viewport.min.x) / v.vw() - 1.0f;
  const float ny = -(2.0f * (q.y - v.viewport.min.y) / v.vh() - 1.0f);
  const Vec2 upper = v.projection.area.max;
  return translation(v) + rotate(v.transform.rotation, {nx * upper.x, ny * upper.y});
}

void screen_move(CameraView& v, Vec2 d) {
  const Rect& a = v.projection.area;
  // The camera moves against the drag so that the page moves with it. With 600 units across 800
  // pixels, dragging 80 pixels right moves the camera 60 units to its left. The y sign is the
  // other way round because window y points down.
  move_by(v, rotate(v.transform.rotation, {-d.x * a.width() / v.vw(), d.y * a.height() / v.vh()}));
}

bool screen_rotate(CameraView& v, Vec2 from, Vec2 to) {
  const float m = std::isnan(v.vw()) ? v.vh() : std::min(v.vw(), v.vh());
  auto relative = [&](Vec2 q) {
    return Vec2{(2.0f * (q.x - v.viewport.min.x) - v.vw()) / m, -(2.0f * (q.y - v.viewport.min.y) - v.vh()) / m};
  };
  const Vec2 a = relative(from), b = relative(to);
  const float ra = 1.0f / std::sqrt(dot(a, a)), rb = 1.0f / std::sqrt(dot(b, b));
  // A position at the centre has length 0 and an infinite reciprocal; one infinitely far away has
  // a reciprocal of 0. Neither gives a direction.
  if (!(std::isfinite(ra) && ra > 0.0f && std::isfinite(rb) && rb > 0.0f)) return false;
  const Vec2 from_dir = a * ra, to_dir = b * rb;
  // The turn taking the current direction onto the previous one; atan2 stays
  // finite where an arc cosine of a rounded dot product would not.
  const float cross = to_dir.x * from_dir.y - to_dir.y * from_dir.x;
  // Moving the cursor from the right of the centre to straight above it gives cross -1 and dot 0,
  // so the camera turns by -pi / 2 and the page appears to turn counterclockwise with the cursor.
  const float turn = std::atan2(cross, dot(to_dir, from_dir));
  if (!std::isfinite(turn)) return false;
  v.transform.rotation = Quat::from_rotation_z(turn) * v.transform.rotation;
  return true;
}

void screen_zoom(CameraView& v, Vec2 position, float factor) {
  // Must be read before the scale changes. At scale 1 with the cursor 200 pixels right of the
  // centre, the point lies 200 units out; after doubling the zoom that pixel is only 100 units
  // out, so the camera moves 100 units towards the point.
  const Vec2 p = window_to_world(v, position);
  if (!set_scale(v.projection, scale_for_zoom_level(v, factor * zoom_level(v)))) return;
  // Put back the world point that was under the cursor.
  move_by(v, p - window_to_world(v, position));
}

bool rotate_camera(CameraView& v, std::optional<float> snap, float delta) {
  if (!std::isfinite(delta)) return false;
  float a = camera_angle(v.transform.rotation) + delta;
  if (snap && std::isfinite(*snap) && *snap > 0.0f) a = std::round(a / *snap) * *snap;
  // Euclidean remainder: [0, 2 pi) for every angle, also at or below -2 pi.
  a = std::fmod(a, kTwoPi);
  if (a < 0.0f) a += kTwoPi;
  // A tiny negative angle plus kTwoPi can round to kTwoPi itself, which is outside the range. The
  // negated test also turns NaN into 0.
  if (!(a < kTwoPi)) a = 0.0f;
  v.transform.rotation = Quat::from_rotation_z(a);
  return true;
}

void set_rotation(CameraView& v, float angle) {
  if (std::isfinite(angle)) v.transform.rotation = Quat::from_rotation_z(angle);
}

void zoom_camera(CameraView& v, float factor) {
  set_scale(v.projection, scale_for_zoom_level(v, factor * zoom_level(v)));
}

void set_zoom_level(CameraView& v, float level) { set_scale(v.projection, scale_for_zoom_level(v, level)); }

void center_on_page(CameraView& v, const WorldRect& page, bool horizontal) {
  const Vec2 u = rotate(v.transform.rotation, horizontal ? Vec2{1, 0} : Vec2{0, 1});
  const Vec2 t = translation(v);
  // Only the component of the offset along u is applied, so the position on the other axis is
  // kept.
  move_by(v, u * dot(centre(page) - t, u));
}

void fit_rect_in_view(CameraView& v, const WorldRect& rect, utils::FindMatchCentering horizontal,
                      utils::FindMatchCentering vertical, bool maintain_rotation, bool maintain_zoom, float margin) {
  if (!finite_rect(rect)) return;
  // Only a rectangle without extent on both axes is refused. One with no height or no width
  // passes, and the other side alone then decides the scale.
  if (rect[0] >= rect[2] && rect[1] >= rect[3]) return;
  margin = valid_margin(margin);
  const float w = std::max(0.0f, rect[2] - rect[0]), h = std::max(0.0f, rect[3] - rect[1]);
  Vec2 c = centre(rect);
  Vec2 size{w, h};
  if (maintain_rotation) {
    // The centring works along the camera's axes, so the rectangle is described there: the size of
    // its bounding box as seen on screen, and its centre in the camera's frame. Without rotation
    // both frames agree and c can stay as it is.
    size = turned_extent(w, h, camera_angle(v.transform.rotation));
    c = unrotate(v.transform.rotation, c);
  } else {
    v.transform.rotation = Quat{};
  }
  float shrink = 1.0f;
  if (maintain_zoom) {
    // With the zoom kept, the margin cannot go into the scale, so it narrows the part of the view
    // that counts as visible.
    shrink = 1.0f - margin;
  } else {
    const float rx = size.x / v.vw(), ry = size.y / v.vh();
    // The larger ratio wins so that both sides fit: 600 x 800 units in 800 x 800 pixels give 0.75
    // and 1, hence scale 1, or 1.11 with a margin of 0.1. std::max would return a NaN first
    // argument, so rx is tested.
    set_fitted_scale(v.projection, (std::isnan(rx) ? ry : std::max(rx, ry)) / (1.0f - margin));
  }
  const Vec2 t = unrotate(v.transform.rotation, translation(v));
  const Rect& a = v.projection.area;
  const Vec2 view_centre = t + (a.min + a.max) * 0.5f;
  const Vec2 half = Vec2{a.width(), a.height()} * (0.5f * shrink);
  const float mx = centring_shift(horizontal, c.x, size.x * 0.5f, view_centre.x, half.x);
  const float my = centring_shift(vertical, c.y, size.y * 0.5f, view_centre.y, half.y);
  move_by(v, rotate(v.transform.rotation, {mx, my}));
}

void fill_page(CameraView& v, const WorldRect& page, bool maintain_rotation, float margin) {
  margin = valid_margin(margin);
  if (!maintain_rotation) v.transform.rotation = Quat{};
  const Quat& r = v.transform.rotation;
  // The smaller ratio becomes the scale, so one axis is filled exactly and the other overflows.
  // For a 1000 x 500 page in a 500 x 500 view, rx = 2 and ry = 1: half is 250, and the centre may
  // lie 250 to 750 units along the page's width.
  const Vec2 size = turned_extent(page[2] - page[0], page[3] - page[1], camera_angle(r));
  const float rx = size.x / v.vw(), ry = size.y / v.vh();
  Vec2 u;
  float half;
  if (rx > ry) {  // the page overflows sideways
    u = rotate(r, {1, 0});
    half = v.vw() * ry / 2.0f;
  } else {
    u = rotate(r, {0, 1});
    half = v.vh() * rx / 2.0f;
  }
  const auto [lo, hi] = extent_along(page, u);
  const float t = std::fmax(lo + half, std::fmin(hi - half, dot(translation(v), u)));
  const Vec2 c = centre(page);
  // Takes the page's centre and replaces its part along u with t, so the view is centred across
  // the axis that does not overflow.
  move_to(v, c + u * (t - dot(c, u)));
  set_fitted_scale(v.projection, std::fmin(rx, ry) / (1.0f - margin));
}

void show_xyz(CameraView& v, float left, float top, float zoom, const std::optional<WorldRect>& page) {
  // The zoom comes first because the corner offset below is measured from the area it resizes.
  if (std::isfinite(zoom)) set_zoom_level(v, zoom);
  const Quat& r = v.transform.rotation;
  const Rect& a = v.projection.area;
  const Vec3& s = v.transform.scale;
  // The view's upper-left point: the world's up-left diagonal in the camera's frame.
  Vec2 d = unrotate(r, {-1, 1});
  // Stretches the diagonal until its longer component is half a view. Unrotated this gives (-0.5,
  // 0.5), so o is the upper-left corner and the camera lands half a width right of left and half a
  // height below top.
  d = d * (0.5f / std::max(std::fabs(d.x), std::fabs(d.y)));
  const Vec2 o = rotate(r, {d.x * a.width() * s.x, d.y * a.height() * s.y});
  if (std::isfinite(left)) v.transform.translation.x = left - o.x;
  if (std::isfinite(top)) v.transform.translation.y = top - o.y;
  if (!page) return;
  const WorldRect& p = *page;
  const Vec2 t = translation(v);
  float box[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (float sx : {-0.5f, 0.5f})
    for (float sy : {-0.5f, 0.5f}) {
      const Vec2 corner = t + rotate(r, {sx * a.width() * s.x, sy * a.height() * s.y});
      box[0] = std::min(box[0], corner.x);
      box[1] = std::min(box[1], corner.y);
      box[2] = std::max(box[2], corner.x);
      box[3] = std::max(box[3], corner.y);
    }
  const Vec2 view_centre = t + rotate(r, (a.min + a.max) * 0.5f);
  const Vec2 page_centre = centre(p);
  // Moves only left, and no further than centring the page. A view of 0..1000 over a page of
  // 0..600 overhangs by 400, but its centre is 200 from the page's, so it moves by -200. The next
  // line does the same upward for the lower edge.
  const float dx = std::fmin(std::fmax(p[2] - box[2], page_centre.x - view_centre.x), 0.0f);
  const float dy = std::fmax(std::fmin(p[1] - box[1], page_centre.y - view_centre.y), 0.0f);
  move_by(v, {dx, dy});
}

std::optional<Overflow> page_overflow(const CameraView& v, const WorldRect& page) {
  const Vec2 u = rotate(v.transform.rotation, {0, 1});
  const float t = dot(translation(v), u);
  const auto [lo, hi] = extent_along(page, u);
  // With the page at -800..0 and the centre at -830 the overshoot is 30. A centre exactly on an
  // edge has not left the page.
  if (lo - t > 0.0f) return Overflow{true, lo - t};
  if (t - hi > 0.0f) return Overflow{false, t - hi};
  return std::nullopt;
}

void place_after_overflow(CameraView& v, const WorldRect& page, const Overflow& overflow) {
  const Vec2 u = rotate(v.transform.rotation, {0, 1});
  const float t = dot(translation(v), u);
  const auto [lo, hi] = extent_along(page, u);
  // An overshoot of 30 downward puts the centre 30 below the new page's top, so scrolling goes on
  // without a jump. The sideways position is untouched.
  const float target = overflow.downward ? hi - overflow.overshoot : lo + overflow.overshoot;
  move_by(v, u * (target - t));
}

void page_clamp(CameraView& v, const WorldRect& page) {
  const Rect& a = v.projection.area;
  const Vec2 e = turned_extent(a.width(), a.height(), camera_angle(v.transform.rotation));
  // For a view of 600 x 400 the overlap k is 4, so on a page 600 wide the centre may reach 896:
  // the view's left edge is then at 596, still 4 units inside the page.
  const float k = 0.01f * std::fmin(e.x, e.y);
  const Vec2 reach{e.x / 2.0f - k, e.y / 2.0f - k};
  auto clamp_axis = [](float t, float lo, float hi) { return std::isnan(t) ? lo : std::min(hi, std::max(lo, t)); };
  kd::render::Vec3& t = v.transform.translation;
  t.x = clamp_axis(t.x, page[0] - reach.x, page[2] + reach.x);
  t.y = clamp_axis(t.y, page[1] - reach.y, page[3] + reach.y);
}

}  // namespace kd_core::plugins::telvo_app::camera
