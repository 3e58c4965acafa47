// Textures and their views, and the copy boxes and regions of texture copies.
#include <algorithm>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// Also runs for textures whose creation stopped halfway, so image and memory are tested
// separately. The image is destroyed before the memory it is bound to is given back.
TextureImpl::~TextureImpl() {
  if (!owns_image) return;
  if (image) vkDestroyImage(core->device, image, nullptr);
  if (allocation.memory) core->release(allocation);
}

// The body runs before the members are released, so the texture, and through it the device, still
// exists when the view is destroyed.
TextureViewImpl::~TextureViewImpl() {
  if (view) vkDestroyImageView(texture->core->device, view, nullptr);
}

namespace {

VkImageViewType view_type(TextureViewDimension d) {
  switch (d) {
    case TextureViewDimension::d1: return VK_IMAGE_VIEW_TYPE_1D;
    case TextureViewDimension::d2: return VK_IMAGE_VIEW_TYPE_2D;
    case TextureViewDimension::d2_array: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case TextureViewDimension::cube: return VK_IMAGE_VIEW_TYPE_CUBE;
    case TextureViewDimension::cube_array: return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    case TextureViewDimension::d3: return VK_IMAGE_VIEW_TYPE_3D;
  }
  // Reached only for a value outside the enumeration.
  return VK_IMAGE_VIEW_TYPE_2D;
}

}  // namespace
}  // namespace detail

using namespace detail;

const std::string& Texture::label() const { return impl_->desc.label; }
// An empty handle has id 0. The other getters read through impl_ directly and need a handle that
// holds a texture.
uint64_t Texture::id() const { return impl_ ? impl_->id : 0; }
Extent3d Texture::size() const { return impl_->desc.size; }
TextureFormat Texture::format() const { return impl_->desc.format; }
uint32_t Texture::mip_level_count() const { return impl_->desc.mip_level_count; }
uint32_t Texture::sample_count() const { return impl_->desc.sample_count; }
uint32_t Texture::usage() const { return impl_->desc.usage; }
TextureDimension Texture::dimension() const { return impl_->desc.dimension; }

// Validates the whole descriptor before it touches Vulkan, then creates the image, allocates and
// binds its memory and queues a clear. From the moment the image exists, an error return simply
// drops t, and its destructor frees what was made so far.
GpuResult<Texture> Device::create_texture(const TextureDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  const Limits& l = core->limits;
  const std::string& label = d.label;
  if (d.usage == 0) return Err(invalid(fmt::format("texture '{}' has no usage", label)));
  if (d.size.width == 0 || d.size.height == 0 || d.size.depth_or_array_layers == 0)
    return Err(invalid(fmt::format("texture '{}' has an empty size {}x{}x{}", label, d.size.width, d.size.height,
                                   d.size.depth_or_array_layers)));
  const uint32_t max_dim = d.dimension == TextureDimension::d1   ? l.max_texture_dimension_1d
                           : d.dimension == TextureDimension::d2 ? l.max_texture_dimension_2d
                                                                 : l.max_texture_dimension_3d;
  if (d.size.width > max_dim || d.size.height > max_dim)
    return Err(invalid(fmt::format("texture '{}' of {}x{} exceeds the largest side {}", label, d.size.width,
                                   d.size.height, max_dim)));
  // Only sides that shrink from level to level count. Array layers do not, and a 1-D texture's
  // height is ignored.
  const uint32_t largest = std::max({d.size.width, d.dimension == TextureDimension::d1 ? 1u : d.size.height,
                                     d.dimension == TextureDimension::d3 ? d.size.depth_or_array_layers : 1u});
  // Counts the halvings until the largest side reaches zero. For 256x64 the largest side is 256;
  // 256 >> 8 is 1 and 256 >> 9 is 0, so nine levels fit, the last being 1x1.
  uint32_t max_mips = 1;
  while ((largest >> max_mips) > 0) ++max_mips;
  if (d.mip_level_count == 0 || d.mip_level_count > max_mips)
    return Err(invalid(fmt::format("texture '{}': {} mip levels, at most {} fit", label, d.mip_level_count, max_mips)));
  if (!power_of_two(d.sample_count) || !l.supports_sample_count(d.sample_count))
    return Err(invalid(fmt::format("texture '{}': sample count {} is not supported", label, d.sample_count)));
  if (d.sample_count > 1 && (d.mip_level_count != 1 || d.dimension != TextureDimension::d2 ||
                             !(d.usage & TextureUsage::RENDER_ATTACHMENT) || (d.usage & TextureUsage::STORAGE_BINDING)))
    return Err(invalid(fmt::format(
        "texture '{}': a multisampled texture is 2-D, one mip level, a render attachment and not storage", label)));
  const bool depth = is_depth_format(d.format);
  if (depth && d.dimension != TextureDimension::d2)
    return Err(invalid(fmt::format("texture '{}': depth textures are 2-D", label)));

  auto t = std::make_shared<TextureImpl>();
  t->core = core;
  t->desc = d;
  // Views and buffer copies of this texture take their aspect from here.
  t->aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = d.dimension == TextureDimension::d1   ? VK_IMAGE_TYPE_1D
                 : d.dimension == TextureDimension::d2 ? VK_IMAGE_TYPE_2D
                                                       : VK_IMAGE_TYPE_3D;
  ci.format = to_vk(d.format);
  // depth_or_array_layers means depth for 3-D textures and layers for the rest, so it goes to one
  // field and the other gets 1. A 3-D 64x64x32 texture has depth 32 and one layer; a 2-D 64x64x6
  // one has depth 1 and six layers.
  ci.extent = {d.size.width, d.dimension == TextureDimension::d1 ? 1 : d.size.height,
               d.dimension == TextureDimension::d3 ? d.size.depth_or_array_layers : 1};
  ci.mipLevels = d.mip_level_count;
  ci.arrayLayers = d.dimension == TextureDimension::d3 ? 1 : d.size.depth_or_array_layers;
  // The cast works because Vulkan's sample count bits have the value of the count itself, and the
  // count was checked to be a power of two.
  ci.samples = static_cast<VkSampleCountFlagBits>(d.sample_count);
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;  // zero-initialisation clears it
  if (d.usage & TextureUsage::COPY_SRC) ci.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (d.usage & TextureUsage::TEXTURE_BINDING) ci.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (d.usage & TextureUsage::STORAGE_BINDING) ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (d.usage & TextureUsage::RENDER_ATTACHMENT)
    ci.usage |= depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // Vulkan needs this flag before a view may use a format other than the image's own, which
  // create_view allows for the formats listed here.
  if (!d.view_formats.empty()) ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  // The flag can only be given at creation, before it is known whether a cube view will be wanted,
  // so each 2-D texture with the right shape gets it: square, with at least six layers.
  if (d.dimension == TextureDimension::d2 && d.size.depth_or_array_layers >= 6 && d.size.width == d.size.height)
    ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(core->device, &ci, nullptr, &t->image);
  if (r != VK_SUCCESS) {
    // Keeps the destructor from destroying an image that was not created.
    t->image = VK_NULL_HANDLE;
    return Err(core->fail(r, "texture creation", label));
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(core->device, t->image, &req);
  auto a = core->allocate_device_local(req, true, label);
  if (!a) return Err(a.error());
  // Stored before binding, so that a failed bind still gives the memory back through the
  // destructor.
  t->allocation = *a;
  if ((r = vkBindImageMemory(core->device, t->image, a->memory, a->offset)) != VK_SUCCESS)
    return Err(core->fail(r, "texture memory binding", label));
  {
    // The clear is only queued here and not run, so creating a texture submits nothing by itself.
    // The operation is filled in before t is moved into the returned handle.
    std::lock_guard lock(core->pending_mutex);
    PendingOp op{PendingOp::Kind::clear_texture};
    op.texture = t;
    core->push_pending(std::move(op));
  }
  Texture out;
  Access::impl(out) = std::move(t);
  return out;
}

// Fills in what the descriptor leaves open from the texture, checks that the range lies inside it
// and then creates the view. Starting points are checked before the counts, because the defaults
// subtract them from the totals.
GpuResult<TextureView> Texture::create_view(const TextureViewDescriptor& v) const {
  TextureImpl& t = *impl_;
  const TextureDescriptor& d = t.desc;
  const std::string label = v.label.empty() ? d.label : v.label;
  // Another format must have been announced in view_formats when the texture was created, since
  // that list decides whether the image is made with a mutable format.
  TextureFormat format = v.format.value_or(d.format);
  if (format != d.format && std::find(d.view_formats.begin(), d.view_formats.end(), format) == d.view_formats.end())
    return Err(invalid(fmt::format("view '{}': format {} is not among the view formats of texture '{}'", label,
                                   format_name(format), d.label)));
  TextureViewDimension dim;
  if (v.dimension) {
    dim = *v.dimension;
  } else if (d.dimension == TextureDimension::d1) {
    dim = TextureViewDimension::d1;
  } else if (d.dimension == TextureDimension::d3) {
    dim = TextureViewDimension::d3;
  } else {
    // A 2-D texture with several layers is viewed as an array by default, so that all its layers
    // are reachable.
    dim = d.size.depth_or_array_layers > 1 ? TextureViewDimension::d2_array : TextureViewDimension::d2;
  }
  // The depth slices of a 3-D texture are not layers, so such a texture counts as having one.
  const uint32_t layers = d.dimension == TextureDimension::d3 ? 1 : d.size.depth_or_array_layers;
  if (v.base_mip_level >= d.mip_level_count || v.base_array_layer >= layers)
    return Err(invalid(fmt::format("view '{}' starts outside texture '{}'", label, d.label)));
  const uint32_t mips = v.mip_level_count.value_or(d.mip_level_count - v.base_mip_level);
  // Plain 1-D, 2-D and 3-D views cover one layer by default, while array views take the rest: base
  // layer 2 of 8 gives 6 layers.
  uint32_t layer_count = v.array_layer_count.value_or(
      dim == TextureViewDimension::d2 || dim == TextureViewDimension::d1 || dim == TextureViewDimension::d3
          ? 1
          : layers - v.base_array_layer);
  // A cube has exactly six faces, so the remaining layers are not the right default. If fewer than
  // six are left, the range check below refuses the view.
  if (dim == TextureViewDimension::cube && !v.array_layer_count) layer_count = 6;
  if (mips == 0 || v.base_mip_level + mips > d.mip_level_count || layer_count == 0 ||
      v.base_array_layer + layer_count > layers)
    return Err(invalid(fmt::format("view '{}' reaches past texture '{}'", label, d.label)));
  // None of the formats has a stencil part, so this aspect is refused for every texture.
  if (v.aspect == TextureAspect::stencil_only)
    return Err(invalid(fmt::format("view '{}': texture '{}' has no stencil", label, d.label)));

  auto view = std::make_shared<TextureViewImpl>();
  // The view shares ownership of its texture, so the image outlives the view even if the program
  // drops its own handle.
  view->texture = impl_;
  view->label = label;
  view->format = format;
  view->dimension = dim;
  view->base_mip = v.base_mip_level;
  view->mip_count = mips;
  view->base_layer = v.base_array_layer;
  view->layer_count = layer_count;
  // The size of the first level in view, not of the whole texture. For 1-D and 2-D textures its
  // layer count stays that of the texture, even when the view covers fewer.
  view->size = mip_size(d, v.base_mip_level);
  VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  ci.image = t.image;
  ci.viewType = view_type(dim);
  ci.format = to_vk(format);
  ci.subresourceRange = {t.aspect, v.base_mip_level, mips, v.base_array_layer, layer_count};
  VkResult r = vkCreateImageView(t.core->device, &ci, nullptr, &view->view);
  if (r != VK_SUCCESS) {
    view->view = VK_NULL_HANDLE;
    return Err(t.core->fail(r, "texture view creation", label));
  }
  TextureView out;
  Access::impl(out) = std::move(view);
  return out;
}

const std::string& TextureView::label() const { return impl_->label; }
uint64_t TextureView::id() const { return impl_ ? impl_->id : 0; }
Texture TextureView::texture() const {
  Texture t;
  Access::impl(t) = impl_->texture;
  return t;
}

/// The Vulkan copy region of a texture subresource box.
VkBufferImageCopy texture_region(const TextureImpl& t, uint32_t mip, Origin3d origin, Extent3d size,
                                 uint64_t buffer_offset, uint32_t row_texels, uint32_t image_rows) {
  // The buffer layout is given in texels and rows here, not in bytes, so a caller holding bytes
  // per row must divide by the texel size first.
  VkBufferImageCopy region{};
  region.bufferOffset = buffer_offset;
  region.bufferRowLength = row_texels;
  region.bufferImageHeight = image_rows;
  region.imageSubresource.aspectMask = t.aspect;
  region.imageSubresource.mipLevel = mip;
  // The z origin is a depth slice in a 3-D texture and an array layer otherwise. For a 2-D array,
  // z = 2 with a depth of 3 copies layers 2 to 4, each one slice deep.
  if (t.desc.dimension == TextureDimension::d3) {
    region.imageSubresource.baseArrayLayer = 0;
    region.imageSubresource.layerCount = 1;
    region.imageOffset = {static_cast<int32_t>(origin.x), static_cast<int32_t>(origin.y), static_cast<int32_t>(origin.z)};
    region.imageExtent = {size.width, size.height, size.depth_or_array_layers};
  } else {
    region.imageSubresource.baseArrayLayer = origin.z;
    region.imageSubresource.layerCount = size.depth_or_array_layers;
    region.imageOffset = {static_cast<int32_t>(origin.x), static_cast<int32_t>(origin.y), 0};
    region.imageExtent = {size.width, size.height, 1};
  }
  return region;
}

/// The size of mip level `mip` of a texture (layers are not reduced for 1-D and 2-D).
Extent3d mip_size(const TextureDescriptor& d, uint32_t mip) {
  // Each side halves per level, rounding down, but stays at least 1: 100x50 is 12x6 at level 3 and
  // 1x1 at level 7. The level must be below 32, as a larger shift of a 32-bit value is undefined.
  Extent3d e;
  e.width = std::max(1u, d.size.width >> mip);
  e.height = d.dimension == TextureDimension::d1 ? 1 : std::max(1u, d.size.height >> mip);
  e.depth_or_array_layers =
      d.dimension == TextureDimension::d3 ? std::max(1u, d.size.depth_or_array_layers >> mip) : d.size.depth_or_array_layers;
  return e;
}

/// Checks a copy box against a texture's mip level.
std::optional<std::string> check_texture_box(const TextureImpl& t, uint32_t mip, Origin3d o, Extent3d s) {
  // Comes first because mip_size shifts by the level and relies on it being in range.
  if (mip >= t.desc.mip_level_count)
    return fmt::format("mip level {} of texture '{}' does not exist ({} levels)", mip, t.desc.label,
                       t.desc.mip_level_count);
  Extent3d m = mip_size(t.desc, mip);
  // The sums are made in 64 bits. In 32 bits an origin near the maximum would wrap to a small
  // number and pass.
  if (uint64_t(o.x) + s.width > m.width || uint64_t(o.y) + s.height > m.height ||
      uint64_t(o.z) + s.depth_or_array_layers > m.depth_or_array_layers)
    return fmt::format("copy box {}x{}x{} at ({}, {}, {}) lies outside mip level {} ({}x{}x{}) of texture '{}'", s.width,
                       s.height, s.depth_or_array_layers, o.x, o.y, o.z, mip, m.width, m.height,
                       m.depth_or_array_layers, t.desc.label);
  return std::nullopt;
}

// Fills in the omitted row and image pitches as tightly packed and checks that the box fits the
// bytes available. The texel size must not be zero, because GPU buffer copies are checked by a
// remainder with it.
kd::Result<CopyLayout, std::string> check_copy_layout(uint32_t texel, Extent3d size, uint64_t offset,
                                                      std::optional<uint32_t> bytes_per_row,
                                                      std::optional<uint32_t> rows_per_image, uint64_t available,
                                                      bool gpu_buffer) {
  CopyLayout l;
  l.row_bytes = uint64_t(size.width) * texel;
  l.bytes_per_row = bytes_per_row.value_or(l.row_bytes);
  l.rows_per_image = rows_per_image.value_or(size.height);
  // Only copies with a GPU buffer have alignment rules. The pitch must be whole texels because
  // Vulkan takes it in texels, and the offset must be a multiple of both the texel size and 4:
  // offset 2 fails even for a one-byte format.
  const bool aligned = !gpu_buffer || (l.bytes_per_row % texel == 0 && offset % texel == 0 && offset % 4 == 0);
  if (l.bytes_per_row < l.row_bytes || l.rows_per_image < size.height || !aligned)
    return Err(fmt::format("layout (offset {}, {} bytes a row, {} rows an image) does not fit rows of {} bytes", offset,
                           l.bytes_per_row, l.rows_per_image, l.row_bytes));
  // An empty copy needs no bytes at all, and testing for it first keeps the subtractions below
  // from going under zero.
  const bool empty = size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0;
  // The last image needs only its used rows, and the last row only its texels, without padding. A
  // 100x10x2 copy of 4-byte texels with 512 bytes a row and 16 rows an image needs 512 * (16 + 9)
  // + 400 = 13200 bytes, not 2 * 16 * 512 = 16384.
  const uint64_t needed =
      empty ? 0
            : offset + l.bytes_per_row * (l.rows_per_image * (size.depth_or_array_layers - 1) + size.height - 1) +
                  l.row_bytes;
  if (needed > available) return Err(fmt::format("{} bytes needed, {} given", needed, available));
  return l;
}

}  // namespace kd::gpu
