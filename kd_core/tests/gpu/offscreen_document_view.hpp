/*
 * Sets up a whole app around one camera whose target is a plain texture, so a test can run real
 * frames without a window and look at the bytes. The constructor adds the plugins, makes the
 * texture on the device they provide and spawns the camera on it. show_color_mesh then puts a
 * mesh, a material and a draw record into the main world, and pixels copies the texture back.
 * Nothing here runs a frame: the caller updates the app between showing content and reading it.
 */
#pragma once
// The document view's render root drawing into an offscreen texture, for GPU
// tests: real render plugins, pipelines compiled while queued, one camera.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"
#include "plugins/telvo_render/vertex_color_material.hpp"

namespace kd_test {

// Members are destroyed in reverse order, so `output` is released before the app that owns the
// device it came from.
struct OffscreenDocumentView {
  kd::app::App app;
  kd::gpu::Texture output;
  kd::app::Entity camera;

  /// A camera of `samples` over a `width` × `height` texture showing the fixed
  /// `area` around `at`, cleared to `clear`; with the document plugin when asked.
  OffscreenDocumentView(uint32_t width, uint32_t height, uint32_t samples, kd::gpu::Color clear,
                        kd::render::Vec2 area, kd::render::Vec2 at, bool with_document = false) {
    namespace telvo = kd_core::plugins::telvo_render;
    app.add_plugins(kd::app::DefaultPlugins{});
    app.insert_resource(kd::window::EventLoopProxy{});
    kd::render::RenderSettings settings;
    // With background compilation a frame could be read back while its pipeline was still
    // compiling, and the mesh would be missing from it.
    settings.synchronous_pipeline_compilation = true;
    app.add_plugin(kd::render::RenderPlugin(settings, [] {}));
    app.add_plugin(telvo::TelvoRenderPlugin{});
    app.add_plugin(telvo::mesh_plugin::TelvoMeshPlugin<telvo::vertex::ColorVertex>{});
    if (with_document) app.add_plugin(kd_core::plugins::document::DocumentPlugin{});
    // The device is a resource of the added plugins, so the texture has to come after them.
    // COPY_SRC is there for the read-back in pixels().
    auto t = device().create_texture({"TestOutput", {width, height, 1}, 1, 1, kd::gpu::TextureDimension::d2,
                                      kd::gpu::TextureFormat::rgba8unorm,
                                      kd::gpu::TextureUsage::RENDER_ATTACHMENT | kd::gpu::TextureUsage::COPY_SRC, {}});
    EXPECT_TRUE(t.ok());
    output = *t;
    kd::render::Camera cam;
    cam.target = kd::render::RenderTarget::texture(*output.create_view());
    cam.render_graph = telvo::graph::TelvoRenderGraph;
    cam.sample_count = samples;
    cam.clear_color = kd::render::ClearColorConfig::custom(clear);
    kd::render::OrthographicProjection proj;
    // The visible world area does not depend on the texture size: an area of 8 x 8 over a 16 x 16
    // texture gives two pixels a unit.
    proj.scaling_mode = kd::render::ScalingMode::fixed(area.x, area.y);
    camera = app.world().spawn(std::move(cam), proj, kd::render::Transform::from_xyz(at.x, at.y, 1),
                               telvo::camera_effects::TelvoCameraEffects{});
  }

  const kd::gpu::Device& device() { return app.world().resource<kd::render::RenderDevice>().device; }

  /// Shows a colour mesh as the page's opaque content, one range per entry of `ranges`.
  void show_color_mesh(std::vector<kd_core::plugins::telvo_render::vertex::ColorVertex> vertices,
                       std::vector<uint32_t> indices, std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    namespace telvo = kd_core::plugins::telvo_render;
    auto mesh = app.world().resource_mut<kd::app::Assets<telvo::mesh::ColorMesh>>().add(
        telvo::mesh::ColorMesh(std::move(vertices), std::move(indices), true));
    auto mat = app.world().resource_mut<kd::app::Assets<telvo::material::TelvoVertexColorMaterial>>().add({});
    auto& rends = app.world().resource_mut<telvo::rend::OpaqueRends<telvo::rend::Opaque>>();
    // The record names its ranges by position, first to one past last, so it must be built before
    // they are appended: with 2 ranges already stored and 3 new ones it gets 2 and 5.
    rends.rends.push_back({mesh, mat, rends.ranges.size(), rends.ranges.size() + ranges.size()});
    for (auto [first, last] : ranges) rends.ranges.push_back({first, last});
  }

  /// The output texture's RGBA bytes.
  std::vector<std::byte> pixels() {
    auto px = kd::gpu::read_texture(device(), output);
    EXPECT_TRUE(px.ok());
    // A failed read is reported and gives an empty vector, so check the size before indexing into
    // the result.
    return px.ok() ? *px : std::vector<std::byte>{};
  }
};

}  // namespace kd_test
