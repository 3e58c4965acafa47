#pragma once
// Where the location history meets the document camera: the one place that
// reads the camera's pose for a snapshot and writes it back after a jump.
#include <array>
#include <optional>

#include "kd/app/world.hpp"

namespace kd_core::plugins::telvo_app::location_history {

/// The camera's part of a location.
struct CameraPose {
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
  std::array<float, 3> translation{0.0f, 0.0f, 0.0f};
  float projection_scale = 0.0f;
};

/// The document camera's pose; none while there is no document camera.
std::optional<CameraPose> document_camera_pose(const kd::app::World& world);
/// Puts the camera at `pose` (rotation, translation and projection scale; the
/// projection area follows the scale). False while there is no document camera.
bool set_document_camera_pose(kd::app::World& world, const CameraPose& pose);

}  // namespace kd_core::plugins::telvo_app::location_history
