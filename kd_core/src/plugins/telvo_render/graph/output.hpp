#pragma once
// The final full-screen pass of a document view into its output texture.
#include <array>
#include <cstdint>
#include <vector>

#include "kd/gpu/gpu.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "kd/render/render_graph.hpp"

namespace kd_core::plugins::telvo_render::graph {

struct PixelRect;
struct SideBufferPicture;

/// The parts of a `width` x `height` view outside `r` (at most four, none empty):
/// above, below, left and right of it.
std::vector<PixelRect> rects_around(const PixelRect& r, uint32_t width, uint32_t height);

/// The view's background as 8-bit sRGB channels: the camera's own clear colour,
/// else the global one. Channels are clamped to [0, 1] and rounded half away from zero.
std::array<uint8_t, 3> background_color(const kd::render::ExtractedCamera& camera, const kd::render::ClearColor& global);

/// Records a full-screen pass (output or dark mode) reading `view_target`; its
/// draw is skipped while the pipeline is not compiled.
void run_full_screen_pass(kd::render::RenderContext& rc, const char* label,
                          const kd::gpu::RenderPassColorAttachment& attachment, const kd::gpu::BindGroup& view_target,
                          std::array<uint8_t, 3> background, kd::render::CachedPipelineId pipeline,
                          const kd::render::PipelineCache& cache);

/// Records the output pass; skipped while its pipeline is not compiled. With
/// `composited`, its pixels are drawn from side buffer 0 in the same pass.
void run_output_pass(kd::render::RenderContext& rc, const kd::gpu::RenderPassColorAttachment& attachment,
                     const kd::gpu::BindGroup& view_target, std::array<uint8_t, 3> background,
                     kd::render::CachedPipelineId pipeline, const kd::render::PipelineCache& cache,
                     const SideBufferPicture* composited = nullptr);

}  // namespace kd_core::plugins::telvo_render::graph
