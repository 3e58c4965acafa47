#pragma once
// The last pass of a document view: every sample of the main texture laid over
// the background colour, averaged in linear light, written opaque into the
// view's output (window surface or screenshot texture). One pipeline per output
// format: sRGB formats get a shader that leaves encoding to the target, the
// others one that encodes itself. Views of one sample read their main texture
// as a 2-D texture, the others as a multisampled one: each has its own layout
// and shaders, so the pipelines are keyed by the sample count read too.
//
//   background (255, 255, 255), samples alpha 0      -> output (255, 255, 255)
//   two of four samples (0, 0, 0, 1), two alpha 0    -> output (188, 188, 188)
#include <cstdint>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/pipeline_cache.hpp"

namespace kd_core::plugins::telvo_render::output_texture {

/// What a full-screen pass over the main texture needs for one way of reading
/// it (multisampled or 1-sample): the pipeline layout and the fragment shaders.
struct TelvoResolveVariant {
  kd::gpu::PipelineLayout layout;
  kd::gpu::ShaderModule linear_fragment, srgb_fragment;
  const kd::gpu::ShaderModule& fragment_for(kd::gpu::TextureFormat format) const;
};

/// Makes the output pipeline of one (output format, sample count of the main texture).
struct TelvoOutputTexturePipeline {
  using Key = uint64_t;  // format << 32 | samples read
  kd::gpu::ShaderModule vertex;
  TelvoResolveVariant multisampled, single_sample;

  static Key key(kd::gpu::TextureFormat format, uint32_t samples_read) {
    return uint64_t(format) << 32 | samples_read;
  }
  const TelvoResolveVariant& variant(uint32_t samples_read) const {
    return samples_read > 1 ? multisampled : single_sample;
  }
  kd::gpu::RenderPipelineDescriptor specialize(const Key& key) const;
};

/// Makes the dark-mode pipeline of one (target format, target samples, samples
/// read): the output pass with every drawn sample inverted before the resolve.
struct TelvoDarkModePipeline {
  using Key = uint64_t;  // format << 32 | target samples << 16 | samples read
  kd::gpu::ShaderModule vertex;
  TelvoResolveVariant multisampled, single_sample;

  static Key key(kd::gpu::TextureFormat format, uint32_t samples, uint32_t samples_read) {
    return uint64_t(format) << 32 | uint64_t(samples & 0xffffu) << 16 | (samples_read & 0xffffu);
  }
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
