/*
 * Gives views with a target, a depth texture and a uniform offset the bind groups their draws use,
 * and reuses those groups between frames. Building the plugin creates the layouts on the render
 * device, stores them in both worlds and schedules the prepare system in the render world. Each
 * run of that system forms a key from the ids of the bound objects, looks it up in the cache, and
 * makes the groups on a miss. Entries no view touched in the run are erased before the groups are
 * attached to their entities.
 */
#include "plugins/telvo_render/view/view_plugin.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_target.hpp"
#include "kd/render/view_uniforms.hpp"
#include "plugins/telvo_render/graph/depth_texture.hpp"

namespace kd_core::plugins::telvo_render::view {
namespace {

using namespace kd::gpu;
constexpr kd::log::Target log{"kd_core::plugins::telvo_render::view"};
// Serves both as the minimum binding size in the layouts and as the bound range in the groups, so
// the two cannot disagree.
constexpr uint64_t kMatrixBytes = sizeof(kd::render::ViewUniform);
static_assert(kMatrixBytes == 64);

BindGroupLayout make_layout(const Device& device, const char* label, std::vector<BindGroupLayoutEntry> entries) {
  auto l = device.create_bind_group_layout({label, std::move(entries)});
  KD_ASSERT(l.ok(), "the view bind group layouts are made from fixed entries");
  return *l;
}

BindGroupLayoutEntry view_texture(uint32_t binding, uint32_t visibility, bool multisampled) {
  return BindGroupLayoutEntry::make_texture(binding, visibility, TextureSampleType::float_unfilterable,
                                            TextureViewDimension::d2, multisampled);
}

// Stops at the first failure and returns its error, so a caller gets all four groups or none.
GpuResult<TelvoViewBindGroups> make_groups(const Device& device, const kd::app::World& world, uint32_t samples,
                                           const Buffer& views, const TextureView& main, const TextureView& other,
                                           const TextureView& depth) {
  // The range covers one matrix from the buffer's start; the dynamic offset given at bind time
  // shifts it to the view's slot. That is why the slot is not part of the cache key.
  const BufferBinding matrix{views, 0, kMatrixBytes};
  auto v = device.create_bind_group({"TelvoViewBindGroup", world.resource<TelvoViewLayout>().layout, {{0, matrix}}});
  if (!v) return kd::Err(v.error());
  const BindGroupLayout& target_layout = world.resource<TelvoViewTargetLayout>().for_samples(samples);
  auto t = device.create_bind_group({"TelvoViewTargetBindGroup", target_layout, {{0, main}}});
  if (!t) return kd::Err(t.error());
  auto o = device.create_bind_group({"TelvoViewTargetOtherBindGroup", target_layout, {{0, other}}});
  if (!o) return kd::Err(o.error());
  auto d = device.create_bind_group(
      {"TelvoViewAndDepthBindGroup", world.resource<TelvoViewAndDepthLayout>().for_samples(samples), {{0, matrix}, {1, depth}}});
  if (!d) return kd::Err(d.error());
  return TelvoViewBindGroups{*v, *t, *o, *d};
}

}  // namespace

// Multiplying before each xor makes the position of an id count, so swapping the two main textures
// normally changes the hash, as it changes the key.
std::size_t TelvoViewBindGroupsCache::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = 0;
  for (uint64_t id : k.ids) h = h * 1000003u ^ std::hash<uint64_t>{}(id);
  return h;
}

void prepare_telvo_view_bind_groups(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& cache = world.resource_mut<TelvoViewBindGroupsCache>();
  // Mark and sweep: flags are cleared here, set again for entries a view needs, and whatever stays
  // false is erased below.
  for (auto& [key, entry] : cache.entries) entry.used = false;
  const Buffer& views = world.resource<kd::render::ViewUniforms>().uniforms.buffer();
  std::vector<std::pair<kd::app::Entity, TelvoViewBindGroups>> inserts;
  // Without a uniform buffer there is nothing to bind; no entry gets marked, so the sweep empties
  // the cache.
  if (views) {
    const Device& device = world.resource<kd::render::RenderDevice>().device;
    for (auto [entity, target, depth, offset] :
         std::as_const(world).query<kd::render::ViewTarget, graph::ViewDepthTexture, kd::render::ViewUniformOffset>()) {
      (void)offset;
      const TextureView& main = target.main_texture_view();
      const TextureView& other = target.main_texture_other_view();
      const TelvoViewBindGroupsCache::Key key{{views.id(), main.id(), other.id(), depth.view.id()}};
      auto it = cache.entries.find(key);
      if (it == cache.entries.end()) {
        auto groups = make_groups(device, world, target.sample_count(), views, main, other, depth.view);
        // A failure is not cached: this view gets no insert now, and the next run tries again.
        if (!groups) {
          log.error("the view's bind groups could not be made: {}", groups.error().message);
          continue;
        }
        it = cache.entries.emplace(key, TelvoViewBindGroupsCache::Entry{*groups, false}).first;
      }
      it->second.used = true;
      // Only collected here, because inserting components while the query is walking the entities
      // would change what it iterates over.
      inserts.emplace_back(entity, it->second.groups);
    }
  }
  std::erase_if(cache.entries, [](const auto& e) { return !e.second.used; });
  for (auto& [entity, groups] : inserts) world.insert(entity, std::move(groups));
}

// The render device must already be a resource of the render world when this runs, since the
// layouts are created at once.
void TelvoViewPlugin::build(kd::app::App& app) {
  kd::app::SubApp& render = app.render_app();
  const Device& device = render.world().resource<kd::render::RenderDevice>().device;
  const BindGroupLayoutEntry matrix =
      BindGroupLayoutEntry::make_buffer(0, ShaderStage::VERTEX, BufferBindingType::uniform, true, kMatrixBytes);
  const BindGroupLayoutEntry matrix_both = BindGroupLayoutEntry::make_buffer(
      0, ShaderStage::VERTEX | ShaderStage::FRAGMENT, BufferBindingType::uniform, true, kMatrixBytes);
  const TelvoViewLayout view{make_layout(device, "TelvoViewBindGroupLayout", {matrix})};
  auto target_layout = [&](bool multisampled) {
    return make_layout(device, "TelvoViewTargetBindGroupLayout", {view_texture(0, ShaderStage::FRAGMENT, multisampled)});
  };
  auto depth_layout = [&](bool multisampled) {
    return make_layout(device, "TelvoViewAndDepthBindGroupLayout",
                       {matrix_both, view_texture(1, ShaderStage::VERTEX | ShaderStage::FRAGMENT, multisampled)});
  };
  // Multisampled first, single-sample second: the order of the struct's fields, on which
  // `for_samples` relies.
  const TelvoViewTargetLayout target{target_layout(true), target_layout(false)};
  const TelvoViewAndDepthLayout depth{depth_layout(true), depth_layout(false)};
  app.insert_resource(view);
  app.insert_resource(target);
  app.insert_resource(depth);
  render.insert_resource(view);
  render.insert_resource(target);
  render.insert_resource(depth);
  // An existing cache is kept along with its entries.
  if (!render.world().get_resource<TelvoViewBindGroupsCache>()) render.insert_resource(TelvoViewBindGroupsCache{});
  render.add_systems(kd::app::RenderSchedule,
                     KD_SYSTEM(prepare_telvo_view_bind_groups).in_set(kd::app::RenderSet::PrepareBindGroups));
}

}  // namespace kd_core::plugins::telvo_render::view
