#pragma once
// The texture asset: texels of every mip level with the texture and sampler
// descriptions that create it. Glyph atlases and image atlases are the two
// kinds the document side builds.
#include <cstdint>
#include <memory>
#include <vector>

#include "kd/gpu/types.hpp"

namespace kd_core::plugins::telvo_render::image {

/// RGBA8 texels, level 0 first, rows and levels packed without gaps; copies share them.
struct TelvoImage {
  std::shared_ptr<const std::vector<std::uint8_t>> data = std::make_shared<const std::vector<std::uint8_t>>();
  kd::gpu::TextureDescriptor texture_descriptor;
  kd::gpu::SamplerDescriptor sampler_descriptor;
  /// Upload it in the frame its change is seen when the frame's budget holds
  /// it, rather than on an upload task.
  bool build_immediately = false;

  std::uint32_t width() const { return texture_descriptor.size.width; }
  std::uint32_t height() const { return texture_descriptor.size.height; }
  std::uint64_t bytes() const { return data->size(); }
  /// True without pixel bytes: the render side then treats it as removed.
  bool empty() const { return data->empty(); }
};

/// Bytes of an RGBA8 2-D chain of `levels` levels from width x height.
std::uint64_t mip_chain_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t levels);
/// The number of levels of a full chain: floor(log2(max(w, h))) + 1.
std::uint32_t full_mip_level_count(std::uint32_t width, std::uint32_t height);

/// A glyph atlas: one level, linear filtering (the shader reads distances).
TelvoImage glyph_atlas_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> texels);
/// An image atlas: a full mip chain in `texels`, nearest magnification.
TelvoImage image_atlas_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> texels);

}  // namespace kd_core::plugins::telvo_render::image
