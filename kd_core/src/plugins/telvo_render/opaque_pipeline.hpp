#pragma once
// The pipelines of the opaque and highlight passes. Per pair of vertex kind and
// material kind one description (vertex layout, shaders, group layouts) is kept;
// a key adds what varies per draw list and view (blend, sample count, topology,
// polygon mode, depth writes) and one shared cache gives each key one pipeline.
//
//   opaque rends:    depth writes, GreaterEqual (depth is cleared to 0, the far end)
//   highlight rends: no depth writes, Always
//   text (kinds with a depth fragment shader): a colour draw testing depth
//     without writing it, then a depth draw that writes no colour and keeps
//     only fully covered fragments, so antialiased edges leave depth alone
//
// Vertex words are fetched as unsigned integers so that depth codes and colour
// bits reach the shader exactly; the shaders reinterpret the float words.
#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/specialized_pipelines.hpp"
#include "plugins/telvo_render/material.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/vertex.hpp"

namespace kd_core::plugins::telvo_render::opaque_pipeline {

/// Which of a split material's two draws a pipeline makes (opaque pass only).
enum class CoverageDraw : uint8_t {
  Whole,  ///< colour and, with `depth_write`, depth in one draw
  Color,  ///< colour, depth tested but not written
  Depth,  ///< depth alone, through the kind's depth fragment shader
};

/// What varies between pipelines of the same pair.
struct TelvoOpaquePipelineKey {
  kd::app::TypeKey mesh_type = nullptr;
  kd::app::TypeKey material_type = nullptr;
  std::optional<kd::gpu::BlendState> blend;
  uint32_t sample_count = 4;
  material::PrimitiveTopology topology = material::PrimitiveTopology::TriangleList;
  material::PolygonMode polygon_mode = material::PolygonMode::Fill;
  bool depth_write = true;
  CoverageDraw coverage_draw = CoverageDraw::Whole;
  bool operator==(const TelvoOpaquePipelineKey& o) const;
};

}  // namespace kd_core::plugins::telvo_render::opaque_pipeline

template <>
struct std::hash<kd_core::plugins::telvo_render::opaque_pipeline::TelvoOpaquePipelineKey> {
  std::size_t operator()(const kd_core::plugins::telvo_render::opaque_pipeline::TelvoOpaquePipelineKey& k) const noexcept;
};

namespace kd_core::plugins::telvo_render::opaque_pipeline {

/// What the pipelines of one (vertex kind, material kind) pair share.
struct TelvoOpaquePipeline {
  using Key = TelvoOpaquePipelineKey;
  kd::gpu::VertexBufferLayout vertex_layout;
  kd::gpu::ShaderModule vertex_shader;
  kd::gpu::ShaderModule fragment_shader;
  std::optional<kd::gpu::ShaderModule> depth_fragment_shader;  // kinds whose depth is written apart
  kd::gpu::BindGroupLayout view_layout;
  std::optional<kd::gpu::BindGroupLayout> material_layout;
  kd::gpu::PipelineLayout layout;  // view at group 0, the material's at 1 when it has one

  kd::gpu::RenderPipelineDescriptor specialize(const Key& key) const;
};

/// The descriptions by (mesh asset type, material asset type).
struct TelvoOpaquePipelines {
  std::map<std::pair<kd::app::TypeKey, kd::app::TypeKey>, TelvoOpaquePipeline> pipelines;
  const TelvoOpaquePipeline* get(kd::app::TypeKey mesh, kd::app::TypeKey material) const {
    auto it = pipelines.find({mesh, material});
    return it == pipelines.end() ? nullptr : &it->second;
  }
};

/// The one cache of opaque and highlight pipelines.
using SpecializedOpaquePipelines = kd::render::SpecializedRenderPipelines<TelvoOpaquePipeline>;

/// The vertex buffer layout of vertex kind V.
template <class V>
kd::gpu::VertexBufferLayout vertex_layout();

/// The shared description of a pair, from the view layout and the material's layout.
TelvoOpaquePipeline make_opaque_pipeline(const kd::gpu::Device& device, kd::gpu::VertexBufferLayout vertex_layout,
                                         const char* vertex_shader, const char* fragment_shader,
                                         const kd::gpu::BindGroupLayout& view_layout,
                                         const std::optional<kd::gpu::BindGroupLayout>& material_layout,
                                         const char* depth_fragment_shader = nullptr);

/// Records the pair's description once the view and material layouts exist.
template <class V, class M>
class TelvoOpaquePipelinePlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App&) override {}
  void finish(kd::app::App& app) override;
  std::string name() const override {
    return std::string("TelvoOpaquePipelinePlugin<") + std::string(kd::app::type_name<V>()) + ", " +
           std::string(kd::app::type_name<M>()) + ">";
  }
};

/// Finishes a pair's plugin (shared by every instance).
void add_opaque_pipeline(kd::app::App& app, kd::app::TypeKey mesh_type, kd::app::TypeKey material_type,
                         kd::gpu::VertexBufferLayout vertex_layout, const char* vertex_shader,
                         const char* fragment_shader, const std::optional<kd::gpu::BindGroupLayout>& material_layout,
                         const char* depth_fragment_shader = nullptr);

/// The kind's depth fragment shader, when its depth is written by a draw of its own.
template <class M>
constexpr const char* depth_fragment_shader() {
  if constexpr (requires { material::TelvoMaterialKind<M>::depth_fragment_shader; })
    return material::TelvoMaterialKind<M>::depth_fragment_shader;
  else
    return nullptr;
}

template <class V, class M>
void TelvoOpaquePipelinePlugin<V, M>::finish(kd::app::App& app) {
  add_opaque_pipeline(app, kd::app::type_key<mesh::TelvoMesh<V>>(), kd::app::type_key<M>(), vertex_layout<V>(),
                      material::TelvoMaterialKind<M>::vertex_shader, material::TelvoMaterialKind<M>::fragment_shader,
                      app.render_app().world().resource<material::TelvoMaterialLayout<M>>().layout,
                      depth_fragment_shader<M>());
}

}  // namespace kd_core::plugins::telvo_render::opaque_pipeline

