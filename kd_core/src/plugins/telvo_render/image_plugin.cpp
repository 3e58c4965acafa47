#include "plugins/telvo_render/image_plugin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"

namespace kd_core::plugins::telvo_render::image_plugin {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_render::image_plugin"};

std::string label_of(const image::TelvoImage& img) {
  return img.texture_descriptor.label.empty() ? std::string("unlabelled") : img.texture_descriptor.label;
}

}  // namespace

kd::gpu::Extent3d mip_level_extent(const kd::gpu::TextureDescriptor& d, std::uint32_t l) {
  using kd::gpu::TextureDimension;
  const std::uint32_t w = std::max(1u, d.size.width >> l);
  switch (d.dimension) {
    case TextureDimension::d1: return {w, 1, 1};
    case TextureDimension::d2: return {w, std::max(1u, d.size.height >> l), std::max(1u, d.size.depth_or_array_layers)};
    case TextureDimension::d3:
      return {w, std::max(1u, d.size.height >> l), std::max(1u, d.size.depth_or_array_layers >> l)};
  }
  return {w, 1, 1};
}

kd::Result<std::uint64_t, std::string> image_byte_length(const kd::gpu::TextureDescriptor& d) {
  const std::optional<std::uint32_t> texel = kd::gpu::texel_size(d.format);
  if (!texel) return kd::Err{fmt::format("format {} has no single texel size", kd::gpu::format_name(d.format))};
  if (d.dimension == kd::gpu::TextureDimension::d2 && d.size.depth_or_array_layers > 1)
    return kd::Err{fmt::format("{} array layers; only single-layer 2-D images are uploaded", d.size.depth_or_array_layers)};
  std::uint64_t total = 0;
  for (std::uint32_t l = 0; l < d.mip_level_count; ++l) {
    const kd::gpu::Extent3d e = mip_level_extent(d, l);
    total += std::uint64_t(e.width) * e.height * e.depth_or_array_layers * *texel * std::max(1u, d.sample_count);
  }
  return total;
}

std::uint64_t unit_grant(std::uint64_t usable, std::uint64_t unit_bytes, std::uint64_t units_remaining) {
  return std::max(unit_bytes, std::min(usable - usable % unit_bytes, units_remaining * unit_bytes));
}

kd::app::Async<void> create_image_texture_task(kd::gpu::Device device, kd::gpu::Queue queue,
                                               rate_limit::TelvoGpuUploadRateLimiter limiter,
                                               sampler_cache::TelvoSamplersCache samplers,
                                               kd::app::Sender<PreparedTelvoImage> sender, image::TelvoImage img) {
  using kd::gpu::TextureDimension;
  const kd::gpu::TextureDescriptor& desc = img.texture_descriptor;
  // Checked before anything is made: short data must not reach a write.
  auto needed = image_byte_length(desc);
  if (!needed) {
    log.error("image '{}' not uploaded: {}", label_of(img), needed.error());
    co_return;
  }
  if (img.data->size() < *needed) {
    log.error("image '{}' not uploaded: its {} mip levels of {}x{} need {} bytes, it has {}", label_of(img),
              desc.mip_level_count, desc.size.width, desc.size.height, *needed, img.data->size());
    co_return;
  }
  auto texture = device.create_texture(desc);
  if (!texture) {
    log.error("image '{}' not uploaded: {}", label_of(img), texture.error().message);
    co_return;
  }
  auto view = texture->create_view();
  if (!view) {
    log.error("image '{}' not uploaded: {}", label_of(img), view.error().message);
    co_return;
  }
  auto sampler = samplers.get_or_create(img.sampler_descriptor, device);
  if (!sampler) {
    log.error("image '{}' not uploaded: {}", label_of(img), sampler.error().message);
    co_return;
  }

  const std::uint64_t texel_bytes = std::uint64_t(*kd::gpu::texel_size(desc.format)) * std::max(1u, desc.sample_count);
  const std::span<const std::byte> all = std::as_bytes(std::span(*img.data));
  std::uint64_t level_start = 0;
  for (std::uint32_t l = 0; l < desc.mip_level_count; ++l) {
    const kd::gpu::Extent3d e = mip_level_extent(desc, l);
    const std::uint64_t texels = std::uint64_t(e.width) * e.height * e.depth_or_array_layers;
    const std::span<const std::byte> level = all.subspan(level_start, texels * texel_bytes);
    level_start += level.size();
    // One texel, one row or one slice per unit, so a row is never split.
    const std::uint64_t unit_texels = desc.dimension == TextureDimension::d1   ? 1
                                      : desc.dimension == TextureDimension::d2 ? e.width
                                                                               : std::uint64_t(e.width) * e.height;
    const std::uint64_t unit_bytes = unit_texels * texel_bytes;
    std::uint64_t done = 0;
    while (done < texels) {
      const std::uint64_t units_remaining = (texels - done) / unit_texels;
      rate_limit::GrantAttempt attempt = limiter.try_request_grant(
          [&](std::uint64_t usable) { return unit_grant(usable, unit_bytes, units_remaining); });
      if (!attempt.granted) {
        co_await *attempt.wait;
        continue;
      }
      const std::uint32_t n = std::uint32_t(*attempt.granted / unit_bytes);
      kd::gpu::ImageCopyTexture dst{*texture, l, {}, kd::gpu::TextureAspect::all};
      kd::gpu::TextureDataLayout layout{done * texel_bytes, std::nullopt, std::nullopt};
      kd::gpu::Extent3d size;
      switch (desc.dimension) {
        case TextureDimension::d1:
          dst.origin = {std::uint32_t(done), 0, 0};
          size = {n, 1, 1};
          break;
        case TextureDimension::d2:
          dst.origin = {0, std::uint32_t(done / unit_texels), 0};
          layout.bytes_per_row = std::uint32_t(e.width * texel_bytes);
          size = {e.width, n, 1};
          break;
        case TextureDimension::d3:
          dst.origin = {0, 0, std::uint32_t(done / unit_texels)};
          layout.bytes_per_row = std::uint32_t(e.width * texel_bytes);
          layout.rows_per_image = e.height;
          size = {e.width, e.height, n};
          break;
      }
      if (auto s = queue.write_texture(dst, level, layout, size); !s) {
        log.error("image '{}' not uploaded: level {}: {}", label_of(img), l, s.error().message);
        co_return;
      }
      done += std::uint64_t(n) * unit_texels;
    }
  }
  (void)sender.try_send(PreparedTelvoImage{*view, *sampler});  // a removed image's pair is released here
  limiter.wake_up();
}

void prepare_telvo_images(kd::app::SystemContext& ctx) {
  auto& tasks = ctx.local<PrepareTelvoImageTasks>();
  auto& changes = *ctx.world().get_resource_untracked<ChangedTelvoImages>();
  auto& stored = ctx.resource_mut<RenderTelvoImages>();
  for (ImageId id : std::exchange(changes.removed, {})) {
    tasks.cancel(id);
    stored.images.erase(id);
  }
  if (!changes.changed.empty()) {
    const auto& device = ctx.resource<kd::render::RenderDevice>().device;
    const auto& queue = ctx.resource<kd::render::RenderQueue>().queue;
    const auto& limiter = ctx.resource<rate_limit::TelvoGpuUploadRateLimiter>();
    const auto& samplers = ctx.resource<sampler_cache::TelvoSamplersCache>();
    kd::app::TaskPool& pool = kd::app::AsyncComputeTaskPool::get();
    for (auto& [id, img] : std::exchange(changes.changed, {})) {
      auto [tx, rx] = kd::app::bounded_channel<PreparedTelvoImage>(1);
      auto task = pool.spawn([img = std::move(img), device, queue, limiter, samplers, tx = std::move(tx)]() mutable {
        return create_image_texture_task(device, queue, limiter, samplers, std::move(tx), std::move(img));
      });
      tasks.insert(id, std::move(task), std::move(rx));
    }
  }
  tasks.collect([&](ImageId id, PreparedTelvoImage p) { stored.images.insert_or_assign(id, std::move(p)); });
}

void TelvoImagePlugin::build(kd::app::App& app) {
  using image::TelvoImage;
  if (!app.is_plugin_added<kd::render::ExtractAssetsPlugin<TelvoImage>>())
    app.add_plugin(kd::render::ExtractAssetsPlugin<TelvoImage>{});
  kd::app::SubApp& render = app.render_app();
  render.init_resource<RenderTelvoImages>();
  render.add_systems(kd::app::RenderSchedule, KD_SYSTEM(prepare_telvo_images).in_set(RenderStepSet::PrepareImages));
}

}  // namespace kd_core::plugins::telvo_render::image_plugin
