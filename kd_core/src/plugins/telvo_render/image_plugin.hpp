#pragma once
// Images on the GPU: every `TelvoImage` of the main world becomes a texture
// with its default view and a shared sampler, made on an upload task that
// writes the mip levels in whole rows under the upload budget, or, for an
// image marked `build_immediately` that what is left of the frame's budget
// holds, made and written in the frame its change is seen. The result is a
// `PreparedTelvoImage` in `RenderTelvoImages`. A changed image keeps its older
// texture until the newer one is done; a removed one loses texture and task at
// once. Bad pixel data (shorter than its levels, a format without a texel size)
// and any failed creation or write are logged once; the task then sends nothing
// and the image keeps what it had.
//
//   if (const PreparedTelvoImage* img = images.get(handle.id()))
//     entries = {make_texture(0, img->texture_view), make_sampler(1, img->sampler)};
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "kd/app/app.hpp"
#include "kd/app/cancel_flag.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/render_assets.hpp"
#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/rate_limit.hpp"
#include "plugins/telvo_render/sampler_cache.hpp"
#include "plugins/telvo_render/upload_tasks.hpp"

namespace kd_core::plugins::telvo_render::image_plugin {

using ImageId = kd::app::AssetId<image::TelvoImage>;

/// A finished texture: its default view (which keeps the texture alive) and
/// the sampler shared by every image of equal sampler settings.
struct PreparedTelvoImage {
  kd::gpu::TextureView texture_view;
  kd::gpu::Sampler sampler;
};

/// The finished textures by asset id (render world).
struct RenderTelvoImages {
  std::unordered_map<ImageId, PreparedTelvoImage> images;
  /// The image, or nullptr while its first texture is not done.
  const PreparedTelvoImage* get(ImageId id) const {
    auto it = images.find(id);
    return it == images.end() ? nullptr : &it->second;
  }
};

/// This frame's changed and removed images (render world).
using ChangedTelvoImages = kd::render::ExtractedAssets<image::TelvoImage>;
/// The prepare system's own in-flight uploads.
using PrepareTelvoImageTasks = PendingUploads<ImageId, PreparedTelvoImage>;

/// Width, height and depth (or layers) of mip level `level`.
kd::gpu::Extent3d mip_level_extent(const kd::gpu::TextureDescriptor& desc, std::uint32_t level);

/// The pixel bytes all levels need, or why the image cannot be uploaded.
kd::Result<std::uint64_t, std::string> image_byte_length(const kd::gpu::TextureDescriptor& desc);

/// The whole-unit grant rule: as many units as fit in `usable`, no more than
/// remain, at least one.
std::uint64_t unit_grant(std::uint64_t usable, std::uint64_t unit_bytes, std::uint64_t units_remaining);

/// The upload task: texture, view, sampler, every level in budgeted writes,
/// then one send and a wake-up. It stops, writing nothing more, once `cancel`
/// rises (the image was removed or replaced).
kd::app::Async<void> create_image_texture_task(kd::gpu::Device device, kd::gpu::Queue queue,
                                               rate_limit::TelvoGpuUploadRateLimiter limiter,
                                               sampler_cache::TelvoSamplersCache samplers,
                                               kd::app::Sender<PreparedTelvoImage> sender, image::TelvoImage image,
                                               kd::app::CancelFlag cancel = {});

/// Render system in `PrepareImages`: removals, changes (a task each), collection.
void prepare_telvo_images(kd::app::SystemContext& ctx);

/// Extracts and prepares `TelvoImage`.
class TelvoImagePlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::image_plugin
