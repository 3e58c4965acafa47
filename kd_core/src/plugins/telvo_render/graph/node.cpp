/*
 * Chooses and records a view's passes in a fixed order: opaque rends, transparent rends, then one
 * of three endings (overlay, dark mode or plain output). `main_written` follows whether the main
 * texture holds this frame's picture, so that it is cleared once if nothing drew it. The passes
 * talk through the view target's two main textures: an effect reads the current one and writes the
 * other, and the output pass reads whichever came last. Work whose pipeline is still compiling is
 * left out for the frame.
 */
#include "plugins/telvo_render/graph/node.hpp"

#include "kd/render/camera.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "kd/render/view_target.hpp"
#include "kd/render/view_uniforms.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/depth_texture.hpp"
#include "plugins/telvo_render/graph/opaque.hpp"
#include "plugins/telvo_render/graph/output.hpp"
#include "plugins/telvo_render/graph/transparent.hpp"
#include "plugins/telvo_render/kokoro/kokoro.hpp"
#include "plugins/telvo_render/output_texture/output_texture.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render::graph {
namespace {

// The effect from the current main texture into the other one, then the output
// pass from there. False (nothing recorded) while its pipeline is not compiled:
// the view is then drawn with the normal passes.
bool run_kokoro_pass(kd::render::RenderContext& rc, kd::app::Entity view, const kd::render::ViewTarget& target,
                     const kd::render::ExtractedCamera& camera, const view::TelvoViewBindGroups& groups,
                     uint32_t offset, std::array<uint8_t, 3> background,
                     const output_texture::TelvoOutputTexturePipelineId& output, const kd::app::World& world) {
  const auto* id = world.get<kokoro::TelvoKokoroPipelineId>(view);
  const auto& cache = world.resource<kd::render::PipelineCache>();
  // A view without the pipeline component is treated like one whose pipeline is still compiling.
  // Checking before any pass begins lets the caller fall back with the encoder untouched.
  const auto pipeline = id ? cache.get_render_pipeline(id->id) : std::nullopt;
  if (!pipeline) return false;
  const auto* start = world.get_resource<kokoro::TelvoKokoroStartTime>();
  const uint32_t time =
      kokoro::kokoro_time_ms(start ? start->start : std::chrono::steady_clock::now(), std::chrono::steady_clock::now());
  {
    // The scope ends this pass before the output pass begins, as an encoder can have only one pass
    // open, and the output pass reads what this one writes.
    kd::gpu::RenderPassEncoder pass =
        rc.command_encoder().begin_render_pass({"TelvoKokoroPass", {target.get_other_color_attachment()}, {}});
    if (const auto& vp = camera.viewport)
      pass.set_viewport(float(vp->physical_position.x), float(vp->physical_position.y), float(vp->physical_size.x),
                        float(vp->physical_size.y), vp->min_depth, vp->max_depth);
    pass.set_pipeline(*pipeline);
    const uint32_t offsets[] = {offset};
    pass.set_bind_group(0, groups.view, offsets);
    pass.set_bind_group(1, groups.view_target);
    // The background and the time travel in the draw's own arguments, so no buffer has to be
    // written for them.
    pass.draw(4, 1, output_texture::packed_background(background[0], background[1], background[2]), time);
  }
  // The effect's result lies in the other main texture, hence `view_target_other` here.
  run_output_pass(rc, target.out_texture_color_attachment(), groups.view_target_other, background, output.id, cache);
  return true;
}

}  // namespace

kd::render::NodeStatus TelvoRenderPass::run(const kd::render::RenderGraphContext&, kd::render::RenderContext& rc,
                                            kd::app::Entity view, const kd::app::World& world) const {
  const auto* camera = world.get<kd::render::ExtractedCamera>(view);
  const auto* target = world.get<kd::render::ViewTarget>(view);
  const auto* depth = world.get<ViewDepthTexture>(view);
  const auto* groups = world.get<view::TelvoViewBindGroups>(view);
  const auto* offset = world.get<kd::render::ViewUniformOffset>(view);
  const auto* output = world.get<output_texture::TelvoOutputTexturePipelineId>(view);
  // `run_transparent_passes` dereferences the camera, target, depth, groups and offset without
  // checking them again, so this test has to stay ahead of it.
  if (!camera || !target || !depth || !groups || !offset || !output) return kd::Unit{};

  // A pass earlier in the frame (a screenshot tile's, or a node before this one)
  // may have drawn the main texture already.
  bool main_written = !target->main_texture().attachment.is_first_use();

  const auto* opaque = world.get<opaque_rends::PreparedOpaqueRends<rend::Opaque>>(view);
  if (opaque && opaque->list && !opaque->list->rends.empty()) {
    run_opaque_pass(rc, "TelvoOpaquePass", target->get_color_attachment(), *depth, *camera, groups->view,
                    offset->offset, *opaque->list, world);
    main_written = true;
  }

  const auto* highlight = world.get<opaque_rends::PreparedOpaqueRends<rend::Highlight>>(view);
  // True only if the list exists and has entries, which is what makes the later `*highlight->list`
  // valid.
  const bool highlights = highlight && highlight->list && !highlight->list->rends.empty();
  const auto* effects = world.get<camera_effects::TelvoCameraEffects>(view);
  // Highlights, dark mode and the overlay read or draw the main texture after
  // the transparent passes, so they need the composited pixels copied back.
  const bool plain_output = !highlights && !(effects && (effects->dark_mode || effects->kokoro));
  const TransparentPasses transparent = run_transparent_passes(rc, view, world, main_written, plain_output);
  // When they drew, the transparent passes had already cleared a main texture that was unwritten,
  // so it must not be cleared again below.
  if (transparent.drew) main_written = true;

  if (!main_written) {
    // Nothing drew the page: clear the main texture rather than show a stale frame.
    rc.command_encoder().begin_render_pass({"TelvoMainTextureClearPass", {target->get_color_attachment()}, {}});
  }

  const auto* dark = world.get<output_texture::TelvoDarkModePipelineId>(view);
  const auto background = background_color(*camera, world.resource<kd::render::ClearColor>());
  const auto& cache = world.resource<kd::render::PipelineCache>();
  // The overlay is tried before dark mode and wins when both are on. If its pipeline is not ready,
  // control falls through to the dark-mode or normal ending. Highlights are not drawn on this
  // path.
  if (effects && effects->kokoro &&
      run_kokoro_pass(rc, view, *target, *camera, *groups, offset->offset, background, *output, world))
    return kd::Unit{};
  if (effects && effects->dark_mode && dark) {
    if (highlights) {
      // Inverted into the other main texture, so the highlights go on top in their own colours.
      run_full_screen_pass(rc, "TelvoDarkModePass", target->get_other_color_attachment(), groups->view_target,
                           background, dark->main_pipeline, cache);
      // This draws into the texture the dark-mode pass has just filled, so it must come after that
      // pass. The depth texture is shared with the earlier passes and is loaded, not cleared, if
      // one of them attached it.
      run_opaque_pass(rc, "TelvoHighlightPass", target->get_other_color_attachment(), *depth, *camera, groups->view,
                      offset->offset, *highlight->list, world);
      run_output_pass(rc, target->out_texture_color_attachment(), groups->view_target_other, background, output->id,
                      cache);
    } else {
      // With nothing to draw on top, the inverted picture goes straight to the output texture and
      // the separate output pass is saved. The pipeline is the one for the output attachment, not
      // for a main texture.
      run_full_screen_pass(rc, "TelvoDarkModePass", target->out_texture_color_attachment(), groups->view_target,
                           background, dark->output_pipeline, cache);
    }
    return kd::Unit{};
  }
  if (highlights)
    run_opaque_pass(rc, "TelvoHighlightPass", target->get_color_attachment(), *depth, *camera, groups->view,
                    offset->offset, *highlight->list, world);
  // `left_in_buffer` can be set only when `plain_output` was true, so never together with
  // highlights or an active effect. In that case the main texture lacks the composited pixels, and
  // the output pass has to take them from the side buffer.
  run_output_pass(rc, target->out_texture_color_attachment(), groups->view_target, background, output->id, cache,
                  transparent.left_in_buffer ? &*transparent.left_in_buffer : nullptr);
  return kd::Unit{};
}

}  // namespace kd_core::plugins::telvo_render::graph
