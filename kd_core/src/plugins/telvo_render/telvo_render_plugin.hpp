#pragma once
// The program's render side enters through one plugin. Its build adds the
// render sub-plugins in a fixed order (the upload budget, the sampler cache,
// images, storage buffers; the view, graph, output and draw-record plugins
// join them as they are written), gives the render world its own copy of the
// event-loop proxy and declares the program's render steps:
//
//   PrepareImages, PrepareMaterials, PrepareMeshes, PrepareStorageBuffers
//       inside the framework's asset preparation
//   Enqueue     inside the framework's queue step
//   PostRender  after the framework's render step (the budget's reset)
//
// Its finish, once the GPU device exists, publishes `MaxTextureSize`,
// `MaxMeshBufferSize` and `MaxStorageBufferSize` in the main world; a device
// below the least the page assets need stops the program with the reason.
#include "kd/app/app.hpp"
#include "kd/gpu/types.hpp"
#include "plugins/telvo_render/render_step_set.hpp"

namespace kd_core::plugins::telvo_render {

/// The render root; see the file comment.
class TelvoRenderPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
  void finish(kd::app::App& app) override;
};

/// The finish step's work: derives the limits from `device` and inserts them
/// into the main world, or stops the program when the device is too small.
void publish_size_limits(kd::app::World& main_world, const kd::gpu::Limits& device);

}  // namespace kd_core::plugins::telvo_render
