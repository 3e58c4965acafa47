// Creation and destruction of buffers, textures, views, samplers, bind groups,
// layouts, shader modules and render pipelines.
#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// Also cleans up a half-built buffer when create_buffer() returns early, so each handle is tested
// first. Host-visible buffers own `memory` outright, while device-local ones hold a piece of
// shared memory in `allocation`, which goes back to the core. The buffer is destroyed before the
// memory under it is given up.
BufferImpl::~BufferImpl() {
  if (persistent) vkUnmapMemory(core->device, memory);
  if (buffer) vkDestroyBuffer(core->device, buffer, nullptr);
  if (memory) vkFreeMemory(core->device, memory, nullptr);
  if (allocation.memory) core->release(allocation);
}

TextureImpl::~TextureImpl() {
  // An image that is not owned is left alone, and so is its memory; its real owner destroys it.
  if (!owns_image) return;
  if (image) vkDestroyImage(core->device, image, nullptr);
  if (allocation.memory) core->release(allocation);
}

// The view holds a share of its texture, and members are released after this body runs, so the
// image still exists when the view is destroyed.
TextureViewImpl::~TextureViewImpl() {
  if (view) vkDestroyImageView(texture->core->device, view, nullptr);
}

SamplerImpl::~SamplerImpl() {
  if (sampler) vkDestroySampler(core->device, sampler, nullptr);
}

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
  if (layout) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

// Destroying the pool frees the descriptor set allocated from it, so the set needs no call of its
// own. This works because each group has a pool to itself.
BindGroupImpl::~BindGroupImpl() {
  if (pool) vkDestroyDescriptorPool(core->device, pool, nullptr);
}

PipelineLayoutImpl::~PipelineLayoutImpl() {
  if (layout) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

// Vulkan lets a module be destroyed once the pipelines using it have been created, so finished
// pipelines do not depend on this handle.
ShaderModuleImpl::~ShaderModuleImpl() {
  if (module) vkDestroyShaderModule(core->device, module, nullptr);
}

RenderPipelineImpl::~RenderPipelineImpl() {
  if (pipeline) vkDestroyPipeline(core->device, pipeline, nullptr);
}

namespace {

using detail::to_vk;

// This and the overloads below join the ones from detail through the using-declaration, so a plain
// to_vk() call picks by argument type. The return after the switch serves values outside the
// enumerators, here by clamping to the edge.
VkSamplerAddressMode to_vk(AddressMode m) {
  switch (m) {
    case AddressMode::clamp_to_edge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::mirror_repeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case AddressMode::clamp_to_border: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  }
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

// The format tells Vulkan how the attribute's bytes are read: the unorm forms arrive in the shader
// as floats in 0..1, the uint and sint forms as integers. A value outside the enumerators gives
// VK_FORMAT_UNDEFINED.
VkFormat to_vk(VertexFormat f) {
  switch (f) {
    case VertexFormat::uint8x2: return VK_FORMAT_R8G8_UINT;
    case VertexFormat::uint8x4: return VK_FORMAT_R8G8B8A8_UINT;
    case VertexFormat::unorm8x2: return VK_FORMAT_R8G8_UNORM;
    case VertexFormat::unorm8x4: return VK_FORMAT_R8G8B8A8_UNORM;
    case VertexFormat::uint16x2: return VK_FORMAT_R16G16_UINT;
    case VertexFormat::uint16x4: return VK_FORMAT_R16G16B16A16_UINT;
    case VertexFormat::float16x2: return VK_FORMAT_R16G16_SFLOAT;
    case VertexFormat::float16x4: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case VertexFormat::float32: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::float32x2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::uint32: return VK_FORMAT_R32_UINT;
    case VertexFormat::uint32x2: return VK_FORMAT_R32G32_UINT;
    case VertexFormat::uint32x3: return VK_FORMAT_R32G32B32_UINT;
    case VertexFormat::uint32x4: return VK_FORMAT_R32G32B32A32_UINT;
    case VertexFormat::sint32: return VK_FORMAT_R32_SINT;
    case VertexFormat::sint32x2: return VK_FORMAT_R32G32_SINT;
    case VertexFormat::sint32x3: return VK_FORMAT_R32G32B32_SINT;
    case VertexFormat::sint32x4: return VK_FORMAT_R32G32B32A32_SINT;
  }
  return VK_FORMAT_UNDEFINED;
}

// The same mapping serves the colour and the alpha equation. Where a _COLOR factor is used for
// alpha, Vulkan takes the alpha component of that source. The constant factors read the blend
// constants, which compile_pipeline() leaves as dynamic state.
VkBlendFactor to_vk(BlendFactor f) {
  switch (f) {
    case BlendFactor::zero: return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::one: return VK_BLEND_FACTOR_ONE;
    case BlendFactor::src: return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::one_minus_src: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::src_alpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::one_minus_src_alpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::dst: return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::one_minus_dst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::dst_alpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::one_minus_dst_alpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case BlendFactor::src_alpha_saturated: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case BlendFactor::constant: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case BlendFactor::one_minus_constant: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
  }
  return VK_BLEND_FACTOR_ONE;
}

VkBlendOp to_vk(BlendOperation o) {
  switch (o) {
    case BlendOperation::add: return VK_BLEND_OP_ADD;
    case BlendOperation::subtract: return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::reverse_subtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::min: return VK_BLEND_OP_MIN;
    case BlendOperation::max: return VK_BLEND_OP_MAX;
  }
  return VK_BLEND_OP_ADD;
}

VkStencilOp to_vk(StencilOperation o) {
  switch (o) {
    case StencilOperation::keep: return VK_STENCIL_OP_KEEP;
    case StencilOperation::zero: return VK_STENCIL_OP_ZERO;
    case StencilOperation::replace: return VK_STENCIL_OP_REPLACE;
    case StencilOperation::invert: return VK_STENCIL_OP_INVERT;
    case StencilOperation::increment_clamp: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case StencilOperation::decrement_clamp: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    case StencilOperation::increment_wrap: return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    case StencilOperation::decrement_wrap: return VK_STENCIL_OP_DECREMENT_AND_WRAP;
  }
  return VK_STENCIL_OP_KEEP;
}

// Both faces share one read and one write mask. The closing 0 is the stencil reference, which is
// ignored because compile_pipeline() declares the reference dynamic.
VkStencilOpState to_vk(const StencilFaceState& s, uint32_t read, uint32_t write) {
  return {to_vk(s.fail_op), to_vk(s.pass_op), to_vk(s.depth_fail_op), to_vk(s.compare), read, write, 0};
}

VkPrimitiveTopology to_vk(PrimitiveTopology t) {
  switch (t) {
    case PrimitiveTopology::point_list: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case PrimitiveTopology::line_list: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveTopology::line_strip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case PrimitiveTopology::triangle_list: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case PrimitiveTopology::triangle_strip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  }
  return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// Translates bit by bit, so combined visibilities work: VERTEX | FRAGMENT gives both Vulkan bits.
// Bits outside these three are dropped.
VkShaderStageFlags stages_of(uint32_t visibility) {
  VkShaderStageFlags f = 0;
  if (visibility & ShaderStage::VERTEX) f |= VK_SHADER_STAGE_VERTEX_BIT;
  if (visibility & ShaderStage::FRAGMENT) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
  if (visibility & ShaderStage::COMPUTE) f |= VK_SHADER_STAGE_COMPUTE_BIT;
  return f;
}

// The set layout, the descriptor writes and the pool sizes all take their type from here, and
// Vulkan requires them to agree. Read-only and writable storage share one Vulkan type, so that
// difference is enforced by the checks in this file and not by the descriptor.
VkDescriptorType descriptor_type(const BindGroupLayoutEntry& e) {
  switch (e.kind) {
    case BindingKind::buffer:
      if (e.buffer.type == BufferBindingType::uniform)
        return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case BindingKind::sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case BindingKind::texture: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  }
  return VK_DESCRIPTOR_TYPE_SAMPLER;
}

VkImageViewType view_type(TextureViewDimension d) {
  switch (d) {
    case TextureViewDimension::d1: return VK_IMAGE_VIEW_TYPE_1D;
    case TextureViewDimension::d2: return VK_IMAGE_VIEW_TYPE_2D;
    case TextureViewDimension::d2_array: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case TextureViewDimension::cube: return VK_IMAGE_VIEW_TYPE_CUBE;
    case TextureViewDimension::cube_array: return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    case TextureViewDimension::d3: return VK_IMAGE_VIEW_TYPE_3D;
  }
  return VK_IMAGE_VIEW_TYPE_2D;
}

// Clearing the lowest set bit leaves zero exactly for a power of two: 4 & 3 is 0, while 6 & 5 is
// 4. Zero would pass that test too, so it is excluded first.
bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

/// Builds the Vulkan pipeline of a validated description.
GpuStatus compile_pipeline(RenderPipelineImpl& p) {
  // Works from the copy in p.desc, since an asynchronous compile runs after the caller's
  // descriptor may be gone. The structures below point at each other and at local vectors, so they
  // have to stay in scope until vkCreateGraphicsPipelines returns.
  const RenderPipelineDescriptor& d = p.desc;
  DeviceCore& core = *p.core;
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  VkPipelineShaderStageCreateInfo vs{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  vs.stage = VK_SHADER_STAGE_VERTEX_BIT;
  vs.module = d.vertex.module.impl_->module;
  // The pointer refers to the string inside p.desc, which outlives the create call.
  vs.pName = d.vertex.entry_point.c_str();
  stages.push_back(vs);
  if (d.fragment) {
    VkPipelineShaderStageCreateInfo fs{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    fs.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    fs.module = d.fragment->module.impl_->module;
    fs.pName = d.fragment->entry_point.c_str();
    stages.push_back(fs);
  }
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  // The position in d.vertex.buffers is the Vulkan binding number, and each attribute carries that
  // same i. An attribute of the second layout therefore reads from the buffer bound at slot 1,
  // whatever its shader location is.
  for (uint32_t i = 0; i < d.vertex.buffers.size(); ++i) {
    const VertexBufferLayout& l = d.vertex.buffers[i];
    bindings.push_back({i, static_cast<uint32_t>(l.array_stride),
                        l.step_mode == VertexStepMode::instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
    for (const VertexAttribute& a : l.attributes)
      attributes.push_back({a.shader_location, i, to_vk(a.format), static_cast<uint32_t>(a.offset)});
  }
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
  vi.pVertexBindingDescriptions = bindings.data();
  vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
  vi.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = to_vk(d.primitive.topology);
  // Primitive restart is turned on only for strips with an index format. A strip_index_format
  // given with a list topology is ignored, because restart on lists is not allowed in core Vulkan.
  ia.primitiveRestartEnable = d.primitive.strip_index_format.has_value() &&
                              (d.primitive.topology == PrimitiveTopology::line_strip ||
                               d.primitive.topology == PrimitiveTopology::triangle_strip);
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are fixed at one while the viewport and scissor pointers stay null, which is valid
  // because both are listed as dynamic state below.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // In Vulkan, clamping depth also switches off clipping against the near and far planes, which is
  // the effect unclipped_depth asks for.
  rs.depthClampEnable = d.primitive.unclipped_depth;
  rs.polygonMode = d.primitive.polygon_mode == PolygonMode::line    ? VK_POLYGON_MODE_LINE
                   : d.primitive.polygon_mode == PolygonMode::point ? VK_POLYGON_MODE_POINT
                                                                     : VK_POLYGON_MODE_FILL;
  rs.cullMode = d.primitive.cull_mode == CullMode::front  ? VK_CULL_MODE_FRONT_BIT
                : d.primitive.cull_mode == CullMode::back ? VK_CULL_MODE_BACK_BIT
                                                          : VK_CULL_MODE_NONE;
  // The viewport is flipped (clip-space y up, as in WebGPU), so windings keep their names.
  rs.frontFace = d.primitive.front_face == FrontFace::ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  rs.lineWidth = 1.0f;
  if (d.depth_stencil) {
    // Bias is enabled by a non-zero constant or slope. A depth_bias_clamp alone does not enable
    // it, as there would be nothing to clamp.
    rs.depthBiasEnable = d.depth_stencil->depth_bias != 0 || d.depth_stencil->depth_bias_slope_scale != 0.0f;
    rs.depthBiasConstantFactor = static_cast<float>(d.depth_stencil->depth_bias);
    rs.depthBiasSlopeFactor = d.depth_stencil->depth_bias_slope_scale;
    rs.depthBiasClamp = d.depth_stencil->depth_bias_clamp;
  }
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // The Vulkan sample flags have the same numeric value as the count, so 4 becomes
  // VK_SAMPLE_COUNT_4_BIT. The cast holds only for powers of two, which prepare_pipeline() has
  // checked.
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(d.multisample.count);
  // pSampleMask needs the address of a VkSampleMask, so the value is copied into a local that
  // lives until the pipeline is created.
  VkSampleMask mask = d.multisample.mask;
  ms.pSampleMask = &mask;
  ms.alphaToCoverageEnable = d.multisample.alpha_to_coverage_enabled;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  if (d.depth_stencil) {
    const DepthStencilState& s = *d.depth_stencil;
    // The test stays on whenever there is a depth state, because Vulkan writes no depth with the
    // test disabled, whatever depthWriteEnable says. Whether fragments pass is decided by the
    // compare function.
    ds.depthTestEnable = VK_TRUE;
    ds.depthWriteEnable = s.depth_write_enabled;
    ds.depthCompareOp = to_vk(s.depth_compare);
    ds.front = to_vk(s.stencil_front, s.stencil_read_mask, s.stencil_write_mask);
    ds.back = to_vk(s.stencil_back, s.stencil_read_mask, s.stencil_write_mask);
  }
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  std::vector<VkFormat> color_formats;
  if (d.fragment) {
    for (const auto& t : d.fragment->targets) {
      // An absent target still gets an entry, with an empty write mask and an undefined format, so
      // later targets keep their index. With targets {A, none, B}, B remains attachment 2, the
      // location the shader writes to.
      VkPipelineColorBlendAttachmentState b{};
      if (t) {
        // The low four bits are the red, green, blue and alpha write enables; higher bits have no
        // Vulkan meaning and are cut off.
        b.colorWriteMask = t->write_mask & 0xF;
        if (t->blend) {
          b.blendEnable = VK_TRUE;
          b.srcColorBlendFactor = to_vk(t->blend->color.src_factor);
          b.dstColorBlendFactor = to_vk(t->blend->color.dst_factor);
          b.colorBlendOp = to_vk(t->blend->color.operation);
          b.srcAlphaBlendFactor = to_vk(t->blend->alpha.src_factor);
          b.dstAlphaBlendFactor = to_vk(t->blend->alpha.dst_factor);
          b.alphaBlendOp = to_vk(t->blend->alpha.operation);
        }
        color_formats.push_back(to_vk(t->format));
      } else {
        color_formats.push_back(VK_FORMAT_UNDEFINED);
      }
      blends.push_back(b);
    }
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = static_cast<uint32_t>(blends.size());
  cb.pAttachments = blends.data();
  // These four are left out of the pipeline and must be set in the command buffer before drawing,
  // which lets one pipeline serve targets of different sizes and different blend constants or
  // stencil references.
  VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                              VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dyn.dynamicStateCount = 4;
  dyn.pDynamicStates = dynamic;
  // The pipeline is built for dynamic rendering: no VkRenderPass is given, and the attachment
  // formats come through this structure, chained into pNext of the create info. A pass must use
  // matching formats.
  VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = static_cast<uint32_t>(color_formats.size());
  ri.pColorAttachmentFormats = color_formats.data();
  ri.depthAttachmentFormat = d.depth_stencil ? to_vk(d.depth_stencil->format) : VK_FORMAT_UNDEFINED;
  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri};
  ci.stageCount = static_cast<uint32_t>(stages.size());
  ci.pStages = stages.data();
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &ds;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = &dyn;
  ci.layout = p.layout->layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult r = vkCreateGraphicsPipelines(core.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline);
  if (r != VK_SUCCESS) return Err(vk_error(r, "render pipeline compilation", d.label));
  // The handle is stored before finish_pipeline() publishes the ready state, so a thread that sees
  // `ready` finds the pipeline in place.
  p.pipeline = pipeline;
  return kd::Unit{};
}

// Ends the compiling state and wakes the waiters in RenderPipeline::wait(). The failure is written
// before the state and both under state_mutex, so a waiter that wakes to `failed` can read the
// error. Changing the state under the lock also means that a thread about to sleep cannot miss the
// notification.
void finish_pipeline(RenderPipelineImpl& p, GpuStatus status) {
  {
    std::lock_guard lock(p.state_mutex);
    if (!status) p.failure = status.error();
    p.state = status ? RenderPipelineImpl::State::ready : RenderPipelineImpl::State::failed;
  }
  p.state_cv.notify_all();
}

const char* resource_name(ShaderResourceKind k) {
  switch (k) {
    case ShaderResourceKind::uniform_buffer: return "a uniform buffer";
    case ShaderResourceKind::storage_buffer: return "a storage buffer";
    case ShaderResourceKind::sampled_texture: return "a texture";
    case ShaderResourceKind::storage_texture: return "a storage texture";
    case ShaderResourceKind::sampler: return "a sampler";
    case ShaderResourceKind::combined: return "a combined image sampler";
  }
  return "?";
}

/// Why a stage's shader does not fit the pipeline's layout and vertex buffers, if it does not.
std::optional<std::string> check_shader_interface(const RenderPipelineDescriptor& d, const ShaderModule& module,
                                                  const std::string& entry, ShaderStageKind stage) {
  const ShaderModuleImpl& m = *module.impl_;
  const char* stage_name = stage == ShaderStageKind::vertex ? "vertex" : "fragment";
  auto it = m.reflection.entry_points.find(entry);
  // The name alone is not enough: an entry point of the same name but for another stage is
  // rejected as well.
  if (it == m.reflection.entry_points.end() || it->second.stage != stage)
    return fmt::format("render pipeline '{}': shader '{}' has no {} entry point '{}'", d.label, m.label, stage_name, entry);
  const ShaderEntryPoint& ep = it->second;
  const uint32_t visibility = stage == ShaderStageKind::vertex ? ShaderStage::VERTEX : ShaderStage::FRAGMENT;
  const auto& groups = d.layout.impl_->groups;
  for (const ShaderBinding& b : ep.bindings) {
    const BindGroupLayoutEntry* entry_layout = nullptr;
    // A group number beyond the layout leaves entry_layout null and so is reported like a missing
    // binding. Within a group at most one entry matches, since create_bind_group_layout() refuses
    // duplicates.
    if (b.group < groups.size()) {
      for (const BindGroupLayoutEntry& e : groups[b.group]->entries)
        if (e.binding == b.binding) entry_layout = &e;
    }
    if (entry_layout == nullptr)
      return fmt::format("render pipeline '{}': shader '{}' uses group {} binding {}, which its layout lacks", d.label,
                         m.label, b.group, b.binding);
    // Vulkan requires a binding to be visible to each stage that uses it, so a texture declared
    // for the fragment stage alone fails here when the vertex shader reads it.
    if (!(entry_layout->visibility & visibility))
      return fmt::format("render pipeline '{}': group {} binding {} is not visible to the {} stage", d.label, b.group,
                         b.binding, stage_name);
    bool fits = false;
    // Storage buffers fit both the writable and the read-only layout type. Storage textures and
    // combined image samplers fall into the default and are refused, because BindingKind has no
    // counterpart for them.
    switch (b.kind) {
      case ShaderResourceKind::uniform_buffer:
        fits = entry_layout->kind == BindingKind::buffer && entry_layout->buffer.type == BufferBindingType::uniform;
        break;
      case ShaderResourceKind::storage_buffer:
        fits = entry_layout->kind == BindingKind::buffer && entry_layout->buffer.type != BufferBindingType::uniform;
        break;
      case ShaderResourceKind::sampled_texture:
        fits = entry_layout->kind == BindingKind::texture && entry_layout->texture.multisampled == b.multisampled;
        break;
      case ShaderResourceKind::sampler: fits = entry_layout->kind == BindingKind::sampler; break;
      default: fits = false;
    }
    if (!fits)
      return fmt::format("render pipeline '{}': shader '{}' reads {}{} at group {} binding {}, its layout has another kind",
                         d.label, m.label, resource_name(b.kind), b.multisampled ? " (multisampled)" : "", b.group,
                         b.binding);
  }
  // The check runs one way: each input the shader reads must have an attribute, while attributes
  // the shader does not read are accepted. Only locations are compared, not the number formats.
  if (stage == ShaderStageKind::vertex) {
    for (uint32_t location : ep.input_locations) {
      bool found = false;
      for (const VertexBufferLayout& l : d.vertex.buffers)
        for (const VertexAttribute& a : l.attributes) found = found || a.shader_location == location;
      if (!found)
        return fmt::format("render pipeline '{}': shader '{}' reads vertex input {}, which no buffer provides", d.label,
                           m.label, location);
    }
  }
  return std::nullopt;
}

/// Checks a pipeline description and fills what the pass checks need.
GpuResult<std::shared_ptr<RenderPipelineImpl>> prepare_pipeline(const std::shared_ptr<DeviceCore>& core,
                                                                const RenderPipelineDescriptor& d) {
  const std::string& label = d.label;
  // The three handle checks come first because the code after them follows impl_ of the layout and
  // modules without testing it again.
  if (!d.layout) return Err(invalid(fmt::format("render pipeline '{}' has no pipeline layout", label)));
  if (!d.vertex.module) return Err(invalid(fmt::format("render pipeline '{}' has no vertex shader", label)));
  if (d.fragment && !d.fragment->module)
    return Err(invalid(fmt::format("render pipeline '{}' has a fragment state without a shader", label)));
  // Being a power of two matters beyond device support, since compile_pipeline() casts the count
  // straight to a Vulkan flag.
  if (!power_of_two(d.multisample.count) || !core->limits.supports_sample_count(d.multisample.count))
    return Err(invalid(fmt::format("render pipeline '{}': sample count {} is not supported", label, d.multisample.count)));
  if (d.primitive.polygon_mode != PolygonMode::fill && !core->features.non_solid_fill)
    return Err(invalid(fmt::format("render pipeline '{}': line and point polygon modes need non-solid fill", label)));
  if (d.vertex.buffers.size() > core->limits.max_vertex_buffers)
    return Err(invalid(fmt::format("render pipeline '{}' has {} vertex buffers, more than {}", label,
                                   d.vertex.buffers.size(), core->limits.max_vertex_buffers)));
  std::vector<uint32_t> locations;
  for (const VertexBufferLayout& l : d.vertex.buffers) {
    for (const VertexAttribute& a : l.attributes) {
      // The attribute has to end inside its stride: with a stride of 16, a 12-byte format fits at
      // offset 4 and fails at offset 8. Stride 0 is exempt, because each vertex then reads the
      // same bytes and no next element exists to run into.
      if (l.array_stride != 0 && a.offset + vertex_format_size(a.format) > l.array_stride)
        return Err(invalid(fmt::format("render pipeline '{}': attribute at location {} runs past the stride {}", label,
                                       a.shader_location, l.array_stride)));
      // Locations must be unique across the whole pipeline and not just inside one buffer, so the
      // list is shared by the outer loop.
      if (std::find(locations.begin(), locations.end(), a.shader_location) != locations.end())
        return Err(invalid(fmt::format("render pipeline '{}': location {} is used twice", label, a.shader_location)));
      locations.push_back(a.shader_location);
    }
  }
  if (auto e = check_shader_interface(d, d.vertex.module, d.vertex.entry_point, ShaderStageKind::vertex)) return Err(invalid(*e));
  if (d.fragment) {
    if (auto e = check_shader_interface(d, d.fragment->module, d.fragment->entry_point, ShaderStageKind::fragment))
      return Err(invalid(*e));
  }
  if (d.depth_stencil && !is_depth_format(d.depth_stencil->format))
    return Err(invalid(fmt::format("render pipeline '{}': depth format {} is not a depth format", label,
                                   format_name(d.depth_stencil->format))));
  auto p = std::make_shared<RenderPipelineImpl>();
  p->core = core;
  // The full copy keeps the shader modules, entry names and target states alive for a compile that
  // may run later.
  p->desc = d;
  p->layout = d.layout.impl_;
  p->sample_count = d.multisample.count;
  if (d.depth_stencil) p->depth_format = d.depth_stencil->format;
  if (d.fragment) {
    if (d.fragment->targets.size() > core->limits.max_color_attachments)
      return Err(invalid(fmt::format("render pipeline '{}' has too many colour targets", label)));
    for (const auto& t : d.fragment->targets) {
      if (t && is_depth_format(t->format))
        return Err(invalid(fmt::format("render pipeline '{}': colour target in depth format", label)));
      // Holes are kept as nullopt, so an index here means the same attachment as in the compiled
      // pipeline.
      p->color_formats.push_back(t ? std::optional(t->format) : std::nullopt);
    }
  }
  return p;
}

}  // namespace
}  // namespace detail

using namespace detail;

// ---- Buffer ----

const std::string& Buffer::label() const { return impl_->label; }
// Gives the size that was asked for. The Vulkan buffer behind it can be up to four bytes larger
// because create_buffer() rounds up.
uint64_t Buffer::size() const { return impl_->size; }
uint32_t Buffer::usage() const { return impl_->usage; }

// Checks the description, creates the buffer and its memory, then arranges for the contents to
// start as zeros. On an early return the shared pointer runs ~BufferImpl, which frees whatever
// exists by then, so the error paths need no cleanup.
GpuResult<Buffer> Device::create_buffer(const BufferDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  const uint32_t map_bits = BufferUsage::MAP_READ | BufferUsage::MAP_WRITE;
  if (d.usage == 0) return Err(invalid(fmt::format("buffer '{}' has no usage", d.label)));
  // Mappable buffers may be combined with nothing but the matching copy direction. One consequence
  // is that MAP_READ and MAP_WRITE together are refused by this first test.
  if ((d.usage & BufferUsage::MAP_READ) && (d.usage & ~(BufferUsage::MAP_READ | BufferUsage::COPY_DST)))
    return Err(invalid(fmt::format("buffer '{}': MAP_READ goes only with COPY_DST", d.label)));
  if ((d.usage & BufferUsage::MAP_WRITE) && (d.usage & ~(BufferUsage::MAP_WRITE | BufferUsage::COPY_SRC)))
    return Err(invalid(fmt::format("buffer '{}': MAP_WRITE goes only with COPY_SRC", d.label)));
  // The contents of a device-local buffer reach it through a copy of the whole shadow in unmap(),
  // and such a buffer can have any usage, so the size is held to whole words from the start.
  if (d.mapped_at_creation && d.size % 4 != 0)
    return Err(invalid(fmt::format("buffer '{}' mapped at creation needs a size multiple of 4, not {}", d.label, d.size)));
  if (d.size > core->limits.max_buffer_size)
    return Err(invalid(fmt::format("buffer '{}' of {} bytes exceeds the largest buffer size {}", d.label, d.size,
                                   core->limits.max_buffer_size)));
  auto b = std::make_shared<BufferImpl>();
  b->core = core;
  b->label = d.label;
  b->size = d.size;
  b->usage = d.usage;
  b->host_visible = (d.usage & map_bits) != 0;
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // A size of 5 becomes 8 and a size of 0 becomes 4; Vulkan does not allow empty buffers. b->size
  // keeps the requested value, and range checks use that one.
  ci.size = std::max<uint64_t>((d.size + 3) / 4 * 4, 4);  // room for whole words, never zero
  // TRANSFER_DST is set whatever the usage says, because the zero fill and the upload in unmap()
  // write to the buffer with transfer commands.
  ci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (d.usage & BufferUsage::INDEX) ci.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (d.usage & BufferUsage::VERTEX) ci.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (d.usage & BufferUsage::UNIFORM) ci.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (d.usage & BufferUsage::STORAGE) ci.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (d.usage & BufferUsage::INDIRECT) ci.usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  VkResult r = vkCreateBuffer(core->device, &ci, nullptr, &b->buffer);
  if (r != VK_SUCCESS) {
    // The destructor tests this handle, so it is reset explicitly in case the failed call left
    // something in it.
    b->buffer = VK_NULL_HANDLE;
    return Err(vk_error(r, "buffer creation", d.label));
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(core->device, b->buffer, &req);
  // A host-visible buffer gets a memory object of its own, bound at offset 0, so it can stay
  // mapped independently of other resources. A device-local one is placed at an offset inside
  // memory the core hands out.
  if (b->host_visible) {
    auto memory = core->allocate(req, true, d.label, &b->coherent);
    if (!memory) return Err(memory.error());
    b->memory = *memory;
    vkBindBufferMemory(core->device, b->buffer, b->memory, 0);
  } else {
    auto a = core->allocate_device_local(req, false, d.label);
    if (!a) return Err(a.error());
    b->allocation = *a;
    vkBindBufferMemory(core->device, b->buffer, a->memory, a->offset);
  }
  if (b->host_visible) {
    void* p = nullptr;
    // The memory is mapped once here and stays mapped until the destructor. map_async() and
    // unmap() later change only who may touch it, not the Vulkan mapping.
    if ((r = vkMapMemory(core->device, b->memory, 0, VK_WHOLE_SIZE, 0, &p)) != VK_SUCCESS)
      return Err(vk_error(r, "buffer mapping", d.label));
    b->persistent = static_cast<std::byte*>(p);
    // Clears the rounded size, so the padding after a size such as 5 is zero too.
    std::memset(b->persistent, 0, ci.size);
    // On memory that is not coherent, host writes reach the device only after a flush.
    if (!b->coherent) {
      VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
      range.memory = b->memory;
      range.size = VK_WHOLE_SIZE;
      vkFlushMappedMemoryRanges(core->device, 1, &range);
    }
  } else {
    // The host cannot reach this memory, so the zeros are queued as a GPU fill. It is recorded at
    // the next submit ahead of the command buffers, and the operation holds a share of the buffer
    // until then. VK_WHOLE_SIZE works out evenly because the real size is a multiple of 4.
    std::lock_guard lock(core->pending_mutex);
    PendingOp op{PendingOp::Kind::fill_buffer};
    op.buffer = b;
    op.dst_offset = 0;
    op.size = VK_WHOLE_SIZE;
    core->push_pending(std::move(op));
  }
  // This mapping needs no MAP usage and no callback. A device-local buffer is given a zeroed
  // shadow in host memory, which stands in for the real memory until unmap() uploads it.
  // Host-visible buffers are written directly.
  if (d.mapped_at_creation) {
    b->map_state = BufferImpl::MapState::mapped;
    b->map_offset = 0;
    b->map_size = d.size;
    if (!b->host_visible) b->shadow.assign(d.size, std::byte{0});
  }
  Buffer out;
  out.impl_ = std::move(b);
  return out;
}

GpuResult<Buffer> Device::create_buffer_init(const std::string& label, uint32_t usage,
                                             std::span<const std::byte> contents) const {
  // The size is rounded up to satisfy the mapped-at-creation rule: 10 bytes make a 12-byte buffer
  // whose last two bytes stay zero.
  BufferDescriptor d{label, (contents.size() + 3) / 4 * 4, usage, true};
  // Empty contents still give a usable buffer of one zeroed word.
  if (d.size == 0) d.size = 4;
  auto b = create_buffer(d);
  if (!b) return b;
  std::span<std::byte> m = b->get_mapped_range();
  std::memcpy(m.data(), contents.data(), contents.size());
  // For a device-local buffer this is the step that queues the upload; before it the bytes exist
  // only in the shadow.
  b->unmap();
  return b;
}

// Does not wait. Errors are reported at once through the callback, on the calling thread, while a
// valid request is queued on the core and answered later. The callback may be empty, in which case
// an error is silently dropped here.
void Buffer::map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) const {
  BufferImpl& b = *impl_;
  auto fail = [&](std::string message) {
    GpuError e = invalid(std::move(message));
    if (callback) callback(Err(e));
  };
  const uint32_t needed = mode == MapMode::read ? BufferUsage::MAP_READ : BufferUsage::MAP_WRITE;
  if (!(b.usage & needed))
    return fail(fmt::format("map_async: buffer '{}' lacks {} usage", b.label, mode == MapMode::read ? "MAP_READ" : "MAP_WRITE"));
  // The largest value stands for the rest of the buffer: with 256 bytes and offset 64 it becomes
  // 192. An offset past the end gives 0 here and is refused by the next check.
  if (size == ~0ull) size = offset <= b.size ? b.size - offset : 0;
  // Comparing the size with what remains avoids the sum offset + size, which could wrap around for
  // large values. The subtraction is valid because the offset has been tested first.
  if (offset > b.size || size > b.size - offset)
    return fail(fmt::format("map_async: range {}+{} lies outside buffer '{}'", offset, size, b.label));
  {
    std::lock_guard lock(b.map_mutex);
    if (b.map_state != BufferImpl::MapState::unmapped)
      return fail(fmt::format("map_async: buffer '{}' is already mapped or being mapped", b.label));
    // Claiming the pending state under the lock makes a second map_async() fail while the first is
    // unanswered. The lock is released before callbacks_mutex is taken below.
    b.map_state = BufferImpl::MapState::pending;
  }
  DeviceCore& core = *b.core;
  // The request notes the last submission known to use the buffer at the time of this call, and
  // its share of the buffer keeps the memory alive until the request is gone.
  MapRequest m{impl_, b.last_use_serial.load(), mode, offset, size, std::move(callback)};
  std::lock_guard lock(core.callbacks_mutex);
  core.map_requests.push_back(std::move(m));
}

// Offsets count from the start of the buffer, not of the mapped range. An empty span means not
// mapped or out of range. The lock covers only the lookup, so the span must not be used after
// unmap(), which takes the shadow away.
std::span<std::byte> Buffer::get_mapped_range(uint64_t offset, uint64_t size) const {
  BufferImpl& b = *impl_;
  std::lock_guard lock(b.map_mutex);
  if (b.map_state != BufferImpl::MapState::mapped) return {};
  // By default the span runs to the end of the mapped range: with 128 bytes mapped from 64, offset
  // 96 gives 96 bytes. The comparison keeps an offset beyond the end from wrapping around.
  if (size == ~0ull) size = b.map_offset + b.map_size >= offset ? b.map_offset + b.map_size - offset : 0;
  if (offset < b.map_offset || offset + size > b.map_offset + b.map_size) {
    log.error("get_mapped_range: {}+{} lies outside the mapped range of '{}'", offset, size, b.label);
    return {};
  }
  // The shadow can be indexed by the buffer offset directly, because it is created only by mapping
  // at creation, which covers the buffer from offset 0.
  if (!b.shadow.empty()) return {b.shadow.data() + offset, size};
  return {b.persistent + offset, size};
}

// Ends the mapping and makes host writes reach the GPU. A host-visible buffer needs at most a
// flush, while a shadow is staged and queued as a copy for the next submit. Calling it on an
// unmapped buffer does nothing.
void Buffer::unmap() const {
  BufferImpl& b = *impl_;
  std::vector<std::byte> shadow;
  {
    std::lock_guard lock(b.map_mutex);
    if (b.map_state == BufferImpl::MapState::unmapped) return;
    if (b.map_state == BufferImpl::MapState::pending) {
      log.error("unmap: buffer '{}' was unmapped before its mapping completed", b.label);
    }
    b.map_state = BufferImpl::MapState::unmapped;
    // The shadow is moved out under the lock, so the upload below can run without map_mutex and
    // the host copy is freed when this function returns.
    shadow.swap(b.shadow);
    if (b.persistent && !b.coherent) {
      VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
      range.memory = b.memory;
      range.size = VK_WHOLE_SIZE;
      vkFlushMappedMemoryRanges(b.core->device, 1, &range);
    }
  }
  if (shadow.empty()) return;
  DeviceCore& core = *b.core;
  // One lock spans staging the bytes and queueing the copy. record_submission() takes the
  // operations and the chunks under the same mutex, so the copy cannot end up in a different
  // submission from its data.
  std::lock_guard lock(core.pending_mutex);
  auto staged = core.stage(shadow, 16);
  if (!staged) return;
  PendingOp op{PendingOp::Kind::copy_to_buffer};
  op.buffer = impl_;
  op.chunk = staged->first;
  op.src_offset = staged->second;
  // The copy covers the buffer from its start, like the shadow. The zero fill was queued when the
  // buffer was created, so it comes before this copy.
  op.dst_offset = 0;
  op.size = shadow.size();
  core.push_pending(std::move(op));
}

// ---- Texture ----

const std::string& Texture::label() const { return impl_->desc.label; }
Extent3d Texture::size() const { return impl_->desc.size; }
TextureFormat Texture::format() const { return impl_->desc.format; }
uint32_t Texture::mip_level_count() const { return impl_->desc.mip_level_count; }
uint32_t Texture::sample_count() const { return impl_->desc.sample_count; }
uint32_t Texture::usage() const { return impl_->desc.usage; }
TextureDimension Texture::dimension() const { return impl_->desc.dimension; }

// Follows the same pattern as create_buffer(): check, create, allocate, then queue the clearing.
// The checks are made before the first Vulkan call, so a bad description costs nothing but the
// error message.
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
  // Picks the longest side that shrinks from mip to mip. Array layers do not shrink and are left
  // out, as is the height of a 1-D texture; only a 3-D texture counts its depth.
  const uint32_t largest = std::max({d.size.width, d.dimension == TextureDimension::d1 ? 1u : d.size.height,
                                     d.dimension == TextureDimension::d3 ? d.size.depth_or_array_layers : 1u});
  // Counts how often the side can be halved before it vanishes. For 256, 256 >> 8 is 1 and 256 >>
  // 9 is 0, so the loop stops at 9 levels, from 256 down to 1. A side of 1 gives one level.
  uint32_t max_mips = 1;
  while ((largest >> max_mips) > 0) ++max_mips;
  if (d.mip_level_count == 0 || d.mip_level_count > max_mips)
    return Err(invalid(fmt::format("texture '{}': {} mip levels, at most {} fit", label, d.mip_level_count, max_mips)));
  if (!power_of_two(d.sample_count) || !l.supports_sample_count(d.sample_count))
    return Err(invalid(fmt::format("texture '{}': sample count {} is not supported", label, d.sample_count)));
  // Multisampled images have no mip chain in Vulkan and are filled by rendering, hence the demand
  // for a single level and for RENDER_ATTACHMENT.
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
  // Barriers and views both use this aspect, so it has to agree with the format: a depth image has
  // no colour aspect.
  t->aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = d.dimension == TextureDimension::d1   ? VK_IMAGE_TYPE_1D
                 : d.dimension == TextureDimension::d2 ? VK_IMAGE_TYPE_2D
                                                       : VK_IMAGE_TYPE_3D;
  ci.format = to_vk(d.format);
  // One field of the description means depth or layers, depending on the dimension. A size of
  // 64x64x6 becomes depth 1 with 6 layers for a 2-D texture, and depth 6 with 1 layer for a 3-D
  // one.
  ci.extent = {d.size.width, d.dimension == TextureDimension::d1 ? 1 : d.size.height,
               d.dimension == TextureDimension::d3 ? d.size.depth_or_array_layers : 1};
  ci.mipLevels = d.mip_level_count;
  ci.arrayLayers = d.dimension == TextureDimension::d3 ? 1 : d.size.depth_or_array_layers;
  ci.samples = static_cast<VkSampleCountFlagBits>(d.sample_count);
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;  // zero-initialisation clears it
  if (d.usage & TextureUsage::COPY_SRC) ci.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (d.usage & TextureUsage::TEXTURE_BINDING) ci.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (d.usage & TextureUsage::STORAGE_BINDING) ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (d.usage & TextureUsage::RENDER_ATTACHMENT)
    ci.usage |= depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // Vulkan lets a view use another format only if the image was created mutable, so the formats
  // have to be announced here and cannot be added later.
  if (!d.view_formats.empty()) ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  // Whether a cube view will be made is not known yet, so the flag is set whenever the shape
  // allows it: square and with at least six layers. Without it create_view() could not make cube
  // views of this image.
  if (d.dimension == TextureDimension::d2 && d.size.depth_or_array_layers >= 6 && d.size.width == d.size.height)
    ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  // The image starts with undefined contents, so it must be moved out of this layout before its
  // first use.
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(core->device, &ci, nullptr, &t->image);
  if (r != VK_SUCCESS) {
    t->image = VK_NULL_HANDLE;
    return Err(vk_error(r, "texture creation", label));
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(core->device, t->image, &req);
  auto a = core->allocate_device_local(req, true, label);
  if (!a) return Err(a.error());
  t->allocation = *a;
  vkBindImageMemory(core->device, t->image, a->memory, a->offset);
  {
    // The clear is queued, not run: it is recorded at the next submit ahead of the command
    // buffers, so their first read finds defined contents. The operation's share keeps the texture
    // alive even if the caller drops it before then.
    std::lock_guard lock(core->pending_mutex);
    PendingOp op{PendingOp::Kind::clear_texture};
    op.texture = t;
    core->push_pending(std::move(op));
  }
  Texture out;
  out.impl_ = std::move(t);
  return out;
}

// Fills in what the descriptor leaves open from the texture, checks the range and creates the
// view. The result keeps a share of the texture, so a view may outlive the handle it was made
// from.
GpuResult<TextureView> Texture::create_view(const TextureViewDescriptor& v) const {
  TextureImpl& t = *impl_;
  const TextureDescriptor& d = t.desc;
  const std::string label = v.label.empty() ? d.label : v.label;
  TextureFormat format = v.format.value_or(d.format);
  // The texture's own format needs no listing. Another one must have been named at creation, which
  // is also what made the image mutable.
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
    // An array view is inferred from more than one layer, so a six-layer texture gives d2_array. A
    // cube has to be asked for explicitly.
    dim = d.size.depth_or_array_layers > 1 ? TextureViewDimension::d2_array : TextureViewDimension::d2;
  }
  const uint32_t layers = d.dimension == TextureDimension::d3 ? 1 : d.size.depth_or_array_layers;
  // This has to come before the defaults below, which subtract the base values from the totals; a
  // base past the end would wrap to a huge count.
  if (v.base_mip_level >= d.mip_level_count || v.base_array_layer >= layers)
    return Err(invalid(fmt::format("view '{}' starts outside texture '{}'", label, d.label)));
  const uint32_t mips = v.mip_level_count.value_or(d.mip_level_count - v.base_mip_level);
  // Non-array dimensions default to a single layer, array dimensions to the layers left after the
  // base.
  uint32_t layer_count = v.array_layer_count.value_or(
      dim == TextureViewDimension::d2 || dim == TextureViewDimension::d1 || dim == TextureViewDimension::d3
          ? 1
          : layers - v.base_array_layer);
  // A cube has exactly six faces, so the remaining-layers default is overridden. With 12 layers
  // and base 0, a cube takes 6, while a cube_array keeps 12.
  if (dim == TextureViewDimension::cube && !v.array_layer_count) layer_count = 6;
  if (mips == 0 || v.base_mip_level + mips > d.mip_level_count || layer_count == 0 ||
      v.base_array_layer + layer_count > layers)
    return Err(invalid(fmt::format("view '{}' reaches past texture '{}'", label, d.label)));
  // Textures here carry either the colour or the depth aspect, so a stencil-only view has nothing
  // to show.
  if (v.aspect == TextureAspect::stencil_only)
    return Err(invalid(fmt::format("view '{}': texture '{}' has no stencil", label, d.label)));

  auto view = std::make_shared<TextureViewImpl>();
  view->texture = impl_;
  view->label = label;
  view->format = format;
  view->dimension = dim;
  view->base_mip = v.base_mip_level;
  view->mip_count = mips;
  view->base_layer = v.base_array_layer;
  view->layer_count = layer_count;
  // The size is that of the view's first mip: a view starting at mip 1 of a 256x256 texture
  // reports 128x128.
  view->size = mip_size(d, v.base_mip_level);
  VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  ci.image = t.image;
  ci.viewType = view_type(dim);
  ci.format = to_vk(format);
  ci.subresourceRange = {t.aspect, v.base_mip_level, mips, v.base_array_layer, layer_count};
  VkResult r = vkCreateImageView(t.core->device, &ci, nullptr, &view->view);
  if (r != VK_SUCCESS) {
    view->view = VK_NULL_HANDLE;
    return Err(vk_error(r, "texture view creation", label));
  }
  TextureView out;
  out.impl_ = std::move(view);
  return out;
}

const std::string& TextureView::label() const { return impl_->label; }
// Returns a new handle to the same texture, not a copy of the image.
Texture TextureView::texture() const {
  Texture t;
  t.impl_ = impl_->texture;
  return t;
}

// ---- Sampler ----

const std::string& Sampler::label() const { return impl_->desc.label; }

// Checks the description against rules that Vulkan leaves to the caller, then creates the sampler.
// The description is kept with it, because create_bind_group() later compares its filters and
// comparison function with the layout.
GpuResult<Sampler> Device::create_sampler(const SamplerDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  if (d.lod_min_clamp < 0 || d.lod_max_clamp < d.lod_min_clamp)
    return Err(invalid(fmt::format("sampler '{}': LOD clamps {}..{} are invalid", d.label, d.lod_min_clamp,
                                   d.lod_max_clamp)));
  if (d.anisotropy_clamp == 0) return Err(invalid(fmt::format("sampler '{}': anisotropy clamp 0", d.label)));
  // A clamp of 1 means no anisotropy and goes with any filter. Above that, the three filters must
  // be linear.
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
  // Without the device feature the request is dropped quietly and the sampler falls back to
  // ordinary linear filtering, so the caller does not have to test for support.
  if (d.anisotropy_clamp > 1 && core->features.sampler_anisotropy) {
    ci.anisotropyEnable = VK_TRUE;
    ci.maxAnisotropy = d.anisotropy_clamp;
  }
  // The presence of a compare function is what makes this a comparison sampler, and
  // create_bind_group() tests for the same thing.
  if (d.compare) {
    ci.compareEnable = VK_TRUE;
    ci.compareOp = to_vk(*d.compare);
  }
  // The colour matters only with clamp_to_border. When it is left unset, the zeroed create info
  // already means transparent black.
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
    s->sampler = VK_NULL_HANDLE;
    return Err(vk_error(r, "sampler creation", d.label));
  }
  Sampler out;
  out.impl_ = std::move(s);
  return out;
}

// ---- Bind group layouts and bind groups ----

const std::string& BindGroupLayout::label() const { return impl_->label; }
const std::vector<BindGroupLayoutEntry>& BindGroupLayout::entries() const { return impl_->entries; }
const std::string& BindGroup::label() const { return impl_->label; }
const std::string& PipelineLayout::label() const { return impl_->label; }
const std::string& ShaderModule::label() const { return impl_->label; }

GpuResult<BindGroupLayout> Device::create_bind_group_layout(const BindGroupLayoutDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  auto l = std::make_shared<BindGroupLayoutImpl>();
  l->core = core;
  l->label = d.label;
  l->entries = d.entries;
  // Sorting puts duplicates next to each other, so the loop needs to look only at the previous
  // entry: 2, 0, 2 becomes 0, 2, 2. It also fixes the order for dynamic buffers, since Vulkan
  // takes dynamic offsets by rising binding number.
  std::sort(l->entries.begin(), l->entries.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (size_t i = 0; i < l->entries.size(); ++i) {
    const BindGroupLayoutEntry& e = l->entries[i];
    if (i > 0 && l->entries[i - 1].binding == e.binding)
      return Err(invalid(fmt::format("bind group layout '{}': binding {} appears twice", d.label, e.binding)));
    // A binding without stages could not be used by a shader, so it is reported as a mistake in
    // the description.
    if (e.visibility == 0)
      return Err(invalid(fmt::format("bind group layout '{}': binding {} is visible to no stage", d.label, e.binding)));
    if (e.kind == BindingKind::buffer && e.buffer.type != BufferBindingType::read_only_storage &&
        e.buffer.type == BufferBindingType::storage && (e.visibility & ShaderStage::VERTEX))
      return Err(invalid(fmt::format("bind group layout '{}': binding {}: writable storage in the vertex stage",
                                     d.label, e.binding)));
    // Multisampled images are fetched sample by sample and cannot be filtered, and the filterable
    // sample type would promise the opposite.
    if (e.kind == BindingKind::texture && e.texture.multisampled &&
        (e.texture.view_dimension != TextureViewDimension::d2 ||
         e.texture.sample_type == TextureSampleType::float_filterable))
      return Err(invalid(fmt::format(
          "bind group layout '{}': binding {}: a multisampled texture is 2-D and not filterable", d.label, e.binding)));
    // The count tells how many dynamic offsets a bind group with this layout takes.
    if (e.kind == BindingKind::buffer && e.buffer.has_dynamic_offset) ++l->dynamic_count;
    // The descriptor count is 1, so a binding is a single resource and not an array.
    bindings.push_back({e.binding, descriptor_type(e), 1, stages_of(e.visibility), nullptr});
  }
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = static_cast<uint32_t>(bindings.size());
  ci.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(core->device, &ci, nullptr, &l->layout);
  if (r != VK_SUCCESS) {
    l->layout = VK_NULL_HANDLE;
    return Err(vk_error(r, "bind group layout creation", d.label));
  }
  BindGroupLayout out;
  out.impl_ = std::move(l);
  return out;
}

// Matches the given resources against the layout, then allocates and writes one descriptor set.
// The checks run before the pool is created, so a mismatch costs no Vulkan object. The group keeps
// a share of each resource it names, because the descriptor set itself holds nothing alive.
GpuResult<BindGroup> Device::create_bind_group(const BindGroupDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  const std::string& label = d.label;
  if (!d.layout) return Err(invalid(fmt::format("bind group '{}' has no layout", label)));
  const BindGroupLayoutImpl& layout = *d.layout.impl_;
  // Equal counts together with the lookup below give an exact match. Given a layout with bindings
  // 0 and 1, the entries 0 and 0 pass here but then fail for lack of binding 1.
  if (d.entries.size() != layout.entries.size())
    return Err(invalid(fmt::format("bind group '{}' has {} entries, its layout '{}' {}", label, d.entries.size(),
                                   layout.label, layout.entries.size())));
  auto g = std::make_shared<BindGroupImpl>();
  g->core = core;
  g->label = label;
  g->layout = d.layout.impl_;

  std::vector<VkWriteDescriptorSet> writes;
  // Both vectors get their full size up front because the writes store pointers into them. Growing
  // them in the loop could move the elements and leave those pointers dangling.
  std::vector<VkDescriptorBufferInfo> buffer_infos(layout.entries.size());
  std::vector<VkDescriptorImageInfo> image_infos(layout.entries.size());
  std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> dynamic_ranges;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const BindGroupLayoutEntry& le = layout.entries[i];
    // Entries may be given in any order; the walk follows the sorted layout, so what is stored in
    // the group is ordered by binding number.
    auto it = std::find_if(d.entries.begin(), d.entries.end(), [&](const BindGroupEntry& e) { return e.binding == le.binding; });
    if (it == d.entries.end())
      return Err(invalid(fmt::format("bind group '{}' lacks binding {}", label, le.binding)));
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = le.binding;
    w.descriptorCount = 1;
    w.descriptorType = descriptor_type(le);
    switch (le.kind) {
      case BindingKind::buffer: {
        // get_if yields null when the entry holds another kind of resource, so one test covers
        // both a wrong kind and an empty handle.
        const BufferBinding* bb = std::get_if<BufferBinding>(&it->resource);
        if (!bb || !bb->buffer)
          return Err(invalid(fmt::format("bind group '{}': binding {} needs a buffer", label, le.binding)));
        const BufferImpl& b = *bb->buffer.impl_;
        const bool uniform = le.buffer.type == BufferBindingType::uniform;
        const uint32_t needed = uniform ? BufferUsage::UNIFORM : BufferUsage::STORAGE;
        if (!(b.usage & needed))
          return Err(invalid(fmt::format("bind group '{}': buffer '{}' at binding {} lacks {} usage", label, b.label,
                                         le.binding, uniform ? "UNIFORM" : "STORAGE")));
        if (bb->offset > b.size)
          return Err(invalid(fmt::format("bind group '{}': offset {} lies past buffer '{}'", label, bb->offset, b.label)));
        // Without an explicit size the binding runs to the end of the buffer: 1024 bytes with
        // offset 256 give 768. The offset was checked just above, so the subtraction cannot wrap.
        const uint64_t size = bb->size.value_or(b.size - bb->offset);
        // The limits differ between uniform and storage buffers, so the same offset can be valid
        // for one and not for the other. With an alignment of 256, offset 512 passes and offset
        // 128 does not.
        const uint32_t align = uniform ? core->limits.min_uniform_buffer_offset_alignment
                                       : core->limits.min_storage_buffer_offset_alignment;
        if (bb->offset % align != 0)
          return Err(invalid(fmt::format("bind group '{}': offset {} of buffer '{}' is not a multiple of {}", label,
                                         bb->offset, b.label, align)));
        if (size == 0 || bb->offset + size > b.size)
          return Err(invalid(fmt::format("bind group '{}': range {}+{} does not fit buffer '{}' of {} bytes", label,
                                         bb->offset, size, b.label, b.size)));
        if (size < le.buffer.min_binding_size)
          return Err(invalid(fmt::format("bind group '{}': buffer '{}' binds {} bytes at binding {}, less than the {} "
                                         "its layout needs",
                                         label, b.label, size, le.binding, le.buffer.min_binding_size)));
        const uint64_t max = uniform ? core->limits.max_uniform_buffer_binding_size
                                     : core->limits.max_storage_buffer_binding_size;
        if (size > max)
          return Err(invalid(fmt::format("bind group '{}': binding {} of {} bytes exceeds {}", label, le.binding, size, max)));
        if (!uniform && size % 4 != 0)
          return Err(invalid(fmt::format("bind group '{}': storage binding {} size {} is not a multiple of 4", label,
                                         le.binding, size)));
        buffer_infos[i] = {b.buffer, bb->offset, size};
        w.pBufferInfo = &buffer_infos[i];
        // Keeps the bound size and the bytes from the base offset to the buffer's end. With 1024
        // bytes, offset 256 and size 256 the pair is {256, 768}, which leaves room for dynamic
        // offsets up to 512.
        if (le.buffer.has_dynamic_offset) g->dynamic_ranges.push_back({size, b.size - bb->offset});
        g->buffers.push_back(bb->buffer.impl_);
        g->resources.push_back(bb->buffer.impl_);
        break;
      }
      case BindingKind::sampler: {
        const Sampler* s = std::get_if<Sampler>(&it->resource);
        if (!s || !*s) return Err(invalid(fmt::format("bind group '{}': binding {} needs a sampler", label, le.binding)));
        const bool comparison = s->impl_->desc.compare.has_value();
        // The kinds must agree in both directions: a comparison sampler is refused at an ordinary
        // binding, and an ordinary one at a comparison binding.
        if (comparison != (le.sampler.type == SamplerBindingType::comparison))
          return Err(invalid(fmt::format("bind group '{}': sampler '{}' at binding {} does not match its comparison type",
                                         label, s->label(), le.binding)));
        // One linear filter out of the three is enough to make the sampler a filtering one.
        if (le.sampler.type == SamplerBindingType::non_filtering &&
            (s->impl_->desc.mag_filter == FilterMode::linear || s->impl_->desc.min_filter == FilterMode::linear ||
             s->impl_->desc.mipmap_filter == FilterMode::linear))
          return Err(invalid(fmt::format("bind group '{}': filtering sampler '{}' at non-filtering binding {}", label,
                                         s->label(), le.binding)));
        image_infos[i].sampler = s->impl_->sampler;
        w.pImageInfo = &image_infos[i];
        g->resources.push_back(s->impl_);
        break;
      }
      case BindingKind::texture: {
        const TextureView* v = std::get_if<TextureView>(&it->resource);
        if (!v || !*v)
          return Err(invalid(fmt::format("bind group '{}': binding {} needs a texture view", label, le.binding)));
        const TextureViewImpl& view = *v->impl_;
        const TextureDescriptor& td = view.texture->desc;
        if (!(td.usage & TextureUsage::TEXTURE_BINDING))
          return Err(invalid(fmt::format("bind group '{}': texture '{}' at binding {} lacks TEXTURE_BINDING usage", label,
                                         td.label, le.binding)));
        // Vulkan shaders read multisampled images through a different type, so neither kind can
        // stand in for the other.
        if ((td.sample_count > 1) != le.texture.multisampled)
          return Err(invalid(fmt::format("bind group '{}': texture '{}' at binding {} is {}multisampled", label,
                                         td.label, le.binding, td.sample_count > 1 ? "" : "not ")));
        if (view.dimension != le.texture.view_dimension)
          return Err(invalid(fmt::format("bind group '{}': view '{}' at binding {} has another dimension", label,
                                         view.label, le.binding)));
        const bool depth = is_depth_format(view.format);
        const TextureSampleType st = le.texture.sample_type;
        // Depth formats can be read as depth or as unfilterable floats, r32uint only as uint, and
        // the remaining formats as floats of either sort. The view's format is tested, not the
        // texture's, since a view may reinterpret it.
        bool fits = depth ? (st == TextureSampleType::depth || st == TextureSampleType::float_unfilterable)
                          : (view.format == TextureFormat::r32uint ? st == TextureSampleType::uint
                                                                   : (st == TextureSampleType::float_filterable ||
                                                                      st == TextureSampleType::float_unfilterable));
        if (!fits)
          return Err(invalid(fmt::format("bind group '{}': format {} of view '{}' does not fit binding {}", label,
                                         format_name(view.format), view.label, le.binding)));
        image_infos[i].imageView = view.view;
        // The descriptor promises this layout, so the texture has to be in it when the GPU reads
        // it. sampled_views lists the views for which that must be arranged.
        image_infos[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        w.pImageInfo = &image_infos[i];
        g->sampled_views.push_back(v->impl_);
        g->resources.push_back(v->impl_);
        break;
      }
    }
    // The write is complete except for dstSet, which is filled in after the set has been
    // allocated.
    writes.push_back(w);
  }

  std::vector<VkDescriptorPoolSize> sizes;
  // Counts descriptors by type so that the pool holds exactly this one set. Two uniform buffers
  // and a sampler give {uniform, 2} and {sampler, 1}.
  for (const BindGroupLayoutEntry& e : layout.entries) {
    VkDescriptorType t = descriptor_type(e);
    auto it = std::find_if(sizes.begin(), sizes.end(), [&](const VkDescriptorPoolSize& s) { return s.type == t; });
    if (it == sizes.end()) sizes.push_back({t, 1});
    else ++it->descriptorCount;
  }
  // A layout without entries would leave the list empty; one unused sampler slot keeps the pool
  // description non-empty.
  if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLER, 1});
  VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pci.maxSets = 1;
  pci.poolSizeCount = static_cast<uint32_t>(sizes.size());
  pci.pPoolSizes = sizes.data();
  VkResult r = vkCreateDescriptorPool(core->device, &pci, nullptr, &g->pool);
  if (r != VK_SUCCESS) {
    g->pool = VK_NULL_HANDLE;
    return Err(vk_error(r, "bind group creation", label));
  }
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = g->pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &layout.layout;
  // If this fails, the group's destructor destroys the pool that was just created.
  if ((r = vkAllocateDescriptorSets(core->device, &ai, &g->set)) != VK_SUCCESS)
    return Err(vk_error(r, "bind group allocation", label));
  for (VkWriteDescriptorSet& w : writes) w.dstSet = g->set;
  // The set is written once, before the handle is returned, so no submitted work can be using it
  // during the update.
  vkUpdateDescriptorSets(core->device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
  BindGroup out;
  out.impl_ = std::move(g);
  return out;
}

GpuResult<PipelineLayout> Device::create_pipeline_layout(const PipelineLayoutDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  if (d.bind_group_layouts.size() > core->limits.max_bind_groups)
    return Err(invalid(fmt::format("pipeline layout '{}' has {} bind groups, more than {}", d.label,
                                   d.bind_group_layouts.size(), core->limits.max_bind_groups)));
  auto l = std::make_shared<PipelineLayoutImpl>();
  l->core = core;
  l->label = d.label;
  std::vector<VkDescriptorSetLayout> sets;
  for (size_t i = 0; i < d.bind_group_layouts.size(); ++i) {
    // Gaps are not allowed: each position up to the last one needs a layout.
    if (!d.bind_group_layouts[i])
      return Err(invalid(fmt::format("pipeline layout '{}': bind group layout {} is missing", d.label, i)));
    // The position in the list is the group number that shaders refer to. The layouts are kept
    // because check_shader_interface() looks up their entries when a pipeline is made.
    l->groups.push_back(d.bind_group_layouts[i].impl_);
    sets.push_back(d.bind_group_layouts[i].impl_->layout);
  }
  VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  ci.setLayoutCount = static_cast<uint32_t>(sets.size());
  ci.pSetLayouts = sets.data();
  VkResult r = vkCreatePipelineLayout(core->device, &ci, nullptr, &l->layout);
  if (r != VK_SUCCESS) {
    l->layout = VK_NULL_HANDLE;
    return Err(vk_error(r, "pipeline layout creation", d.label));
  }
  PipelineLayout out;
  out.impl_ = std::move(l);
  return out;
}

GpuResult<ShaderModule> Device::create_shader_module(const ShaderModuleDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  // A SPIR-V module starts with a five-word header whose first word is this magic number. A module
  // stored in the opposite byte order does not match and is refused.
  if (d.spirv.size() < 5 || d.spirv[0] != 0x07230203u)
    return Err(invalid(fmt::format("shader module '{}' is not SPIR-V ({} words)", d.label, d.spirv.size())));
  // Reflection runs before the driver sees the code, and its result stays with the module:
  // pipeline creation uses it to check entry points, bindings and vertex inputs.
  auto reflection = reflect_spirv(d.spirv);
  if (!reflection) return Err(invalid(fmt::format("shader module '{}' is malformed SPIR-V", d.label)));
  auto m = std::make_shared<ShaderModuleImpl>();
  m->core = core;
  m->label = d.label;
  m->reflection = std::move(*reflection);
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants the size in bytes while the span counts 32-bit words, so 100 words become 400.
  ci.codeSize = d.spirv.size() * 4;
  ci.pCode = d.spirv.data();
  VkResult r = vkCreateShaderModule(core->device, &ci, nullptr, &m->module);
  if (r != VK_SUCCESS) {
    m->module = VK_NULL_HANDLE;
    return Err(vk_error(r, "shader module creation", d.label));
  }
  ShaderModule out;
  out.impl_ = std::move(m);
  return out;
}

// Checks and compiles on the calling thread. The returned handle is therefore already ready, and a
// compile error comes back as the result instead of through error().
GpuResult<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDescriptor& d) const {
  auto p = prepare_pipeline(owner_->core, d);
  if (!p) return Err(p.error());
  GpuStatus status = compile_pipeline(**p);
  // The state is published here too, so that is_ready() and wait() behave the same for pipelines
  // made either way.
  finish_pipeline(**p, status);
  if (!status) return Err(status.error());
  RenderPipeline out;
  out.impl_ = std::move(*p);
  return out;
}

// The description is checked at once and such errors are returned directly; only the Vulkan
// compile is queued. The handle comes back while the state may still be compiling, so callers poll
// is_ready() or use wait(), and learn of a compile failure from error().
GpuResult<RenderPipeline> Device::create_render_pipeline_async(const RenderPipelineDescriptor& d,
                                                               std::function<void()> on_done) const {
  auto p = prepare_pipeline(owner_->core, d);
  if (!p) return Err(p.error());
  std::shared_ptr<RenderPipelineImpl> pipeline = *p;
  // The job holds its own share of the pipeline, so the caller may drop the handle before the
  // compile has run.
  owner_->core->enqueue_compile([pipeline, on_done = std::move(on_done)](bool run) {
    // A job that will not run still has to finish the pipeline, or a thread in wait() would sleep
    // forever. The callbacks are skipped in this case.
    if (!run) {
      finish_pipeline(*pipeline, Err(GpuError{GpuError::Kind::internal,
                                              fmt::format("device destroyed before '{}' compiled", pipeline->desc.label)}));
      return;
    }
    // The state is published before the callbacks run, so they find the pipeline finished. on_done
    // is called after a failed compile as well and has to check error() itself.
    finish_pipeline(*pipeline, compile_pipeline(*pipeline));
    if (on_done) on_done();
    if (pipeline->core->on_pipeline_compiled) pipeline->core->on_pipeline_compiled();
  });
  RenderPipeline out;
  out.impl_ = std::move(pipeline);
  return out;
}

const std::string& RenderPipeline::label() const { return impl_->desc.label; }
// The state is atomic and can be polled without the mutex, for instance once per frame.
bool RenderPipeline::is_ready() const { return impl_->state.load() == RenderPipelineImpl::State::ready; }
// A failed pipeline counts as finished too, so this answers whether waiting is over and not
// whether the pipeline can be used.
bool RenderPipeline::is_finished() const { return impl_->state.load() != RenderPipelineImpl::State::compiling; }
std::optional<GpuError> RenderPipeline::error() const {
  // The failure is not atomic, so it is copied out under the lock. The result is empty both while
  // compiling and after success.
  std::lock_guard lock(impl_->state_mutex);
  return impl_->failure;
}
// Blocks until the compile has ended, whether well or badly; check is_ready() or error()
// afterwards. The condition is tested before sleeping, so a finished pipeline returns at once.
void RenderPipeline::wait() const {
  std::unique_lock lock(impl_->state_mutex);
  impl_->state_cv.wait(lock, [&] { return impl_->state.load() != RenderPipelineImpl::State::compiling; });
}

}  // namespace kd::gpu
