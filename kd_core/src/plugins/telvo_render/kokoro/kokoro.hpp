#pragma once
// The kokoro effect: an animated overlay drawn instead of the normal final
// passes while a camera's `kokoro` flag is set. It reads the view's current
// main texture and writes the other one, which the output pass then presents;
// while the flag is set the main world asks for a redraw every frame, so the
// animation runs although the view is otherwise drawn only on events.
//
//   effects.kokoro = true;    // next frame: TelvoKokoroPipelineId on the view, redraws every frame
//   effects.kokoro = false;   // the normal passes again, no more redraw requests
#include <chrono>
#include <cstdint>
#include <optional>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/pipeline_cache.hpp"

namespace kd_core::plugins::telvo_render::kokoro {

/// When the effect's clock started (render world): the plugin's build, not the flag.
struct TelvoKokoroStartTime {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

/// Makes the effect's pipeline for one sample count.
struct TelvoKokoroPipeline {
  using Key = uint32_t;  // sample count
  kd::gpu::BindGroupLayout view_layout;
  kd::gpu::PipelineLayout layout, single_sample_layout;  ///< group 1 multisampled, or a 2-D texture
  kd::gpu::ShaderModule vertex, fragment, single_sample_fragment;
  kd::gpu::RenderPipelineDescriptor specialize(const Key& samples) const;
};

/// The effect's pipeline of a view whose flag has been set at least once.
struct TelvoKokoroPipelineId {
  kd::render::CachedPipelineId id;
};

/// The instance index of the draw: milliseconds from `start` to `now` (0 when
/// the clock reads earlier), modulo 2^32, at most 2^32 − 2 so one more fits.
uint32_t kokoro_time_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

/// Main world, last schedule: one redraw request when any camera has the flag set.
void force_redraw_if_kokoro(kd::app::SystemContext& ctx);
/// Render world, prepare: the pipeline id on every view whose flag is set.
void prepare_pipeline(kd::app::SystemContext& ctx);

/// The effect's start time, pipeline and systems. Needs the view layouts.
class TelvoKokoroPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
  void finish(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::kokoro
