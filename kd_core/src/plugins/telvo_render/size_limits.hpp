#pragma once
// The largest texture side and buffer sizes the document side may build,
// derived once from the GPU device. Clamped both ways, so a device reporting
// less still gets workable sizes.
#include <cstdint>

#include "kd/gpu/types.hpp"

namespace kd_core::plugins::telvo_render {

/// Largest texture side in texels (main-world resource).
struct MaxTextureSize {
  std::uint32_t value = 1024;
};
/// Largest size in bytes of one vertex or index buffer (main-world resource).
struct MaxMeshBufferSize {
  std::uint32_t value = 16777216;
};
/// Largest size in bytes of one storage buffer (main-world resource).
struct MaxStorageBufferSize {
  std::uint32_t value = 16777216;
};

/// The three limits together, as the loader takes them.
struct GpuSizeLimits {
  MaxTextureSize texture;
  MaxMeshBufferSize mesh_buffer;
  MaxStorageBufferSize storage_buffer;
};

/// The limits for a device: texture side 1,024..16,384, mesh buffer 16 MiB..1 GiB,
/// storage buffer min(buffer size saturated to 32 bits, binding size) in 16..256 MiB.
GpuSizeLimits size_limits_from(const kd::gpu::Limits& device);

}  // namespace kd_core::plugins::telvo_render
