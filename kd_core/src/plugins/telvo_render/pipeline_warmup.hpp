#pragma once
// First draws of the document's pipelines, made ahead of the pages that need them.
//
// A software rasteriser generates a pipeline's machine code the first time it
// draws with it, keyed by the state it draws in (attachment formats, sample
// count, blend, bound texture kinds). Compiling the pipeline is not enough: the
// first page that draws with it still waits for that code. So each pipeline
// the document's draw kinds need (queued by the opaque and transparency
// preparation as the kinds become known) gets one draw in the state a frame
// draws it in: the same attachment formats and sample count, the view's own
// bind groups, the side buffers, and a material group over a small texture of
// the material's format and sampler. The draws go to small targets of their
// own, scissored to one pixel, from a submit of their own after the frame's,
// and only once every view draws its page complete and the windows have been
// shown for a moment, so neither the first page, nor a new window's first
// pictures, nor a frame the user waits for carries them. The targets and dummy groups
// are freed once nothing is left to warm.
//
//   PipelineWarmup& w = world.resource_mut<PipelineWarmup>();
//   w.request({pipeline_id, WarmPass::Opaque, samples, material_type});
//   ... later frames: warm_up_telvo_pipelines draws each once it is compiled
//   w.warmed(pipeline_id)   // true once its draw was submitted
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/app/task.hpp"
#include "kd/app/type_key.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/pipeline_cache.hpp"

namespace kd_core::plugins::telvo_render::warmup {

/// The pass a pipeline draws in, which fixes its attachments and bind groups.
enum class WarmPass : uint8_t {
  Opaque,               ///< colour and depth; view group, material group
  TransparentGeometry,  ///< colour only; view-and-depth group, two side buffers, material group
  TextureToBuffer,      ///< depth only; a side buffer and the view's main texture
  BufferToTexture,      ///< colour; one side buffer
  GroupInit,            ///< colour; two side buffers
  GroupBlendback,       ///< colour; three side buffers
  SideBufferOutput,     ///< one-sample colour of `format`; one side buffer
};

/// One pipeline to warm.
struct WarmRequest {
  kd::render::CachedPipelineId pipeline;
  WarmPass pass = WarmPass::Opaque;
  uint32_t samples = 4;
  kd::app::TypeKey material = nullptr;  ///< geometry passes: the material kind bound with it
  kd::gpu::TextureFormat format = kd::gpu::TextureFormat::rgba8unorm;  ///< the side buffer output's target
};

/// The pipelines waiting for their first draw and those drawn (render world).
class PipelineWarmup {
 public:
  /// Asks for a first draw of `r.pipeline`, once; a pipeline already warmed or asked for is left.
  void request(const WarmRequest& r);
  /// True once the pipeline's first draw was submitted.
  bool warmed(kd::render::CachedPipelineId id) const { return warmed_.contains(id); }
  /// Requests not yet drawn (their pipeline compiling, or waiting for the page to be complete).
  size_t pending() const { return pending_.size(); }
  /// Pipelines warmed so far.
  size_t warmed_count() const { return warmed_.size(); }
  /// True while the warm-up keeps targets, textures or buffers of its own.
  bool holds_gpu_objects() const {
    return !targets_.empty() || !outputs_.empty() || !materials_.empty() || geometry_.has_value();
  }

  // What the warm-up system keeps; see pipeline_warmup.cpp.
  struct Targets {
    kd::gpu::TextureView color, depth;
  };
  std::vector<WarmRequest> pending_;
  std::unordered_set<kd::render::CachedPipelineId> warmed_;
  std::unordered_set<kd::render::CachedPipelineId> asked_;
  std::unordered_map<uint32_t, Targets> targets_;  // by sample count
  std::unordered_map<kd::gpu::TextureFormat, kd::gpu::TextureView> outputs_;  // one sample, by format
  std::unordered_map<kd::app::TypeKey, std::optional<kd::gpu::BindGroup>> materials_;
  std::optional<kd::gpu::Buffer> geometry_;  // zeros: vertices and indices of one degenerate triangle
  std::optional<std::chrono::steady_clock::time_point> shown_at_;  // since when every window is shown
  std::optional<kd::app::Task<void>> wake_;  // asks for the frame at the end of that wait
};

/// The warm-up resource and its system (after the frame's own submit).
class TelvoPipelineWarmupPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::warmup
