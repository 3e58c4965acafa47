#include "plugins/telvo_render/pipeline_warmup.hpp"

#include <algorithm>
#include <chrono>
#include <array>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_uniforms.hpp"
#include "kd/render/window_surfaces.hpp"
#include "plugins/telvo_render/blend_materials.hpp"
#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/image_material.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/msdf_material.hpp"
#include "plugins/telvo_render/opaque_rends.hpp"
#include "plugins/telvo_render/sampler_cache.hpp"
#include "plugins/telvo_render/transparency/transparency.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render::warmup {
namespace {

using namespace kd::gpu;
constexpr kd::log::Target log{"kd_core::plugins::telvo_render::warmup"};

/// Side of the warm-up targets and textures: a few pixels, not a power of two
/// (texture kinds are keyed by that, and the atlases seldom are one).
constexpr uint32_t kSide = 3;

/// How long the windows are shown before the warm-ups begin.
constexpr std::chrono::milliseconds kShownFirst{300};

/// Every record of the view's lists draws this frame: its pipeline compiled,
/// its mesh and material prepared, nothing left out of the list.
bool view_complete(const kd::app::World& world, kd::app::Entity view) {
  const auto& cache = world.resource<kd::render::PipelineCache>();
  const auto* meshes = world.get_resource<mesh_plugin::RenderTelvoMeshes>();
  const auto& materials = world.resource<material::TelvoMaterialLookup>();
  auto drawable = [&](kd::app::UntypedAssetId mesh, kd::app::UntypedAssetId material,
                      kd::render::CachedPipelineId pipeline) {
    return meshes && meshes->get(mesh) && materials.get(world, material) &&
           cache.is_settled(pipeline);  // a failed one is as good as drawn: waiting would never end
  };
  if (const auto* o = world.get<opaque_rends::PreparedOpaqueRends<rend::Opaque>>(view); o && o->list) {
    if (o->list->left_out) return false;
    for (const auto& r : o->list->rends)
      if (!drawable(r.mesh, r.material, r.pipeline)) return false;
  }
  if (const auto* t = world.get<transparency::PreparedTransparentRends>(view); t && t->list) {
    if (t->list->left_out) return false;
    for (const auto& r : t->list->rends)
      if (r.kind == transparency::PreparedTransparentRend::Kind::Geometry && !drawable(r.mesh, r.material, r.pipeline))
        return false;
    if (const auto* ids = world.get<transparency::TelvoTransparentViewPipelines>(view))
      for (auto id : ids->all())
        if (!cache.is_settled(id)) return false;
  }
  return true;
}

/// A texture of an atlas image's format, levels and sampler, of `kSide` texels.
std::optional<std::pair<TextureView, Sampler>> dummy_texture(const Device& device, const Queue& queue,
                                                             const sampler_cache::TelvoSamplersCache& samplers,
                                                             const image::TelvoImage& like) {
  TextureDescriptor desc = like.texture_descriptor;
  desc.label = "TelvoWarmupTexture";
  auto texture = device.create_texture(desc);
  if (!texture) return std::nullopt;
  const std::vector<std::byte> zeros(size_t(kSide) * kSide * 4);
  for (uint32_t level = 0; level < desc.mip_level_count; ++level) {
    const uint32_t side = std::max(1u, kSide >> level);
    (void)queue.write_texture({*texture, level, {}, TextureAspect::all},
                              std::span(zeros).first(size_t(side) * side * 4), {}, {side, side, 1});
  }
  auto view = texture->create_view();
  auto sampler = samplers.get_or_create(like.sampler_descriptor, device);
  if (!view || !sampler) return std::nullopt;
  return std::pair{*view, *sampler};
}

/// A bind group for material kind `type` over small textures of the kind's
/// atlas (none for kinds without a group, or when it cannot be made).
std::optional<BindGroup> dummy_material(const kd::app::World& world, kd::app::TypeKey type) {
  using namespace material;
  const Device& device = world.resource<kd::render::RenderDevice>().device;
  const Queue& queue = world.resource<kd::render::RenderQueue>().queue;
  const auto& samplers = world.resource<sampler_cache::TelvoSamplersCache>();
  auto layout_of = [&]<class M>() -> std::optional<BindGroupLayout> {
    if (type != kd::app::type_key<M>()) return std::nullopt;
    const auto* l = world.get_resource<TelvoMaterialLayout<M>>();
    return l ? l->layout : std::nullopt;
  };
  std::optional<BindGroupLayout> image_layout = layout_of.template operator()<TelvoImageMaterial>();
  if (!image_layout) image_layout = layout_of.template operator()<TelvoBlendImageMaterial>();
  if (image_layout) {
    const std::vector<uint8_t> texels(image::mip_chain_bytes(kSide, kSide, image::full_mip_level_count(kSide, kSide)));
    auto t = dummy_texture(device, queue, samplers, image::image_atlas_image(kSide, kSide, texels));
    const std::array<uint32_t, 4> mask{~0u, ~0u, ~0u, ~0u};
    auto masks = device.create_buffer_init("TelvoWarmupMaskBuffer", BufferUsage::STORAGE, std::as_bytes(std::span(mask)));
    if (!t || !masks) return std::nullopt;
    auto g = device.create_bind_group(
        {"TelvoWarmupImageBindGroup", *image_layout, {{0, t->first}, {1, t->second}, {2, BufferBinding{*masks}}}});
    return g ? std::optional(*g) : std::nullopt;
  }
  std::optional<BindGroupLayout> msdf_layout = layout_of.template operator()<TelvoMsdfMaterial>();
  if (!msdf_layout) msdf_layout = layout_of.template operator()<TelvoBlendMsdfMaterial>();
  if (msdf_layout) {
    auto t = dummy_texture(device, queue, samplers, image::glyph_atlas_image(kSide, kSide, {}));
    if (!t) return std::nullopt;
    auto g = device.create_bind_group({"TelvoWarmupMsdfBindGroup", *msdf_layout, {{0, t->first}, {1, t->second}}});
    return g ? std::optional(*g) : std::nullopt;
  }
  return std::nullopt;
}

/// A render target of `kSide` texels and its view.
std::optional<TextureView> small_target(const Device& device, const char* label, TextureFormat format,
                                        uint32_t samples) {
  auto t = device.create_texture(
      {label, {kSide, kSide, 1}, 1, samples, TextureDimension::d2, format, TextureUsage::RENDER_ATTACHMENT, {}});
  if (!t) return std::nullopt;
  auto v = t->create_view();
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<PipelineWarmup::Targets> make_targets(const Device& device, uint32_t samples) {
  auto color = small_target(device, "TelvoWarmupColorTarget", TextureFormat::rgba8unorm, samples);
  auto depth = small_target(device, "TelvoWarmupDepthTarget", TextureFormat::depth32float, samples);
  if (!color || !depth) return std::nullopt;
  return PipelineWarmup::Targets{*color, *depth};
}

/// A view of `samples` samples and its bind groups, to draw warm-ups with.
struct ViewGroups {
  const view::TelvoViewBindGroups* groups = nullptr;
  uint32_t offset = 0;
};

/// Records one warm-up draw; false when something it binds is not there yet.
bool record(CommandEncoder& encoder, const PipelineWarmup::Targets& targets, const TextureView* output,
            const RenderPipeline& pipeline, const WarmRequest& r, const ViewGroups& view,
            const transparency::TelvoTransparentSideBuffers& side, const std::optional<BindGroup>& material,
            const Buffer& geometry) {
  const bool side_pass = r.pass != WarmPass::Opaque;
  if (side_pass && side.bands.empty()) return false;
  const auto* band = side.bands.empty() ? nullptr : &side.bands.front();
  auto level = [&](size_t i) -> const BindGroup& {
    return i < band->levels.size() ? band->levels[i] : band->dummy;
  };
  RenderPassDescriptor desc{"TelvoWarmupPass", {}, {}};
  if (r.pass == WarmPass::SideBufferOutput) {
    if (output == nullptr) return false;
    desc.color_attachments.push_back(RenderPassColorAttachment{*output});
  } else if (r.pass != WarmPass::TextureToBuffer) {
    desc.color_attachments.push_back(RenderPassColorAttachment{targets.color});
  }
  if (r.pass == WarmPass::Opaque || r.pass == WarmPass::TextureToBuffer)
    desc.depth_stencil_attachment = RenderPassDepthStencilAttachment{targets.depth};
  RenderPassEncoder pass = encoder.begin_render_pass(desc);
  pass.set_scissor_rect(0, 0, 1, 1);
  pass.set_pipeline(pipeline);
  const uint32_t offsets[] = {view.offset};
  switch (r.pass) {
    case WarmPass::Opaque:
    case WarmPass::TransparentGeometry: {
      uint32_t next = 1;
      if (r.pass == WarmPass::Opaque) {
        pass.set_bind_group(0, view.groups->view, offsets);
      } else {
        pass.set_bind_group(0, view.groups->view_and_depth, offsets);
        pass.set_bind_group(1, level(0));
        pass.set_bind_group(2, band->dummy);
        next = 3;
      }
      if (material) pass.set_bind_group(next, *material);
      // One triangle of zeros: the whole draw state is set up and nothing is covered.
      pass.set_vertex_buffer(0, geometry);
      pass.set_index_buffer(geometry, IndexFormat::uint32);
      pass.draw_indexed(3, 1, 0, 0, 0);
      return true;
    }
    case WarmPass::TextureToBuffer:
      pass.set_bind_group(0, level(0));
      pass.set_bind_group(1, view.groups->view_target);
      break;
    case WarmPass::BufferToTexture:
    case WarmPass::SideBufferOutput:
      pass.set_bind_group(0, level(0));
      break;
    case WarmPass::GroupInit:
      pass.set_bind_group(0, level(1));
      pass.set_bind_group(1, level(0));
      break;
    case WarmPass::GroupBlendback:
      pass.set_bind_group(0, level(0));
      pass.set_bind_group(1, level(1));
      pass.set_bind_group(2, band->dummy);
      break;
  }
  // The full-screen passes cover the one scissored pixel; the side buffers
  // they write are written again by every frame before it reads them.
  pass.draw(3, 1, 0, transparency::kNoBackdropBit);
  return true;
}

void warm_up_telvo_pipelines(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& w = world.resource_mut<PipelineWarmup>();
  if (w.pending_.empty()) return;
  const auto& cache = world.resource<kd::render::PipelineCache>();
  // Requests whose pipeline will never be ready go.
  std::erase_if(w.pending_, [&](const WarmRequest& r) {
    const auto s = cache.state(r.pipeline);
    return s == kd::render::PipelineState::failed || s == kd::render::PipelineState::dropped;
  });
  // Not before the windows have been shown for a while: a new window's first
  // pictures reach the screen some frames after it is shown, and those frames
  // would wait behind the warm-ups.
  if (const auto* windows = world.get_resource<kd::render::ExtractedWindows>(); windows && !windows->windows.empty()) {
    const bool hidden = std::any_of(windows->windows.begin(), windows->windows.end(),
                                    [](const kd::render::ExtractedWindow& x) { return !x.visible; });
    if (hidden) {
      w.shown_at_.reset();
      w.wake_.reset();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!w.shown_at_) w.shown_at_ = now;
    if (now - *w.shown_at_ < kShownFirst) {
      // Nothing else may ask for a frame by then: a task does, at the time.
      if (!w.wake_) {
        const auto* wake = world.get_resource<kd::render::RenderWakeUp>();
        w.wake_ = kd::app::AsyncComputeTaskPool::get().spawn(
            [wake = wake ? *wake : kd::render::RenderWakeUp{}, at = *w.shown_at_ + kShownFirst](
                const kd::app::CancelFlag& cancel) {
              while (std::chrono::steady_clock::now() < at && !cancel.is_cancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (!cancel.is_cancelled()) wake();
            });
      }
      return;
    }
  }
  // Only once every view draws its page complete, so a page being shown never
  // waits behind the warm-ups.
  std::unordered_map<uint32_t, ViewGroups> views;
  for (auto [view, camera] : std::as_const(world).query<kd::render::ExtractedCamera>()) {
    if (!view_complete(world, view)) return;
    const auto* groups = world.get<view::TelvoViewBindGroups>(view);
    const auto* offset = world.get<kd::render::ViewUniformOffset>(view);
    if (groups && offset) views.try_emplace(camera.sample_count, ViewGroups{groups, offset->offset});
  }
  const Device& device = world.resource<kd::render::RenderDevice>().device;
  const auto& side = world.resource<transparency::TelvoTransparentSideBuffers>();
  if (!w.geometry_) {
    const std::array<uint32_t, 64> zeros{};
    auto b = device.create_buffer_init("TelvoWarmupGeometryBuffer", BufferUsage::VERTEX | BufferUsage::INDEX,
                                       std::as_bytes(std::span(zeros)));
    if (!b) {
      log.warn("pipelines are not warmed up: {}", b.error().message);
      w.pending_.clear();
      return;
    }
    w.geometry_ = *b;
  }
  std::optional<CommandEncoder> encoder;
  std::vector<WarmRequest> drawn;
  std::erase_if(w.pending_, [&](const WarmRequest& r) {
    const auto pipeline = cache.get_render_pipeline(r.pipeline);
    const auto view = views.find(r.samples);
    if (!pipeline || view == views.end()) return false;  // later: compiling, or no view of its samples now
    auto targets = w.targets_.find(r.samples);
    if (targets == w.targets_.end()) {
      auto made = make_targets(device, r.samples);
      if (!made) return true;  // cannot be warmed; the first page that draws with it compiles it
      targets = w.targets_.emplace(r.samples, *made).first;
    }
    const TextureView* output = nullptr;
    if (r.pass == WarmPass::SideBufferOutput) {
      auto o = w.outputs_.find(r.format);
      if (o == w.outputs_.end()) {
        auto made = small_target(device, "TelvoWarmupOutputTarget", r.format, 1);  // what the output pass writes
        if (!made) return true;
        o = w.outputs_.emplace(r.format, *made).first;
      }
      output = &o->second;
    }
    auto material = w.materials_.find(r.material);
    if (material == w.materials_.end()) material = w.materials_.emplace(r.material, dummy_material(world, r.material)).first;
    if (!encoder) encoder = device.create_command_encoder("TelvoWarmupEncoder");
    if (!record(*encoder, targets->second, output, *pipeline, r, view->second, side, material->second, *w.geometry_))
      return false;
    drawn.push_back(r);
    return true;
  });
  if (encoder) {
    auto commands = encoder->finish();
    if (!commands) log.warn("pipelines are not warmed up: {}", commands.error().message);
    else if (auto sent = world.resource<kd::render::RenderQueue>().queue.submit({*commands}); !sent)
      log.warn("pipelines are not warmed up: {}", sent.error().message);
    // A failed warm-up only costs the first page that draws with it its compilation.
    for (const WarmRequest& r : drawn) w.warmed_.insert(r.pipeline);
  }
  if (w.pending_.empty()) {
    // The submitted work holds what it uses until it is done.
    w.targets_.clear();
    w.outputs_.clear();
    w.materials_.clear();
    w.geometry_.reset();
  }
}

}  // namespace

void PipelineWarmup::request(const WarmRequest& r) {
  if (warmed_.contains(r.pipeline) || !asked_.insert(r.pipeline).second) return;
  pending_.push_back(r);
}

void TelvoPipelineWarmupPlugin::build(kd::app::App& app) {
  kd::app::SubApp& render = app.render_app();
  render.init_resource<PipelineWarmup>();
  // Known here too, so that an app without windows orders the system as well.
  render.configure_sets(kd::app::RenderSchedule,
                        kd::app::configure(kd::render::WindowPresentSet).after(kd::app::RenderSet::Render));
  // After the frame's own submit and present: the warm-ups never delay the frame they are recorded in.
  render.add_systems(kd::app::RenderSchedule, kd::app::system("warm_up_telvo_pipelines", warm_up_telvo_pipelines)
                                                  .after(kd::app::RenderSet::Render)
                                                  .after(kd::render::WindowPresentSet)
                                                  .before(kd::app::RenderSet::Cleanup));
}

}  // namespace kd_core::plugins::telvo_render::warmup
