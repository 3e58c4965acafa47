#pragma once
// The machinery every material kind shares: the kind's asset type, its
// bind-group layout (both worlds) and the preparation of its materials in the
// render world. A material whose images or buffers are not on the GPU yet waits
// and is tried again next frame (the framework's render-asset retry).
//
// A kind M supplies `TelvoMaterialKind<M>`:
//   static constexpr const char* vertex_shader, *fragment_shader;   // SPIR-V names
//   static std::optional<gpu::BindGroupLayout> layout(const gpu::Device&);
//   static std::optional<gpu::BlendState> blend();
//   static BindGroupResult bind_group(const M&, const TelvoMaterialLayout<M>&, const app::World& render);
//
//   app.add_plugin(TelvoMaterialPlugin<TelvoVertexColorMaterial>{});
//   // render world: ctx.resource<RenderTelvoMaterials<TelvoVertexColorMaterial>>().get(id)
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/render_assets.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/material.hpp"
#include "plugins/telvo_render/render_step_set.hpp"

namespace kd_core::plugins::telvo_render::material {

/// What the passes take of a prepared material.
struct PreparedTelvoMaterial {
  std::optional<kd::gpu::BindGroup> bind_group;  ///< bound at group 1 when present
  std::optional<kd::gpu::BlendState> blend;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  PolygonMode polygon_mode = PolygonMode::Fill;
};

/// The kind's bind-group layout (none for kinds without bindings).
template <class M>
struct TelvoMaterialLayout {
  std::optional<kd::gpu::BindGroupLayout> layout;
};

/// A bind group, none (no bindings), or not ready yet (an image or buffer it names is not prepared).
struct NotReady {};
struct NoBindGroup {};
using BindGroupResult = std::variant<kd::gpu::BindGroup, NoBindGroup, NotReady, kd::render::PrepareFailed>;

/// Per kind: shaders, layout, blend state and bind group (specialised beside each kind).
template <class M>
struct TelvoMaterialKind;

/// The render-asset kind of material M.
template <class M>
struct TelvoMaterialAsset {
  using Source = M;
  using Prepared = PreparedTelvoMaterial;
  static kd::render::PrepareResult<TelvoMaterialAsset> prepare(M material, kd::app::SystemContext& ctx) {
    const kd::app::World& world = ctx.world();
    BindGroupResult group = TelvoMaterialKind<M>::bind_group(material, world.resource<TelvoMaterialLayout<M>>(), world);
    if (std::holds_alternative<NotReady>(group)) return kd::render::RetryNextFrame<M>{std::move(material)};
    if (auto* failed = std::get_if<kd::render::PrepareFailed>(&group)) return std::move(*failed);
    PreparedTelvoMaterial p{std::nullopt, TelvoMaterialKind<M>::blend(), material.topology, material.polygon_mode};
    if (auto* g = std::get_if<kd::gpu::BindGroup>(&group)) p.bind_group = std::move(*g);
    return p;
  }
};

/// The prepared materials of kind M, by asset id.
template <class M>
using RenderTelvoMaterials = kd::render::RenderAssets<TelvoMaterialAsset<M>>;

/// Finds prepared materials of every registered kind by untyped id (render world).
struct TelvoMaterialLookup {
  struct Kind {
    const PreparedTelvoMaterial* (*get)(const kd::app::World&, uint64_t id);
    bool (*changed)(const kd::app::SystemContext&);
    std::optional<kd::gpu::BlendState> (*blend)();
  };
  std::unordered_map<kd::app::TypeKey, Kind> kinds;

  const PreparedTelvoMaterial* get(const kd::app::World& world, kd::app::UntypedAssetId id) const {
    auto it = kinds.find(id.type);
    return it == kinds.end() ? nullptr : it->second.get(world, id.value);
  }
  /// The registered kind of material type `type`, or null.
  const Kind* kind(kd::app::TypeKey type) const {
    auto it = kinds.find(type);
    return it == kinds.end() ? nullptr : &it->second;
  }
  /// Some kind's prepared materials changed since the calling system last ran.
  bool any_changed(const kd::app::SystemContext& ctx) const {
    for (const auto& [type, kind] : kinds)
      if (kind.changed(ctx)) return true;
    return false;
  }
};

/// Registers material kind M: its assets, layout and preparation.
template <class M>
class TelvoMaterialPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override {
    app.init_asset<M>();
    // After the images and the storage buffers: an atlas or mask buffer
    // finished this frame gives its material a bind group this frame. The sets
    // are declared here too, for apps without the render root (declaring a set
    // twice changes nothing).
    app.render_app().configure_sets(
        kd::app::RenderSchedule,
        kd::app::configure(RenderStepSet::PrepareImages).in_set(kd::app::RenderSet::PrepareAssets),
        kd::app::configure(RenderStepSet::PrepareStorageBuffers).in_set(kd::app::RenderSet::PrepareAssets),
        kd::app::configure(RenderStepSet::PrepareMaterials).in_set(kd::app::RenderSet::PrepareAssets));
    app.add_plugin(kd::render::RenderAssetPlugin<TelvoMaterialAsset<M>>{
        RenderStepSet::PrepareMaterials, {RenderStepSet::PrepareImages, RenderStepSet::PrepareStorageBuffers}});
    kd::app::World& render = app.render_app().world();
    if (!render.contains_resource<TelvoMaterialLookup>()) render.insert_resource(TelvoMaterialLookup{});
    render.resource_mut<TelvoMaterialLookup>().kinds[kd::app::type_key<M>()] = {
        [](const kd::app::World& w, uint64_t id) { return w.resource<RenderTelvoMaterials<M>>().get({id}); },
        [](const kd::app::SystemContext& ctx) { return ctx.resource_changed<RenderTelvoMaterials<M>>(); },
        [] { return TelvoMaterialKind<M>::blend(); }};
  }
  void finish(kd::app::App& app) override {
    kd::app::SubApp& render = app.render_app();
    const auto& device = render.world().resource<kd::render::RenderDevice>().device;
    TelvoMaterialLayout<M> layout{TelvoMaterialKind<M>::layout(device)};
    app.insert_resource(layout);
    render.insert_resource(std::move(layout));
  }
  std::string name() const override { return std::string("TelvoMaterialPlugin<") + std::string(kd::app::type_name<M>()) + ">"; }
};

}  // namespace kd_core::plugins::telvo_render::material
