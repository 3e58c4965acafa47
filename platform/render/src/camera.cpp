/*
 * Turns cameras in the main world into view entities in the render world. In PostUpdate,
 * `update_cameras` measures each camera's target and stores the size and projection matrix on the
 * camera. The extraction step then copies active cameras that have a stored size, so it depends on
 * the values the update left behind. A camera with no usable target stays in the main world and
 * simply yields no view.
 */
#include "kd/render/camera.hpp"

#include <algorithm>
#include <utility>

#include "kd/window/window.hpp"

namespace kd::render {

// An explicit viewport wins even when no target is known, so a value here does not prove that
// `computed_target` is set.
std::optional<UVec2> Camera::physical_viewport_size() const {
  if (viewport) return viewport->physical_size;
  if (computed_target) return computed_target->physical_size;
  return std::nullopt;
}

// Physical pixels divided by the scale factor. At scale 2, a viewport at (100, 0) of 800 x 600
// gives (50, 0) to (450, 300).
std::optional<Rect> Camera::logical_viewport_rect() const {
  if (!computed_target) return std::nullopt;
  const float f = computed_target->scale_factor > 0 ? computed_target->scale_factor : 1.0f;
  const UVec2 pos = viewport ? viewport->physical_position : UVec2{};
  // Cannot be empty: `computed_target` was checked above, and it is the fallback when there is no
  // viewport.
  const UVec2 size = *physical_viewport_size();
  return Rect{{float(pos.x) / f, float(pos.y) / f}, {float(pos.x + size.x) / f, float(pos.y + size.y) / f}};
}

// Changes only `area`. With `window_size`, 800 x 600, scale 0.5 and origin (0.5, 0.5), the extent
// is 400 x 300 and the area runs from (-200, -150) to (200, 150).
void OrthographicProjection::update(float logical_width, float logical_height) {
  float w = 0, h = 0;
  switch (scaling_mode.kind) {
    case ScalingMode::Kind::window_size: w = logical_width; h = logical_height; break;
    case ScalingMode::Kind::fixed: w = scaling_mode.width; h = scaling_mode.height; break;
  }
  w *= scale;
  h *= scale;
  const float ox = w * viewport_origin.x, oy = h * viewport_origin.y;
  area = Rect{{-ox, -oy}, {w - ox, h - oy}};
}

// Reads the stored `area`, so `update` must run first after a change of size, scale or origin.
Mat4 OrthographicProjection::matrix() const {
  return Mat4::orthographic_rh(area.min.x, area.max.x, area.min.y, area.max.y, near, far);
}

std::optional<app::Entity> ExtractedCameraEntities::view_of(app::Entity camera) const {
  for (const auto& [main, view] : main_to_view)
    if (main == camera) return view;
  return std::nullopt;
}

namespace {

/// The window a target names, if it exists.
std::optional<app::Entity> target_window(const app::World& world, const RenderTarget& target) {
  if (std::holds_alternative<RenderTarget::PrimaryWindow>(target.target)) {
    for (auto [e, w, p] : world.query<window::Window, window::PrimaryWindow>()) return e;
    return std::nullopt;
  }
  // An entity that no longer carries a `Window` counts as no target, which lets `target_info`
  // dereference the component unchecked.
  if (const auto* e = std::get_if<app::Entity>(&target.target))
    return world.has<window::Window>(*e) ? std::optional(*e) : std::nullopt;
  return std::nullopt;
}

std::optional<RenderTargetInfo> target_info(const app::World& world, const RenderTarget& target) {
  if (const auto* view = std::get_if<gpu::TextureView>(&target.target)) {
    if (!*view) return std::nullopt;
    const gpu::Extent3d size = view->texture().size();
    // A texture has no display scaling, so its logical and physical sizes are equal.
    return RenderTargetInfo{{size.width, size.height}, 1.0f};
  }
  auto e = target_window(world, target);
  if (!e) return std::nullopt;
  const window::Window& w = *world.get<window::Window>(*e);
  return RenderTargetInfo{{w.physical_width, w.physical_height}, w.scale_factor > 0 ? w.scale_factor : 1.0f};
}

/// Main world, PostUpdate: target sizes, projection areas and matrices; writes
/// only what changed, so a steady camera is not seen as changed.
void update_cameras(app::SystemContext& ctx) {
  app::World& world = ctx.world();
  for (auto [e, cam] : world.query<Camera>()) {
    std::optional<RenderTargetInfo> info = target_info(world, cam->target);
    // A zero-sized target is treated as none: it would give an empty projection area, and
    // extraction skips the camera this way.
    if (info && (info->physical_size.x == 0 || info->physical_size.y == 0)) info.reset();
    // Starts from the stored matrix, so a camera without an `OrthographicProjection`, or without a
    // target, keeps the one it has.
    Mat4 projection = cam->computed_projection;
    if (info) {
      if (const auto* proj = std::as_const(world).get<OrthographicProjection>(e)) {
        // A scratch copy carries the new size, because `logical_viewport_rect` reads
        // `computed_target` and the real camera must stay untouched until the comparison below.
        Camera sized = *cam;
        sized.computed_target = info;
        const Rect r = *sized.logical_viewport_rect();
        OrthographicProjection next = *proj;
        next.update(r.width(), r.height());
        if (next.area != proj->area) world.get_mut<OrthographicProjection>(e)->area = next.area;
        projection = next.matrix();
      }
    }
    if (cam->computed_target != info || cam->computed_projection != projection) {
      Camera& c = cam.write();
      c.computed_target = info;
      c.computed_projection = projection;
    }
  }
}

/// Extract: one view entity per active, sized camera.
void extract_cameras(app::SystemContext& ctx) {
  const app::World& main = ctx.main_world();
  app::World& world = ctx.world();
  ExtractedCameraEntities entities;
  if (const auto* clear = main.get_resource<ClearColor>()) world.insert_resource(*clear);
  for (auto [e, cam] : main.query<Camera>()) {
    // Guards the dereferences of `computed_target` and the viewport size below.
    if (!cam.is_active || !cam.computed_target) continue;
    ExtractedCamera ec;
    ec.main_entity = e;
    if (const auto* view = std::get_if<gpu::TextureView>(&cam.target.target)) {
      ec.target = *view;
    } else {
      auto w = target_window(main, cam.target);
      if (!w) continue;
      ec.target = *w;
    }
    ec.physical_target_size = cam.computed_target->physical_size;
    ec.physical_viewport_size = *cam.physical_viewport_size();
    ec.viewport = cam.viewport;
    ec.render_graph = cam.render_graph;
    ec.order = cam.order;
    // A count of 0 becomes 1, so later code can rely on at least one sample.
    ec.sample_count = std::max<uint32_t>(cam.sample_count, 1);
    ec.clear_color = cam.clear_color;

    ExtractedView ev;
    ev.projection = cam.computed_projection;
    if (const auto* t = main.get<Transform>(e)) ev.world_from_view = t->compute_matrix();
    if (cam.viewport)
      ev.viewport = {cam.viewport->physical_position.x, cam.viewport->physical_position.y,
                     cam.viewport->physical_size.x, cam.viewport->physical_size.y};
    else
      ev.viewport = {0, 0, ec.physical_target_size.x, ec.physical_target_size.y};
    ev.target_size = ec.physical_target_size;
    ev.sample_count = ec.sample_count;
    // Both components are moved from here, so everything `ev` takes from `ec` has to be copied
    // before this call.
    const app::Entity view = world.spawn(std::move(ec), std::move(ev));
    entities.main_to_view.emplace_back(e, view);
  }
  // Replaces the whole map, so `view_of` finds nothing for a camera skipped in this extraction.
  world.insert_resource(std::move(entities));
}

}  // namespace

void CameraPlugin::build(app::App& app) {
  app.init_resource<ClearColor>();
  app.configure_sets(app::PostUpdate, app::configure(CameraUpdateSet));
  app.add_systems(app::PostUpdate, KD_SYSTEM(update_cameras).in_set(CameraUpdateSet));
  app::SubApp& render = app.render_app();
  render.init_resource<ClearColor>();
  render.init_resource<ExtractedCameraEntities>();
  render.configure_sets(app::ExtractSchedule, app::configure(ExtractCamerasSet));
  render.add_systems(app::ExtractSchedule, KD_SYSTEM(extract_cameras).in_set(ExtractCamerasSet));
}

}  // namespace kd::render
