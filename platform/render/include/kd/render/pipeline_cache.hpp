#pragma once
// Render pipelines queued by description and compiled in the background.
#include <cstdint>
#include <optional>
#include <vector>

#include "kd/gpu/gpu.hpp"

namespace kd::render {

/// An index into the pipeline cache.
struct CachedPipelineId {
  uint32_t index = 0;
  bool operator==(const CachedPipelineId&) const = default;
};

/// Render pipelines queued by description and compiled in the background; a
/// pipeline is usable once `get_render_pipeline` returns it. A render-world resource.
class PipelineCache {
 public:
  enum class State : uint8_t { compiling, ready, failed };

  PipelineCache() = default;
  PipelineCache(gpu::Device device, bool synchronous) : device_(std::move(device)), synchronous_(synchronous) {}
  /// Queues a pipeline; an invalid description is logged and stays failed.
  CachedPipelineId queue_render_pipeline(const gpu::RenderPipelineDescriptor& desc);
  /// The pipeline once ready, else nullptr.
  const gpu::RenderPipeline* get_render_pipeline(CachedPipelineId id) const;
  State state(CachedPipelineId id) const;
  std::size_t size() const { return pipelines_.size(); }

 private:
  gpu::Device device_;
  bool synchronous_ = false;
  std::vector<std::optional<gpu::RenderPipeline>> pipelines_;  ///< empty: failed validation
};

}  // namespace kd::render
