/*
 * Registers the extraction that gives each view its camera's effect switches, which the render
 * node then reads.
 */
#include "plugins/telvo_render/camera_effects.hpp"

#include "kd/render/camera.hpp"

namespace kd_core::plugins::telvo_render::camera_effects {

void TelvoCameraEffectsPlugin::build(kd::app::App& app) {
  app.add_plugin(kd::render::ExtractCameraComponentPlugin<TelvoCameraEffects>{});
}

}  // namespace kd_core::plugins::telvo_render::camera_effects
