#include "plugins/telvo_render/opaque_rends.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "kd/assert.hpp"
#include "kd/render/camera.hpp"
#include "plugins/telvo_render/camera_lists.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/opaque_pipeline.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"

namespace kd_core::plugins::telvo_render::opaque_rends {
namespace {

using kd::app::Entity;

/// What the prepare step keeps between frames, per kind.
template <class K>
struct OpaqueRendsState {
  bool material_missing = false;
  CameraLists<PreparedOpaqueList> cameras;
};

template <class K>
void extract_opaque_rends(kd::app::SystemContext& ctx) {
  if (!ctx.main_resource_changed<rend::OpaqueRends<K>>()) return;
  const auto& main = ctx.main_world().resource<rend::OpaqueRends<K>>();
  RenderOpaqueRends<K> copy;
  copy.rends.reserve(main.rends.size());
  for (const rend::OpaqueRend& r : main.rends)
    copy.rends.push_back({rend::untyped_id(r.mesh), rend::untyped_id(r.material), r.start, r.end});
  copy.index_ranges = main.ranges;
  ctx.world().insert_resource(std::move(copy));
}

template <class K>
void prepare_telvo_opaque_rends(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& state = world.resource_mut<OpaqueRendsState<K>>();
  const auto& rends = world.resource<RenderOpaqueRends<K>>();
  const auto& lookup = world.resource<material::TelvoMaterialLookup>();
  const bool rebuild_all =
      ctx.resource_changed<RenderOpaqueRends<K>>() || lookup.any_changed(ctx) || state.material_missing;
  state.material_missing = false;
  state.cameras.begin_frame();
  auto& cache = world.resource_mut<kd::render::PipelineCache>();
  auto& specialized = world.resource_mut<opaque_pipeline::SpecializedOpaquePipelines>();
  const auto& descriptions = world.resource<opaque_pipeline::TelvoOpaquePipelines>();
  std::vector<std::pair<Entity, PreparedOpaqueRends<K>>> inserts;
  for (auto [view, camera] : std::as_const(world).query<kd::render::ExtractedCamera>()) {
    auto& built = state.cameras.visit(camera);
    if (rebuild_all || built.stale_for(camera)) {
      auto list = std::make_shared<PreparedOpaqueList>();
      list->rends.reserve(rends.rends.size());
      list->index_ranges = rends.index_ranges;
      for (const RenderOpaqueRend& r : rends.rends) {
        const material::PreparedTelvoMaterial* m = lookup.get(world, r.material);
        if (m == nullptr) {
          state.material_missing = true;
          continue;
        }
        const auto* description = descriptions.get(r.mesh.type, r.material.type);
        KD_ASSERT(description != nullptr, "Opaque pipeline should exist before preparation of rends");
        opaque_pipeline::TelvoOpaquePipelineKey key{r.mesh.type,       r.material.type,   m->blend,
                                                    camera.sample_count, m->topology,       m->polygon_mode,
                                                    std::is_same_v<K, rend::Opaque>};
        // Text draws its colour first, then the depth of its fully covered pixels.
        const bool split = key.depth_write && description->depth_fragment_shader.has_value();
        if (split) key.coverage_draw = opaque_pipeline::CoverageDraw::Color;
        list->rends.push_back({r.mesh, r.material, specialized.specialize(cache, *description, key), r.start, r.end});
        if (split) {
          key.coverage_draw = opaque_pipeline::CoverageDraw::Depth;
          list->rends.push_back({r.mesh, r.material, specialized.specialize(cache, *description, key), r.start, r.end});
        }
      }
      built.sample_count = camera.sample_count;
      built.list = std::move(list);
    }
    inserts.emplace_back(view, PreparedOpaqueRends<K>{built.list});
  }
  state.cameras.end_frame();
  for (auto& [view, prepared] : inserts) world.insert(view, std::move(prepared));
}

template <class K>
void add_kind(kd::app::App& app, const char* extract_name, const char* prepare_name) {
  if (!app.world().contains_resource<rend::OpaqueRends<K>>()) app.insert_resource(rend::OpaqueRends<K>{});
  kd::app::SubApp& render = app.render_app();
  render.init_resource<RenderOpaqueRends<K>>();
  render.init_resource<OpaqueRendsState<K>>();
  render.add_systems(kd::app::ExtractSchedule, kd::app::system(extract_name, extract_opaque_rends<K>));
  render.add_systems(kd::app::RenderSchedule, kd::app::system(prepare_name, prepare_telvo_opaque_rends<K>)
                                                  .in_set(RenderStepSet::Enqueue)
                                                  .after(RenderStepSet::PrepareMaterials)
                                                  .after(RenderStepSet::PrepareMeshes));
}

}  // namespace

void TelvoOpaqueRendPlugin::build(kd::app::App& app) {
  add_kind<rend::Opaque>(app, "extract_opaque_rends<Opaque>", "prepare_telvo_opaque_rends<Opaque>");
  add_kind<rend::Highlight>(app, "extract_opaque_rends<Highlight>", "prepare_telvo_opaque_rends<Highlight>");
  if (!app.render_app().world().contains_resource<material::TelvoMaterialLookup>())
    app.render_app().insert_resource(material::TelvoMaterialLookup{});
}

}  // namespace kd_core::plugins::telvo_render::opaque_rends
