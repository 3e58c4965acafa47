/*
 * Records the full-screen triangles that end a view's frame. The plain route covers the attachment
 * with one triangle reading a main texture. When the transparent pixels were left in side buffer
 * 0, the attachment is split by scissor rectangles instead: the surroundings come from the main
 * texture and the rectangle itself from the buffer, all in one pass. The background colour goes
 * along packed into the draw arguments.
 */
#include "plugins/telvo_render/graph/output.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "plugins/telvo_render/graph/transparent.hpp"
#include "plugins/telvo_render/output_texture/output_texture.hpp"

namespace kd_core::plugins::telvo_render::graph {
namespace {

// For example 0.5 gives 127.5 and so 128, while 1.2 is clamped to 1 and gives 255.
uint8_t channel(double c) { return uint8_t(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); }

}  // namespace

// For r = {10, 20, 30, 40} in a 100 x 80 view the parts are {0, 0, 100, 20}, {0, 60, 100, 20}, {0,
// 20, 10, 40} and {40, 20, 60, 40}. They do not overlap, and together with r they cover the view.
std::vector<PixelRect> rects_around(const PixelRect& r, uint32_t width, uint32_t height) {
  // Edges are cut to the view first, so the unsigned subtractions below cannot wrap.
  const uint32_t x0 = std::min(r.x, width), y0 = std::min(r.y, height);
  const uint32_t x1 = std::min(r.x + r.w, width), y1 = std::min(r.y + r.h, height);
  const PixelRect parts[] = {{0, 0, width, y0},                 // above
                             {0, y1, width, height - y1},       // below
                             {0, y0, x0, y1 - y0},              // left
                             {x1, y0, width - x1, y1 - y0}};    // right
  std::vector<PixelRect> out;
  for (const PixelRect& p : parts)
    if (!p.empty()) out.push_back(p);
  return out;
}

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
  // Without a side-buffer picture, the main texture already holds all there is to show.
  if (!composited || composited->rect.empty()) {
    pass.draw(3, 1, packed, 0);
    return;
  }
  // The main texture around the composited pixels, then those from side buffer 0.
  const kd::gpu::Extent3d size = attachment.view.texture().size();
  // The scissors give each pixel to exactly one source, so the main texture's outdated pixels
  // inside the rectangle are never drawn.
  for (const PixelRect& around : rects_around(composited->rect, size.width, size.height)) {
    pass.set_scissor_rect(around.x, around.y, around.w, around.h);
    pass.draw(3, 1, packed, 0);
  }
  const PixelRect& r = composited->rect;
  pass.set_scissor_rect(r.x, r.y, r.w, r.h);
  // The buffer's pipeline was looked up when the picture was made, so it is ready here. It expects
  // the side buffer in group 0, where the main texture was bound.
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
