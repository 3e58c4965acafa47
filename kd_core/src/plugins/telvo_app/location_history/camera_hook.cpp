/*
 * Translates between the document camera's components and the plain `CameraPose` that the history
 * stores. Reading and writing both find the camera through the same lookup, so they act on the
 * same entity and both decline when there is no single match.
 */
#include "plugins/telvo_app/location_history/camera_hook.hpp"

#include <cmath>

#include "kd/assert.hpp"
#include "kd/render/camera.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_render/camera_effects.hpp"

namespace kd_core::plugins::telvo_app::location_history {
namespace {

using kd::render::OrthographicProjection;
using kd::render::Transform;
using telvo_render::camera_effects::TelvoCameraEffects;

/// The document camera: the one camera that carries the view effects.
std::optional<kd::app::Entity> document_camera(const kd::app::World& world) {
  const auto cameras = world.query<kd::render::Camera, Transform, TelvoCameraEffects>();
  // No match and several matches are treated alike: with two candidates, neither is picked.
  if (cameras.size() != 1) return std::nullopt;
  const kd::app::Entity e = std::get<0>(cameras.front());
  // The query does not ask for a projection, yet both callers dereference it without a check; this
  // assertion states that precondition.
  KD_ASSERT(world.get<OrthographicProjection>(e) != nullptr, "The main camera should have an orthographic projection");
  return e;
}

}  // namespace

std::optional<CameraPose> document_camera_pose(const kd::app::World& world) {
  const std::optional<kd::app::Entity> e = document_camera(world);
  if (!e) return std::nullopt;
  const Transform& t = *world.get<Transform>(*e);
  // The quaternion goes out as x, y, z, w, and `set_document_camera_pose` reads the indices in
  // that same order; changing one side alone would restore a wrong rotation.
  return CameraPose{{t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w},
                    {t.translation.x, t.translation.y, t.translation.z},
                    world.get<OrthographicProjection>(*e)->scale};
}

bool set_document_camera_pose(kd::app::World& world, const CameraPose& pose) {
  const std::optional<kd::app::Entity> e = document_camera(world);
  if (!e) return false;
  // No null check is needed, since the lookup's query only matches entities with a `Transform`.
  Transform& t = *world.get_mut<Transform>(*e);
  t.rotation = {pose.rotation[0], pose.rotation[1], pose.rotation[2], pose.rotation[3]};
  t.translation = {pose.translation[0], pose.translation[1], pose.translation[2]};
  // The area follows the scale at once, so the camera steps later in the frame
  // see the restored extent.
  camera::set_scale(*world.get_mut<OrthographicProjection>(*e), pose.projection_scale);
  return true;
}

}  // namespace kd_core::plugins::telvo_app::location_history
