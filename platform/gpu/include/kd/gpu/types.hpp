#pragma once
// Plain descriptions of the GPU layer: formats, usages, limits and the
// descriptors that create objects. Values and names follow the WebGPU model so
// that code written against that model reads the same here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kd/result.hpp"

namespace kd::gpu {

/// What went wrong in a call of the layer; `message` names the object's label.
struct GpuError {
  enum class Kind : uint8_t {
    validation,     ///< invalid use of the layer; nothing was done
    out_of_memory,  ///< the device had no memory for the object
    no_adapter,     ///< no GPU matched the request
    surface_outdated,
    surface_lost,
    timeout,
    device_lost,  ///< the GPU stopped working; the device is of no further use
    internal,     ///< the driver reported an unexpected failure
  };
  Kind kind = Kind::validation;
  std::string message;
};

template <class T>
using GpuResult = kd::Result<T, GpuError>;
using GpuStatus = kd::Status<GpuError>;

/// GPU back ends that can be asked for; only Vulkan has adapters on Linux.
enum class Backend : uint8_t { vulkan, dx12, metal };
/// The kind of an adapter, in the order adapters are preferred.
enum class DeviceType : uint8_t { discrete_gpu, integrated_gpu, other, virtual_gpu, cpu };
enum class PowerPreference : uint8_t { high_performance, low_power };

/// Device limits under their WebGPU names.
struct Limits {
  uint32_t max_texture_dimension_1d = 0;
  uint32_t max_texture_dimension_2d = 0;
  uint32_t max_texture_dimension_3d = 0;
  uint32_t max_texture_array_layers = 0;
  uint32_t max_bind_groups = 0;
  uint32_t max_uniform_buffer_binding_size = 0;
  uint32_t max_storage_buffer_binding_size = 0;
  uint32_t min_uniform_buffer_offset_alignment = 0;
  uint32_t min_storage_buffer_offset_alignment = 0;
  uint32_t max_vertex_buffers = 0;
  uint32_t max_vertex_attributes = 0;
  uint32_t max_color_attachments = 0;
  uint64_t max_buffer_size = 0;
  /// Bit n set: sample count 2^n works for colour and depth targets alike.
  uint32_t supported_sample_counts = 1;
  bool supports_sample_count(uint32_t count) const { return (supported_sample_counts & count) != 0; }
};

/// Optional device features the layer turns on when the adapter has them.
struct Features {
  bool fragment_stores_and_atomics = false;
  bool robust_buffer_access = false;
  bool non_solid_fill = false;  ///< line and point polygon modes
  bool sample_rate_shading = false;
  bool sampler_anisotropy = false;
};

/// What an adapter is.
struct AdapterInfo {
  std::string name;
  uint32_t vendor = 0;
  uint32_t device = 0;
  DeviceType device_type = DeviceType::other;
  Backend backend = Backend::vulkan;
};

/// Buffer usage bits (WebGPU values).
struct BufferUsage {
  static constexpr uint32_t MAP_READ = 0x0001;
  static constexpr uint32_t MAP_WRITE = 0x0002;
  static constexpr uint32_t COPY_SRC = 0x0004;
  static constexpr uint32_t COPY_DST = 0x0008;
  static constexpr uint32_t INDEX = 0x0010;
  static constexpr uint32_t VERTEX = 0x0020;
  static constexpr uint32_t UNIFORM = 0x0040;
  static constexpr uint32_t STORAGE = 0x0080;
  static constexpr uint32_t INDIRECT = 0x0100;
};

/// Texture usage bits (WebGPU values).
struct TextureUsage {
  static constexpr uint32_t COPY_SRC = 0x01;
  static constexpr uint32_t COPY_DST = 0x02;
  static constexpr uint32_t TEXTURE_BINDING = 0x04;
  static constexpr uint32_t STORAGE_BINDING = 0x08;
  static constexpr uint32_t RENDER_ATTACHMENT = 0x10;
};

/// Shader stage bits of a binding's visibility.
struct ShaderStage {
  static constexpr uint32_t VERTEX = 0x1;
  static constexpr uint32_t FRAGMENT = 0x2;
  static constexpr uint32_t COMPUTE = 0x4;
};

/// Colour channel bits of a target's write mask.
struct ColorWrites {
  static constexpr uint32_t RED = 0x1;
  static constexpr uint32_t GREEN = 0x2;
  static constexpr uint32_t BLUE = 0x4;
  static constexpr uint32_t ALPHA = 0x8;
  static constexpr uint32_t ALL = 0xF;
};

/// The texel formats the layer offers.
enum class TextureFormat : uint8_t {
  r8unorm,
  rg8unorm,
  rgba8unorm,
  rgba8unorm_srgb,
  bgra8unorm,
  bgra8unorm_srgb,
  r32uint,
  r32float,
  rgba16float,
  rgba32float,
  depth32float,
};

/// The bytes of one texel, for formats that have a single texel size.
std::optional<uint32_t> texel_size(TextureFormat format);
bool is_depth_format(TextureFormat format);
bool is_srgb_format(TextureFormat format);
const char* format_name(TextureFormat format);

enum class TextureDimension : uint8_t { d1, d2, d3 };
enum class TextureViewDimension : uint8_t { d1, d2, d2_array, cube, cube_array, d3 };
enum class TextureAspect : uint8_t { all, stencil_only, depth_only };

/// A size in texels.
struct Extent3d {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth_or_array_layers = 1;
  bool operator==(const Extent3d&) const = default;
};

/// A texel position.
struct Origin3d {
  uint32_t x = 0, y = 0, z = 0;
};

/// How a buffer is made; its bytes start as zeros.
struct BufferDescriptor {
  std::string label;
  uint64_t size = 0;
  uint32_t usage = 0;
  bool mapped_at_creation = false;
};

/// How a texture is made; its texels start as zeros.
struct TextureDescriptor {
  std::string label;
  Extent3d size;
  uint32_t mip_level_count = 1;
  uint32_t sample_count = 1;
  TextureDimension dimension = TextureDimension::d2;
  TextureFormat format = TextureFormat::rgba8unorm;
  uint32_t usage = 0;
  std::vector<TextureFormat> view_formats;
};

/// Which part of a texture a view shows; unset fields take the whole texture.
struct TextureViewDescriptor {
  std::string label;
  std::optional<TextureFormat> format;
  std::optional<TextureViewDimension> dimension;
  TextureAspect aspect = TextureAspect::all;
  uint32_t base_mip_level = 0;
  std::optional<uint32_t> mip_level_count;
  uint32_t base_array_layer = 0;
  std::optional<uint32_t> array_layer_count;
};

enum class AddressMode : uint8_t { clamp_to_edge, repeat, mirror_repeat, clamp_to_border };
enum class FilterMode : uint8_t { nearest, linear };
enum class CompareFunction : uint8_t { never, less, equal, less_equal, greater, not_equal, greater_equal, always };
enum class SamplerBorderColor : uint8_t { transparent_black, opaque_black, opaque_white };

/// Filtering, addressing and LOD range of a sampler.
struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::clamp_to_edge;
  AddressMode address_mode_v = AddressMode::clamp_to_edge;
  AddressMode address_mode_w = AddressMode::clamp_to_edge;
  FilterMode mag_filter = FilterMode::nearest;
  FilterMode min_filter = FilterMode::nearest;
  FilterMode mipmap_filter = FilterMode::nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  std::optional<CompareFunction> compare;
  uint16_t anisotropy_clamp = 1;
  std::optional<SamplerBorderColor> border_color;
  bool operator==(const SamplerDescriptor&) const = default;
};

enum class BufferBindingType : uint8_t { uniform, storage, read_only_storage };
enum class SamplerBindingType : uint8_t { filtering, non_filtering, comparison };
enum class TextureSampleType : uint8_t { float_filterable, float_unfilterable, depth, sint, uint };

/// A buffer binding: uniform or storage, dynamic offset, smallest size.
struct BufferBindingLayout {
  BufferBindingType type = BufferBindingType::uniform;
  bool has_dynamic_offset = false;
  uint64_t min_binding_size = 0;  ///< 0: no minimum
  bool operator==(const BufferBindingLayout&) const = default;
};
/// A sampler binding.
struct SamplerBindingLayout {
  SamplerBindingType type = SamplerBindingType::filtering;
  bool operator==(const SamplerBindingLayout&) const = default;
};
/// A sampled texture binding.
struct TextureBindingLayout {
  TextureSampleType sample_type = TextureSampleType::float_filterable;
  TextureViewDimension view_dimension = TextureViewDimension::d2;
  bool multisampled = false;
  bool operator==(const TextureBindingLayout&) const = default;
};

enum class BindingKind : uint8_t { buffer, sampler, texture };

/// One binding of a bind group layout.
struct BindGroupLayoutEntry {
  uint32_t binding = 0;
  uint32_t visibility = 0;
  BindingKind kind = BindingKind::buffer;
  BufferBindingLayout buffer;    ///< when kind is buffer
  SamplerBindingLayout sampler;  ///< when kind is sampler
  TextureBindingLayout texture;  ///< when kind is texture
  bool operator==(const BindGroupLayoutEntry&) const = default;

  static BindGroupLayoutEntry make_buffer(uint32_t binding, uint32_t visibility, BufferBindingType type,
                                          bool dynamic_offset = false, uint64_t min_size = 0);
  static BindGroupLayoutEntry make_sampler(uint32_t binding, uint32_t visibility,
                                           SamplerBindingType type = SamplerBindingType::filtering);
  static BindGroupLayoutEntry make_texture(uint32_t binding, uint32_t visibility,
                                           TextureSampleType sample_type = TextureSampleType::float_filterable,
                                           TextureViewDimension dim = TextureViewDimension::d2,
                                           bool multisampled = false);
};

enum class VertexFormat : uint8_t {
  uint8x2, uint8x4, unorm8x2, unorm8x4, uint16x2, uint16x4, float16x2, float16x4,
  float32, float32x2, float32x3, float32x4, uint32, uint32x2, uint32x3, uint32x4,
  sint32, sint32x2, sint32x3, sint32x4,
};
uint32_t vertex_format_size(VertexFormat format);

enum class VertexStepMode : uint8_t { vertex, instance };

/// One attribute of a vertex buffer.
struct VertexAttribute {
  VertexFormat format = VertexFormat::float32;
  uint64_t offset = 0;
  uint32_t shader_location = 0;
};

/// The stride, step mode and attributes of one vertex buffer.
struct VertexBufferLayout {
  uint64_t array_stride = 0;
  VertexStepMode step_mode = VertexStepMode::vertex;
  std::vector<VertexAttribute> attributes;
};

enum class PrimitiveTopology : uint8_t { point_list, line_list, line_strip, triangle_list, triangle_strip };
enum class IndexFormat : uint8_t { uint16, uint32 };
enum class FrontFace : uint8_t { ccw, cw };
enum class CullMode : uint8_t { none, front, back };
enum class PolygonMode : uint8_t { fill, line, point };

/// How vertices form primitives and how they are rasterized.
struct PrimitiveState {
  PrimitiveTopology topology = PrimitiveTopology::triangle_list;
  std::optional<IndexFormat> strip_index_format;
  FrontFace front_face = FrontFace::ccw;
  CullMode cull_mode = CullMode::none;
  bool unclipped_depth = false;
  PolygonMode polygon_mode = PolygonMode::fill;
  bool conservative = false;
};

enum class StencilOperation : uint8_t { keep, zero, replace, invert, increment_clamp, decrement_clamp, increment_wrap, decrement_wrap };

/// Stencil test and operations of one face.
struct StencilFaceState {
  CompareFunction compare = CompareFunction::always;
  StencilOperation fail_op = StencilOperation::keep;
  StencilOperation depth_fail_op = StencilOperation::keep;
  StencilOperation pass_op = StencilOperation::keep;
};

/// The depth test, depth writes and depth bias of a pipeline.
struct DepthStencilState {
  TextureFormat format = TextureFormat::depth32float;
  bool depth_write_enabled = false;
  CompareFunction depth_compare = CompareFunction::always;
  StencilFaceState stencil_front;
  StencilFaceState stencil_back;
  uint32_t stencil_read_mask = 0;
  uint32_t stencil_write_mask = 0;
  int32_t depth_bias = 0;
  float depth_bias_slope_scale = 0.0f;
  float depth_bias_clamp = 0.0f;
};

/// Samples per pixel, the sample mask and alpha to coverage.
struct MultisampleState {
  uint32_t count = 1;
  uint32_t mask = ~0u;
  bool alpha_to_coverage_enabled = false;
};

enum class BlendFactor : uint8_t {
  zero, one, src, one_minus_src, src_alpha, one_minus_src_alpha, dst, one_minus_dst,
  dst_alpha, one_minus_dst_alpha, src_alpha_saturated, constant, one_minus_constant,
};
enum class BlendOperation : uint8_t { add, subtract, reverse_subtract, min, max };

/// One blend equation: source factor, destination factor, operation.
struct BlendComponent {
  BlendFactor src_factor = BlendFactor::one;
  BlendFactor dst_factor = BlendFactor::zero;
  BlendOperation operation = BlendOperation::add;
};

/// The colour and alpha blend equations of a target.
struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
  /// Premultiplied-alpha "over".
  static BlendState premultiplied_alpha();
  /// Straight-alpha "over".
  static BlendState alpha_blending();
};

/// One colour target of a pipeline: format, optional blending, write mask.
struct ColorTargetState {
  TextureFormat format = TextureFormat::rgba8unorm;
  std::optional<BlendState> blend;
  uint32_t write_mask = ColorWrites::ALL;
};

enum class LoadOp : uint8_t { clear, load };
enum class StoreOp : uint8_t { store, discard };

/// A colour of four channels (clear values, blend constants).
struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};

enum class MapMode : uint8_t { read, write };

/// How a surface presents; the automatic modes pick from what it offers.
enum class PresentMode : uint8_t { auto_vsync, auto_no_vsync, fifo, fifo_relaxed, immediate, mailbox };
const char* present_mode_name(PresentMode mode);

/// Picks the present mode that a surface offering `available` uses for `wanted`:
/// automatic with vertical sync is FIFO relaxed where offered, else FIFO;
/// automatic without it is immediate, else mailbox, else FIFO (always offered);
/// an explicit mode that the surface lacks falls back to FIFO.
PresentMode resolve_present_mode(PresentMode wanted, const std::vector<PresentMode>& available);

/// One adapter as the adapter choice sees it.
struct AdapterCandidate {
  Backend backend = Backend::vulkan;
  DeviceType device_type = DeviceType::other;
};

/// The adapter choice: walks device kinds (discrete, integrated, other,
/// virtual, CPU; integrated first under low power), for each kind the back
/// ends in preference order, and takes the first adapter of that kind and back
/// end. Returns the index into `candidates`, or nothing when none matches.
std::optional<size_t> choose_adapter(const std::vector<AdapterCandidate>& candidates,
                                     const std::vector<Backend>& backends, PowerPreference power);

}  // namespace kd::gpu
