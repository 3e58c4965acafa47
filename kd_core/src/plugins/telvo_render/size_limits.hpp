#pragma once
// The largest texture side and buffer sizes the document side may build,
// derived once from the GPU device: the device's own limit, capped where the
// program needs no more. A device below the least the program needs is refused
// rather than given sizes it cannot hold.
//
//   device: 2-D side 8,192, buffer 256 MiB, storage binding 128 MiB
//   limits: texture 8,192, mesh buffer 256 MiB, storage buffer 128 MiB
#include <cstdint>
#include <string>

#include "kd/app/world.hpp"
#include "kd/gpu/types.hpp"
#include "kd/result.hpp"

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

/// The least and the most each limit may be.
inline constexpr std::uint32_t kMinTextureSize = 1024;
inline constexpr std::uint32_t kMaxTextureSize = 16384;
inline constexpr std::uint64_t kMinMeshBufferSize = 16777216;    // 16 MiB
inline constexpr std::uint64_t kMaxMeshBufferSize = 1073741824;  // 1 GiB
inline constexpr std::uint32_t kMinStorageBufferSize = 16777216;   // 16 MiB
inline constexpr std::uint32_t kMaxStorageBufferSize = 268435456;  // 256 MiB

/// Why a device cannot be used: which limit is too small, in words for the log.
struct GpuLimitsError {
  std::string message;
};

/// The limits for a device: texture side min(2-D side, 16,384), mesh buffer
/// min(buffer size, 1 GiB), storage buffer min(buffer size saturated to 32 bits,
/// binding size, 256 MiB). Fails when any falls below 1,024 texels, 16 MiB or 16 MiB.
kd::Result<GpuSizeLimits, GpuLimitsError> size_limits_from(const kd::gpu::Limits& device);

/// The three limits as the main world holds them (defaults where one is missing).
GpuSizeLimits gpu_size_limits(const kd::app::World& main_world);

}  // namespace kd_core::plugins::telvo_render
