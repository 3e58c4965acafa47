// Reading textures and buffers back to the host, and offscreen targets.
#include <condition_variable>
#include <mutex>

#include "internal.hpp"

namespace kd::gpu {

using namespace detail;

namespace {

/// The outcome of one read-back's mapping. The map callback owns a share, so a
/// callback that runs after the caller gave up writes here, not into a frame
/// that is gone.
struct ReadBackState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<GpuStatus> result;
};

/// Submits the copy that `record` makes into a new MAP_READ buffer of `bytes`
/// bytes, waits for it (at most `timeout`) and returns the first `keep` bytes.
GpuResult<std::vector<std::byte>> read_back(const Device& device, const std::string& label, uint64_t bytes,
                                            uint64_t keep, std::optional<std::chrono::nanoseconds> timeout,
                                            const std::function<void(CommandEncoder&, const Buffer&)>& record) {
  auto staging = device.create_buffer({label + "ReadBack", bytes, BufferUsage::MAP_READ | BufferUsage::COPY_DST});
  if (!staging) return Err(staging.error());
  CommandEncoder enc = device.create_command_encoder(label + "ReadBack");
  record(enc, *staging);
  auto cb = enc.finish();
  if (!cb) return Err(cb.error());
  auto submitted = device.queue().submit({*cb});
  if (!submitted) return Err(submitted.error());
  auto state = std::make_shared<ReadBackState>();
  staging->map_async(MapMode::read, 0, bytes, [state](GpuStatus s) {
    std::lock_guard lock(state->mutex);
    state->result = std::move(s);
    state->done.notify_all();
  });
  if (auto waited = device.wait_for(*submitted, timeout); !waited) {
    log.warn("read-back of '{}' given up: {}", label, waited.error().message);
    return Err(waited.error());
  }
  // The copy is done, so this thread's poll or one running at the same time on
  // another thread has taken the mapping and is about to answer it.
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->result.has_value(); });
  if (!*state->result) return Err(state->result->error());
  lock.unlock();
  std::span<std::byte> m = staging->get_mapped_range(0, keep);
  std::vector<std::byte> out(m.begin(), m.end());
  staging->unmap();
  return out;
}

}  // namespace

GpuResult<std::vector<std::byte>> read_texture(const Device& device, const Texture& texture, uint32_t mip,
                                               std::optional<std::chrono::nanoseconds> timeout) {
  if (!texture) return Err(invalid("read_texture of an empty texture handle"));
  auto texel = texel_size(texture.format());
  if (!texel) return Err(invalid(fmt::format("read_texture: texture '{}' has no texel size", texture.label())));
  if (mip >= texture.mip_level_count())
    return Err(invalid(fmt::format("read_texture: texture '{}' has no mip level {}", texture.label(), mip)));
  Extent3d size = mip_size(Access::impl(texture)->desc, mip);
  const uint64_t bytes = uint64_t(size.width) * size.height * size.depth_or_array_layers * *texel;
  return read_back(device, texture.label(), bytes, bytes, timeout, [&](CommandEncoder& enc, const Buffer& staging) {
    enc.copy_texture_to_buffer({texture, mip, {}, TextureAspect::all}, {staging, 0, std::nullopt, std::nullopt}, size);
  });
}

GpuResult<std::vector<std::byte>> read_buffer(const Device& device, const Buffer& buffer,
                                              std::optional<std::chrono::nanoseconds> timeout) {
  if (!buffer) return Err(invalid("read_buffer of an empty buffer handle"));
  const uint64_t words = buffer.size() / 4 * 4;
  return read_back(device, buffer.label(), (buffer.size() + 3) / 4 * 4, words, timeout,
                   [&](CommandEncoder& enc, const Buffer& staging) {
                     enc.copy_buffer_to_buffer(buffer, 0, staging, 0, words);
                   });
}

GpuResult<OffscreenTarget> OffscreenTarget::create(const Device& device, uint32_t width, uint32_t height,
                                                   TextureFormat format, const std::string& label) {
  OffscreenTarget t;
  auto tex = device.create_texture({label, {width, height, 1}, 1, 1, TextureDimension::d2, format,
                                    TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC |
                                        TextureUsage::TEXTURE_BINDING,
                                    {}});
  if (!tex) return Err(tex.error());
  auto view = tex->create_view();
  if (!view) return Err(view.error());
  t.texture_ = *tex;
  t.view_ = *view;
  return t;
}

}  // namespace kd::gpu
