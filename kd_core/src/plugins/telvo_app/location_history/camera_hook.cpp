#include "plugins/telvo_app/location_history/camera_hook.hpp"

namespace kd_core::plugins::telvo_app::location_history {

// The document camera is not part of the program yet. Until it is, the
// history has no pose to read (its snapshots keep scale 0 and so are never
// stored) and a jump only changes the page.
std::optional<CameraPose> document_camera_pose(const kd::app::World& world) {
  (void)world;
  return std::nullopt;
}

bool set_document_camera_pose(kd::app::World& world, const CameraPose& pose) {
  (void)world;
  (void)pose;
  return false;
}

}  // namespace kd_core::plugins::telvo_app::location_history
