#pragma once
// The document camera's effects switches, copied onto its views every frame:
// the render node picks its final pass from them (a view without the component
// draws with both off).
#include "kd/app/app.hpp"

namespace kd_core::plugins::telvo_render::camera_effects {

/// How the finished view reaches the screen.
struct TelvoCameraEffects {
  bool dark_mode = false;  ///< page colours inverted in the final pass
  bool kokoro = false;     ///< the animated overlay instead of the normal final passes
  bool operator==(const TelvoCameraEffects&) const = default;
};

/// Extracts `TelvoCameraEffects` from every camera onto its view.
class TelvoCameraEffectsPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::camera_effects
