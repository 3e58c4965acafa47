// Samplers.


#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// The handle is still null when vkCreateSampler failed and create_sampler drops the half-built
// object, so nothing is destroyed then.
SamplerImpl::~SamplerImpl() {
  if (sampler) vkDestroySampler(core->device, sampler, nullptr);
}

}  // namespace detail

using namespace detail;

namespace {

VkSamplerAddressMode to_vk(AddressMode m) {
  switch (m) {
    case AddressMode::clamp_to_edge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::mirror_repeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case AddressMode::clamp_to_border: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  }
  // Reached only by a value that matches no case above; it keeps the result defined by falling
  // back to clamping.
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

}  // namespace

// Needs a non-empty handle, because impl_ is dereferenced directly; id() below accepts an empty
// one and reports 0.
const std::string& Sampler::label() const { return impl_->desc.label; }
uint64_t Sampler::id() const { return impl_ ? impl_->id : 0; }

// Checks the descriptor before it calls Vulkan, so a refused one creates nothing, and each error
// carries the sampler's label.
GpuResult<Sampler> Device::create_sampler(const SamplerDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  // Equal clamps pass: 0..0 pins sampling to the base level, while 2..1 is refused.
  if (d.lod_min_clamp < 0 || d.lod_max_clamp < d.lod_min_clamp)
    return Err(invalid(fmt::format("sampler '{}': LOD clamps {}..{} are invalid", d.label, d.lod_min_clamp,
                                   d.lod_max_clamp)));
  if (d.anisotropy_clamp == 0) return Err(invalid(fmt::format("sampler '{}': anisotropy clamp 0", d.label)));
  if (d.anisotropy_clamp > 1 && (d.mag_filter != FilterMode::linear || d.min_filter != FilterMode::linear ||
                                 d.mipmap_filter != FilterMode::linear))
    return Err(invalid(fmt::format("sampler '{}': anisotropic filtering needs linear filters", d.label)));
  VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  ci.magFilter = d.mag_filter == FilterMode::linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.minFilter = d.min_filter == FilterMode::linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.mipmapMode = d.mipmap_filter == FilterMode::linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = to_vk(d.address_mode_u);
  ci.addressModeV = to_vk(d.address_mode_v);
  ci.addressModeW = to_vk(d.address_mode_w);
  ci.minLod = d.lod_min_clamp;
  ci.maxLod = d.lod_max_clamp;
  // A clamp of 1 means no anisotropy. Vulkan forbids anisotropyEnable unless the device feature is
  // enabled, so without it a larger clamp is dropped quietly and the sampler is still made.
  if (d.anisotropy_clamp > 1 && core->features.sampler_anisotropy) {
    ci.anisotropyEnable = VK_TRUE;
    ci.maxAnisotropy = d.anisotropy_clamp;
  }
  if (d.compare) {
    ci.compareEnable = VK_TRUE;
    ci.compareOp = to_vk(*d.compare);
  }
  // Left unset, the field keeps its zero value, which is transparent black. Vulkan reads it only
  // where an address mode clamps to the border.
  if (d.border_color) {
    ci.borderColor = *d.border_color == SamplerBorderColor::opaque_black   ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                     : *d.border_color == SamplerBorderColor::opaque_white ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                                                                           : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  }
  auto s = std::make_shared<SamplerImpl>();
  s->core = core;
  s->desc = d;
  VkResult r = vkCreateSampler(core->device, &ci, nullptr, &s->sampler);
  if (r != VK_SUCCESS) {
    // Reset before s goes out of scope, so that the destructor does not destroy a handle from a
    // failed call.
    s->sampler = VK_NULL_HANDLE;
    return Err(core->fail(r, "sampler creation", d.label));
  }
  Sampler out;
  Access::impl(out) = std::move(s);
  return out;
}

}  // namespace kd::gpu
