/*
 * Draws a prepared list in its stored order within a single render pass, looking up each entry's
 * mesh, material and pipeline by key. Pipeline changes are recorded only when the id differs from
 * the one bound, so neighbouring entries with equal pipelines share one bind.
 */
#include "plugins/telvo_render/graph/opaque.hpp"

#include <span>

#include "kd/assert.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "plugins/telvo_render/graph/depth_texture.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"

namespace kd_core::plugins::telvo_render::graph {

void run_opaque_pass(kd::render::RenderContext& rc, const char* label, const kd::gpu::RenderPassColorAttachment& color,
                     const ViewDepthTexture& depth, const kd::render::ExtractedCamera& camera,
                     const kd::gpu::BindGroup& view_group, uint32_t view_offset,
                     const opaque_rends::PreparedOpaqueList& list, const kd::app::World& world) {
  kd::gpu::RenderPassEncoder pass =
      rc.command_encoder().begin_render_pass({label, {color}, depth.get_attachment()});
  if (const auto& vp = camera.viewport)
    pass.set_viewport(float(vp->physical_position.x), float(vp->physical_position.y), float(vp->physical_size.x),
                      float(vp->physical_size.y), vp->min_depth, vp->max_depth);
  // The offset picks this view's entry in the uniform buffer that the view group binds.
  pass.set_bind_group(0, view_group, std::span(&view_offset, 1));
  const auto* meshes = world.get_resource<mesh_plugin::RenderTelvoMeshes>();
  const auto& materials = world.resource<material::TelvoMaterialLookup>();
  const auto& cache = world.resource<kd::render::PipelineCache>();
  // The pass has already begun, so its attachments are still cleared or loaded as asked, even with
  // no meshes to draw.
  if (meshes == nullptr) return;
  std::optional<kd::render::CachedPipelineId> current;
  for (const opaque_rends::PreparedOpaqueRend& r : list.rends) {
    const mesh_plugin::GpuMesh* mesh = meshes->get(r.mesh);
    const material::PreparedTelvoMaterial* m = materials.get(world, r.material);
    if (mesh == nullptr || m == nullptr) continue;
    if (current != r.pipeline) {
      const auto p = cache.get_render_pipeline(r.pipeline);
      // `current` keeps the old id, which is still the pipeline bound in the pass, so a later
      // entry using it needs no new bind.
      if (!p) continue;  // still compiling
      pass.set_pipeline(*p);
      current = r.pipeline;
    }
    // Flat-coloured kinds have no bindings, so group 1 is left alone for them.
    if (m->bind_group) pass.set_bind_group(1, *m->bind_group);
    pass.set_vertex_buffer(0, mesh->vertex_buffer);
    pass.set_index_buffer(mesh->index_buffer, kd::gpu::IndexFormat::uint32);
    KD_ASSERT(r.start <= r.end && r.end <= list.index_ranges.size(), "a rend's ranges lie within the list");
    for (uint64_t i = r.start; i < r.end; ++i) {
      const rend::IndexRange& range = list.index_ranges[i];
      // A range is half-open: {6, 18} draws 12 indices starting at index 6, and an empty one draws
      // nothing.
      if (range.end > range.start) pass.draw_indexed(range.end - range.start, 1, range.start, 0, 0);
    }
  }
}

}  // namespace kd_core::plugins::telvo_render::graph
