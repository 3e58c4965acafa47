/*
 * Remembers what was last bound in one render pass and forwards a setter to the wrapped encoder
 * only when its arguments differ from that record. Viewport, scissor and draw calls go straight
 * through. The record starts empty with each wrapper and sees only calls made through it, so
 * binding a pipeline, group or buffer through raw() leaves it stale and a later setter may be
 * skipped wrongly.
 */
#pragma once
// A render pass that skips settings equal to the ones already made in it: the
// same pipeline, bind group with the same dynamic offsets, vertex buffer range
// or index buffer range is not set again.
#include <array>
#include <optional>
#include <vector>

#include "kd/gpu/gpu.hpp"

namespace kd::gpu {

class TrackedRenderPass {
 public:
  explicit TrackedRenderPass(RenderPassEncoder pass) : pass_(std::move(pass)) {}

  void set_pipeline(const RenderPipeline& pipeline) {
    if (pipeline_ == pipeline.id()) return;
    pipeline_ = pipeline.id();
    pass_.set_pipeline(pipeline);
  }
  void set_bind_group(uint32_t index, const BindGroup& group, std::span<const uint32_t> offsets = {}) {
    // Indices past the tracked slots, 8 and up here, are forwarded every time.
    if (index < groups_.size()) {
      Group& g = groups_[index];
      // The four-iterator comparison also checks length. After group 7 with offsets {256}, the
      // same call is skipped, while {512} or no offsets goes through.
      if (g.id == group.id() && std::equal(g.offsets.begin(), g.offsets.end(), offsets.begin(), offsets.end())) return;
      g.id = group.id();
      // Copied because the span does not own the caller's storage, which may be gone by the next
      // call.
      g.offsets.assign(offsets.begin(), offsets.end());
    }
    pass_.set_bind_group(index, group, offsets);
  }
  void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0, std::optional<uint64_t> size = {}) {
    if (slot < vertex_.size()) {
      Range& r = vertex_[slot];
      // An unset size and an explicit one differ even if they cover the same bytes, which costs
      // only a redundant set.
      if (r.id == buffer.id() && r.offset == offset && r.size == size) return;
      r = {buffer.id(), offset, size};
    }
    pass_.set_vertex_buffer(slot, buffer, offset, size);
  }
  void set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset = 0, std::optional<uint64_t> size = {}) {
    if (index_.id == buffer.id() && index_.offset == offset && index_.size == size && index_format_ == format) return;
    index_ = {buffer.id(), offset, size};
    index_format_ = format;
    pass_.set_index_buffer(buffer, format, offset, size);
  }
  void set_viewport(float x, float y, float w, float h, float min_depth, float max_depth) {
    pass_.set_viewport(x, y, w, h, min_depth, max_depth);
  }
  void set_scissor_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) { pass_.set_scissor_rect(x, y, w, h); }
  void draw(uint32_t vertices, uint32_t instances = 1, uint32_t first_vertex = 0, uint32_t first_instance = 0) {
    pass_.draw(vertices, instances, first_vertex, first_instance);
  }
  void draw_indexed(uint32_t indices, uint32_t instances = 1, uint32_t first_index = 0, int32_t base_vertex = 0,
                    uint32_t first_instance = 0) {
    pass_.draw_indexed(indices, instances, first_index, base_vertex, first_instance);
  }
  void end() { pass_.end(); }
  /// The wrapped pass, for settings this wrapper does not track.
  RenderPassEncoder& raw() { return pass_; }

 private:
  struct Group {
    uint64_t id = 0;
    std::vector<uint32_t> offsets;
  };
  struct Range {
    uint64_t id = 0;
    uint64_t offset = 0;
    std::optional<uint64_t> size;
  };
  RenderPassEncoder pass_;
  // An id of 0 means nothing set yet, so real objects need nonzero ids.
  uint64_t pipeline_ = 0;
  std::array<Group, 8> groups_{};
  std::array<Range, 16> vertex_{};
  Range index_{};
  IndexFormat index_format_ = IndexFormat::uint32;
};

}  // namespace kd::gpu
