#pragma once
// Meshes on the GPU: every `TelvoMesh<V>` of the main world becomes a vertex
// and an index buffer in `RenderTelvoMeshes`, found by the mesh's untyped id.
//
// A changed mesh with `build_immediately` gets its buffers in the frame its
// change is extracted (filled at creation) when what is left of the frame's
// upload budget holds its bytes, which it then takes. Any other
// is uploaded by a task on the async compute pool under the upload budget,
// possibly over several frames; until the task is done the mesh's older buffers,
// if any, stay drawn. A removed mesh (removed, last handle dropped, or emptied)
// loses its buffers and its task at once. A creation or write that fails is
// logged once; the task then sends nothing and the older buffers stay.
//
//   const GpuMesh* m = meshes.get(rend::untyped_id(rend.mesh));
//   if (m) { pass.set_vertex_buffer(0, m->vertex_buffer); pass.set_index_buffer(m->index_buffer, uint32); }
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/log.hpp"
#include "kd/render/render_assets.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/buffer_utils.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/rate_limit.hpp"
#include "plugins/telvo_render/render_step_set.hpp"
#include "plugins/telvo_render/upload_tasks.hpp"

namespace kd_core::plugins::telvo_render::mesh_plugin {

/// The GPU buffers of one mesh. Both carry COPY_SRC besides their draw usage, so
/// they can be read back. Counts follow from the sizes: indices = size / 4.
struct GpuMesh {
  kd::gpu::Buffer vertex_buffer;  // "TelvoMeshVertexBuffer", n x vertex size bytes
  kd::gpu::Buffer index_buffer;   // "TelvoMeshIndexBuffer", 4 x m bytes (u32)
  bool normal_blend = false;      // every vertex carries the Normal blend mode (transparent draws)
  std::uint32_t index_count() const { return std::uint32_t(index_buffer.size() / 4); }
};

/// The finished buffers of the meshes of every vertex kind (render world).
struct RenderTelvoMeshes {
  std::unordered_map<kd::app::UntypedAssetId, GpuMesh> meshes;
  /// The mesh's buffers, or nullptr while it has none.
  const GpuMesh* get(kd::app::UntypedAssetId id) const {
    auto it = meshes.find(id);
    return it == meshes.end() ? nullptr : &it->second;
  }
  template <class V>
  const GpuMesh* get(kd::app::AssetId<mesh::TelvoMesh<V>> id) const {
    return get(kd::app::UntypedAssetId::of(id));
  }
};

/// This frame's changed and removed meshes of kind V (render world).
template <class V>
using ChangedTelvoMeshes = kd::render::ExtractedAssets<mesh::TelvoMesh<V>>;

/// The prepare system's own in-flight uploads of kind V.
template <class V>
using PrepareTelvoMeshTasks = PendingUploads<kd::app::AssetId<mesh::TelvoMesh<V>>, GpuMesh>;

inline constexpr kd::log::Target log{"kd_core::plugins::telvo_render::mesh_plugin"};
inline constexpr std::uint32_t kTaskVertexUsage = kd::gpu::BufferUsage::VERTEX | kd::gpu::BufferUsage::COPY_DST |
                                                  kd::gpu::BufferUsage::COPY_SRC;
inline constexpr std::uint32_t kTaskIndexUsage = kd::gpu::BufferUsage::INDEX | kd::gpu::BufferUsage::COPY_DST |
                                                 kd::gpu::BufferUsage::COPY_SRC;

/// The mesh's bytes as the buffers receive them.
template <class V>
std::span<const std::byte> vertex_bytes(const mesh::TelvoMesh<V>& m) {
  return std::as_bytes(std::span(*m.vertices));
}
template <class V>
std::span<const std::byte> index_bytes(const mesh::TelvoMesh<V>& m) {
  return std::as_bytes(std::span(*m.indices));
}

/// Whether every vertex of a mesh carries blend mode 0 (Normal): bits 24-27 of
/// the depth word, which a transparent draw reads as its mode.
template <class V>
bool all_normal_blend(const mesh::TelvoMesh<V>& m) {
  if constexpr (requires(const V& v) { v.depth; }) {
    for (const V& v : *m.vertices)
      if ((v.depth >> 24 & 0xFu) != 0) return false;
    return true;
  } else {
    return false;
  }
}

/// The upload task: creates both buffers, writes vertices then indices under
/// the budget, sends the pair and wakes the frame loop.
template <class V>
kd::app::Async<void> create_mesh_buffers_task(mesh::TelvoMesh<V> m, kd::gpu::Device device, kd::gpu::Queue queue,
                                              rate_limit::TelvoGpuUploadRateLimiter limiter,
                                              kd::app::Sender<GpuMesh> sender) {
  auto vb = device.create_buffer({"TelvoMeshVertexBuffer", m.vertex_bytes(), kTaskVertexUsage, false});
  if (!vb) {
    log.error("mesh vertex buffer of {} bytes not created: {}", m.vertex_bytes(), vb.error().message);
    co_return;
  }
  auto ib = device.create_buffer({"TelvoMeshIndexBuffer", m.index_bytes(), kTaskIndexUsage, false});
  if (!ib) {
    log.error("mesh index buffer of {} bytes not created: {}", m.index_bytes(), ib.error().message);
    co_return;
  }
  buffer_utils::RateLimitedBufferWrite vertices(vertex_bytes(m), *vb);
  while (auto wait = vertices.advance(limiter, queue)) co_await *wait;
  if (vertices.error()) {
    log.error("mesh vertices not written: {}", vertices.error()->message);
    co_return;
  }
  buffer_utils::RateLimitedBufferWrite indices(index_bytes(m), *ib);
  while (auto wait = indices.advance(limiter, queue)) co_await *wait;
  if (indices.error()) {
    log.error("mesh indices not written: {}", indices.error()->message);
    co_return;
  }
  (void)sender.try_send(GpuMesh{*vb, *ib, all_normal_blend(m)});  // a removed mesh's pair is released here
  limiter.wake_up();
}

/// Both buffers filled at creation, in this frame; nothing when either fails (logged).
template <class V>
std::optional<GpuMesh> create_mesh_buffers_now(const mesh::TelvoMesh<V>& m, const kd::gpu::Device& device) {
  using kd::gpu::BufferUsage;
  auto vb = device.create_buffer_init("TelvoMeshVertexBuffer", BufferUsage::VERTEX | BufferUsage::COPY_SRC,
                                      vertex_bytes(m));
  if (!vb) {
    log.error("mesh vertex buffer of {} bytes not created: {}", m.vertex_bytes(), vb.error().message);
    return std::nullopt;
  }
  auto ib = device.create_buffer_init("TelvoMeshIndexBuffer", BufferUsage::INDEX | BufferUsage::COPY_SRC,
                                      index_bytes(m));
  if (!ib) {
    log.error("mesh index buffer of {} bytes not created: {}", m.index_bytes(), ib.error().message);
    return std::nullopt;
  }
  return GpuMesh{*vb, *ib, all_normal_blend(m)};
}

/// Render system of kind V in `PrepareMeshes`: removals, then changes, then
/// collection of finished uploads.
template <class V>
void prepare_telvo_meshes(kd::app::SystemContext& ctx) {
  using Id = kd::app::AssetId<mesh::TelvoMesh<V>>;
  auto& tasks = ctx.local<PrepareTelvoMeshTasks<V>>();
  auto& changes = *ctx.world().get_resource_untracked<ChangedTelvoMeshes<V>>();
  auto& stored = ctx.resource_mut<RenderTelvoMeshes>();
  for (Id id : std::exchange(changes.removed, {})) {
    tasks.cancel(id);
    stored.meshes.erase(kd::app::UntypedAssetId::of(id));
  }
  if (!changes.changed.empty()) {
    const auto& device = ctx.resource<kd::render::RenderDevice>().device;
    const auto& queue = ctx.resource<kd::render::RenderQueue>().queue;
    const auto& limiter = ctx.resource<rate_limit::TelvoGpuUploadRateLimiter>();
    kd::app::TaskPool& pool = kd::app::AsyncComputeTaskPool::get();
    for (auto& [id, m] : std::exchange(changes.changed, {})) {
      // Built now when the frame's budget still holds it; else by task like any other.
      if (m.build_immediately && limiter.try_take(m.vertex_bytes() + m.index_bytes())) {
        tasks.cancel(id);
        if (auto made = create_mesh_buffers_now(m, device)) stored.meshes.insert_or_assign(kd::app::UntypedAssetId::of(id), *made);
        continue;
      }
      auto [tx, rx] = kd::app::bounded_channel<GpuMesh>(1);
      auto task = pool.spawn([m = std::move(m), device, queue, limiter, tx = std::move(tx)]() mutable {
        return create_mesh_buffers_task<V>(std::move(m), device, queue, limiter, std::move(tx));
      });
      tasks.insert(id, std::move(task), std::move(rx));
    }
  }
  tasks.collect([&](Id id, GpuMesh pair) { stored.meshes.insert_or_assign(kd::app::UntypedAssetId::of(id), std::move(pair)); });
}

/// Extracts and prepares `TelvoMesh<V>`; the application adds one per vertex kind.
template <class V>
class TelvoMeshPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override {
    if (!app.is_plugin_added<kd::render::ExtractAssetsPlugin<mesh::TelvoMesh<V>>>())
      app.add_plugin(kd::render::ExtractAssetsPlugin<mesh::TelvoMesh<V>>{});
    kd::app::SubApp& render = app.render_app();
    render.init_resource<RenderTelvoMeshes>();
    render.add_systems(kd::app::RenderSchedule,
                       kd::app::system(std::string("prepare_telvo_meshes<") + std::string(kd::app::type_name<V>()) + ">",
                                       prepare_telvo_meshes<V>)
                           .in_set(RenderStepSet::PrepareMeshes));
  }
};

}  // namespace kd_core::plugins::telvo_render::mesh_plugin
