#pragma once
// The one document camera: orthographic, drawn by the document render graph at
// 4 samples, cleared to the background setting, at the world origin (z = 1)
// with scale 1 (one world unit, a PDF point, per logical pixel). Pages lie at
// x 0..width, y -height..0, so until the view is fitted the page's top-left
// corner is at the window's centre.
#include "kd/app/app.hpp"

namespace kd_core::plugins::telvo_app::camera {

/// Spawns the document camera at start-up.
class CameraPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

/// Start-up: the camera entity, from the background and dark-mode settings.
void spawn_camera(kd::app::SystemContext& ctx);

}  // namespace kd_core::plugins::telvo_app::camera
