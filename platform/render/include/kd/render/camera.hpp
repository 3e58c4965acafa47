#pragma once
// Cameras (main world) and the views extracted from them (render world).
//
// A camera is an entity with `Camera`, a `Transform` (where it is; it looks
// along -z) and usually an `OrthographicProjection`. `CameraPlugin` sizes every
// camera in `PostUpdate` from its target (a window's physical size and scale
// factor, or an offscreen texture's size), and each frame's extract turns every
// active, sized camera into a render-world view entity carrying `ExtractedCamera`
// and `ExtractedView`. The render graph then runs the camera's sub-graph once for
// that view (render_graph.hpp):
//
//   // main world, at start-up: a 2-D camera drawn by the "Document" sub-graph
//   Camera cam;
//   cam.render_graph = RenderSubGraph{"Document"};
//   cam.clear_color = ClearColorConfig::custom({1, 1, 1, 1});
//   ctx.world().spawn(cam, OrthographicProjection{}, Transform::from_xyz(0, 0, 1));
//
//   // render world, in a view node: the view's matrix and pixel rectangle
//   const ExtractedView& v = *world.get<ExtractedView>(view);
//   Mat4 clip_from_world = v.clip_from_world();   // what a vertex shader multiplies by
//   pass.set_viewport(v.viewport.x, ..., v.viewport.w, v.viewport.h, 0, 1);
//
// With a 1280 x 720 window at scale factor 1 and `ScalingMode::window_size` of
// scale 2, the projection area is (-1280, -720)..(1280, 720) world units around
// the camera's position, and the view's viewport is (0, 0, 1280, 720). A camera
// whose target is a window that does not exist yet (or is minimised to 0 x 0) is
// not extracted: it has no view that frame.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/math.hpp"

namespace kd::render {

/// The name of a render sub-graph; cameras name the sub-graph that draws them.
struct RenderSubGraph {
  std::string name;
  bool operator==(const RenderSubGraph&) const = default;
};

/// A rectangle of the target in physical pixels, and a depth range.
struct Viewport {
  UVec2 physical_position;
  UVec2 physical_size;
  float min_depth = 0.0f;
  float max_depth = 1.0f;
  bool operator==(const Viewport&) const = default;
};

/// Where a camera draws: the primary window, a window entity, or an offscreen
/// texture (RENDER_ATTACHMENT; its size and format are the view's).
struct RenderTarget {
  struct PrimaryWindow {};
  std::variant<PrimaryWindow, app::Entity, gpu::TextureView> target = PrimaryWindow{};

  static RenderTarget primary_window() { return {}; }
  static RenderTarget window(app::Entity window) { return {window}; }
  static RenderTarget texture(gpu::TextureView view) { return {std::move(view)}; }
};

/// The colour a camera's output is cleared to at its first use in a frame.
struct ClearColorConfig {
  enum class Kind : uint8_t { use_default, custom, none };
  Kind kind = Kind::use_default;
  gpu::Color color;  ///< for `custom`

  static ClearColorConfig use_default() { return {}; }
  static ClearColorConfig custom(gpu::Color c) { return {Kind::custom, c}; }
  /// Not cleared: what the target held is drawn over.
  static ClearColorConfig none() { return {Kind::none, {}}; }
};

/// The clear colour of cameras that use the default (a main-world resource,
/// copied to the render world every frame).
struct ClearColor {
  gpu::Color color{0.17, 0.17, 0.17, 1.0};
};

/// A target's size, as the camera system found it this frame.
struct RenderTargetInfo {
  UVec2 physical_size;
  float scale_factor = 1.0f;
  bool operator==(const RenderTargetInfo&) const = default;
};

/// A camera (main world).
struct Camera {
  /// Part of the target to draw into; none: all of it.
  std::optional<Viewport> viewport;
  /// Cameras draw in increasing order; equal orders in extraction order.
  int32_t order = 0;
  /// An inactive camera has no view.
  bool is_active = true;
  /// The sub-graph that draws this camera's view.
  RenderSubGraph render_graph;
  /// Samples per pixel of the view's main textures (1, 2, 4 or 8).
  uint32_t sample_count = 4;
  RenderTarget target;
  ClearColorConfig clear_color;

  /// Set by the camera system each frame; none while the target is unknown or empty.
  std::optional<RenderTargetInfo> computed_target;
  /// The projection (clip from view), set by the camera system.
  Mat4 computed_projection;

  /// The viewport's size, or the whole target's.
  std::optional<UVec2> physical_viewport_size() const;
  /// The viewport's rectangle in logical pixels (physical / scale factor).
  std::optional<Rect> logical_viewport_rect() const;
};

/// How an orthographic projection's area follows its target.
struct ScalingMode {
  enum class Kind : uint8_t { window_size, fixed };
  Kind kind = Kind::window_size;
  float width = 1.0f, height = 1.0f;  ///< for `fixed`, in world units

  /// The area is the viewport's logical size in world units (times the scale).
  static ScalingMode window_size() { return {}; }
  static ScalingMode fixed(float width, float height) { return {Kind::fixed, width, height}; }
};

/// An orthographic projection looking along the camera's -z.
struct OrthographicProjection {
  float near = 0.0f;
  float far = 1.0f;
  /// The camera's position within the area: (0.5, 0.5) is its centre, (0, 0) its lower left.
  Vec2 viewport_origin{0.5f, 0.5f};
  ScalingMode scaling_mode;
  /// World units per logical pixel (window_size) or a factor on the fixed size.
  float scale = 1.0f;
  /// The area seen, in world units relative to the camera; set from the viewport's size.
  Rect area{{-1, -1}, {1, 1}};

  /// Recomputes `area` for a viewport of this logical size.
  void update(float logical_width, float logical_height);
  /// Clip from view.
  Mat4 matrix() const;
};

/// The render-world copy of a camera (on its view entity).
struct ExtractedCamera {
  /// The main-world camera entity.
  app::Entity main_entity;
  /// The resolved target: a window entity or an offscreen texture.
  std::variant<app::Entity, gpu::TextureView> target;
  UVec2 physical_target_size;
  UVec2 physical_viewport_size;
  std::optional<Viewport> viewport;
  RenderSubGraph render_graph;
  int32_t order = 0;
  uint32_t sample_count = 4;
  ClearColorConfig clear_color;
};

/// What a view draws with (on its view entity).
struct ExtractedView {
  /// Clip from view.
  Mat4 projection;
  /// World from view (the camera's transform).
  Mat4 world_from_view;
  /// When set, used as clip from world instead of projection * inverse(world_from_view).
  std::optional<Mat4> view_projection;
  /// x, y, width, height in physical pixels: the camera's viewport, else the whole target.
  struct Rect4 {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect4&) const = default;
  } viewport;
  UVec2 target_size;
  uint32_t sample_count = 4;

  /// The matrix vertex shaders multiply world positions by.
  Mat4 clip_from_world() const {
    return view_projection ? *view_projection : projection * world_from_view.inverse();
  }
};

/// Main-world camera entity to its render-world view entity, this frame.
struct ExtractedCameraEntities {
  std::vector<std::pair<app::Entity, app::Entity>> main_to_view;
  /// The view entity of a main-world camera, if it was extracted this frame.
  std::optional<app::Entity> view_of(app::Entity camera) const;
};

/// Runs after every camera has been extracted (in `ExtractSchedule`).
inline const app::SystemSet ExtractCamerasSet{"ExtractCameras"};
/// The main-world camera update, in `PostUpdate`.
inline const app::SystemSet CameraUpdateSet{"CameraUpdate"};

/// Sizes cameras and projections (main world) and extracts them into views:
/// `ClearColor` in both worlds, `update_cameras` in `PostUpdate`, `extract_cameras`
/// in `ExtractSchedule`.
class CameraPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override;
};

/// Copies component C of every extracted camera onto its view entity, each frame.
template <class C>
class ExtractCameraComponentPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override {
    app.render_app().add_systems(
        app::ExtractSchedule,
        app::system(std::string("extract_camera_component<") + std::string(app::type_name<C>()) + ">",
                    [](app::SystemContext& ctx) {
                      const auto* views = ctx.world().get_resource<ExtractedCameraEntities>();
                      if (views == nullptr) return;
                      for (const auto& [camera, view] : views->main_to_view)
                        if (const C* c = ctx.main_world().get<C>(camera)) ctx.world().insert(view, C(*c));
                    })
            .after(ExtractCamerasSet));
  }
};

}  // namespace kd::render
