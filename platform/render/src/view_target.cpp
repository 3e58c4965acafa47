/*
 * Gives views the textures they draw into and the output they end up on. In the ManageViews step,
 * cameras are grouped by target, size and sample count; a group shares one pair of main textures
 * taken from the cache, and cameras on one target share its output. Passes then ask the
 * attachments for their load operation, which clears once and loads afterwards, and
 * post-processing swaps the two main textures. The Cleanup step hands the textures back to the
 * cache for the next frame.
 */
#include "kd/render/view_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/window_surfaces.hpp"

namespace kd::render {
namespace {

constexpr kd::log::Target log{"kd_render::view_target"};

bool same_description(const gpu::TextureDescriptor& a, const gpu::TextureDescriptor& b) {
  // The label takes part too, so textures with different labels are not exchanged for one another
  // even when they are otherwise alike.
  return a.label == b.label && a.size == b.size && a.mip_level_count == b.mip_level_count &&
         a.sample_count == b.sample_count && a.dimension == b.dimension && a.format == b.format &&
         a.usage == b.usage && a.view_formats == b.view_formats;
}

}  // namespace

gpu::GpuResult<CachedTexture> TextureCache::get(const gpu::Device& device, const gpu::TextureDescriptor& desc) {
  for (Entry& e : entries_) {
    // A taken entry is passed over, so two requests with the same description in one frame get two
    // textures. A reused texture may still hold an older picture, which is why its first pass has
    // to clear it.
    if (e.taken || !same_description(e.desc, desc)) continue;
    e.taken = true;
    e.frames_unused = 0;
    return e.texture;
  }
  auto texture = device.create_texture(desc);
  if (!texture) return Err(texture.error());
  auto view = texture->create_view();
  if (!view) return Err(view.error());
  entries_.push_back(Entry{desc, CachedTexture{*texture, *view}, true, 0});
  return entries_.back().texture;
}

// Must run once per frame, after the last use of the textures, since it frees them for reuse. A
// texture last taken in frame 1 counts 1 and 2 in frames 2 and 3, and is dropped when frame 4
// counts 3.
void TextureCache::update() {
  std::erase_if(entries_, [](Entry& e) {
    if (e.taken) {
      e.taken = false;
      e.frames_unused = 0;
      return false;
    }
    return ++e.frames_unused >= 3;
  });
}

gpu::RenderPassColorAttachment ColorAttachment::get_attachment() const {
  gpu::RenderPassColorAttachment a;
  a.view = view_;
  // Asking for an attachment uses up the first use, so call this only for a pass that will really
  // be recorded. The atomic exchange lets a single caller see true, even from several threads.
  // Without a clear colour the flag is spent as well, and the pass loads.
  const bool first = first_use_ && first_use_->exchange(false);
  if (first && clear_color_) {
    a.load = gpu::LoadOp::clear;
    a.clear_value = *clear_color_;
  } else {
    a.load = gpu::LoadOp::load;
  }
  a.store = gpu::StoreOp::store;
  return a;
}

PostProcessWrite ViewTarget::post_process_write() {
  // The flip happens at the call, not when the pass runs. With the index at 0 the caller reads
  // texture 0 and writes texture 1, which is the main texture from then on; the next call goes the
  // other way. The caller must therefore write the full picture to the destination, or later
  // passes miss it.
  const uint32_t old = current_->fetch_xor(1u);
  const MainTexture& src = main_[old];
  const MainTexture& dst = main_[1 - old];
  return PostProcessWrite{src.view(), dst.view(), dst.attachment.get_attachment()};
}

void ViewTarget::reset_first_use() const {
  for (const MainTexture& m : main_) m.attachment.reset_first_use();
  out_.attachment.reset_first_use();
}

gpu::BindGroupLayoutEntry main_texture_layout_entry(uint32_t binding, uint32_t visibility, uint32_t sample_count) {
  // Unfilterable float suits both cases, because WebGPU does not let a multisampled texture be
  // bound as a filterable one. Shaders have to load texels or use a non-filtering sampler.
  return gpu::BindGroupLayoutEntry::make_texture(binding, visibility, gpu::TextureSampleType::float_unfilterable,
                                                 gpu::TextureViewDimension::d2, sample_count > 1);
}

namespace {

/// The clear colour of a camera's output, or none when it is not cleared.
std::optional<gpu::Color> output_clear(const ClearColorConfig& config, const ClearColor& global) {
  switch (config.kind) {
    case ClearColorConfig::Kind::use_default: return global.color;
    case ClearColorConfig::Kind::custom: return config.color;
    case ClearColorConfig::Kind::none: return std::nullopt;
  }
  // Reached only by a value outside the enumeration; it is treated as no clearing.
  return std::nullopt;
}

bool same_target(const std::variant<app::Entity, gpu::TextureView>& a,
                 const std::variant<app::Entity, gpu::TextureView>& b) {
  // A window and a texture view never match. Views are compared by id, so two views of one texture
  // count as separate targets.
  if (a.index() != b.index()) return false;
  if (const auto* e = std::get_if<app::Entity>(&a)) return *e == std::get<app::Entity>(b);
  return std::get<gpu::TextureView>(a).id() == std::get<gpu::TextureView>(b).id();
}

// One group of cameras that draw into the same main textures. view_target stays empty when the
// textures could not be made, so later cameras of the group are skipped without another attempt.
struct SharedTarget {
  std::variant<app::Entity, gpu::TextureView> target;
  UVec2 size;
  uint32_t samples = 1;
  std::optional<ViewTarget> view_target;
};

/// Makes one main texture (and its multisampled texture) from the cache.
std::optional<MainTexture> make_main_texture(TextureCache& cache, const gpu::Device& device, UVec2 size,
                                             uint32_t samples, char which) {
  gpu::TextureDescriptor d;
  d.label = fmt::format("ViewMainTexture{}", which);
  d.size = {size.x, size.y, 1};
  d.format = ViewTarget::main_texture_format;
  d.usage = gpu::TextureUsage::TEXTURE_BINDING | gpu::TextureUsage::RENDER_ATTACHMENT | gpu::TextureUsage::COPY_SRC;
  // The descriptor is reused below for the multisampled texture, so this request has to come
  // before those changes.
  auto single = cache.get(device, d);
  if (!single) {
    log.error("could not make the view's main texture: {}", single.error().message);
    return std::nullopt;
  }
  MainTexture m;
  m.texture = *single;
  if (samples > 1) {
    d.label = fmt::format("ViewMainTextureMultisampled{}", which);
    d.sample_count = samples;
    d.usage = gpu::TextureUsage::TEXTURE_BINDING | gpu::TextureUsage::RENDER_ATTACHMENT;
    auto ms = cache.get(device, d);
    if (!ms) {
      log.error("could not make the view's multisampled texture: {}", ms.error().message);
      return std::nullopt;
    }
    m.multisampled = *ms;
  }
  // Passes draw the main textures from transparent black.
  m.attachment = ColorAttachment(m.view(), gpu::Color{0, 0, 0, 0});
  return m;
}

/// The output of a target this frame, if it has one (a window shows an image).
std::optional<OutputColorAttachment> find_output(const std::variant<app::Entity, gpu::TextureView>& target,
                                                 WindowSurfaces* surfaces, std::optional<gpu::Color> clear) {
  if (const auto* view = std::get_if<gpu::TextureView>(&target)) {
    return OutputColorAttachment{ColorAttachment(*view, clear), view->texture().format()};
  }
  // From here on the target is a window, which has an output only while its surface holds an
  // acquired frame and a view.
  if (surfaces == nullptr) return std::nullopt;
  auto it = surfaces->surfaces.find(std::get<app::Entity>(target));
  if (it == surfaces->surfaces.end() || !it->second.frame || !it->second.view) return std::nullopt;
  return OutputColorAttachment{ColorAttachment(it->second.view, clear), it->second.config.format};
}

/// ManageViews: a view target for every view whose output exists this frame.
void prepare_view_targets(app::SystemContext& ctx) {
  app::World& world = ctx.world();
  auto& cache = world.resource_mut<TextureCache>();
  const gpu::Device& device = world.resource<RenderDevice>().device;
  const ClearColor global = world.get_resource<ClearColor>() ? world.resource<ClearColor>() : ClearColor{};
  WindowSurfaces* surfaces = world.get_resource_mut<WindowSurfaces>();
  struct Output {
    std::variant<app::Entity, gpu::TextureView> target;
    std::optional<OutputColorAttachment> out;
  };
  std::vector<Output> outputs;  // one per target, so cameras on it share the first-use flag
  std::vector<SharedTarget> shared;
  std::vector<std::pair<app::Entity, ViewTarget>> made;
  for (auto [view, cam] : std::as_const(world).query<ExtractedCamera>()) {
    auto o = std::find_if(outputs.begin(), outputs.end(), [&](const Output& x) { return same_target(x.target, cam.target); });
    if (o == outputs.end()) {
      // The clear colour comes from the first camera met on this target; settings of later cameras
      // on it have no effect on the output.
      outputs.push_back(Output{cam.target, find_output(cam.target, surfaces, output_clear(cam.clear_color, global))});
      o = std::prev(outputs.end());
    }
    if (!o->out) continue;  // no image this frame: nothing to draw into
    const UVec2 size = cam.physical_target_size;
    // Two cameras on one window with 4 samples and a third with 1 sample make one output but two
    // groups: four main textures, and two multisampled ones for the first group.
    auto s = std::find_if(shared.begin(), shared.end(), [&](const SharedTarget& x) {
      return same_target(x.target, cam.target) && x.size == size && x.samples == cam.sample_count;
    });
    if (s == shared.end()) {
      shared.push_back(SharedTarget{cam.target, size, cam.sample_count, std::nullopt});
      s = std::prev(shared.end());
      auto a = make_main_texture(cache, device, size, cam.sample_count, 'A');
      auto b = a ? make_main_texture(cache, device, size, cam.sample_count, 'B') : std::nullopt;
      // The index of the current main texture is shared by the group's copies of the ViewTarget,
      // so a swap made for one camera is seen by the next.
      if (a && b)
        s->view_target.emplace(std::array<MainTexture, 2>{std::move(*a), std::move(*b)},
                               std::make_shared<std::atomic<uint32_t>>(0), *o->out, cam.sample_count);
    }
    if (s->view_target) made.emplace_back(view, *s->view_target);
  }
  // Inserted after the loop, because adding components while the query is being walked could
  // disturb it.
  for (auto& [view, vt] : made) world.insert(view, std::move(vt));
}

void end_texture_cache_frame(app::SystemContext& ctx) { ctx.resource_mut<TextureCache>().update(); }

}  // namespace

void ViewTargetPlugin::build(app::App& app) {
  app::SubApp& render = app.render_app();
  render.init_resource<TextureCache>();
  render.configure_sets(app::RenderSchedule, app::configure(PrepareViewTargetsSet).in_set(app::RenderSet::ManageViews));
  render.add_systems(app::RenderSchedule, KD_SYSTEM(prepare_view_targets).in_set(PrepareViewTargetsSet),
                     KD_SYSTEM(end_texture_cache_frame).in_set(app::RenderSet::Cleanup));
}

}  // namespace kd::render
