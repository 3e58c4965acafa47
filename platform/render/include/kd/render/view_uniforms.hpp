#pragma once
// Per-view uniforms in one dynamic uniform buffer.
//
// `DynamicUniformBuffer<T>` packs one T per slot at offsets that are multiples
// of its stride, the smallest multiple of the device's minimum uniform offset
// alignment that holds a T. Each frame: `clear()`, `push()` every value (each
// returns its slot's offset), `write_buffer()` (one queue write of the whole
// buffer). The GPU buffer is made on the first frame with values, exactly
// stride x count bytes, replaced by a larger one when the values outgrow it and
// never shrunk. A bind group binds it at offset 0 with size sizeof(T) and a
// dynamic offset; the pass picks the slot with that offset.
//
// `ViewUniforms` holds every extracted view's clip-from-world matrix and puts
// `ViewUniformOffset` on the view entity (`RenderSet::PrepareResources`):
//
//   // alignment 256, three views: offsets 0, 256, 512; the buffer has 768 bytes
//   const uint32_t offset = world.get<ViewUniformOffset>(view)->offset;
//   pass.set_bind_group(0, view_bind_group, std::span(&offset, 1));
//
// A render step that draws one view several times in a frame (tiles of a
// screenshot) rewrites the view's slot between sub-graph runs with
// `write_slot`; queue writes reach the GPU before the command buffers of the
// next submit, so each run must be submitted before the slot is written again,
// and the step writes the view's own matrix back when it is done.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/math.hpp"

namespace kd::render {

/// Values of T at aligned offsets of one uniform buffer (see the file comment).
template <class T>
class DynamicUniformBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "uniform values are copied byte for byte");

 public:
  DynamicUniformBuffer() = default;
  /// `extra_usage` is added to UNIFORM | COPY_DST (COPY_SRC to read it back).
  DynamicUniformBuffer(uint32_t min_offset_alignment, std::string label, uint32_t extra_usage = 0)
      : stride_(stride_for(min_offset_alignment)), label_(std::move(label)), extra_usage_(extra_usage) {}

  /// The smallest multiple of the alignment that holds a T.
  static uint32_t stride_for(uint32_t alignment) {
    const uint32_t a = alignment == 0 ? 1 : alignment;
    return uint32_t((sizeof(T) + a - 1) / a * a);
  }
  uint32_t stride() const { return stride_; }
  std::size_t len() const { return bytes_.size() / stride_; }
  /// The GPU buffer (empty until the first frame with values).
  const gpu::Buffer& buffer() const { return buffer_; }

  /// Forgets this frame's values; the GPU buffer stays.
  void clear() { bytes_.clear(); }
  /// Adds a value; returns its slot's byte offset.
  uint32_t push(const T& value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + stride_);
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
    return uint32_t(at);
  }
  /// Makes or grows the GPU buffer and writes every slot in one queue write.
  gpu::GpuStatus write_buffer(const gpu::Device& device, const gpu::Queue& queue) {
    const uint64_t needed = bytes_.size();
    if (!buffer_ ? needed > 0 : buffer_.size() < needed) {
      auto b = device.create_buffer(
          {label_, needed, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST | extra_usage_});
      if (!b) return Err(b.error());
      buffer_ = *b;
    }
    if (!buffer_) return kd::Unit{};
    bytes_.resize(buffer_.size());  // slots past this frame's values are never read
    auto s = queue.write_buffer(buffer_, 0, std::as_bytes(std::span(bytes_)));
    bytes_.resize(needed);
    return s;
  }
  /// Rewrites one slot in the GPU buffer (for the commands of the next submit).
  gpu::GpuStatus write_slot(const gpu::Queue& queue, uint32_t offset, const T& value) const {
    if (!buffer_ || uint64_t(offset) + sizeof(T) > buffer_.size() || offset % stride_ != 0)
      return Err(gpu::GpuError{gpu::GpuError::Kind::validation,
                               label_ + ": no slot at offset " + std::to_string(offset)});
    return queue.write_buffer(buffer_, offset, std::as_bytes(std::span(&value, 1)));
  }

 private:
  uint32_t stride_ = uint32_t(sizeof(T));
  std::string label_;
  uint32_t extra_usage_ = 0;
  std::vector<std::byte> bytes_;
  gpu::Buffer buffer_;
};

/// What a view's slot holds: the clip-from-world matrix, column-major (64 bytes).
struct ViewUniform {
  std::array<float, 16> clip_from_world;
  static ViewUniform from(const Mat4& m) { return ViewUniform{m.m}; }
};

/// Every view's uniform this frame (render world).
struct ViewUniforms {
  DynamicUniformBuffer<ViewUniform> uniforms;
};

/// The byte offset of a view's slot in `ViewUniforms` (render-world component).
struct ViewUniformOffset {
  uint32_t offset = 0;
};

/// Adds `ViewUniforms` and `prepare_view_uniforms` (`RenderSet::PrepareResources`).
/// Needs `RenderPlugin`.
class ViewUniformsPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override;
};

}  // namespace kd::render
