/*
 * Turns budget grants into queue writes that keep to whole 4-byte words. `advance` asks the
 * limiter for a grant, hands it to `write_granted_bytes`, and moves `written_` on only after the
 * write succeeded, so the next grant starts where the last ended.
 */
#include "plugins/telvo_render/buffer_utils.hpp"

#include <array>
#include <cstring>

namespace kd_core::plugins::telvo_render::buffer_utils {

kd::gpu::GpuStatus write_granted_bytes(const kd::gpu::Queue& queue, const kd::gpu::Buffer& buffer,
                                       std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t grant) {
  // Back to the word holding `offset`: with 6 bytes written and a grant of 3, start is 4, span 5,
  // aligned 4 and tail 1, so bytes [4, 8) go first, then {b8, 0, 0, 0} at 8.
  const std::uint64_t start = offset & ~std::uint64_t{3};
  const std::uint64_t span = (offset - start) + grant;
  const std::uint64_t aligned = span & ~std::uint64_t{3};
  const std::uint64_t tail = span - aligned;
  if (aligned > 0) {
    if (auto s = queue.write_buffer(buffer, start, bytes.subspan(start, aligned)); !s) return s;
  }
  if (tail > 0) {
    std::array<std::byte, 4> word{};
    std::memcpy(word.data(), bytes.data() + start + aligned, tail);
    if (auto s = queue.write_buffer(buffer, start + aligned, word); !s) return s;
  }
  return kd::Unit{};
}

std::optional<kd::app::Notifier::Listener> RateLimitedBufferWrite::advance(
    const rate_limit::TelvoGpuUploadRateLimiter& limiter, const kd::gpu::Queue& queue) {
  while (!done()) {
    const std::uint64_t remaining = bytes_.size() - written_;
    rate_limit::GrantAttempt attempt =
        limiter.try_request_grant([remaining](std::uint64_t usable) { return rate_limit::byte_grant(usable, remaining); });
    if (!attempt.granted) return std::move(attempt.wait);
    const std::uint64_t grant = *attempt.granted;
    if (auto s = write_granted_bytes(queue, buffer_, bytes_, written_, grant); !s) {
      // A stored error makes `done()` true, so later calls write nothing.
      error_ = s.error();
      return std::nullopt;
    }
    written_ += grant;
  }
  return std::nullopt;
}

}  // namespace kd_core::plugins::telvo_render::buffer_utils
