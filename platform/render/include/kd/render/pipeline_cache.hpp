#pragma once
// Render pipelines queued by description and compiled in the background.
//
// `PipelineCache` (a render-world resource made by `RenderPlugin`) hands out a
// `CachedPipelineId` for every queued description at once and compiles it later
// as a task on the async compute pool, through the device's Vulkan pipeline
// cache; each finished compilation calls the wake-up the cache was made with, so
// a sleeping frame loop runs again and draws with it. Lookups return the pipeline
// by value, a shared handle that stays valid however much the cache grows. Where
// a pipeline is needed in this very frame, `block_on` compiles it on the calling
// thread (or waits for the compilation that is running). When the cache ends
// (with the render world, or by `shutdown`) compilations still queued are dropped
// without compiling; one that is running finishes on its worker.
//
//   PipelineCache& cache = ctx.resource_mut<PipelineCache>();
//   const CachedPipelineId id = cache.queue_render_pipeline(desc);   // any thread
//   ...
//   if (std::optional<gpu::RenderPipeline> p = cache.get_render_pipeline(id)) {
//     pass.set_pipeline(*p);   // ready: draw
//   }                          // not yet: skip the draw this frame
//
// Most callers do not queue descriptions themselves: `SpecializedRenderPipelines`
// (specialized_pipelines.hpp) queues one per key and remembers its id.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kd/gpu/gpu.hpp"

namespace kd::app {
class TaskPool;
}

namespace kd::render {

/// A pipeline of the cache, valid for the cache's life.
struct CachedPipelineId {
  uint32_t index = 0;
  bool operator==(const CachedPipelineId&) const = default;
};

/// Where a queued pipeline stands.
enum class PipelineState : uint8_t {
  queued,     ///< waiting for a worker
  compiling,  ///< being compiled now
  ready,      ///< usable
  failed,     ///< the description or the driver refused it (logged)
  dropped,    ///< the cache ended before it was compiled
};

/// Done with compiling: ready, failed or dropped (nothing more happens to it).
constexpr bool is_settled(PipelineState s) { return s != PipelineState::queued && s != PipelineState::compiling; }

namespace detail {
struct PipelineCacheShared;
}

/// How the cache compiles.
struct PipelineCacheOptions {
  /// Called from a worker after each background compilation, whatever its end.
  std::function<void()> wake_up;
  /// Compile while queuing, on the queuing thread (tests, tools).
  bool synchronous = false;
  /// The pool to compile on; null: the async compute pool.
  app::TaskPool* pool = nullptr;
};

/// See the file comment. Thread-safe; move-only.
class PipelineCache {
 public:
  PipelineCache(gpu::Device device, PipelineCacheOptions options = {});
  PipelineCache(PipelineCache&&) noexcept;
  PipelineCache& operator=(PipelineCache&&) noexcept;
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;
  /// Drops the queued compilations (see `shutdown`).
  ~PipelineCache();

  /// Queues a description for compilation and returns its id at once.
  CachedPipelineId queue_render_pipeline(gpu::RenderPipelineDescriptor desc);
  /// The pipeline once ready, else nothing.
  std::optional<gpu::RenderPipeline> get_render_pipeline(CachedPipelineId id) const;
  /// Where the pipeline stands; an id the cache never gave out counts as failed.
  PipelineState state(CachedPipelineId id) const;
  /// True once the pipeline can be drawn with.
  bool is_ready(CachedPipelineId id) const { return state(id) == PipelineState::ready; }
  /// True once the pipeline is ready, failed or dropped.
  bool is_settled(CachedPipelineId id) const { return render::is_settled(state(id)); }
  /// Why a failed or dropped pipeline is not usable.
  std::optional<gpu::GpuError> error(CachedPipelineId id) const;
  /// The pipeline, now: a queued one is compiled on this thread, a compiling one
  /// waited for. An error when it failed or was dropped.
  gpu::GpuResult<gpu::RenderPipeline> block_on(CachedPipelineId id);
  /// The number of pipelines ever queued.
  std::size_t size() const;
  /// Drops every compilation still queued (its pipeline becomes `dropped`) and
  /// stops calling the wake-up; later queued pipelines are dropped at once.
  /// Returns without waiting for a compilation that is running.
  void shutdown();

 private:
  std::shared_ptr<detail::PipelineCacheShared> shared_;
};

}  // namespace kd::render

template <>
struct std::hash<kd::render::CachedPipelineId> {
  std::size_t operator()(const kd::render::CachedPipelineId& id) const noexcept {
    return std::hash<uint32_t>{}(id.index);
  }
};
