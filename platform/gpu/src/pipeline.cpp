// Shader modules and render pipelines: checks against the shaders, compilation
// now or on the device's background thread.
#include <algorithm>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// The handle is null when creation failed, so there is nothing to destroy then.
ShaderModuleImpl::~ShaderModuleImpl() {
  if (module) vkDestroyShaderModule(core->device, module, nullptr);
}

RenderPipelineImpl::~RenderPipelineImpl() {
  if (pipeline) vkDestroyPipeline(core->device, pipeline, nullptr);
}

// A single worker takes jobs in the order they were queued. Each job receives true here, meaning
// it should really compile; false tells it that it is being dropped.
void DeviceCore::start_compile_thread() {
  compile_thread = std::thread([this] {
    for (;;) {
      std::function<void(bool)> job;
      {
        std::unique_lock lock(compile_mutex);
        compile_cv.wait(lock, [&] { return compile_stop || !compile_jobs.empty(); });
        // Stop is tested before the queue is touched, so a shutdown does not wait for the backlog,
        // only for the job already running.
        if (compile_stop) return;  // what is still queued is dropped by the owner
        job = std::move(compile_jobs.front());
        compile_jobs.pop_front();
      }
      // Runs without the lock, so other threads can queue more work during a long compilation.
      job(true);
    }
  });
}

// Returns once the running job, if there is one, has ended. The joinable test lets it be called
// when the thread was never started or has already been joined. It must not be called from a job,
// since the thread would then join itself.
void DeviceCore::stop_compile_thread() {
  {
    std::lock_guard lock(compile_mutex);
    // Set under the mutex so the worker cannot check the condition, miss the change and then sleep
    // through the notification.
    compile_stop = true;
  }
  compile_cv.notify_all();
  if (compile_thread.joinable()) compile_thread.join();
}

void DeviceCore::enqueue_compile(std::function<void(bool)> job) {
  {
    std::lock_guard lock(compile_mutex);
    compile_jobs.push_back(std::move(job));
  }
  compile_cv.notify_one();
}

namespace {

using detail::to_vk;

// The overloads in this unnamed namespace would hide those of the enclosing one, so the using
// declaration above brings them back for texture formats and compare functions. The switch has no
// default, which lets compilers warn about an unhandled enumerator; the return after it serves
// only values outside the enumeration.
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

// The factors src and dst become the colour variants. In the alpha equation Vulkan takes the alpha
// component of these, so the same mapping serves both halves of a blend state.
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

// Values are positional and follow the field order of the Vulkan struct: pass comes before
// depth-fail. The final 0 is the reference value, which is ignored because the pipeline declares
// it dynamic.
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

/// Builds the Vulkan pipeline of a validated description.
GpuStatus compile_pipeline(RenderPipelineImpl& p) {
  // Works from the copy stored in the pipeline and not from the caller's descriptor, which may be
  // gone by the time the background thread gets here. The name pointers handed to Vulkan below
  // point into this copy.
  const RenderPipelineDescriptor& d = p.desc;
  DeviceCore& core = *p.core;
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  VkPipelineShaderStageCreateInfo vs{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  vs.stage = VK_SHADER_STAGE_VERTEX_BIT;
  vs.module = Access::impl(d.vertex.module)->module;
  vs.pName = d.vertex.entry_point.c_str();
  stages.push_back(vs);
  // Without a fragment state only the vertex stage is built, and the blend and colour format lists
  // further down stay empty, as for a depth-only pass.
  if (d.fragment) {
    VkPipelineShaderStageCreateInfo fs{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    fs.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    fs.module = Access::impl(d.fragment->module)->module;
    fs.pName = d.fragment->entry_point.c_str();
    stages.push_back(fs);
  }
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  // The position in the list is the binding number, so the buffer in slot 2 must be bound at 2
  // when drawing. A layout without attributes still gets its binding, which keeps the numbers
  // aligned.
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
  // A restart index has meaning only for strips here; an index format given with a list topology
  // is ignored.
  ia.primitiveRestartEnable = d.primitive.strip_index_format.has_value() &&
                              (d.primitive.topology == PrimitiveTopology::line_strip ||
                               d.primitive.topology == PrimitiveTopology::triangle_strip);
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are given. The rectangles themselves are dynamic state, so they must be set
  // while recording, before a draw.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // In Vulkan, turning on depth clamping also turns off clipping against the near and far planes,
  // which is what unclipped depth asks for.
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
    // A clamp value alone does not enable the bias, since there would be no offset to limit.
    rs.depthBiasEnable = d.depth_stencil->depth_bias != 0 || d.depth_stencil->depth_bias_slope_scale != 0.0f;
    rs.depthBiasConstantFactor = static_cast<float>(d.depth_stencil->depth_bias);
    rs.depthBiasSlopeFactor = d.depth_stencil->depth_bias_slope_scale;
    rs.depthBiasClamp = d.depth_stencil->depth_bias_clamp;
  }
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // The cast works because Vulkan's sample count bits equal the counts: 4 samples is the bit with
  // value 4. prepare_pipeline has already refused counts that are not a power of two.
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(d.multisample.count);
  // Vulkan takes the mask by address, so it needs a local that lives until the create call. One
  // 32-bit word covers up to 32 samples.
  VkSampleMask mask = d.multisample.mask;
  ms.pSampleMask = &mask;
  ms.alphaToCoverageEnable = d.multisample.alpha_to_coverage_enabled;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  if (d.depth_stencil) {
    const DepthStencilState& s = *d.depth_stencil;
    // On even when the comparison always passes, because Vulkan performs no depth writes while the
    // depth test is off. Without a depth-stencil state the struct stays zeroed and the test
    // disabled.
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
      // Zeroed, so an empty target slot has write mask 0 and no blending.
      VkPipelineColorBlendAttachmentState b{};
      if (t) {
        // Keeps the four low bits, which Vulkan reads as red, green, blue and alpha from the
        // lowest up.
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
        // An empty slot still takes its place in both lists. With targets A, none, B, the shader's
        // output location 2 must reach B; skipping the gap would move B to location 1. It also
        // keeps the two attachment counts equal, as Vulkan requires.
        color_formats.push_back(VK_FORMAT_UNDEFINED);
      }
      blends.push_back(b);
    }
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = static_cast<uint32_t>(blends.size());
  cb.pAttachments = blends.data();
  // These four values are not baked in, so one pipeline serves different viewports and references,
  // and the command recorder has to supply them. Keep dynamicStateCount in step when changing the
  // list.
  VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                              VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dyn.dynamicStateCount = 4;
  dyn.pDynamicStates = dynamic;
  VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = static_cast<uint32_t>(color_formats.size());
  ri.pColorAttachmentFormats = color_formats.data();
  ri.depthAttachmentFormat = d.depth_stencil ? to_vk(d.depth_stencil->format) : VK_FORMAT_UNDEFINED;
  // The rendering info hangs on the pNext chain in place of a render pass object: the pipeline is
  // tied to attachment formats only, and those must match the pass it is used in.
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
  VkResult r = vkCreateGraphicsPipelines(core.device, core.pipeline_cache, 1, &ci, nullptr, &pipeline);
  // The pipeline's own handle is still null on this path, so its destructor has nothing to
  // destroy.
  if (r != VK_SUCCESS) return Err(core.fail(r, "render pipeline compilation", d.label));
  // Stored before finish_pipeline publishes the ready state, so a thread that sees ready also
  // finds the handle.
  p.pipeline = pipeline;
  return kd::Unit{};
}

// Ends the compiling state for both outcomes and wakes the threads in wait(). Every pipeline that
// is handed out must come through here, or its waiters would block forever.
void finish_pipeline(RenderPipelineImpl& p, GpuStatus status) {
  {
    std::lock_guard lock(p.state_mutex);
    // The error goes in before the state changes, and under the same mutex that error() takes, so
    // whoever sees failed can read the reason.
    if (!status) p.failure = status.error();
    p.state = status ? RenderPipelineImpl::State::ready : RenderPipelineImpl::State::failed;
  }
  p.state_cv.notify_all();
}

// The phrases carry their article because they are placed directly after "reads" in the mismatch
// message.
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
  const ShaderModuleImpl& m = *Access::impl(module);
  const char* stage_name = stage == ShaderStageKind::vertex ? "vertex" : "fragment";
  auto it = m.reflection.entry_points.find(entry);
  // The stage is compared as well as the name, so a fragment entry point offered as the vertex
  // shader is refused here with a readable message and not left to the driver.
  if (it == m.reflection.entry_points.end() || it->second.stage != stage)
    return fmt::format("render pipeline '{}': shader '{}' has no {} entry point '{}'", d.label, m.label, stage_name, entry);
  const ShaderEntryPoint& ep = it->second;
  const uint32_t visibility = stage == ShaderStageKind::vertex ? ShaderStage::VERTEX : ShaderStage::FRAGMENT;
  const auto& groups = Access::impl(d.layout)->groups;
  for (const ShaderBinding& b : ep.bindings) {
    const BindGroupLayoutEntry* entry_layout = nullptr;
    // A group number beyond the layout leaves the pointer null, so it gives the same error as a
    // missing binding inside an existing group.
    if (b.group < groups.size()) {
      for (const BindGroupLayoutEntry& e : groups[b.group]->entries)
        if (e.binding == b.binding) entry_layout = &e;
    }
    if (entry_layout == nullptr)
      return fmt::format("render pipeline '{}': shader '{}' uses group {} binding {}, which its layout lacks", d.label,
                         m.label, b.group, b.binding);
    // The layout entry may list several stages; it is enough that the stage being checked is among
    // them.
    if (!(entry_layout->visibility & visibility))
      return fmt::format("render pipeline '{}': group {} binding {} is not visible to the {} stage", d.label, b.group,
                         b.binding, stage_name);
    bool fits = false;
    switch (b.kind) {
      case ShaderResourceKind::uniform_buffer:
        fits = entry_layout->kind == BindingKind::buffer && entry_layout->buffer.type == BufferBindingType::uniform;
        break;
      case ShaderResourceKind::storage_buffer:
        // Any buffer type other than uniform is accepted for a storage buffer.
        fits = entry_layout->kind == BindingKind::buffer && entry_layout->buffer.type != BufferBindingType::uniform;
        break;
      case ShaderResourceKind::sampled_texture:
        // Multisampled and ordinary textures are different types in a shader, so the flags must
        // agree and not just the binding kind.
        fits = entry_layout->kind == BindingKind::texture && entry_layout->texture.multisampled == b.multisampled;
        break;
      case ShaderResourceKind::sampler: fits = entry_layout->kind == BindingKind::sampler; break;
      // Storage textures and combined image samplers end up here and are refused whatever the
      // layout says.
      default: fits = false;
    }
    if (!fits)
      return fmt::format("render pipeline '{}': shader '{}' reads {}{} at group {} binding {}, its layout has another kind",
                         d.label, m.label, resource_name(b.kind), b.multisampled ? " (multisampled)" : "", b.group,
                         b.binding);
  }
  // Only the vertex stage reads from buffers. The check runs one way: each input the shader reads
  // needs an attribute, while an attribute the shader does not read is allowed.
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
  // The handle checks come first because the later steps look inside the layout and the shader
  // modules. All checks run on the calling thread in both creation paths, so a bad description is
  // reported at once, even by the asynchronous one.
  if (!d.layout) return Err(invalid(fmt::format("render pipeline '{}' has no pipeline layout", label)));
  if (!d.vertex.module) return Err(invalid(fmt::format("render pipeline '{}' has no vertex shader", label)));
  if (d.fragment && !d.fragment->module)
    return Err(invalid(fmt::format("render pipeline '{}' has a fragment state without a shader", label)));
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
      // An attribute at offset 12 with 8 bytes ends at 20 and is refused for a stride of 16.
      // Stride 0 is exempt: each vertex then reads the same data, so there is no next element to
      // run into.
      if (l.array_stride != 0 && a.offset + vertex_format_size(a.format) > l.array_stride)
        return Err(invalid(fmt::format("render pipeline '{}': attribute at location {} runs past the stride {}", label,
                                       a.shader_location, l.array_stride)));
      // The list spans all buffers, because shader locations are shared by the whole vertex stage
      // and are not counted per buffer.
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
  // The full copy lets compilation happen later, without the caller's descriptor.
  p->desc = d;
  p->layout = Access::impl(d.layout);
  p->sample_count = d.multisample.count;
  if (d.depth_stencil) p->depth_format = d.depth_stencil->format;
  if (d.fragment) {
    if (d.fragment->targets.size() > core->limits.max_color_attachments)
      return Err(invalid(fmt::format("render pipeline '{}' has too many colour targets", label)));
    for (const auto& t : d.fragment->targets) {
      if (t && is_depth_format(t->format))
        return Err(invalid(fmt::format("render pipeline '{}': colour target in depth format", label)));
      // Missing targets are kept as empty entries, so an index here is still the attachment number
      // when a pass is compared with the pipeline.
      p->color_formats.push_back(t ? std::optional(t->format) : std::nullopt);
    }
  }
  return p;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Needs a handle that holds a module; an empty one has no label to return.
const std::string& ShaderModule::label() const { return impl_->label; }

GpuResult<ShaderModule> Device::create_shader_module(const ShaderModuleDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  // A SPIR-V header is five words long and starts with this magic number. The size is tested
  // first, so an empty vector is never indexed; a module in the opposite byte order fails the
  // comparison.
  if (d.spirv.size() < 5 || d.spirv[0] != 0x07230203u)
    return Err(invalid(fmt::format("shader module '{}' is not SPIR-V ({} words)", d.label, d.spirv.size())));
  auto reflection = reflect_spirv(d.spirv);
  if (!reflection) return Err(invalid(fmt::format("shader module '{}' is malformed SPIR-V", d.label)));
  auto m = std::make_shared<ShaderModuleImpl>();
  m->core = core;
  m->label = d.label;
  // Kept with the module because the pipeline checks later look up entry points, bindings and
  // vertex inputs in it.
  m->reflection = std::move(*reflection);
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants bytes while the vector counts 32-bit words: 300 words give 1200.
  ci.codeSize = d.spirv.size() * 4;
  ci.pCode = d.spirv.data();
  VkResult r = vkCreateShaderModule(core->device, &ci, nullptr, &m->module);
  if (r != VK_SUCCESS) {
    // Cleared explicitly so that the destructor, which runs when this function returns, does not
    // destroy whatever a failed call left in the handle.
    m->module = VK_NULL_HANDLE;
    return Err(core->fail(r, "shader module creation", d.label));
  }
  ShaderModule out;
  Access::impl(out) = std::move(m);
  return out;
}

// Compiles on the calling thread and blocks until done. The state is published even though nobody
// can be waiting yet, so that the returned handle reports ready.
GpuResult<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDescriptor& d) const {
  auto p = prepare_pipeline(owner_->core, d);
  if (!p) return Err(p.error());
  GpuStatus status = compile_pipeline(**p);
  finish_pipeline(**p, status);
  if (!status) return Err(status.error());
  RenderPipeline out;
  Access::impl(out) = std::move(*p);
  return out;
}

// Returns a handle that is still compiling. Errors in the description come back directly; a
// compilation failure shows up later through error().
GpuResult<RenderPipeline> Device::create_render_pipeline_async(const RenderPipelineDescriptor& d,
                                                               std::function<void()> on_done) const {
  auto p = prepare_pipeline(owner_->core, d);
  if (!p) return Err(p.error());
  std::shared_ptr<RenderPipelineImpl> pipeline = *p;
  // The job holds its own reference, so the pipeline outlives a caller that drops its handle
  // early.
  owner_->core->enqueue_compile([pipeline, on_done = std::move(on_done)](bool run) {
    // A dropped job still has to end the compiling state, or wait() would hang. It records an
    // error and calls neither callback.
    if (!run) {
      finish_pipeline(*pipeline, Err(GpuError{GpuError::Kind::internal,
                                              fmt::format("device destroyed before '{}' compiled", pipeline->desc.label)}));
      return;
    }
    // Published before the callbacks, so they already see the pipeline as finished. They run on
    // the compile thread, after failures too, and delay the next job for as long as they take.
    finish_pipeline(*pipeline, compile_pipeline(*pipeline));
    if (on_done) on_done();
    if (pipeline->core->on_pipeline_compiled) pipeline->core->on_pipeline_compiled();
  });
  RenderPipeline out;
  Access::impl(out) = std::move(pipeline);
  return out;
}

const std::string& RenderPipeline::label() const { return impl_->desc.label; }
// Accepts an empty handle and returns 0 for it; the other accessors here need a pipeline behind
// the handle.
uint64_t RenderPipeline::id() const { return impl_ ? impl_->id : 0; }
// The state is atomic, so this can be polled, for instance each frame, without taking the mutex.
bool RenderPipeline::is_ready() const { return impl_->state.load() == RenderPipelineImpl::State::ready; }
// True after a failure as well, so it does not mean the pipeline can be used.
bool RenderPipeline::is_finished() const { return impl_->state.load() != RenderPipelineImpl::State::compiling; }
// Empty both while compiling and after success; check is_finished() to tell the two apart.
std::optional<GpuError> RenderPipeline::error() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->failure;
}
// Returns at once if the outcome is known, and does not say which it was. Waiting inside a
// completion callback for a pipeline still in the queue would never end, because the one thread
// that could compile it is the one waiting.
void RenderPipeline::wait() const {
  std::unique_lock lock(impl_->state_mutex);
  impl_->state_cv.wait(lock, [&] { return impl_->state.load() != RenderPipelineImpl::State::compiling; });
}

}  // namespace kd::gpu
