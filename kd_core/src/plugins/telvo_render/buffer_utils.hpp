#pragma once
// Budgeted buffer writes. The bytes go to the buffer from offset 0 in grants
// of the upload budget; every queued write starts at a multiple of 4 and is a
// multiple of 4 long. A grant that ends inside a word writes that word with
// zeros after the granted bytes, and the next grant writes it again in full:
//
//   10 bytes, enough budget:   [0, 8) and one word {b8, b9, 0, 0} at 8
//   16 bytes, 6 usable:        [0, 4), word {b4, b5, 0, 0} at 4; next frame [4, 16)
//
// An upload task drives the write and parks while the budget is spent:
//
//   RateLimitedBufferWrite write(bytes, buffer);
//   while (auto wait = write.advance(limiter, queue)) co_await *wait;
//   if (write.error()) { log once; co_return; }
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kd/gpu/gpu.hpp"
#include "plugins/telvo_render/rate_limit.hpp"

namespace kd_core::plugins::telvo_render::buffer_utils {

/// One buffer write under the budget; see the file comment.
class RateLimitedBufferWrite {
 public:
  /// `bytes` must outlive the write; `buffer` holds at least their size rounded up to 4.
  RateLimitedBufferWrite(std::span<const std::byte> bytes, kd::gpu::Buffer buffer)
      : bytes_(bytes), buffer_(std::move(buffer)) {}

  /// Writes grant after grant. Returns a listener when the budget is spent (await
  /// it, then call again); nothing once every byte is queued or a write failed.
  std::optional<kd::app::Notifier::Listener> advance(const rate_limit::TelvoGpuUploadRateLimiter& limiter,
                                                  const kd::gpu::Queue& queue);

  bool done() const { return written_ == bytes_.size() || error_.has_value(); }
  /// The first failed queue write; nothing more is written after it.
  const std::optional<kd::gpu::GpuError>& error() const { return error_; }

 private:
  std::span<const std::byte> bytes_;
  kd::gpu::Buffer buffer_;
  std::uint64_t written_ = 0;
  std::optional<kd::gpu::GpuError> error_;
};

/// Queues the bytes of `grant` after `offset` bytes already written, as at most
/// two writes (the aligned run and a zero-padded last word).
kd::gpu::GpuStatus write_granted_bytes(const kd::gpu::Queue& queue, const kd::gpu::Buffer& buffer,
                                       std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t grant);

}  // namespace kd_core::plugins::telvo_render::buffer_utils
