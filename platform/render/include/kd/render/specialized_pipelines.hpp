#pragma once
// Render pipelines specialised by key.
//
// A pipeline kind is a value that holds what all its pipelines share (layouts,
// shaders, vertex layout) and turns a small key (sample count, topology, blend
// state, ...) into a full description. `SpecializedRenderPipelines<P>`, a
// render-world resource per kind, maps each key to the `CachedPipelineId` of its
// pipeline: the first request of a key builds the description once and queues it
// in the `PipelineCache`, which compiles it in the background; every later
// request of an equal key, from any frame or thread, gets the same id at the cost
// of one map lookup. Ids are values, never pointers into the cache, and keys are
// never evicted. Draws ask the cache whether the id is ready and skip it until it
// is; a step that must have the pipeline in this frame calls `block_on`.
//
//   struct SolidPipeline {                                  // a pipeline kind
//     struct Key {
//       uint32_t samples = 1;
//       bool operator==(const Key&) const = default;
//     };
//     gpu::PipelineLayout layout;
//     gpu::ShaderModule vs, fs;
//     gpu::RenderPipelineDescriptor specialize(const Key& key) const {
//       gpu::RenderPipelineDescriptor d;
//       d.label = "SolidPipeline";
//       d.layout = layout;
//       d.vertex = {vs, "main", {}};
//       d.fragment = gpu::FragmentState{fs, "main", {gpu::ColorTargetState{gpu::TextureFormat::rgba8unorm}}};
//       d.multisample.count = key.samples;
//       return d;
//     }
//   };
//   template <> struct std::hash<SolidPipeline::Key> { ... };
//
//   // in a queue system, each frame:
//   auto& pipelines = ctx.resource_mut<SpecializedRenderPipelines<SolidPipeline>>();
//   const CachedPipelineId id = pipelines.specialize(ctx.resource_mut<PipelineCache>(),
//                                                    ctx.resource<SolidPipeline>(), {view.samples});
//   // in the render node: if (auto p = cache.get_render_pipeline(id)) pass.set_pipeline(*p);
#include <concepts>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kd/render/pipeline_cache.hpp"

namespace kd::render {

/// A pipeline kind: a `Key` that can be hashed and compared, and a
/// `specialize(key)` that gives the description for that key.
template <class P>
concept SpecializeRenderPipeline = requires(const P& pipeline, const typename P::Key& key) {
  { pipeline.specialize(key) } -> std::convertible_to<gpu::RenderPipelineDescriptor>;
  { std::hash<typename P::Key>{}(key) } -> std::convertible_to<std::size_t>;
  { key == key } -> std::convertible_to<bool>;
};

/// The pipelines of kind P by key; see the file comment. Thread-safe.
template <SpecializeRenderPipeline P>
class SpecializedRenderPipelines {
 public:
  using Key = typename P::Key;

  SpecializedRenderPipelines() = default;
  SpecializedRenderPipelines(SpecializedRenderPipelines&& other) noexcept : ids_(std::move(other.ids_)) {}
  SpecializedRenderPipelines& operator=(SpecializedRenderPipelines&& other) noexcept {
    ids_ = std::move(other.ids_);
    return *this;
  }

  /// The id of the key's pipeline; the key's first request specialises `pipeline`
  /// and queues the description in `cache`.
  CachedPipelineId specialize(PipelineCache& cache, const P& pipeline, const Key& key) {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    // Queued under the lock, so concurrent first requests of a key queue it once.
    const CachedPipelineId id = cache.queue_render_pipeline(pipeline.specialize(key));
    ids_.emplace(key, id);
    return id;
  }
  /// The id of a key specialised before, if any.
  std::optional<CachedPipelineId> find(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(key);
    return it == ids_.end() ? std::nullopt : std::optional<CachedPipelineId>(it->second);
  }
  /// The number of keys specialised so far.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards ids_: requests may come from several threads
  std::unordered_map<Key, CachedPipelineId> ids_;
};

}  // namespace kd::render
