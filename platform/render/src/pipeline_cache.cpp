#include "kd/render/pipeline_cache.hpp"

namespace kd::render {

using namespace kd::gpu;

CachedPipelineId PipelineCache::queue_render_pipeline(const RenderPipelineDescriptor& desc) {
  CachedPipelineId id{static_cast<uint32_t>(pipelines_.size())};
  auto p = synchronous_ ? device_.create_render_pipeline(desc) : device_.create_render_pipeline_async(desc);
  if (p) {
    pipelines_.emplace_back(*p);
  } else {
    pipelines_.emplace_back(std::nullopt);  // the layer has logged why
  }
  return id;
}

const RenderPipeline* PipelineCache::get_render_pipeline(CachedPipelineId id) const {
  if (id.index >= pipelines_.size() || !pipelines_[id.index]) return nullptr;
  const RenderPipeline& p = *pipelines_[id.index];
  return p.is_ready() ? &p : nullptr;
}

PipelineCache::State PipelineCache::state(CachedPipelineId id) const {
  if (id.index >= pipelines_.size() || !pipelines_[id.index]) return State::failed;
  const RenderPipeline& p = *pipelines_[id.index];
  if (p.is_ready()) return State::ready;
  return p.is_finished() ? State::failed : State::compiling;
}

}  // namespace kd::render
