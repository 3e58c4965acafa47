/*
 * Answers questions about the GPU enumerations without touching a device: sizes and names of
 * formats, ready-made layout entries and blend states, and the choice of a present mode or an
 * adapter from a list. The functions keep no state and depend only on their arguments, so they can
 * be called in any order. Surface code uses the present mode choice both to create a swapchain and
 * to decide whether an existing one can stay.
 */
#include "kd/gpu/types.hpp"

#include <algorithm>

namespace kd::gpu {

// Bytes for one texel, or nothing for a value outside the enumeration, which Surface::configure
// uses to refuse such formats. The switch has no default, so compilers can warn when a new format
// is missing here.
std::optional<uint32_t> texel_size(TextureFormat format) {
  switch (format) {
    case TextureFormat::r8unorm: return 1;
    case TextureFormat::rg8unorm: return 2;
    case TextureFormat::rgba8unorm:
    case TextureFormat::rgba8unorm_srgb:
    case TextureFormat::bgra8unorm:
    case TextureFormat::bgra8unorm_srgb:
    case TextureFormat::r32uint:
    case TextureFormat::r32float:
    case TextureFormat::depth32float: return 4;
    case TextureFormat::rgba16float: return 8;
    case TextureFormat::rgba32float: return 16;
  }
  return std::nullopt;
}

bool is_depth_format(TextureFormat format) { return format == TextureFormat::depth32float; }

bool is_srgb_format(TextureFormat format) {
  return format == TextureFormat::rgba8unorm_srgb || format == TextureFormat::bgra8unorm_srgb;
}

const char* format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::r8unorm: return "r8unorm";
    case TextureFormat::rg8unorm: return "rg8unorm";
    case TextureFormat::rgba8unorm: return "rgba8unorm";
    // The sRGB names are written with a hyphen, unlike the enumerators, so they cannot be matched
    // against the identifiers.
    case TextureFormat::rgba8unorm_srgb: return "rgba8unorm-srgb";
    case TextureFormat::bgra8unorm: return "bgra8unorm";
    case TextureFormat::bgra8unorm_srgb: return "bgra8unorm-srgb";
    case TextureFormat::r32uint: return "r32uint";
    case TextureFormat::r32float: return "r32float";
    case TextureFormat::rgba16float: return "rgba16float";
    case TextureFormat::rgba32float: return "rgba32float";
    case TextureFormat::depth32float: return "depth32float";
  }
  return "?";
}

uint32_t vertex_format_size(VertexFormat format) {
  switch (format) {
    case VertexFormat::uint8x2:
    case VertexFormat::unorm8x2: return 2;
    case VertexFormat::uint8x4:
    case VertexFormat::unorm8x4:
    case VertexFormat::uint16x2:
    case VertexFormat::float16x2:
    case VertexFormat::float32:
    case VertexFormat::uint32:
    case VertexFormat::sint32: return 4;
    case VertexFormat::uint16x4:
    case VertexFormat::float16x4:
    case VertexFormat::float32x2:
    case VertexFormat::uint32x2:
    case VertexFormat::sint32x2: return 8;
    // Three components take 12 bytes, with no padding to 16.
    case VertexFormat::float32x3:
    case VertexFormat::uint32x3:
    case VertexFormat::sint32x3: return 12;
    case VertexFormat::float32x4:
    case VertexFormat::uint32x4:
    case VertexFormat::sint32x4: return 16;
  }
  // Zero marks an unknown format; a caller that adds up offsets has to check for it, or two
  // attributes would overlap.
  return 0;
}

// Like the two factories below, it sets kind and the one member that goes with it. The other
// members keep their defaults and mean nothing for this kind.
BindGroupLayoutEntry BindGroupLayoutEntry::make_buffer(uint32_t binding, uint32_t visibility, BufferBindingType type,
                                                       bool dynamic_offset, uint64_t min_size) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.kind = BindingKind::buffer;
  e.buffer = {type, dynamic_offset, min_size};
  return e;
}

BindGroupLayoutEntry BindGroupLayoutEntry::make_sampler(uint32_t binding, uint32_t visibility,
                                                        SamplerBindingType type) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.kind = BindingKind::sampler;
  e.sampler = {type};
  return e;
}

BindGroupLayoutEntry BindGroupLayoutEntry::make_texture(uint32_t binding, uint32_t visibility,
                                                        TextureSampleType sample_type, TextureViewDimension dim,
                                                        bool multisampled) {
  BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.kind = BindingKind::texture;
  e.texture = {sample_type, dim, multisampled};
  return e;
}

// Expects colour already multiplied by alpha. Half-transparent red (0.5, 0, 0, 0.5) over opaque
// blue gives (0.5, 0, 0.5, 1).
BlendState BlendState::premultiplied_alpha() {
  BlendComponent c{BlendFactor::one, BlendFactor::one_minus_src_alpha, BlendOperation::add};
  return {c, c};
}

// For colour not yet multiplied by alpha: (1, 0, 0, 0.5) over opaque blue also gives (0.5, 0, 0.5,
// 1). Alpha uses factor one because multiplying it by itself would give 0.25 + 0.5 = 0.75 and
// leave the result partly transparent.
BlendState BlendState::alpha_blending() {
  return {{BlendFactor::src_alpha, BlendFactor::one_minus_src_alpha, BlendOperation::add},
          {BlendFactor::one, BlendFactor::one_minus_src_alpha, BlendOperation::add}};
}

const char* present_mode_name(PresentMode mode) {
  switch (mode) {
    case PresentMode::auto_vsync: return "auto-vsync";
    case PresentMode::auto_no_vsync: return "auto-no-vsync";
    case PresentMode::fifo: return "fifo";
    case PresentMode::fifo_relaxed: return "fifo-relaxed";
    case PresentMode::immediate: return "immediate";
    case PresentMode::mailbox: return "mailbox";
  }
  return "?";
}

// Turns a wish into a concrete mode, so the result is not one of the automatic ones. FIFO is
// returned without looking it up, even for an empty list, since Vulkan has it on every surface.
PresentMode resolve_present_mode(PresentMode wanted, const std::vector<PresentMode>& available) {
  auto has = [&](PresentMode m) { return std::find(available.begin(), available.end(), m) != available.end(); };
  switch (wanted) {
    // Vertical sync: FIFO relaxed where offered (a late frame tears rather
    // than waits a whole refresh), else FIFO, which every surface has.
    case PresentMode::auto_vsync: return has(PresentMode::fifo_relaxed) ? PresentMode::fifo_relaxed : PresentMode::fifo;
    // No vertical sync: immediate has the least latency; mailbox never tears.
    case PresentMode::auto_no_vsync:
      if (has(PresentMode::immediate)) return PresentMode::immediate;
      if (has(PresentMode::mailbox)) return PresentMode::mailbox;
      return PresentMode::fifo;
    // An explicit mode that is not offered becomes FIFO silently; a caller that cares has to
    // compare the result with its wish.
    default: return has(wanted) ? wanted : PresentMode::fifo;
  }
}

// Returns the index of the best candidate, or nothing when none has a listed backend. The device
// kind outweighs the order of the backends: a discrete GPU on the second backend beats an
// integrated one on the first. Within the same kind and backend the earliest candidate wins.
std::optional<size_t> choose_adapter(const std::vector<AdapterCandidate>& candidates,
                                     const std::vector<Backend>& backends, PowerPreference power) {
  std::vector<DeviceType> kinds{DeviceType::discrete_gpu, DeviceType::integrated_gpu, DeviceType::other,
                                DeviceType::virtual_gpu, DeviceType::cpu};
  // Low power only swaps the first two kinds, so an integrated GPU is preferred but a discrete one
  // is still taken before the remaining kinds.
  if (power == PowerPreference::low_power) std::swap(kinds[0], kinds[1]);
  for (DeviceType kind : kinds) {
    for (Backend backend : backends) {
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].backend == backend && candidates[i].device_type == kind) return i;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kd::gpu
