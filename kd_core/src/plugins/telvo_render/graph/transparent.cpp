#include "plugins/telvo_render/graph/transparent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "kd/assert.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "kd/render/view_target.hpp"
#include "kd/render/view_uniforms.hpp"
#include "plugins/telvo_render/graph/depth_texture.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/transparency/transparency.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render::graph {
namespace {

using namespace kd::gpu;
using transparency::PreparedTransparentRend;
using Kind = PreparedTransparentRend::Kind;

using Rect = PixelRect;

/// The camera viewport, cut to the band's rows; empty when they do not meet.
Rect clip_to_band(Rect r, uint32_t first_row, uint32_t rows) {
  const uint32_t top = std::max(r.y, first_row), bottom = std::min(r.y + r.h, first_row + rows);
  if (bottom <= top) return {};
  return {r.x, top, r.w, bottom - top};
}

/// The part of `a` inside `b` (empty when they do not meet).
Rect intersect(Rect a, Rect b) {
  const uint32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const uint32_t x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

/// The pixels of `target` that page-space `bounds` can reach in a view drawn
/// with `clip_from_world` into `viewport`: the corners' box, rounded out with
/// a margin for lines and rounding (unbounded or non-finite: all of `target`).
Rect pixel_rect(const rend::Bounds& bounds, const kd::render::Mat4& clip_from_world, Rect viewport, Rect target) {
  if (bounds.empty()) return {};
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const auto& [wx, wy] : {std::pair{bounds.x0, bounds.y0}, std::pair{bounds.x1, bounds.y0},
                              std::pair{bounds.x0, bounds.y1}, std::pair{bounds.x1, bounds.y1}}) {
    const kd::render::Vec3 ndc = clip_from_world.transform_point({wx, wy, 0});
    // Clip-space y points up, pixel rows run down.
    const float px = float(viewport.x) + (ndc.x + 1) * 0.5f * float(viewport.w);
    const float py = float(viewport.y) + (1 - ndc.y) * 0.5f * float(viewport.h);
    x0 = std::min(x0, px), y0 = std::min(y0, py), x1 = std::max(x1, px), y1 = std::max(y1, py);
  }
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return target;
  constexpr float margin = 2;
  const float left = std::max(float(target.x), std::floor(x0 - margin));
  const float top = std::max(float(target.y), std::floor(y0 - margin));
  const float right = std::min(float(target.x + target.w), std::ceil(x1 + margin));
  const float bottom = std::min(float(target.y + target.h), std::ceil(y1 + margin));
  if (right <= left || bottom <= top) return {};
  return {uint32_t(left), uint32_t(top), uint32_t(right - left), uint32_t(bottom - top)};
}

}  // namespace

bool DisjointDraws::join(const PixelRect& r) {
  if (r.empty() || rects_.size() >= kMostDraws) return false;
  for (const PixelRect& o : rects_)
    if (o.meets(r)) return false;
  rects_.push_back(r);
  return true;
}

TransparentPasses run_transparent_passes(kd::render::RenderContext& rc, kd::app::Entity view,
                                         const kd::app::World& world, bool opaque_ran, bool output_reads_buffer) {
  const auto* prepared = world.get<transparency::PreparedTransparentRends>(view);
  const auto* ids = world.get<transparency::TelvoTransparentViewPipelines>(view);
  if (!prepared || !prepared->list || prepared->list->rends.empty() || !ids) return {};
  const auto& camera = *world.get<kd::render::ExtractedCamera>(view);
  const auto& target = *world.get<kd::render::ViewTarget>(view);
  const auto& depth = *world.get<ViewDepthTexture>(view);
  const auto& groups = *world.get<view::TelvoViewBindGroups>(view);
  const uint32_t view_offset = world.get<kd::render::ViewUniformOffset>(view)->offset;
  const auto& cache = world.resource<kd::render::PipelineCache>();
  const auto& side = world.resource<transparency::TelvoTransparentSideBuffers>();
  const auto& list = *prepared->list;
  const auto* stamp_limit = world.get_resource<transparency::TelvoStampLimit>();
  const uint32_t last_stamp = std::clamp(stamp_limit ? stamp_limit->last : transparency::kLastStamp, 1u,
                                         transparency::kLastStamp);

  // Only with all full-screen pipelines: a group started but never blended
  // back, or a buffer never copied back, would show stale samples.
  const auto t2b = cache.get_render_pipeline(ids->texture_to_buffer);
  const auto b2t = cache.get_render_pipeline(ids->buffer_to_texture);
  const auto init = cache.get_render_pipeline(ids->group_init);
  const auto blendback = cache.get_render_pipeline(ids->group_blendback);
  const auto blendback_normal = cache.get_render_pipeline(ids->group_blendback_normal);
  if (!t2b || !b2t || !init || !blendback || !blendback_normal) return {};
  if (side.bands.empty() || side.buffers.size() < list.side_buffers) return {};  // not made: logged there

  if (!opaque_ran) {
    rc.command_encoder().begin_render_pass({"TelvoTransparentClearPass", {target.get_color_attachment()}, {}});
  }
  const auto* meshes = world.get_resource<mesh_plugin::RenderTelvoMeshes>();
  const auto& materials = world.resource<material::TelvoMaterialLookup>();
  const kd::render::UVec2 size = camera.physical_target_size;
  const Rect full{0, 0, size.x, size.y};
  const Rect viewport = camera.viewport ? Rect{camera.viewport->physical_position.x, camera.viewport->physical_position.y,
                                               camera.viewport->physical_size.x, camera.viewport->physical_size.y}
                                        : full;
  RenderPassColorAttachment main = target.get_color_attachment();
  main.load = LoadOp::load;
  // Only samples that some geometry of the list covers can change, so the
  // passes over whole bands (the copies, group starts and blend-backs) keep to
  // the pixels their geometry reaches; the rest of the main texture stays as
  // the opaque pass left it.
  const kd::render::Mat4 clip_from_world = world.get<kd::render::ExtractedView>(view)->clip_from_world();
  auto reach = [&](const rend::Bounds& b) { return pixel_rect(b, clip_from_world, viewport, full); };
  const Rect touched = reach(list.bounds);
  // Each draw's pixels depend on the view alone, not on the band.
  std::vector<Rect> reached;
  reached.reserve(list.rends.size());
  for (const PreparedTransparentRend& e : list.rends) reached.push_back(reach(e.bounds));
  // The depth texture's first use in the frame clears it, whether or not a band draws.
  bool depth_taken = false;
  // With one band over the whole view, side buffer 0 holds every composited
  // pixel at the end, and the output pass can read them there (its shader
  // reads the four samples of a document view).
  std::optional<RenderPipeline> side_output;
  if (output_reads_buffer && camera.sample_count == 4 && side.bands.front().first_row == 0 &&
      side.bands.front().rows >= size.y)
    if (const auto id = world.resource<transparency::SpecializedSideBufferOutputPipelines>().find(
            uint64_t(target.out_texture_format())))
      side_output = cache.get_render_pipeline(*id);
  TransparentPasses done{true, std::nullopt};

  for (const auto& band : side.bands) {
    if (band.first_row >= size.y) break;
    const Rect band_rect = intersect(clip_to_band(full, band.first_row, band.rows), touched);
    const Rect draw_rect = intersect(clip_to_band(viewport, band.first_row, band.rows), touched);
    if (band_rect.w == 0 && depth_taken) continue;
    auto level = [&](int64_t i) -> const BindGroup& {
      KD_ASSERT(i < int64_t(band.levels.size()), "side buffer {} of {}", i, band.levels.size());
      return i < 0 ? band.dummy : band.levels[size_t(i)];
    };
    auto begin = [&](const char* label, bool in_viewport, Rect r) {
      RenderPassEncoder pass = rc.command_encoder().begin_render_pass({label, {main}, {}});
      if (in_viewport && camera.viewport) {
        const auto& vp = *camera.viewport;
        pass.set_viewport(float(vp.physical_position.x), float(vp.physical_position.y), float(vp.physical_size.x),
                          float(vp.physical_size.y), vp.min_depth, vp.max_depth);
      }
      pass.set_scissor_rect(r.x, r.y, r.w, r.h);
      return pass;
    };
    {
      RenderPassEncoder pass =
          rc.command_encoder().begin_render_pass({"TelvoTransparentTextureToBufferPass", {}, depth.get_attachment()});
      depth_taken = true;
      if (band_rect.w == 0) continue;  // the pass cleared the depth texture; nothing of the list is in this band
      pass.set_scissor_rect(band_rect.x, band_rect.y, band_rect.w, band_rect.h);
      pass.set_pipeline(*t2b);
      pass.set_bind_group(0, band.levels[0]);
      pass.set_bind_group(1, groups.view_target);
      pass.draw(3, 1, 0, 0);
    }
    int64_t i = 0, b = -1;
    uint32_t w = 0;
    bool k = false;
    uint32_t stamp = 0;
    bool after_triangles = false;  // the entry before was a triangle-list draw at this level
    // The open pass of object draws, if any: a group's start or end, a stamp
    // clear and the copy back each come after it.
    RenderPassEncoder objects;
    DisjointDraws shared;
    auto close_objects = [&] {
      objects.end();
      shared.clear();
    };
    for (size_t r = 0; r < list.rends.size(); ++r) {
      const PreparedTransparentRend& e = list.rends[r];
      const bool follows_triangles = std::exchange(after_triangles, false);
      switch (e.kind) {
        case Kind::Geometry: {
          const mesh_plugin::GpuMesh* mesh = meshes ? meshes->get(e.mesh) : nullptr;
          const material::PreparedTelvoMaterial* m = materials.get(world, e.material);
          auto p = cache.get_render_pipeline(e.pipeline);
          if (mesh && mesh->normal_blend && e.normal_pipeline)
            if (auto normal = cache.get_render_pipeline(*e.normal_pipeline)) p = normal;
          if (!mesh || !m || !p || draw_rect.h == 0) break;
          KD_ASSERT(e.start <= e.end && e.end <= list.index_ranges.size(), "a rend's ranges lie within the list");
          // Each draw claims the samples it composites with its own stamp. A stroke comes
          // as its outline's triangles followed by its centre line: the line keeps the
          // outline's stamp, so the stroke is painted once where both cover.
          const bool lines = m->topology == material::PrimitiveTopology::LineList;
          if (!(lines && follows_triangles)) {
            if (stamp == last_stamp) {
              // A stamp handed out again would match samples that kept it since its
              // first draw: clear the stamps of every buffer open now (a deeper one
              // is cleared when its group opens) and count from 1 again.
              close_objects();
              for (int64_t j = 0; j <= i; ++j) {
                RenderPassEncoder clear = begin("TelvoStampClearPass", true, draw_rect);
                clear.set_pipeline(*init);
                clear.set_bind_group(0, level(j));
                clear.set_bind_group(1, band.dummy);
                clear.draw(3, 1, 0, transparency::kClearStampsBit);
              }
              stamp = 0;
            }
            stamp += 1;
          }
          after_triangles = m->topology == material::PrimitiveTopology::TriangleList;
          const Rect scissor = intersect(draw_rect, reached[r]);
          if (scissor.h == 0) break;  // none of it in this band
          if (shared.empty() || !shared.join(scissor)) {
            close_objects();
            objects = begin("TelvoTransparentGeometryPass", true, scissor);
            shared.join(scissor);
          } else {
            objects.set_scissor_rect(scissor.x, scissor.y, scissor.w, scissor.h);
          }
          const uint32_t instance = uint32_t(k) | (b < 0 ? 2u : 0u) | stamp << 16;
          objects.set_pipeline(*p);
          objects.set_bind_group(0, groups.view_and_depth, std::span(&view_offset, 1));
          objects.set_bind_group(1, level(i));
          objects.set_bind_group(2, level(b));
          if (m->bind_group) objects.set_bind_group(3, *m->bind_group);
          objects.set_vertex_buffer(0, mesh->vertex_buffer);
          objects.set_index_buffer(mesh->index_buffer, IndexFormat::uint32);
          for (uint64_t r = e.start; r < e.end; ++r) {
            const rend::IndexRange& range = list.index_ranges[r];
            if (range.end > range.start) objects.draw_indexed(range.end - range.start, 1, range.start, 0, instance);
          }
          break;
        }
        case Kind::BeginGroup: {
          close_objects();
          i += 1;
          k = e.knockout;
          w = e.group_word;
          b = e.initial_backdrop;
          const Rect group_rect = intersect(draw_rect, reached[r]);
          if (group_rect.h == 0) break;
          RenderPassEncoder pass = begin("TelvoGroupInitPass", true, group_rect);
          pass.set_pipeline(*init);
          pass.set_bind_group(0, level(i));
          pass.set_bind_group(1, level(b));
          pass.draw(3, 1, 0, w | (b < 0 ? transparency::kNoBackdropBit : 0));
          break;
        }
        case Kind::EndGroup: {
          close_objects();
          // A knockout parent composites against its own initial backdrop (the
          // closing group's too, when that one is not isolated).
          const bool parent_knockout = (w >> 28 & 1) != 0;
          const int64_t read = parent_knockout ? e.initial_backdrop : b;
          if (const Rect group_rect = intersect(draw_rect, reached[r]); group_rect.h != 0) {
            RenderPassEncoder pass = begin("TelvoGroupBlendbackPass", true, group_rect);
            const bool normal = (w >> 24 & 0xFu) == 0;
            pass.set_pipeline(normal ? *blendback_normal : *blendback);
            pass.set_bind_group(0, level(i - 1));
            pass.set_bind_group(1, level(i));
            pass.set_bind_group(2, level(read));
            pass.draw(3, 1, 0, w | (read < 0 ? transparency::kNoBackdropBit : 0));
          }
          i -= 1;
          k = e.knockout;
          b = e.initial_backdrop;
          w = e.group_word;
          break;
        }
      }
    }
    close_objects();
    if (side_output) {
      done.left_in_buffer = SideBufferPicture{band_rect, band.levels[0], *side_output};
      continue;
    }
    RenderPassEncoder pass = begin("TelvoTransparentBufferToTexturePass", false, band_rect);
    pass.set_pipeline(*b2t);
    pass.set_bind_group(0, band.levels[0]);
    pass.draw(3, 1, 0, 0);
  }
  return done;
}

}  // namespace kd_core::plugins::telvo_render::graph
