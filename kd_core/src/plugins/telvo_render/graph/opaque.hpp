#pragma once
// The opaque and highlight passes: a view's draw list into its main texture
// with the view's depth texture, one indexed draw per index range.
#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_graph.hpp"
#include "plugins/telvo_render/opaque_rends.hpp"

namespace kd_core::plugins::telvo_render::graph {

struct ViewDepthTexture;

/// Records one opaque-style pass; entries whose mesh, material or pipeline is not ready are skipped.
void run_opaque_pass(kd::render::RenderContext& rc, const char* label, const kd::gpu::RenderPassColorAttachment& color,
                     const ViewDepthTexture& depth, const kd::render::ExtractedCamera& camera,
                     const kd::gpu::BindGroup& view_group, uint32_t view_offset,
                     const opaque_rends::PreparedOpaqueList& list, const kd::app::World& world);

}  // namespace kd_core::plugins::telvo_render::graph
