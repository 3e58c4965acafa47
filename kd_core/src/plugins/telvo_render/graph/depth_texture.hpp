#pragma once
// Every view's depth texture (at the view's sample count), made each frame in PrepareResources
// from the framework's texture cache (so an unchanged window reuses last frame's
// texture). Views on one target share one texture and one first-use flag: the
// first pass of the frame that attaches it clears to 0 (the far end), every
// later pass loads.
//
//   const auto& depth = *world.get<ViewDepthTexture>(view);
//   pass_desc.depth_stencil_attachment = depth.get_attachment();  // clears once per frame
#include <atomic>
#include <memory>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"

namespace kd_core::plugins::telvo_render::graph {

/// A view's depth texture and its attachment's first-use flag.
struct ViewDepthTexture {
  kd::gpu::Texture texture;
  kd::gpu::TextureView view;
  std::shared_ptr<std::atomic<bool>> first_use = std::make_shared<std::atomic<bool>>(true);

  /// The depth attachment: clears to 0.0 on the frame's first use, loads after; always stores.
  kd::gpu::RenderPassDepthStencilAttachment get_attachment() const {
    const bool first = first_use->exchange(false);
    return {view, first ? kd::gpu::LoadOp::clear : kd::gpu::LoadOp::load, 0.0f, kd::gpu::StoreOp::store, false};
  }
};

/// The description of a view's depth texture.
kd::gpu::TextureDescriptor depth_texture_descriptor(uint32_t width, uint32_t height, uint32_t sample_count);

/// PrepareResources: a `ViewDepthTexture` on every view whose target has a size.
void prepare_telvo_depth_textures(kd::app::SystemContext& ctx);

}  // namespace kd_core::plugins::telvo_render::graph
