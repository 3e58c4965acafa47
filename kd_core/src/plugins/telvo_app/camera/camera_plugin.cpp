/*
 * Spawns the document camera and applies the pending camera requests to it in HandleActions. The
 * handler copies the transform and projection, runs the requests over the copies in a fixed order,
 * keeps the result on the page, and writes back what differs. Page changes are asked for through
 * the document's requested_page. When scrolling reaches a page whose bounds are unknown,
 * PageOverflowCarry holds the overshoot for a later run. Without a document a second system
 * discards the requests instead.
 */
#include "plugins/telvo_app/camera/camera_plugin.hpp"

#include <algorithm>
#include <cmath>

#include "kd/assert.hpp"
#include "kd/render/camera.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::camera {
namespace {

namespace u = utils;
using document::Document;
using kd::render::Vec2;
using telvo_render::camera_effects::TelvoCameraEffects;

// Vertex depth words carry codes up to 2^24 - 1 read as z = code / 2^23, so
// drawn z runs from 0 to just under 2. Seen from z = 1, the near plane at -1
// puts z = 2 at depth 1 and the far plane at 1 puts z = 0 at depth 0: depth is
// z / 2, every code stays inside the clip volume and exact in 32 bits.
constexpr float kNear = -1.0f;
constexpr float kFar = 1.0f;

kd::gpu::Color clear_color(const settings::Srgb& bg) {
  return {bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, 1.0};
}

/// The pending request of kind T, taken; the resource is stamped only when it held one.
template <class T>
auto take(kd::app::World& world) {
  // The untracked lookup keeps frames without a request from marking the resource as changed. A
  // missing resource and an idle one give the same default result, so callers need no separate
  // check.
  auto* action = world.get_resource_untracked<u::Action<T>>();
  using Result = decltype(action->take());
  if (action == nullptr || !action->is_pending()) return Result{};
  return world.get_resource_mut<u::Action<T>>()->take();
}

template <class... T>
void init_actions(kd::app::App& app) {
  (app.init_resource<u::Action<T>>(), ...);
}

template <class... T>
void drop_actions(kd::app::World& world) {
  ((void)take<T>(world), ...);
}

/// The world rectangle of page `page`, once the document has reported it.
std::optional<WorldRect> page_rect(const Document& doc, uint64_t page) {
  // The list of bounds is checked apart from the page count, since it may be shorter, and an entry
  // stays empty until that page is reported.
  if (page >= doc.page_count || page >= doc.page_bounds.size() || !doc.page_bounds[page]) return std::nullopt;
  return *doc.page_bounds[page];
}

// The settings one run of the handler uses, with the numbers already brought into range by
// read_settings.
struct Settings {
  float screen_dpi = kFallbackDpi;
  float fit_margin = 0.0f;
  bool fit_maintain_rotation = true;
  float fill_margin = 0.0f;
  bool fill_maintain_rotation = true;
  settings::Srgb background{25, 25, 25};
};

Settings read_settings(const kd::app::World& world) {
  const auto* stored = world.get_resource<settings::AppSettings>();
  const settings::AppSettings s = stored ? *stored : settings::AppSettings{};
  // Filled by position, so the order must match the fields of Settings. Swapping the two margins
  // or the two flags would still compile.
  return {valid_screen_dpi(s.screen_dpi), valid_margin(s.fit_margin), s.fit_maintain_rotation,
          valid_margin(s.fill_margin), s.fill_maintain_rotation, s.background_color};
}

/// Shows a link destination. Returns whether the camera was placed.
bool fit_link_target(CameraView& view, Document& doc, kd::app::World& world, const u::FitLinkTarget& target,
                     const Settings& s) {
  // Raised before the bounds are looked up, so it also happens when the function then returns
  // false.
  world.init_resource<u::Action<u::SavePageLocationInHistory>>().write().set();
  // An empty document is handled apart because page_count - 1 would wrap around. In a document of
  // 10 pages, target 12 requests page 9.
  doc.requested_page = doc.page_count == 0 ? 0 : std::min<uint64_t>(target.page, doc.page_count - 1);
  const std::optional<WorldRect> page = page_rect(doc, target.page);
  const auto& v = target.values;
  using K = u::LinkTargetKind;
  using C = u::FindMatchCentering;
  switch (target.kind) {
    case K::Fit:
      if (!page) return false;
      fit_rect_in_view(view, *page, C::Always, C::Always, true, false, s.fit_margin);
      return true;
    case K::FitR:
      // The target brings its own rectangle, so this kind does not wait for the page's bounds.
      fit_rect_in_view(view, v, C::Always, C::Always, true, false, 0.0f);
      return true;
    case K::FitH: {
      if (!page) return false;
      // Without a usable top the present upper edge is kept. It has to be read here, before the
      // fit changes both the position and the area.
      const float top = std::isfinite(v[0]) ? v[0] : view.transform.translation.y + view.projection.area.max.y;
      // Across the page's own horizontal extent: pages need not start at x = 0.
      fit_rect_in_view(view, {(*page)[0], top, (*page)[2], top}, C::Always, C::Always, false, false, s.fit_margin);
      // The fit centred the view on a line of zero height at top. This lowers the camera by half
      // the new view height so that the line becomes the upper edge: top 700 with a half height of
      // 300 gives y = 400. It works in plain world y because the fit has reset the angle.
      view.transform.translation.y = top - view.projection.area.max.y;
      return true;
    }
    case K::FitV: {
      if (!page) return false;
      const float left = std::isfinite(v[0]) ? v[0] : view.transform.translation.x + view.projection.area.min.x;
      fit_rect_in_view(view, {left, (*page)[1], left, (*page)[3]}, C::Always, C::Always, false, false, s.fit_margin);
      // The same for the left edge. The area's min x is negative, so left 50 with min x -400 puts
      // the camera at 450.
      view.transform.translation.x = left - view.projection.area.min.x;
      return true;
    }
    case K::Xyz:
      show_xyz(view, v[0], v[1], v[2], page);
      return true;
  }
  return false;
}

/// The steps that follow the requests: scrolling past the page's end onto the
/// next or previous page, then keeping the view on the page.
void keep_on_page(CameraView& view, Document& doc, kd::app::World& world, uint64_t page, const WorldRect& rect,
                  bool placed) {
  auto& carry = world.init_resource<PageOverflowCarry>().write().pending;
  // The page to clamp against at the end. It changes when the view moves on to another page, and
  // is emptied when that page's bounds are still unknown.
  std::optional<WorldRect> clamp_to = rect;
  if (carry) {
    // The page scrolled onto has its bounds now: carry the overshoot over once,
    // unless the view was placed anew or turned meanwhile.
    const Vec2 up = rotate(view.transform.rotation, {0, 1});
    // The edge was measured along the old up direction, so it means nothing once the view has
    // turned. The comparison is exact: the slightest turn drops the carry.
    if (carry->page == page && !placed && up == carry->up) {
      const float t = view.transform.translation.x * up.x + view.transform.translation.y * up.y;
      // Measured again from the stored edge, so scrolling done while waiting counts. An edge at
      // -800 was stored with the centre at -830; if the centre is now at -850, the overshoot has
      // grown from 30 to 50.
      const float overshoot = carry->downward ? carry->edge - t : t - carry->edge;
      place_after_overflow(view, rect, Overflow{carry->downward, overshoot});
    }
    // Cleared even when it was not used, so an outdated carry cannot move the view later.
    carry.reset();
  }
  // Tested after the carry has been applied, because a large overshoot can run past the new page
  // as well.
  if (const std::optional<Overflow> over = page_overflow(view, rect)) {
    // Below the last page or above the first there is nowhere to go, and the clamp against the
    // current page holds the view.
    const bool has_next = over->downward ? page + 1 < doc.page_count : page > 0;
    if (has_next) {
      const uint64_t next = over->downward ? page + 1 : std::min(page - 1, doc.page_count - 1);
      doc.requested_page = next;
      if (const std::optional<WorldRect> next_rect = page_rect(doc, next)) {
        place_after_overflow(view, *next_rect, *over);
        clamp_to = next_rect;  // the clamp keeps the view on the page now shown
      } else {
        const Vec2 up = rotate(view.transform.rotation, {0, 1});
        const float t = view.transform.translation.x * up.x + view.transform.translation.y * up.y;
        // Stores the edge that was crossed and not the overshoot: t + overshoot is the page's
        // lowest point going down, t - overshoot its highest going up.
        carry = PageOverflowCarry::Pending{next, over->downward, over->downward ? t + over->overshoot
                                                                                : t - over->overshoot, up};
        clamp_to.reset();  // not against the page being left
      }
    }
  }
  if (clamp_to) page_clamp(view, *clamp_to);
}

}  // namespace

void spawn_camera(kd::app::SystemContext& ctx) {
  const auto* stored = ctx.world().get_resource<settings::AppSettings>();
  // Dark mode takes its setting only here and is then switched by requests, while the background
  // colour is compared with the settings again in actions_handler.
  const settings::AppSettings settings = stored ? *stored : settings::AppSettings{};
  kd::render::Camera cam;
  cam.render_graph = telvo_render::graph::TelvoRenderGraph;
  cam.sample_count = 4;
  cam.clear_color = kd::render::ClearColorConfig::custom(clear_color(settings.background_color));
  kd::render::OrthographicProjection projection;  // window-sized area, centred, scale 1
  projection.near = kNear;
  projection.far = kFar;
  // The near and far planes assume this z of 1. The camera steps write only x and y of the
  // translation, which keeps the depth mapping valid.
  ctx.world().spawn(std::move(cam), projection, kd::render::Transform::from_xyz(0, 0, 1),
                    TelvoCameraEffects{settings.enable_dark_mode_by_default, false});
}

// Requests take effect in the order of the code, not the order in which they were made. Later
// steps see the results of earlier ones, so a zoom level set outright replaces a relative zoom
// from the same frame. The fits come after the moves, and the clamp to the page comes last so that
// it sees the final view.
void actions_handler(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto cameras = world.query<kd::render::Camera, kd::render::Transform, TelvoCameraEffects>();
  KD_ASSERT(cameras.size() == 1, "expected exactly one document camera, found {}", cameras.size());
  auto& [entity, cam, transform_mut, effects] = cameras.front();
  const kd::render::OrthographicProjection* stored_projection = world.get<kd::render::OrthographicProjection>(entity);
  KD_ASSERT(stored_projection != nullptr, "The main camera should have an orthographic projection");

  // A minimised window (or one not sized yet) takes nothing: requests wait.
  const std::optional<kd::render::UVec2> physical = cam->physical_viewport_size();
  const std::optional<kd::render::Rect> logical = cam->logical_viewport_rect();
  if (!physical || !logical || float(physical->x) < 1.0f || float(physical->y) < 1.0f) return;

  const Settings s = read_settings(world);
  const kd::gpu::Color bg = clear_color(s.background);
  // Compared first so that the camera is written only when the colour really differs.
  if (cam->clear_color.kind != kd::render::ClearColorConfig::Kind::custom || cam->clear_color.color.r != bg.r ||
      cam->clear_color.color.g != bg.g || cam->clear_color.color.b != bg.b || cam->clear_color.color.a != bg.a)
    cam.write().clear_color = kd::render::ClearColorConfig::custom(bg);

  if (take<u::ToggleDarkMode>(world)) effects.write().dark_mode = !effects->dark_mode;

  kd::render::Transform transform = *transform_mut;
  kd::render::OrthographicProjection projection = *stored_projection;
  // The zoom formulas multiply by this factor; 0 would make the measured zoom level 0 whatever the
  // scale, so an unusable value counts as 1.
  const float factor = cam->computed_target && std::isfinite(cam->computed_target->scale_factor) &&
                               cam->computed_target->scale_factor > 0.0f
                           ? cam->computed_target->scale_factor
                           : 1.0f;
  // The view refers to the two local copies, so writing to transform directly, as MoveCamera does
  // below, is seen by the steps that follow.
  CameraView view{transform, projection, *logical, factor, s.screen_dpi};
  // Dereferenced without a test: the system is registered to run only while a Document exists.
  // Untracked, because most fields are merely read; the change mark is set at the end if needed.
  Document& doc = *world.get_resource_untracked<Document>();
  const std::optional<uint64_t> requested_before = doc.requested_page;

  if (auto r = take<u::ScreenMoveCamera>(world)) screen_move(view, {r->delta.x, r->delta.y});
  if (auto r = take<u::ScreenRotateCamera>(world)) screen_rotate(view, {r->from.x, r->from.y}, {r->to.x, r->to.y});
  if (auto r = take<u::ScreenZoomCamera>(world)) screen_zoom(view, {r->position.x, r->position.y}, r->factor);
  if (auto r = take<u::MoveCamera>(world)) {
    // This delta is in world units along the world's axes, unlike the screen move, which is
    // converted from pixels and turned with the camera.
    transform.translation.x += r->delta.x;
    transform.translation.y += r->delta.y;
  }
  if (auto r = take<u::RotateCamera>(world)) rotate_camera(view, r->snap, r->delta);
  if (auto r = take<u::ZoomCamera>(world)) zoom_camera(view, r->factor);
  if (auto r = take<u::SetCameraRotation>(world)) set_rotation(view, r->angle);
  if (auto r = take<u::SetCameraZoom>(world)) set_zoom_level(view, r->zoom);
  // A page already asked for takes precedence over the current one, so centring acts on the page
  // about to be shown.
  const uint64_t shown = doc.requested_page.value_or(doc.current_page);
  if (take<u::CenterHorizontally>(world))
    if (auto rect = page_rect(doc, shown)) center_on_page(view, *rect, true);
  if (take<u::CenterVertically>(world))
    if (auto rect = page_rect(doc, shown)) center_on_page(view, *rect, false);
  // Tells keep_on_page that the view was set on purpose, so an overshoot carried from earlier
  // scrolling no longer applies.
  bool placed = false;
  if (auto r = take<u::FitLinkTarget>(world)) placed |= fit_link_target(view, doc, world, *r, s);
  if (auto r = take<u::FitRect>(world)) {
    fit_rect_in_view(view, r->rect, r->horizontal_centering, r->vertical_centering, r->maintain_rotation,
                     r->maintain_zoom, r->margin);
    placed = true;
  }

  // Read again because a link target may have changed the requested page since shown was computed.
  const uint64_t page = doc.requested_page.value_or(doc.current_page);
  // Both are taken before the bounds are checked, so neither stays pending. If both are set, the
  // fill runs second and decides the scale.
  const bool fit = take<u::FitPage>(world), fill = take<u::FillPage>(world);
  if (const std::optional<WorldRect> rect = page_rect(doc, page)) {
    using C = u::FindMatchCentering;
    if (fit) fit_rect_in_view(view, *rect, C::Always, C::Always, s.fit_maintain_rotation, false, s.fit_margin);
    if (fill) fill_page(view, *rect, s.fill_maintain_rotation, s.fill_margin);
    keep_on_page(view, doc, world, page, *rect, placed || fit || fill);
  }

  if (!(transform == *transform_mut)) transform_mut.write() = transform;
  // The steps change only the scale and the area of the projection, so comparing these two is
  // enough to spot a difference.
  if (projection.scale != stored_projection->scale || !(projection.area == stored_projection->area))
    *world.get_mut<kd::render::OrthographicProjection>(entity) = projection;
  // The document was edited through an untracked pointer, so this call is made only for its side
  // effect. Comparing with the value from the start keeps frames without a page change unmarked.
  if (doc.requested_page != requested_before) world.get_resource_mut<Document>();  // stamps it changed
}

void drop_camera_requests(kd::app::SystemContext& ctx) {
  // Must list the same types as build. One left out would stay pending without a document and act
  // on the next one opened.
  drop_actions<u::ToggleDarkMode, u::MoveCamera, u::ScreenMoveCamera, u::RotateCamera, u::ScreenRotateCamera,
               u::SetCameraRotation, u::ZoomCamera, u::ScreenZoomCamera, u::SetCameraZoom, u::CenterHorizontally,
               u::CenterVertically, u::FitLinkTarget, u::FitPage, u::FillPage, u::FitRect>(ctx.world());
}

void CameraPlugin::build(kd::app::App& app) {
  init_actions<u::ToggleDarkMode, u::MoveCamera, u::ScreenMoveCamera, u::RotateCamera, u::ScreenRotateCamera,
               u::SetCameraRotation, u::ZoomCamera, u::ScreenZoomCamera, u::SetCameraZoom, u::CenterHorizontally,
               u::CenterVertically, u::FitLinkTarget, u::FitPage, u::FillPage, u::FitRect>(app);
  // Kept out of the list above because this code raises the request and does not take it, so
  // drop_camera_requests leaves it alone.
  app.init_resource<u::Action<u::SavePageLocationInHistory>>();
  app.init_resource<PageOverflowCarry>();
  app.add_systems(kd::app::Startup, KD_SYSTEM(spawn_camera));
  // After the history's jumps, so a restored view is kept on its page in the same frame.
  app.add_systems(HandleActions, KD_SYSTEM(actions_handler)
                                     .run_if(kd::app::resource_exists<Document>())
                                     .after(kd::app::SystemSet{"handle_page_jumps"}));
  // The condition is the opposite of the handler's, so requests are either applied or discarded,
  // depending on whether a document exists.
  app.add_systems(HandleActions, KD_SYSTEM(drop_camera_requests).run_if([](const kd::app::World& world) {
    return !world.contains_resource<Document>();
  }));
}

}  // namespace kd_core::plugins::telvo_app::camera
