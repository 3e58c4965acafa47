/*
 * Gives views their depth textures in two steps: a query finds or makes one texture per render
 * target, then the components are inserted. Copies of one `ViewDepthTexture` hold the same
 * `first_use` pointer, so whichever view's pass comes first clears for the others too.
 */
#include "plugins/telvo_render/graph/depth_texture.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_target.hpp"

namespace kd_core::plugins::telvo_render::graph {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_render::graph::depth_texture"};

/// A render target as a comparable key: a window entity or an offscreen view's object.
using TargetKey = std::variant<kd::app::Entity, uint64_t>;

// The variant's alternative is part of the comparison, so a window entity never equals an
// offscreen view's id, even when the numbers agree.
TargetKey target_key(const kd::render::ExtractedCamera& camera) {
  if (const auto* e = std::get_if<kd::app::Entity>(&camera.target)) return *e;
  return std::get<kd::gpu::TextureView>(camera.target).id();
}

}  // namespace

kd::gpu::TextureDescriptor depth_texture_descriptor(uint32_t width, uint32_t height, uint32_t sample_count) {
  return {"TelvoViewDepthTexture",
          {width, height, 1},
          1,
          sample_count,
          kd::gpu::TextureDimension::d2,
          kd::gpu::TextureFormat::depth32float,
          kd::gpu::TextureUsage::TEXTURE_BINDING | kd::gpu::TextureUsage::RENDER_ATTACHMENT,
          {}};
}

void prepare_telvo_depth_textures(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  const kd::gpu::Device& device = world.resource<kd::render::RenderDevice>().device;
  auto& cache = world.resource_mut<kd::render::TextureCache>();
  std::vector<std::pair<TargetKey, ViewDepthTexture>> made;  // few targets: a list
  // Collected first and inserted after the loop, because adding components while the query runs
  // would change the storage it walks.
  std::vector<std::pair<kd::app::Entity, ViewDepthTexture>> inserts;
  for (auto [view, camera] : std::as_const(world).query<kd::render::ExtractedCamera>()) {
    const kd::render::UVec2 size = camera.physical_target_size;
    // A target without a size, such as a minimised window, gets no component, and the render node
    // then skips the view.
    if (size.x == 0 || size.y == 0) continue;
    const TargetKey key = target_key(camera);
    auto it = std::find_if(made.begin(), made.end(), [&](const auto& m) { return m.first == key; });
    if (it == made.end()) {
      auto t = cache.get(device, depth_texture_descriptor(size.x, size.y, camera.sample_count));
      if (!t) {
        log.error("no depth texture of {} x {} with {} samples: {}", size.x, size.y, camera.sample_count,
                  t.error().message);
        continue;  // the view is not drawn this frame
      }
      made.emplace_back(key, ViewDepthTexture{t->texture, t->default_view});
      // `emplace_back` may move the list's storage, so the iterator is taken anew.
      it = made.end() - 1;
    }
    inserts.emplace_back(view, it->second);  // shares the texture and its flag
  }
  for (auto& [view, depth] : inserts) world.insert(view, std::move(depth));
}

}  // namespace kd_core::plugins::telvo_render::graph
