// Bind group layouts, bind groups and pipeline layouts.
#include <algorithm>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// The layout handle stays null when creation failed, so a half-built object can be dropped at any
// point. The impl holds a shared reference to the core, which keeps the VkDevice alive until this
// destructor has run.
BindGroupLayoutImpl::~BindGroupLayoutImpl() {
  if (layout) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

// Destroying the pool also frees the descriptor set allocated from it, so the set needs no release
// of its own. This also cleans up when create_bind_group gives up after creating the pool.
BindGroupImpl::~BindGroupImpl() {
  if (pool) vkDestroyDescriptorPool(core->device, pool, nullptr);
}

// The set layouts are shared through groups and are released by their own impls; here just the
// Vulkan pipeline layout goes.
PipelineLayoutImpl::~PipelineLayoutImpl() {
  if (layout) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

namespace {

// Translates the visibility mask bit by bit; bits other than the three tested are dropped. VERTEX
// | FRAGMENT gives VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT. A mask of 0 would
// give no stage, which create_bind_group_layout rejects before calling this.
VkShaderStageFlags stages_of(uint32_t visibility) {
  VkShaderStageFlags f = 0;
  if (visibility & ShaderStage::VERTEX) f |= VK_SHADER_STAGE_VERTEX_BIT;
  if (visibility & ShaderStage::FRAGMENT) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
  if (visibility & ShaderStage::COMPUTE) f |= VK_SHADER_STAGE_COMPUTE_BIT;
  return f;
}

// Single source of the Vulkan type for an entry. The set layout, the descriptor writes and the
// pool sizes all call it, because Vulkan requires the three to agree; a new binding kind must be
// added here and in the switch of create_bind_group.
VkDescriptorType descriptor_type(const BindGroupLayoutEntry& e) {
  switch (e.kind) {
    case BindingKind::buffer:
      // Writable and read-only storage share one Vulkan type, since everything that is not uniform
      // falls through to the storage line. A uniform entry with has_dynamic_offset becomes
      // UNIFORM_BUFFER_DYNAMIC, whose final offset is given at bind time.
      if (e.buffer.type == BufferBindingType::uniform)
        return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case BindingKind::sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case BindingKind::texture: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  }
  // Reached just for a kind value the switch does not name; it gives the function a result on that
  // path.
  return VK_DESCRIPTOR_TYPE_SAMPLER;
}

}  // namespace
}  // namespace detail

using namespace detail;

// The label and entries accessors dereference the impl, so they need a non-empty handle, unlike
// id() below.
const std::string& BindGroupLayout::label() const { return impl_->label; }
const std::vector<BindGroupLayoutEntry>& BindGroupLayout::entries() const { return impl_->entries; }
const std::string& BindGroup::label() const { return impl_->label; }
// An empty handle answers 0 instead of dereferencing a null impl.
uint64_t BindGroupLayout::id() const { return impl_ ? impl_->id : 0; }
uint64_t BindGroup::id() const { return impl_ ? impl_->id : 0; }
const std::string& PipelineLayout::label() const { return impl_->label; }

// Sorts and checks the entries, then builds one Vulkan binding per entry. The sorted entries stay
// in the impl, where create_bind_group and the encoder's checks read them again. An empty entry
// list passes the checks and yields a layout without bindings.
GpuResult<BindGroupLayout> Device::create_bind_group_layout(const BindGroupLayoutDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  auto l = std::make_shared<BindGroupLayoutImpl>();
  l->core = core;
  l->label = d.label;
  // The entries are copied because the sort must not change the caller's descriptor and the layout
  // outlives it.
  l->entries = d.entries;
  // Sorting by binding number brings duplicates next to each other and fixes the order of dynamic
  // offsets, which Vulkan consumes by ascending binding. It also lets check_draw compare two
  // layouts entry by entry, whatever order their descriptors listed them in.
  std::sort(l->entries.begin(), l->entries.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (size_t i = 0; i < l->entries.size(); ++i) {
    const BindGroupLayoutEntry& e = l->entries[i];
    // After the sort, equal numbers are neighbours, so one look back is enough: bindings 2, 0, 2
    // become 0, 2, 2 and the third entry fails.
    if (i > 0 && l->entries[i - 1].binding == e.binding)
      return Err(invalid(fmt::format("bind group layout '{}': binding {} appears twice", d.label, e.binding)));
    if (e.visibility == 0)
      return Err(invalid(fmt::format("bind group layout '{}': binding {} is visible to no stage", d.label, e.binding)));
    // Rejects writable storage visible to the vertex stage, even when other stages see it too.
    // Read-only storage may be visible there, and writable storage may be visible to FRAGMENT or
    // COMPUTE.
    if (e.kind == BindingKind::buffer && e.buffer.type != BufferBindingType::read_only_storage &&
        e.buffer.type == BufferBindingType::storage && (e.visibility & ShaderStage::VERTEX))
      return Err(invalid(fmt::format("bind group layout '{}': binding {}: writable storage in the vertex stage",
                                     d.label, e.binding)));
    // Both conditions apply just to multisampled entries: the view dimension must be d2, and the
    // sample type may be anything but float_filterable.
    if (e.kind == BindingKind::texture && e.texture.multisampled &&
        (e.texture.view_dimension != TextureViewDimension::d2 ||
         e.texture.sample_type == TextureSampleType::float_filterable))
      return Err(invalid(fmt::format(
          "bind group layout '{}': binding {}: a multisampled texture is 2-D and not filterable", d.label, e.binding)));
    // Counts the offsets set_bind_group must receive for a group of this layout.
    if (e.kind == BindingKind::buffer && e.buffer.has_dynamic_offset) ++l->dynamic_count;
    // One descriptor per binding, so arrays are not expressed here. The last field, null, means
    // samplers come from the bind group and not from the layout.
    bindings.push_back({e.binding, descriptor_type(e), 1, stages_of(e.visibility), nullptr});
  }
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = static_cast<uint32_t>(bindings.size());
  ci.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(core->device, &ci, nullptr, &l->layout);
  if (r != VK_SUCCESS) {
    // Vulkan leaves the output handle without a usable value on failure; nulling it keeps the
    // destructor from destroying garbage.
    l->layout = VK_NULL_HANDLE;
    return Err(core->fail(r, "bind group layout creation", d.label));
  }
  BindGroupLayout out;
  Access::impl(out) = std::move(l);
  return out;
}

// Checks each resource against its layout entry, collects the descriptor writes, and creates the
// pool and set once all checks have passed. The group keeps references to its layout and
// resources, so the handles stored in the descriptor set stay valid as long as the group lives.
GpuResult<BindGroup> Device::create_bind_group(const BindGroupDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  const std::string& label = d.label;
  if (!d.layout) return Err(invalid(fmt::format("bind group '{}' has no layout", label)));
  const BindGroupLayoutImpl& layout = *Access::impl(d.layout);
  // Together with the lookup in the loop, equal counts make the match exact. Layout bindings are
  // unique, so if each one is found among the same number of entries, no entry is left over or
  // given twice.
  if (d.entries.size() != layout.entries.size())
    return Err(invalid(fmt::format("bind group '{}' has {} entries, its layout '{}' {}", label, d.entries.size(),
                                   layout.label, layout.entries.size())));
  auto g = std::make_shared<BindGroupImpl>();
  g->core = core;
  g->label = label;
  g->layout = Access::impl(d.layout);

  std::vector<VkWriteDescriptorSet> writes;
  // Sized up front and never grown, because the writes keep pointers into these arrays until
  // vkUpdateDescriptorSets reads them. Growing them with push_back could move the elements and
  // leave those pointers dangling. Index i matches the layout entry, so some elements stay unused.
  std::vector<VkDescriptorBufferInfo> buffer_infos(layout.entries.size());
  std::vector<VkDescriptorImageInfo> image_infos(layout.entries.size());
  std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> dynamic_ranges;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const BindGroupLayoutEntry& le = layout.entries[i];
    // Entries may come in another order than the layout's; they are matched by binding number. The
    // loop follows the sorted layout, so what it appends to the group is in binding order too.
    auto it = std::find_if(d.entries.begin(), d.entries.end(), [&](const BindGroupEntry& e) { return e.binding == le.binding; });
    if (it == d.entries.end())
      return Err(invalid(fmt::format("bind group '{}' lacks binding {}", label, le.binding)));
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = le.binding;
    w.descriptorCount = 1;
    w.descriptorType = descriptor_type(le);
    switch (le.kind) {
      case BindingKind::buffer: {
        // The resource is a variant; get_if gives null when it holds another kind, so a sampler at
        // a buffer binding and an empty buffer handle end in the same error.
        const BufferBinding* bb = std::get_if<BufferBinding>(&it->resource);
        if (!bb || !bb->buffer)
          return Err(invalid(fmt::format("bind group '{}': binding {} needs a buffer", label, le.binding)));
        const BufferImpl& b = *Access::impl(bb->buffer);
        const bool uniform = le.buffer.type == BufferBindingType::uniform;
        // Read-only and writable storage bindings both need STORAGE usage.
        const uint32_t needed = uniform ? BufferUsage::UNIFORM : BufferUsage::STORAGE;
        if (!(b.usage & needed))
          return Err(invalid(fmt::format("bind group '{}': buffer '{}' at binding {} lacks {} usage", label, b.label,
                                         le.binding, uniform ? "UNIFORM" : "STORAGE")));
        // Must come before the default size is worked out: b.size - offset is unsigned and would
        // wrap for an offset past the end. An offset equal to the size passes here and fails below
        // as an empty range.
        if (bb->offset > b.size)
          return Err(invalid(fmt::format("bind group '{}': offset {} lies past buffer '{}'", label, bb->offset, b.label)));
        // Without an explicit size the binding runs to the end of the buffer: 1024 bytes with
        // offset 256 bind 768.
        const uint64_t size = bb->size.value_or(b.size - bb->offset);
        const uint32_t align = uniform ? core->limits.min_uniform_buffer_offset_alignment
                                       : core->limits.min_storage_buffer_offset_alignment;
        if (bb->offset % align != 0)
          return Err(invalid(fmt::format("bind group '{}': offset {} of buffer '{}' is not a multiple of {}", label,
                                         bb->offset, b.label, align)));
        if (size == 0 || bb->offset + size > b.size)
          return Err(invalid(fmt::format("bind group '{}': range {}+{} does not fit buffer '{}' of {} bytes", label,
                                         bb->offset, size, b.label, b.size)));
        // A min_binding_size of 0 sets no lower bound, since no size is below it.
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
        // The pair holds the bound size and the room from the bound offset to the buffer's end. A
        // 1024-byte buffer bound at 256 for 256 bytes stores {256, 768}, so set_bind_group accepts
        // dynamic offsets up to 512. Entries follow binding order, which set_bind_group relies on
        // when it pairs them with offsets.
        if (le.buffer.has_dynamic_offset) g->dynamic_ranges.push_back({size, b.size - bb->offset});
        // The typed list lets replay stamp the buffers with the submission serial; the resources
        // list beside it holds the references of all binding kinds together.
        g->buffers.push_back(Access::impl(bb->buffer));
        g->resources.push_back(Access::impl(bb->buffer));
        break;
      }
      case BindingKind::sampler: {
        const Sampler* s = std::get_if<Sampler>(&it->resource);
        if (!s || !*s) return Err(invalid(fmt::format("bind group '{}': binding {} needs a sampler", label, le.binding)));
        // A sampler with a compare function fits just a comparison binding, and one without fits
        // just the other sampler types.
        const bool comparison = Access::impl(*s)->desc.compare.has_value();
        if (comparison != (le.sampler.type == SamplerBindingType::comparison))
          return Err(invalid(fmt::format("bind group '{}': sampler '{}' at binding {} does not match its comparison type",
                                         label, s->label(), le.binding)));
        // One linear filter out of the three is enough to make the sampler a filtering one.
        if (le.sampler.type == SamplerBindingType::non_filtering &&
            (Access::impl(*s)->desc.mag_filter == FilterMode::linear || Access::impl(*s)->desc.min_filter == FilterMode::linear ||
             Access::impl(*s)->desc.mipmap_filter == FilterMode::linear))
          return Err(invalid(fmt::format("bind group '{}': filtering sampler '{}' at non-filtering binding {}", label,
                                         s->label(), le.binding)));
        image_infos[i].sampler = Access::impl(*s)->sampler;
        w.pImageInfo = &image_infos[i];
        g->resources.push_back(Access::impl(*s));
        break;
      }
      case BindingKind::texture: {
        const TextureView* v = std::get_if<TextureView>(&it->resource);
        if (!v || !*v)
          return Err(invalid(fmt::format("bind group '{}': binding {} needs a texture view", label, le.binding)));
        const TextureViewImpl& view = *Access::impl(*v);
        // Usage and sample count belong to the texture, while dimension and format are taken from
        // the view, as the two may differ.
        const TextureDescriptor& td = view.texture->desc;
        if (!(td.usage & TextureUsage::TEXTURE_BINDING))
          return Err(invalid(fmt::format("bind group '{}': texture '{}' at binding {} lacks TEXTURE_BINDING usage", label,
                                         td.label, le.binding)));
        // A sample count of 1 means not multisampled; 4, for instance, needs an entry with
        // multisampled set.
        if ((td.sample_count > 1) != le.texture.multisampled)
          return Err(invalid(fmt::format("bind group '{}': texture '{}' at binding {} is {}multisampled", label,
                                         td.label, le.binding, td.sample_count > 1 ? "" : "not ")));
        if (view.dimension != le.texture.view_dimension)
          return Err(invalid(fmt::format("bind group '{}': view '{}' at binding {} has another dimension", label,
                                         view.label, le.binding)));
        const bool depth = is_depth_format(view.format);
        const TextureSampleType st = le.texture.sample_type;
        // Depth formats can be read as depth or unfilterable float, r32uint just as uint, and the
        // remaining formats as either float type. A depth view at a float_filterable binding is
        // therefore refused. A further integer format would need its own case, or it would pass as
        // float.
        bool fits = depth ? (st == TextureSampleType::depth || st == TextureSampleType::float_unfilterable)
                          : (view.format == TextureFormat::r32uint ? st == TextureSampleType::uint
                                                                   : (st == TextureSampleType::float_filterable ||
                                                                      st == TextureSampleType::float_unfilterable));
        if (!fits)
          return Err(invalid(fmt::format("bind group '{}': format {} of view '{}' does not fit binding {}", label,
                                         format_name(view.format), view.label, le.binding)));
        image_infos[i].imageView = view.view;
        // The descriptor promises this layout, and replay keeps the promise by moving the textures
        // of sampled_views into it before a pass begins.
        image_infos[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        w.pImageInfo = &image_infos[i];
        // The typed list also lets set_bind_group find a texture that the same pass has as an
        // attachment.
        g->sampled_views.push_back(Access::impl(*v));
        g->resources.push_back(Access::impl(*v));
        break;
      }
    }
    writes.push_back(w);
  }

  std::vector<VkDescriptorPoolSize> sizes;
  // Adds up descriptors per type, since the pool must hold exactly one set of this layout. Two
  // sampled textures and one sampler give {SAMPLED_IMAGE, 2} and {SAMPLER, 1}.
  for (const BindGroupLayoutEntry& e : layout.entries) {
    VkDescriptorType t = descriptor_type(e);
    auto it = std::find_if(sizes.begin(), sizes.end(), [&](const VkDescriptorPoolSize& s) { return s.type == t; });
    if (it == sizes.end()) sizes.push_back({t, 1});
    else ++it->descriptorCount;
  }
  // A layout without entries would leave the list empty; one unused sampler descriptor gives the
  // pool a size to be created with.
  if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLER, 1});
  VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Each bind group owns a pool for its single set, so its lifetime does not depend on other
  // groups.
  pci.maxSets = 1;
  pci.poolSizeCount = static_cast<uint32_t>(sizes.size());
  pci.pPoolSizes = sizes.data();
  VkResult r = vkCreateDescriptorPool(core->device, &pci, nullptr, &g->pool);
  if (r != VK_SUCCESS) {
    g->pool = VK_NULL_HANDLE;
    return Err(core->fail(r, "bind group creation", label));
  }
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = g->pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &layout.layout;
  // On failure the group is dropped on return, and its destructor destroys the pool created above.
  if ((r = vkAllocateDescriptorSets(core->device, &ai, &g->set)) != VK_SUCCESS)
    return Err(core->fail(r, "bind group allocation", label));
  // The set did not exist while the writes were collected, so they get their target here.
  for (VkWriteDescriptorSet& w : writes) w.dstSet = g->set;
  vkUpdateDescriptorSets(core->device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
  BindGroup out;
  Access::impl(out) = std::move(g);
  return out;
}

// Position in the descriptor's list becomes the set number in shaders and the index for
// set_bind_group. The list may be empty, but it may not contain empty handles.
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
    if (!d.bind_group_layouts[i])
      return Err(invalid(fmt::format("pipeline layout '{}': bind group layout {} is missing", d.label, i)));
    // Keeps the layouts alive and in order: check_draw compares them with the bound groups, and
    // replay uses their count to know how many slots to bind.
    l->groups.push_back(Access::impl(d.bind_group_layouts[i]));
    sets.push_back(Access::impl(d.bind_group_layouts[i])->layout);
  }
  VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  ci.setLayoutCount = static_cast<uint32_t>(sets.size());
  ci.pSetLayouts = sets.data();
  VkResult r = vkCreatePipelineLayout(core->device, &ci, nullptr, &l->layout);
  if (r != VK_SUCCESS) {
    l->layout = VK_NULL_HANDLE;
    return Err(core->fail(r, "pipeline layout creation", d.label));
  }
  PipelineLayout out;
  Access::impl(out) = std::move(l);
  return out;
}

}  // namespace kd::gpu
