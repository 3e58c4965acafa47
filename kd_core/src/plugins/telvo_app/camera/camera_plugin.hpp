#pragma once
// The one document camera and the requests that move it.
//
// The camera is orthographic, drawn by the document render graph at 4 samples,
// cleared to the background setting, and starts at the world origin (z = 1)
// with scale 1. Every change of the view is an `Action` request (utils/actions.hpp)
// taken once per frame by `actions_handler` in `HandleActions`, in a fixed
// order, while a document is open; afterwards the view is kept on the current
// page, and scrolling past a page's end carries on onto the next one:
//
//   world.resource_mut<Action<ScreenZoomCamera>>().set({{x, y}, 1.25f});  // wheel notch at the cursor
//   world.resource_mut<Action<FitPage>>().set();                          // Ctrl+1
//
// Requests made while no document is open are dropped, so that nothing set
// then fires when a document later opens.
#include <cstdint>
#include <optional>

#include "kd/app/app.hpp"
#include "kd/render/math.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"

namespace kd_core::plugins::telvo_app::camera {

/// Registers the camera requests, spawns the camera and handles the requests.
class CameraPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

/// A scroll past a page's end whose next page had no bounds yet: the camera is
/// placed on that page once they arrive, and only then, so the same overshoot
/// never turns a second page.
struct PageOverflowCarry {
  struct Pending {
    uint64_t page = 0;
    bool downward = true;
    /// The left page's edge the view centre passed, along `up`.
    float edge = 0.0f;
    /// The screen's up direction in the world when it happened.
    kd::render::Vec2 up;
  };
  std::optional<Pending> pending;
};

/// Start-up: the camera entity, from the background and dark-mode settings.
void spawn_camera(kd::app::SystemContext& ctx);
/// Takes this frame's camera requests and applies them in order, then keeps the
/// view on the current page. Runs while a document is open.
void actions_handler(kd::app::SystemContext& ctx);
/// Takes and drops every camera request. Runs while no document is open.
void drop_camera_requests(kd::app::SystemContext& ctx);

}  // namespace kd_core::plugins::telvo_app::camera
