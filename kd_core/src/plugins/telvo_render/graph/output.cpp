#include "plugins/telvo_render/graph/output.hpp"

#include <algorithm>
#include <cmath>

#include "plugins/telvo_render/graph/transparent.hpp"
#include "plugins/telvo_render/output_texture/output_texture.hpp"

namespace kd_core::plugins::telvo_render::graph {
namespace {

uint8_t channel(double c) { return uint8_t(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); }

}  // namespace

std::array<uint8_t, 3> background_color(const kd::render::ExtractedCamera& camera, const kd::render::ClearColor& global) {
  // Colours here are already encoded values (what a clear writes into an 8-bit target).
  const kd::gpu::Color c =
      camera.clear_color.kind == kd::render::ClearColorConfig::Kind::custom ? camera.clear_color.color : global.color;
  return {channel(c.r), channel(c.g), channel(c.b)};
}

void run_output_pass(kd::render::RenderContext& rc, const kd::gpu::RenderPassColorAttachment& attachment,
                     const kd::gpu::BindGroup& view_target, std::array<uint8_t, 3> background,
                     kd::render::CachedPipelineId pipeline, const kd::render::PipelineCache& cache,
                     const SideBufferPicture* composited) {
  kd::gpu::RenderPassEncoder pass = rc.command_encoder().begin_render_pass({"TelvoOutputPass", {attachment}, {}});
  const auto p = cache.get_render_pipeline(pipeline);
  if (!p) return;  // still compiling: the pass only clears this frame
  const uint32_t packed = output_texture::packed_background(background[0], background[1], background[2]);
  pass.set_pipeline(*p);
  pass.set_bind_group(0, view_target);
  pass.draw(3, 1, packed, 0);
  if (!composited || composited->rect.empty()) return;
  // Over the pixels just drawn from the main texture: a pass's draws write its
  // attachment in the order they were recorded.
  const PixelRect& r = composited->rect;
  pass.set_scissor_rect(r.x, r.y, r.w, r.h);
  pass.set_pipeline(composited->pipeline);
  pass.set_bind_group(0, composited->buffer);
  pass.draw(3, 1, packed, 0);
}

void run_full_screen_pass(kd::render::RenderContext& rc, const char* label,
                          const kd::gpu::RenderPassColorAttachment& attachment, const kd::gpu::BindGroup& view_target,
                          std::array<uint8_t, 3> background, kd::render::CachedPipelineId pipeline,
                          const kd::render::PipelineCache& cache) {
  kd::gpu::RenderPassEncoder pass = rc.command_encoder().begin_render_pass({label, {attachment}, {}});
  const auto p = cache.get_render_pipeline(pipeline);
  if (!p) return;  // still compiling: the pass only clears this frame
  pass.set_pipeline(*p);
  pass.set_bind_group(0, view_target);
  pass.draw(3, 1, output_texture::packed_background(background[0], background[1], background[2]), 0);
}

}  // namespace kd_core::plugins::telvo_render::graph
