#pragma once
// The last pass of a document view: every sample of the main texture laid over
// the background colour, averaged in linear light, written opaque into the
// view's output (window surface or screenshot texture). One pipeline per output
// format: sRGB formats get a shader that leaves encoding to the target, the
// others one that encodes itself.
//
//   background (255, 255, 255), samples alpha 0      -> output (255, 255, 255)
//   two of four samples (0, 0, 0, 1), two alpha 0    -> output (188, 188, 188)
#include <cstdint>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/pipeline_cache.hpp"

namespace kd_core::plugins::telvo_render::output_texture {

/// Makes the output pipeline of one output format.
struct TelvoOutputTexturePipeline {
  using Key = kd::gpu::TextureFormat;
  kd::gpu::BindGroupLayout view_target_layout;
  kd::gpu::PipelineLayout layout;
  kd::gpu::ShaderModule vertex, linear_fragment, srgb_fragment;

  kd::gpu::RenderPipelineDescriptor specialize(const Key& format) const;
};

/// Makes the dark-mode pipeline of one (target format, sample count): the output
/// pass with every drawn sample inverted before the resolve.
struct TelvoDarkModePipeline {
  using Key = uint64_t;  // format << 32 | sample count
  kd::gpu::PipelineLayout layout;
  kd::gpu::ShaderModule vertex, linear_fragment, srgb_fragment;

  static Key key(kd::gpu::TextureFormat format, uint32_t samples) { return uint64_t(format) << 32 | samples; }
  kd::gpu::RenderPipelineDescriptor specialize(const Key& key) const;
};

/// A view's dark-mode pipelines: into the other main texture, and into the output.
struct TelvoDarkModePipelineId {
  kd::render::CachedPipelineId main_pipeline;
  kd::render::CachedPipelineId output_pipeline;
};

/// The output pipeline of a view's output format (on every view with a target).
struct TelvoOutputTexturePipelineId {
  kd::render::CachedPipelineId id;
};

/// The first vertex index of a full-screen draw over this background (8-bit sRGB channels).
uint32_t packed_background(uint8_t r, uint8_t g, uint8_t b);

/// The pipeline, its per-format cache and the per-view pipeline ids.
class TelvoOutputTexturePlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
  void finish(kd::app::App& app) override;
};

/// Prepare: `TelvoOutputTexturePipelineId` on every view with a target.
void prepare_pipeline(kd::app::SystemContext& ctx);

}  // namespace kd_core::plugins::telvo_render::output_texture
