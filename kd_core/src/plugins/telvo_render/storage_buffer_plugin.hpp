#pragma once
// Storage buffers on the GPU: every `TelvoStorageBuffer` of the main world
// becomes a read-only storage buffer in `RenderTelvoStorageBuffers`, on an
// upload task under the upload budget, or, for an asset marked
// `build_immediately` that what is left of the frame's budget holds, in the
// frame its change is seen. The buffer is 4 x words bytes rounded
// up to the device's storage offset alignment (at least 4); the bytes past the
// words read as zero. An asset changed again keeps its older buffer until the
// newer one is uploaded; a removed one loses buffer and task at once; a failed
// creation or write is logged once and the older buffer stays.
//
//   1 word, alignment 256 -> 256 bytes;  65 words -> 512;  3 words, alignment 4 -> 12
#include <cstdint>
#include <unordered_map>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/render_assets.hpp"
#include "plugins/telvo_render/storage_buffer.hpp"
#include "plugins/telvo_render/upload_tasks.hpp"

namespace kd_core::plugins::telvo_render::storage_buffer_plugin {

using StorageBufferId = kd::app::AssetId<storage_buffer::TelvoStorageBuffer>;

/// The finished buffers by asset id (render world). Usage STORAGE | COPY_DST | COPY_SRC.
struct RenderTelvoStorageBuffers {
  std::unordered_map<StorageBufferId, kd::gpu::Buffer> buffers;
  /// The buffer, or nullptr while it is not ready.
  const kd::gpu::Buffer* get(StorageBufferId id) const {
    auto it = buffers.find(id);
    return it == buffers.end() ? nullptr : &it->second;
  }
};

/// This frame's changed and removed storage buffers (render world).
using ChangedTelvoStorageBuffers = kd::render::ExtractedAssets<storage_buffer::TelvoStorageBuffer>;
/// The prepare system's own in-flight uploads.
using PrepareTelvoStorageBufferTasks = PendingUploads<StorageBufferId, kd::gpu::Buffer>;

/// 4 x `words` rounded up to max(alignment, 4).
std::uint64_t storage_buffer_size(std::uint64_t words, std::uint32_t alignment);

/// Render system in `PrepareStorageBuffers`: removals, changes (a task each), collection.
void prepare_telvo_storage_buffers(kd::app::SystemContext& ctx);

/// Extracts and prepares `TelvoStorageBuffer`.
class TelvoStorageBufferPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::storage_buffer_plugin
