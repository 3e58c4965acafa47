#pragma once
// The storage-buffer asset: 32-bit words the shaders read as a read-only
// storage buffer (the mask records of an image atlas page).
#include <cstdint>
#include <memory>
#include <vector>

namespace kd_core::plugins::telvo_render::storage_buffer {

/// The buffer's whole content; copies share it.
struct TelvoStorageBuffer {
  std::shared_ptr<const std::vector<std::uint32_t>> words = std::make_shared<const std::vector<std::uint32_t>>();
  /// Upload it in the frame its change is seen when the frame's budget holds
  /// it, rather than on an upload task.
  bool build_immediately = false;

  TelvoStorageBuffer() = default;
  explicit TelvoStorageBuffer(std::vector<std::uint32_t> w)
      : words(std::make_shared<const std::vector<std::uint32_t>>(std::move(w))) {}
  std::uint64_t bytes() const { return std::uint64_t(words->size()) * 4; }
  /// True without words: the render side then treats it as removed.
  bool empty() const { return words->empty(); }
};

}  // namespace kd_core::plugins::telvo_render::storage_buffer
