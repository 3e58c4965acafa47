/*
 * Computes the size of a mip chain and wraps texels into texture assets for the two atlas kinds.
 * Both builders go through atlas_image for the shared descriptors and then set the magnification
 * and mipmap filters, which it leaves open. The texels are not measured here, so the caller has to
 * supply every level that the descriptor announces.
 */
#include "plugins/telvo_render/image.hpp"

#include <algorithm>
#include <bit>

namespace kd_core::plugins::telvo_render::image {

std::uint64_t mip_chain_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t levels) {
  std::uint64_t total = 0;
  for (std::uint32_t l = 0; l < levels; ++l) {
    // Each side halves rounding down and stops at 1, and the 64-bit cast keeps large products from
    // wrapping; 4x2 with 3 levels gives 32 + 8 + 4 = 44 bytes.
    total += std::uint64_t(std::max(1u, width >> l)) * std::max(1u, height >> l) * 4;
  }
  return total;
}

std::uint32_t full_mip_level_count(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t side = std::max({width, height, 1u});
  // 300x200 gives bit_width(300) = 9, for the sides 300, 150, 75, 37, 18, 9, 4, 2, 1; a 0x0 size
  // still gives one level.
  return std::uint32_t(std::bit_width(side));
}

namespace {

TelvoImage atlas_image(const char* texture_label, const char* sampler_label, std::uint32_t width,
                       std::uint32_t height, std::uint32_t levels, std::vector<std::uint8_t> texels) {
  using kd::gpu::FilterMode;
  TelvoImage img;
  img.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(texels));
  auto& t = img.texture_descriptor;
  t.label = texture_label;
  t.size = {width, height, 1};
  t.mip_level_count = levels;
  t.sample_count = 1;
  t.dimension = kd::gpu::TextureDimension::d2;
  t.format = kd::gpu::TextureFormat::rgba8unorm;
  t.usage = kd::gpu::TextureUsage::COPY_DST | kd::gpu::TextureUsage::TEXTURE_BINDING;
  auto& s = img.sampler_descriptor;
  s.label = sampler_label;
  s.address_mode_u = s.address_mode_v = s.address_mode_w = kd::gpu::AddressMode::clamp_to_edge;
  s.min_filter = FilterMode::linear;
  s.lod_min_clamp = 0.0f;
  // A 32-bit side has at most 32 levels, numbered 0 to 31, so this limit cuts off none.
  s.lod_max_clamp = 32.0f;
  s.anisotropy_clamp = 1;
  return img;
}

}  // namespace

TelvoImage glyph_atlas_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> texels) {
  TelvoImage img = atlas_image("TelvoMsdfTexture", "TelvoMsdfSampler", width, height, 1, std::move(texels));
  img.sampler_descriptor.mag_filter = kd::gpu::FilterMode::linear;
  img.sampler_descriptor.mipmap_filter = kd::gpu::FilterMode::nearest;
  return img;
}

TelvoImage image_atlas_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> texels) {
  TelvoImage img = atlas_image("TelvoImageTexture", "TelvoImageSampler", width, height,
                               full_mip_level_count(width, height), std::move(texels));
  img.sampler_descriptor.mag_filter = kd::gpu::FilterMode::nearest;
  img.sampler_descriptor.mipmap_filter = kd::gpu::FilterMode::linear;
  return img;
}

}  // namespace kd_core::plugins::telvo_render::image
