/*
 * Carries opaque and highlight draw records from the main world to per-camera draw lists in the
 * render world. Extraction copies changed records as untyped ids; the prepare system then resolves
 * each record's material and pipeline and attaches the resulting list to the camera's entity.
 * Lists are kept between frames in OpaqueRendsState and shared by pointer, so an unchanged frame
 * only hands the same list out again. For the opaque kind, the prepare system also requests
 * pipelines for the document's known draw kinds ahead of their use.
 */
#include "plugins/telvo_render/opaque_rends.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include "kd/assert.hpp"
#include "kd/render/camera.hpp"
#include "plugins/telvo_render/camera_lists.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/opaque_pipeline.hpp"
#include "plugins/telvo_render/pipeline_warmup.hpp"
#include "plugins/telvo_render/render_step_set.hpp"

namespace kd_core::plugins::telvo_render::opaque_rends {
namespace {

using kd::app::Entity;

/// What the prepare step keeps between frames, per kind.
template <class K>
struct OpaqueRendsState {
  // Set when a list was built without some record, and read on the next frame to force another
  // rebuild.
  bool material_missing = false;
  CameraLists<PreparedOpaqueList> cameras;
};

template <class K>
void extract_opaque_rends(kd::app::SystemContext& ctx) {
  // Returning early leaves the previous copy in place. Inserting a new one is what the prepare
  // system notices through resource_changed.
  if (!ctx.main_resource_changed<rend::OpaqueRends<K>>()) return;
  const auto& main = ctx.main_world().resource<rend::OpaqueRends<K>>();
  RenderOpaqueRends<K> copy;
  copy.rends.reserve(main.rends.size());
  for (const rend::OpaqueRend& r : main.rends)
    copy.rends.push_back({rend::untyped_id(r.mesh), rend::untyped_id(r.material), r.start, r.end});
  copy.index_ranges = main.ranges;
  ctx.world().insert_resource(std::move(copy));
}

/// The pipelines of one opaque record with `key`: one, or for text its colour
/// draw followed by its depth draw.
std::array<std::optional<kd::render::CachedPipelineId>, 2> opaque_pipelines(
    kd::render::PipelineCache& cache, opaque_pipeline::SpecializedOpaquePipelines& specialized,
    const opaque_pipeline::TelvoOpaquePipeline& description, opaque_pipeline::TelvoOpaquePipelineKey key) {
  // Text draws its colour first, then the depth of its fully covered pixels.
  if (!key.depth_write || !description.depth_fragment_shader.has_value())
    return {specialized.specialize(cache, description, key), std::nullopt};
  // The key is passed by value, so these edits stay local. depth_write remains true for both
  // draws, which keeps the colour draw testing depth. Highlight keys have it false and left above
  // with a single Whole pipeline, even for text.
  key.coverage_draw = opaque_pipeline::CoverageDraw::Color;
  const kd::render::CachedPipelineId color = specialized.specialize(cache, description, key);
  key.coverage_draw = opaque_pipeline::CoverageDraw::Depth;
  return {color, specialized.specialize(cache, description, key)};
}

template <class K>
void prepare_telvo_opaque_rends(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& state = world.resource_mut<OpaqueRendsState<K>>();
  const auto& rends = world.resource<RenderOpaqueRends<K>>();
  const auto& lookup = world.resource<material::TelvoMaterialLookup>();
  // The old flag must be read before it is cleared below. If a material is missing in frame 1,
  // frame 2 rebuilds every list, and the flag is set again only if a material is still missing
  // then.
  const bool rebuild_all =
      ctx.resource_changed<RenderOpaqueRends<K>>() || lookup.any_changed(ctx) || state.material_missing;
  state.material_missing = false;
  state.cameras.begin_frame();
  auto& cache = world.resource_mut<kd::render::PipelineCache>();
  auto& specialized = world.resource_mut<opaque_pipeline::SpecializedOpaquePipelines>();
  const auto& descriptions = world.resource<opaque_pipeline::TelvoOpaquePipelines>();
  std::vector<std::pair<Entity, PreparedOpaqueRends<K>>> inserts;
  // The pages' draw kinds are compiled for every view as soon as they are known
  // (in the background), so a page shown later finds its pipelines ready.
  const auto* kinds = std::is_same_v<K, rend::Opaque> ? world.get_resource<rend::DocumentDrawKinds>() : nullptr;
  const bool kinds_changed = kinds && ctx.resource_changed<rend::DocumentDrawKinds>();
  auto& warm = world.resource_mut<warmup::PipelineWarmup>();
  for (auto [view, camera] : std::as_const(world).query<kd::render::ExtractedCamera>()) {
    auto& built = state.cameras.visit(camera);
    // This test has to run before the rebuild below stores the camera's new sample count in built,
    // or a changed count would no longer look stale here.
    if (kinds && (kinds_changed || built.stale_for(camera))) {
      for (const rend::DrawKind& k : kinds->opaque) {
        const auto* description = descriptions.get(k.mesh, k.material);
        const auto* kind = lookup.kind(k.material);
        // A draw kind is only a forecast, so one without a description or a registered material
        // kind is passed over, whereas a real record without a description asserts below.
        if (description == nullptr || kind == nullptr) continue;
        // The key takes the same fields as the draw list's key below. When the values agree, blend
        // included, both lead to the same specialized pipeline.
        for (const auto& p :
             opaque_pipelines(cache, specialized, *description,
                              {k.mesh, k.material, kind->blend(), camera.sample_count, k.topology, k.polygon_mode, true}))
          if (p) warm.request({*p, warmup::WarmPass::Opaque, camera.sample_count, k.material});
      }
    }
    if (rebuild_all || built.stale_for(camera)) {
      // A fresh list is built instead of editing the old one, since components inserted on earlier
      // frames may still point to that one.
      auto list = std::make_shared<PreparedOpaqueList>();
      list->rends.reserve(rends.rends.size());
      // All ranges are copied even if some records are left out, because start and end index into
      // the complete array.
      list->index_ranges = rends.index_ranges;
      for (const RenderOpaqueRend& r : rends.rends) {
        const material::PreparedTelvoMaterial* m = lookup.get(world, r.material);
        if (m == nullptr) {
          state.material_missing = true;
          list->left_out = true;
          continue;
        }
        const auto* description = descriptions.get(r.mesh.type, r.material.type);
        KD_ASSERT(description != nullptr, "Opaque pipeline should exist before preparation of rends");
        const opaque_pipeline::TelvoOpaquePipelineKey key{r.mesh.type,       r.material.type,   m->blend,
                                                          camera.sample_count, m->topology,       m->polygon_mode,
                                                          std::is_same_v<K, rend::Opaque>};
        // A text record in the opaque pass adds two neighbouring entries with the same mesh and
        // range, colour before depth. Drawing them in list order keeps that sequence.
        for (const auto& p : opaque_pipelines(cache, specialized, *description, key))
          if (p) list->rends.push_back({r.mesh, r.material, *p, r.start, r.end});
      }
      built.sample_count = camera.sample_count;
      built.list = std::move(list);
    }
    inserts.emplace_back(view, PreparedOpaqueRends<K>{built.list});
  }
  state.cameras.end_frame();
  // The components are inserted after the loop so that the world is not changed while the camera
  // query is walking it.
  for (auto& [view, prepared] : inserts) world.insert(view, std::move(prepared));
}

void extract_document_draw_kinds(kd::app::SystemContext& ctx) {
  if (!ctx.main_resource_changed<rend::DocumentDrawKinds>()) return;
  ctx.world().insert_resource(ctx.main_world().resource<rend::DocumentDrawKinds>());
}

template <class K>
void add_kind(kd::app::App& app, const char* extract_name, const char* prepare_name) {
  // Records the app inserted before this plugin are kept. The empty default gives extraction a
  // resource to read.
  if (!app.world().contains_resource<rend::OpaqueRends<K>>()) app.insert_resource(rend::OpaqueRends<K>{});
  kd::app::SubApp& render = app.render_app();
  render.init_resource<RenderOpaqueRends<K>>();
  render.init_resource<OpaqueRendsState<K>>();
  render.init_resource<warmup::PipelineWarmup>();
  render.add_systems(kd::app::ExtractSchedule, kd::app::system(extract_name, extract_opaque_rends<K>));
  // Running after PrepareMaterials lets a material prepared in this frame enter the list in the
  // same frame instead of being left out until the next.
  render.add_systems(kd::app::RenderSchedule, kd::app::system(prepare_name, prepare_telvo_opaque_rends<K>)
                                                  .in_set(RenderStepSet::Enqueue)
                                                  .after(RenderStepSet::PrepareMaterials)
                                                  .after(RenderStepSet::PrepareMeshes));
}

}  // namespace

// Both kinds share the templated systems but have separate records and state, so a change to the
// highlights does not by itself rebuild the opaque lists.
void TelvoOpaqueRendPlugin::build(kd::app::App& app) {
  add_kind<rend::Opaque>(app, "extract_opaque_rends<Opaque>", "prepare_telvo_opaque_rends<Opaque>");
  add_kind<rend::Highlight>(app, "extract_opaque_rends<Highlight>", "prepare_telvo_opaque_rends<Highlight>");
  if (!app.world().contains_resource<rend::DocumentDrawKinds>()) app.insert_resource(rend::DocumentDrawKinds{});
  app.render_app().add_systems(kd::app::ExtractSchedule,
                               kd::app::system("extract_document_draw_kinds", extract_document_draw_kinds));
  if (!app.render_app().world().contains_resource<material::TelvoMaterialLookup>())
    app.render_app().insert_resource(material::TelvoMaterialLookup{});
}

}  // namespace kd_core::plugins::telvo_render::opaque_rends
