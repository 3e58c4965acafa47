/*
 * Uploads changed images to GPU textures within a byte budget and keeps the finished view and
 * sampler pairs by image id. prepare_telvo_images drops removed images, then writes each changed
 * one at once if it asks for that and fits the budget, or else spawns a task that uploads it in
 * pieces as grants come. Both routes share the same checks, level layout and write helper. A pair
 * is stored after its last level is written, so a partly filled texture does not reach
 * RenderTelvoImages.
 */
#include "plugins/telvo_render/image_plugin.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/render_step_set.hpp"

namespace kd_core::plugins::telvo_render::image_plugin {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_render::image_plugin"};

std::string label_of(const image::TelvoImage& img) {
  return img.texture_descriptor.label.empty() ? std::string("unlabelled") : img.texture_descriptor.label;
}

}  // namespace

// A 2-D image keeps its layer count at every level, while a 3-D one halves its depth too: 8x8x4 at
// level 1 is 4x4x4 as d2 and 4x4x2 as d3. Width, and height where it is used, stop at 1, so later
// divisions by a row or slice size do not meet a zero extent.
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

// Sums the levels by the same extents that level_layouts cuts by, so data that passes a check
// against this length covers each subspan taken there. A single-sample 4x4 RGBA8 image with 3
// levels needs 64 + 16 + 4 = 84 bytes.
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

// Rounds the usable budget down to whole units, capped by what the level still lacks, but gives at
// least one unit so that a row larger than the budget still goes through. With 4096-byte units and
// 5 left, 10000 usable bytes grant 8192 and 1000 grant 4096. unit_bytes must not be zero.
std::uint64_t unit_grant(std::uint64_t usable, std::uint64_t unit_bytes, std::uint64_t units_remaining) {
  return std::max(unit_bytes, std::min(usable - usable % unit_bytes, units_remaining * unit_bytes));
}

namespace {

/// A checked image's texture, its default view and its sampler, not yet written.
struct ImageTexture {
  kd::gpu::Texture texture;
  kd::gpu::TextureView view;
  kd::gpu::Sampler sampler;
};

/// Checks the image (short data must not reach a write) and makes its texture,
/// view and sampler; nothing when any of it fails (logged).
std::optional<ImageTexture> make_image_texture(const image::TelvoImage& img, const kd::gpu::Device& device,
                                               const sampler_cache::TelvoSamplersCache& samplers) {
  const kd::gpu::TextureDescriptor& desc = img.texture_descriptor;
  auto needed = image_byte_length(desc);
  if (!needed) {
    log.error("image '{}' not uploaded: {}", label_of(img), needed.error());
    return std::nullopt;
  }
  // Longer data passes; level_layouts leaves the surplus unread.
  if (img.data->size() < *needed) {
    log.error("image '{}' not uploaded: its {} mip levels of {}x{} need {} bytes, it has {}", label_of(img),
              desc.mip_level_count, desc.size.width, desc.size.height, *needed, img.data->size());
    return std::nullopt;
  }
  auto texture = device.create_texture(desc);
  if (!texture) {
    log.error("image '{}' not uploaded: {}", label_of(img), texture.error().message);
    return std::nullopt;
  }
  auto view = texture->create_view();
  if (!view) {
    log.error("image '{}' not uploaded: {}", label_of(img), view.error().message);
    return std::nullopt;
  }
  auto sampler = samplers.get_or_create(img.sampler_descriptor, device);
  if (!sampler) {
    log.error("image '{}' not uploaded: {}", label_of(img), sampler.error().message);
    return std::nullopt;
  }
  return ImageTexture{*texture, *view, *sampler};
}

/// One level's place in the image's bytes and its unit: one texel, one row or
/// one slice, so that a row is never split.
struct LevelLayout {
  kd::gpu::Extent3d extent;
  std::span<const std::byte> bytes;
  std::uint64_t texels = 0, unit_texels = 0, texel_bytes = 0;
};

// Call this after make_image_texture has accepted the image: the texel size is dereferenced
// unchecked and the subspans assume enough data. The spans point into the image's shared bytes,
// which must outlive them.
std::vector<LevelLayout> level_layouts(const image::TelvoImage& img) {
  using kd::gpu::TextureDimension;
  const kd::gpu::TextureDescriptor& desc = img.texture_descriptor;
  const std::uint64_t texel_bytes = std::uint64_t(*kd::gpu::texel_size(desc.format)) * std::max(1u, desc.sample_count);
  const std::span<const std::byte> all = std::as_bytes(std::span(*img.data));
  std::vector<LevelLayout> out;
  std::uint64_t level_start = 0;
  for (std::uint32_t l = 0; l < desc.mip_level_count; ++l) {
    LevelLayout level;
    level.extent = mip_level_extent(desc, l);
    level.texels = std::uint64_t(level.extent.width) * level.extent.height * level.extent.depth_or_array_layers;
    level.texel_bytes = texel_bytes;
    level.bytes = all.subspan(level_start, level.texels * texel_bytes);
    level_start += level.bytes.size();
    // A 64x32 RGBA8 level in 2-D has 2048 texels in units of 64, so one unit is a 256-byte row.
    level.unit_texels = desc.dimension == TextureDimension::d1   ? 1
                        : desc.dimension == TextureDimension::d2 ? level.extent.width
                                                                 : std::uint64_t(level.extent.width) * level.extent.height;
    out.push_back(level);
  }
  return out;
}

/// Writes units [done, done + n) of level `l`; false when the queue refused (logged).
bool write_units(const kd::gpu::Queue& queue, const image::TelvoImage& img, const kd::gpu::Texture& texture,
                 std::uint32_t l, const LevelLayout& level, std::uint64_t done, std::uint32_t n) {
  using kd::gpu::TextureDimension;
  const kd::gpu::TextureDescriptor& desc = img.texture_descriptor;
  const kd::gpu::Extent3d& e = level.extent;
  kd::gpu::ImageCopyTexture dst{texture, l, {}, kd::gpu::TextureAspect::all};
  // The whole level is passed as data and this offset picks the start: with rows of 64 RGBA8
  // texels, done = 192 starts at byte 768 and row 3.
  kd::gpu::TextureDataLayout layout{done * level.texel_bytes, std::nullopt, std::nullopt};
  kd::gpu::Extent3d size;
  switch (desc.dimension) {
    // A 1-D write is a single row, so no row pitch is given.
    case TextureDimension::d1:
      dst.origin = {std::uint32_t(done), 0, 0};
      size = {n, 1, 1};
      break;
    case TextureDimension::d2:
      dst.origin = {0, std::uint32_t(done / level.unit_texels), 0};
      layout.bytes_per_row = std::uint32_t(e.width * level.texel_bytes);
      size = {e.width, n, 1};
      break;
    case TextureDimension::d3:
      dst.origin = {0, 0, std::uint32_t(done / level.unit_texels)};
      layout.bytes_per_row = std::uint32_t(e.width * level.texel_bytes);
      layout.rows_per_image = e.height;
      size = {e.width, e.height, n};
      break;
  }
  if (auto s = queue.write_texture(dst, level.bytes, layout, size); !s) {
    log.error("image '{}' not uploaded: level {}: {}", label_of(img), l, s.error().message);
    return false;
  }
  return true;
}

/// The image written whole in this frame: its bytes taken from the frame's
/// budget at once. Nothing when they do not fit (it then goes by task) or the
/// texture cannot be made (logged).
std::optional<PreparedTelvoImage> create_image_texture_now(const image::TelvoImage& img, const kd::gpu::Device& device,
                                                           const kd::gpu::Queue& queue,
                                                           const rate_limit::TelvoGpuUploadRateLimiter& limiter,
                                                           const sampler_cache::TelvoSamplersCache& samplers,
                                                           bool& failed) {
  failed = false;
  // Taking the budget first means that an image which does not fit costs no GPU objects; failed
  // stays false, which tells the caller to go on with a task.
  if (!limiter.try_take(img.bytes())) return std::nullopt;
  auto made = make_image_texture(img, device, samplers);
  if (!made) {
    failed = true;
    return std::nullopt;
  }
  const std::vector<LevelLayout> levels = level_layouts(img);
  // Each level goes in one write of all its units, which for a 2-D level is its height in rows.
  for (std::uint32_t l = 0; l < levels.size(); ++l)
    if (!write_units(queue, img, made->texture, l, levels[l], 0, std::uint32_t(levels[l].texels / levels[l].unit_texels))) {
      failed = true;
      return std::nullopt;
    }
  return PreparedTelvoImage{made->view, made->sampler};
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame: it can suspend and
// outlast the caller's variables, and the spans in levels need the image's bytes alive until the
// last write.
kd::app::Async<void> create_image_texture_task(kd::gpu::Device device, kd::gpu::Queue queue,
                                               rate_limit::TelvoGpuUploadRateLimiter limiter,
                                               sampler_cache::TelvoSamplersCache samplers,
                                               kd::app::Sender<PreparedTelvoImage> sender, image::TelvoImage img,
                                               kd::app::CancelFlag cancel) {
  auto made = make_image_texture(img, device, samplers);
  if (!made) co_return;
  const std::vector<LevelLayout> levels = level_layouts(img);
  for (std::uint32_t l = 0; l < levels.size(); ++l) {
    const LevelLayout& level = levels[l];
    const std::uint64_t unit_bytes = level.unit_texels * level.texel_bytes;
    std::uint64_t done = 0;
    while (done < level.texels) {
      // A removed image's task may be woken by the next reset: it takes no more budget.
      if (cancel.is_cancelled()) co_return;
      // This is at least 1 inside the loop, so the one-unit minimum of unit_grant cannot run past
      // the end of the level.
      const std::uint64_t units_remaining = (level.texels - done) / level.unit_texels;
      rate_limit::GrantAttempt attempt = limiter.try_request_grant(
          [&](std::uint64_t usable) { return unit_grant(usable, unit_bytes, units_remaining); });
      if (!attempt.granted) {
        // Nothing was written, so after the wait the loop checks for cancellation again and asks
        // anew from the same position.
        co_await *attempt.wait;
        continue;
      }
      const std::uint32_t n = std::uint32_t(*attempt.granted / unit_bytes);
      if (!write_units(queue, img, made->texture, l, level, done, n)) co_return;
      done += std::uint64_t(n) * level.unit_texels;
    }
  }
  (void)sender.try_send(PreparedTelvoImage{made->view, made->sampler});  // a removed image's pair is released here
  limiter.wake_up();
}

// Removals come before changes, so an id in both lists ends with its new upload. std::exchange
// empties each list as it is taken, so a recorded change is handled once.
void prepare_telvo_images(kd::app::SystemContext& ctx) {
  auto& tasks = ctx.local<PrepareTelvoImageTasks>();
  auto& changes = *ctx.world().get_resource_untracked<ChangedTelvoImages>();
  auto& stored = ctx.resource_mut<RenderTelvoImages>();
  for (ImageId id : std::exchange(changes.removed, {})) {
    // Cancelling keeps a running upload from putting the erased image back later.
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
      if (img.build_immediately) {
        bool failed = false;
        if (auto now = create_image_texture_now(img, device, queue, limiter, samplers, failed)) {
          // An older upload of this id may still be running; its result could otherwise replace
          // the newer texture in collect.
          tasks.cancel(id);
          stored.images.insert_or_assign(id, std::move(*now));
          continue;
        }
        if (failed) continue;  // logged; an older texture stays
      }
      // One slot is enough because the task sends a single result, at its end.
      auto [tx, rx] = kd::app::bounded_channel<PreparedTelvoImage>(1);
      // The handles are captured as copies and img is moved in, since the task may run after this
      // system has returned.
      auto task = pool.spawn([img = std::move(img), device, queue, limiter, samplers,
                              tx = std::move(tx)](const kd::app::CancelFlag& cancel) mutable {
        return create_image_texture_task(device, queue, limiter, samplers, std::move(tx), std::move(img), cancel);
      });
      tasks.insert(id, std::move(task), std::move(rx));
    }
  }
  // This stands outside the branch above because uploads begun in earlier frames can finish in a
  // frame with no changes.
  tasks.collect([&](ImageId id, PreparedTelvoImage p) { stored.images.insert_or_assign(id, std::move(p)); });
}

void TelvoImagePlugin::build(kd::app::App& app) {
  using image::TelvoImage;
  // Another plugin may have added the extraction already, so it is added here only when absent.
  if (!app.is_plugin_added<kd::render::ExtractAssetsPlugin<TelvoImage>>())
    app.add_plugin(kd::render::ExtractAssetsPlugin<TelvoImage>{});
  kd::app::SubApp& render = app.render_app();
  render.init_resource<RenderTelvoImages>();
  render.add_systems(kd::app::RenderSchedule, KD_SYSTEM(prepare_telvo_images).in_set(RenderStepSet::PrepareImages));
}

}  // namespace kd_core::plugins::telvo_render::image_plugin
