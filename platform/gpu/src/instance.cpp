// Instance, adapters and device creation.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// Logs before the move on the next line: once `message` has been moved into the error, its text
// can no longer be relied on. The caller gets the error back, so making one is enough to have it
// in the log.
GpuError invalid(std::string message) {
  log.error("{}", message);
  return GpuError{GpuError::Kind::validation, std::move(message)};
}

// Returns string literals, so the pointer stays valid for the whole run and callers need not copy
// it.
const char* vk_result_name(VkResult r) {
  switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    // Codes without a case share this text, so the result is never null and can go straight into a
    // format call.
    default: return "VkResult error";
  }
}

// Each test below looks for different codes, so at most one changes `kind`, and a code none of
// them names stays `internal`. With `what` "device creation", `label` "main" and
// VK_ERROR_DEVICE_LOST, the text is "device creation of 'main' failed: VK_ERROR_DEVICE_LOST" and
// the kind is `device_lost`. Nothing is marked on the device here, since this function has no
// access to it.
GpuError vk_error(VkResult result, std::string_view what, std::string_view label) {
  GpuError::Kind kind = GpuError::Kind::internal;
  if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY || result == VK_ERROR_OUT_OF_HOST_MEMORY) kind = GpuError::Kind::out_of_memory;
  if (result == VK_ERROR_OUT_OF_DATE_KHR) kind = GpuError::Kind::surface_outdated;
  if (result == VK_ERROR_SURFACE_LOST_KHR) kind = GpuError::Kind::surface_lost;
  if (result == VK_TIMEOUT) kind = GpuError::Kind::timeout;
  if (result == VK_ERROR_DEVICE_LOST) kind = GpuError::Kind::device_lost;
  std::string message = fmt::format("{} of '{}' failed: {}", what, label, vk_result_name(result));
  log.error("{}", message);
  return GpuError{kind, std::move(message)};
}

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// format that lacks a case.
VkFormat to_vk(TextureFormat f) {
  switch (f) {
    case TextureFormat::r8unorm: return VK_FORMAT_R8_UNORM;
    case TextureFormat::rg8unorm: return VK_FORMAT_R8G8_UNORM;
    case TextureFormat::rgba8unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::rgba8unorm_srgb: return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::bgra8unorm: return VK_FORMAT_B8G8R8A8_UNORM;
    case TextureFormat::bgra8unorm_srgb: return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::r32uint: return VK_FORMAT_R32_UINT;
    case TextureFormat::r32float: return VK_FORMAT_R32_SFLOAT;
    case TextureFormat::rgba16float: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case TextureFormat::rgba32float: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case TextureFormat::depth32float: return VK_FORMAT_D32_SFLOAT;
  }
  // Reached only by a value outside the cases above.
  return VK_FORMAT_UNDEFINED;
}

// Only a partial inverse of `to_vk`: `rgba8unorm` survives the round trip, but `r8unorm` becomes
// VK_FORMAT_R8_UNORM and comes back as nullopt. Callers must be ready for the empty result.
std::optional<TextureFormat> from_vk(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::rgba8unorm;
    case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::rgba8unorm_srgb;
    case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::bgra8unorm;
    case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::bgra8unorm_srgb;
    case VK_FORMAT_R16G16B16A16_SFLOAT: return TextureFormat::rgba16float;
    default: return std::nullopt;
  }
}

VkCompareOp to_vk(CompareFunction f) {
  switch (f) {
    case CompareFunction::never: return VK_COMPARE_OP_NEVER;
    case CompareFunction::less: return VK_COMPARE_OP_LESS;
    case CompareFunction::equal: return VK_COMPARE_OP_EQUAL;
    case CompareFunction::less_equal: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::greater: return VK_COMPARE_OP_GREATER;
    case CompareFunction::not_equal: return VK_COMPARE_OP_NOT_EQUAL;
    case CompareFunction::greater_equal: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case CompareFunction::always: return VK_COMPARE_OP_ALWAYS;
  }
  // A value outside the cases gets the comparison that lets everything pass.
  return VK_COMPARE_OP_ALWAYS;
}

namespace {

// Vulkan calls this from inside other Vulkan calls, on whichever thread made them, so it must not
// call Vulkan itself.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                             void*) {
  // The severity bits grow with seriousness, so a numeric comparison selects warnings and errors
  // together. Both are logged at error level.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) log.error("vulkan: {}", data->pMessage);
  // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask for it to
  // be aborted.
  return VK_FALSE;
}

// Only the exact value "1" switches validation on. Unset, empty, "0" and "true" all leave it off.
bool validation_wanted() {
  const char* v = std::getenv("KD_GPU_VALIDATION");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

DeviceType device_type_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::discrete_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::integrated_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::cpu;
    default: return DeviceType::other;
  }
}

// Returns null for a GPU that cannot be used, which `enumerate_adapters` leaves out of its list.
// The adapter keeps a share of the instance because a VkPhysicalDevice belongs to its VkInstance
// and becomes invalid when that is destroyed.
std::shared_ptr<AdapterImpl> make_adapter(const std::shared_ptr<InstanceImpl>& instance, VkPhysicalDevice pd) {
  VkPhysicalDeviceMaintenance3Properties m3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
  // Chaining `m3` into the query fills both structures in one call; its allocation limit is read
  // further down.
  VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &m3};
  vkGetPhysicalDeviceProperties2(pd, &props2);
  const VkPhysicalDeviceProperties& p = props2.properties;
  // The version is packed with the major number in the higher bits, then minor and patch, so a
  // plain comparison orders versions: any 1.2.x is below 1.3.0. `request_device` relies on this
  // check when it turns on 1.2 and 1.3 features without asking for them.
  if (p.apiVersion < VK_API_VERSION_1_3) {
    log.warn("skipping adapter {}: Vulkan 1.3 is needed", p.deviceName);
    return nullptr;
  }
  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &family_count, families.data());
  std::optional<uint32_t> family;
  // The first family with graphics wins. Its index is later used for both the device's single
  // queue and its command pool, which must agree.
  for (uint32_t i = 0; i < family_count; ++i) {
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      family = i;
      break;
    }
  }
  if (!family) return nullptr;

  auto a = std::make_shared<AdapterImpl>();
  a->instance = instance;
  a->physical = pd;
  a->queue_family = *family;
  a->info.name = p.deviceName;
  a->info.vendor = p.vendorID;
  a->info.device = p.deviceID;
  a->info.device_type = device_type_of(p.deviceType);
  a->info.backend = Backend::vulkan;

  const VkPhysicalDeviceLimits& l = p.limits;
  Limits& out = a->limits;
  out.max_texture_dimension_1d = l.maxImageDimension1D;
  out.max_texture_dimension_2d = l.maxImageDimension2D;
  out.max_texture_dimension_3d = l.maxImageDimension3D;
  out.max_texture_array_layers = l.maxImageArrayLayers;
  // The limits given out are the stricter of the hardware's and the layer's own. A GPU reporting
  // 32 descriptor sets yields 8, one reporting 4 yields 4.
  out.max_bind_groups = std::min<uint32_t>(l.maxBoundDescriptorSets, 8);
  out.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
  out.max_storage_buffer_binding_size = l.maxStorageBufferRange;
  // An alignment is a lower bound, so here the larger value is the stricter one: a GPU that asks
  // for 16 gives 32, one that asks for 256 gives 256.
  out.min_uniform_buffer_offset_alignment = static_cast<uint32_t>(std::max<VkDeviceSize>(l.minUniformBufferOffsetAlignment, 32));
  out.min_storage_buffer_offset_alignment = static_cast<uint32_t>(std::max<VkDeviceSize>(l.minStorageBufferOffsetAlignment, 32));
  out.max_vertex_buffers = std::min<uint32_t>(l.maxVertexInputBindings, 16);
  out.max_vertex_attributes = std::min<uint32_t>(l.maxVertexInputAttributes, 32);
  out.max_color_attachments = std::min<uint32_t>(l.maxColorAttachments, 8);
  // The largest single allocation bounds a buffer, since each one has to fit in one piece of
  // memory.
  out.max_buffer_size = m3.maxMemoryAllocationSize;
  // Each operand is a bit mask of sample counts, so the AND keeps counts usable for both colour
  // and depth, as attachments and when sampled. If colour allows 1, 2, 4 and 8 (15) but depth only
  // 1 and 4 (5), the result is 5.
  out.supported_sample_counts = l.framebufferColorSampleCounts & l.framebufferDepthSampleCounts &
                                l.sampledImageColorSampleCounts & l.sampledImageDepthSampleCounts;

  // What is recorded here is also what `request_device` enables, so a feature reported to the user
  // is one the device really gets.
  VkPhysicalDeviceFeatures f{};
  vkGetPhysicalDeviceFeatures(pd, &f);
  a->features.fragment_stores_and_atomics = f.fragmentStoresAndAtomics;
  a->features.robust_buffer_access = f.robustBufferAccess;
  a->features.non_solid_fill = f.fillModeNonSolid;
  a->features.sample_rate_shading = f.sampleRateShading;
  a->features.sampler_anisotropy = f.samplerAnisotropy;

  uint32_t ext_count = 0;
  VkResult r = vkEnumerateDeviceExtensionProperties(pd, nullptr, &ext_count, nullptr);
  std::vector<VkExtensionProperties> exts(ext_count);
  if (r == VK_SUCCESS) r = vkEnumerateDeviceExtensionProperties(pd, nullptr, &ext_count, exts.data());
  // VK_INCOMPLETE counts as success because the entries written are valid. A real failure only
  // costs the adapter its swapchain support; it is still returned.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    log.error("the extensions of '{}' cannot be read: {}", a->info.name, vk_result_name(r));
    ext_count = 0;
  }
  // The second call updates `ext_count` to the number written, which can be lower than the first
  // answer. Cutting the vector drops the untouched entries.
  exts.resize(ext_count);
  for (const auto& e : exts) {
    if (std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0) a->has_swapchain = true;
  }
  return a;
}

}  // namespace

// Adapters hold a share of this object, and devices hold their adapter, so the VkInstance goes
// only after the last of them. The messenger is a child of the instance and must be destroyed
// first.
InstanceImpl::~InstanceImpl() {
  if (messenger != VK_NULL_HANDLE) {
    // The destroy function belongs to an extension, so its address is looked up at run time
    // through the instance it was enabled on.
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

}  // namespace detail

using namespace detail;

// Never fails outright. Without a loader the result has no `impl_`, and after a failed
// vkCreateInstance it has one with a null `instance`; `enumerate_adapters` checks for both and
// returns an empty list.
Instance Instance::create() {
  Instance result;
  uint32_t count = 0;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) {
    log.error("no Vulkan loader or driver answered");
    return result;
  }
  std::vector<VkExtensionProperties> available(count);
  if (VkResult r = vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
      r != VK_SUCCESS && r != VK_INCOMPLETE) {
    log.error("the Vulkan instance extensions cannot be read: {}", vk_result_name(r));
    count = 0;
  }
  available.resize(count);
  // Captures `available` by reference, and is used only after the list has been cut to its real
  // length.
  auto has = [&](const char* name) {
    return std::any_of(available.begin(), available.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
  };
  std::vector<const char*> extensions;
  // Each name is requested only if it is present, since a single unknown extension would make
  // vkCreateInstance fail as a whole.
  for (const char* name : {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface"}) {
    if (has(name)) extensions.push_back(name);
  }
  // Only with a Wayland session: probing for one otherwise prints to stderr.
  if (std::getenv("WAYLAND_DISPLAY") && has("VK_KHR_wayland_surface")) extensions.push_back("VK_KHR_wayland_surface");
  std::vector<const char*> layers;
  const bool validate = validation_wanted();
  if (validate) {
    uint32_t layer_count = 0;
    VkResult r = vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
    std::vector<VkLayerProperties> ls(layer_count);
    if (r == VK_SUCCESS) r = vkEnumerateInstanceLayerProperties(&layer_count, ls.data());
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
      log.error("the Vulkan layers cannot be read: {}", vk_result_name(r));
      layer_count = 0;
    }
    ls.resize(layer_count);
    // Asking for a layer that is not installed would also fail instance creation, so without it
    // the program runs on with no validation layer.
    for (const auto& l : ls) {
      if (std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0) layers.push_back("VK_LAYER_KHRONOS_validation");
    }
    if (has(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Kelvadon";
  // The highest Vulkan version the program means to use. It matches the minimum that
  // `make_adapter` demands of a GPU.
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  ci.ppEnabledExtensionNames = extensions.data();
  ci.enabledLayerCount = static_cast<uint32_t>(layers.size());
  ci.ppEnabledLayerNames = layers.data();
  // Made before the call so that the new handle has an owner at once and the destructor releases
  // it on every path.
  auto impl = std::make_shared<InstanceImpl>();
  VkResult r = vkCreateInstance(&ci, nullptr, &impl->instance);
  if (r != VK_SUCCESS) {
    log.error("creating the Vulkan instance failed: {}", vk_result_name(r));
    // The handle is set to null so that the destructor does not try to destroy an instance that
    // was never made.
    impl->instance = VK_NULL_HANDLE;
    Access::impl(result) = impl;  // an instance without Vulkan: no adapters
    return result;
  }
  // The same condition under which the extension was enabled above. The two must stay in step,
  // because the messenger function exists only on an instance with that extension.
  if (validate && has(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkCreateDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    mi.pfnUserCallback = debug_message;
    // Losing the messages is not fatal: the handle goes back to null, the destructor skips it and
    // the instance stays usable.
    if (create && create(impl->instance, &mi, nullptr, &impl->messenger) != VK_SUCCESS) {
      log.error("the validation messages cannot be received");
      impl->messenger = VK_NULL_HANDLE;
    }
  }
  Access::impl(result) = impl;
  return result;
}

// Builds new AdapterImpl objects on each call, so two calls give separate handles for the same
// GPU.
std::vector<Adapter> Instance::enumerate_adapters(Backend backend) const {
  std::vector<Adapter> out;
  if (backend != Backend::vulkan || !impl_ || impl_->instance == VK_NULL_HANDLE) return out;
  uint32_t count = 0;
  VkResult r = vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  if (r == VK_SUCCESS) r = vkEnumeratePhysicalDevices(impl_->instance, &count, devices.data());
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    log.error("the GPUs cannot be listed: {}", vk_result_name(r));
    count = 0;
  }
  // After a failure `count` is 0 and the list ends up empty; after VK_INCOMPLETE it keeps the GPUs
  // that were written.
  devices.resize(count);
  for (VkPhysicalDevice pd : devices) {
    if (auto a = make_adapter(impl_, pd)) {
      Adapter adapter;
      Access::impl(adapter) = std::move(a);
      out.push_back(std::move(adapter));
    }
  }
  return out;
}

// `candidates` and `all` are filled in step, so the index `choose_adapter` picks from the first
// also selects the handle in the second. An entry added to one must be added to the other.
GpuResult<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
  std::vector<Adapter> all;
  std::vector<AdapterCandidate> candidates;
  std::vector<Backend> seen;
  for (Backend b : options.backends) {
    // A backend listed twice is enumerated once, so no GPU appears twice among the candidates.
    if (std::find(seen.begin(), seen.end(), b) != seen.end()) continue;
    seen.push_back(b);
    for (Adapter& a : enumerate_adapters(b)) {
      // Must come before the move on the next line, since `info()` reads through the handle that
      // the move empties.
      candidates.push_back({b, a.info().device_type});
      all.push_back(std::move(a));
    }
  }
  if (auto i = choose_adapter(candidates, options.backends, options.power_preference)) {
    log.info("using adapter {}", all[*i].info().name);
    return all[*i];
  }
  std::string message = "Unable to find a GPU! Make sure you have installed required drivers!";
  log.error("{}", message);
  return Err(GpuError{GpuError::Kind::no_adapter, message});
}

// These three read through `impl_` without a check, so the handle must hold an adapter. The
// references stay valid while some handle or device shares that AdapterImpl.
const AdapterInfo& Adapter::info() const { return impl_->info; }
const Limits& Adapter::limits() const { return impl_->limits; }
const Features& Adapter::features() const { return impl_->features; }

// Builds the device in dependency order: the VkDevice, its queue, the command pool, the timeline
// and the cache, then the compile thread. Failure in any step but the cache returns an error, and
// `core_state` is released on the way out.
GpuResult<Device> Adapter::request_device(const DeviceDescriptor& desc) const {
  const Features& f = impl_->features;
  VkPhysicalDeviceFeatures core{};
  core.robustBufferAccess = f.robust_buffer_access;
  core.fragmentStoresAndAtomics = f.fragment_stores_and_atomics;
  core.fillModeNonSolid = f.non_solid_fill;
  core.sampleRateShading = f.sample_rate_shading;
  core.samplerAnisotropy = f.sampler_anisotropy;
  // Three more features are not part of `Features`, so they are read from the GPU again. Copying
  // the supported values matters because requesting an absent feature makes vkCreateDevice fail.
  VkPhysicalDeviceFeatures supported{};
  vkGetPhysicalDeviceFeatures(impl_->physical, &supported);
  core.independentBlend = supported.independentBlend;
  core.depthClamp = supported.depthClamp;
  core.shaderStorageImageWriteWithoutFormat = supported.shaderStorageImageWriteWithoutFormat;

  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // Set without a query: Vulkan 1.3 requires these two, and 1.2 requires timeline semaphores, so
  // any GPU that passed `make_adapter` has them.
  v13.dynamicRendering = VK_TRUE;
  v13.synchronization2 = VK_TRUE;
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13};
  v12.timelineSemaphore = VK_TRUE;
  // The chain runs from `ci` through `features2` and `v12` to `v13`. With the core features inside
  // it, `pEnabledFeatures` in `ci` has to stay null.
  VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v12};
  features2.features = core;

  float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = impl_->queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  std::vector<const char*> extensions;
  // Without the extension the device is still created, but it cannot make swapchains.
  if (impl_->has_swapchain) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features2};
  ci.queueCreateInfoCount = 1;
  ci.pQueueCreateInfos = &qci;
  ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  ci.ppEnabledExtensionNames = extensions.data();

  auto core_state = std::make_shared<DeviceCore>();
  // Holding the adapter also holds the instance, which must outlive the VkDevice.
  core_state->adapter = impl_;
  core_state->label = desc.label;
  core_state->limits = impl_->limits;
  core_state->features = f;
  core_state->on_pipeline_compiled = desc.on_pipeline_compiled;
  VkResult r = vkCreateDevice(impl_->physical, &ci, nullptr, &core_state->device);
  if (r != VK_SUCCESS) {
    // Cleared so that nothing run during cleanup takes the failed output for a live device.
    core_state->device = VK_NULL_HANDLE;
    return Err(vk_error(r, "device creation", desc.label));
  }
  // Index 0 is the only queue requested above. It belongs to the device and is never destroyed
  // separately.
  vkGetDeviceQueue(core_state->device, impl_->queue_family, 0, &core_state->queue);
  vkGetPhysicalDeviceMemoryProperties(impl_->physical, &core_state->memory_properties);

  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets each command buffer be reset on its own, which recycling them one at a time through
  // `free_command_buffers` depends on.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = impl_->queue_family;
  // On this return the destructor of `core_state` runs with a live device while the timeline and
  // cache are still null and no compile thread has been started. A change to that destructor must
  // allow for such a half-built state.
  if ((r = vkCreateCommandPool(core_state->device, &pci, nullptr, &core_state->command_pool)) != VK_SUCCESS)
    return Err(vk_error(r, "command pool creation", desc.label));
  VkSemaphoreTypeCreateInfo tci{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  tci.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  // Serials start at 1 in `next_serial`, so a timeline at 0 means that no submit has finished yet.
  tci.initialValue = 0;
  VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &tci};
  if ((r = vkCreateSemaphore(core_state->device, &sci, nullptr, &core_state->timeline)) != VK_SUCCESS)
    return Err(vk_error(r, "timeline creation", desc.label));
  // No initial data is given, so the cache starts empty on every run.
  VkPipelineCacheCreateInfo cache_ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  if ((r = vkCreatePipelineCache(core_state->device, &cache_ci, nullptr, &core_state->pipeline_cache)) != VK_SUCCESS) {
    // Logged by vk_error; pipelines still compile without one, only more slowly.
    core_state->pipeline_cache = VK_NULL_HANDLE;
    (void)vk_error(r, "pipeline cache creation", desc.label);
  }
  // Comes last so that the thread starts when the device, the cache handle and the
  // `on_pipeline_compiled` callback are already in place.
  core_state->start_compile_thread();

  Device device;
  // The owner is made only after everything has succeeded, so its destructor, which waits for the
  // GPU and stops the compiler, never meets a half-built device.
  Access::owner(device) = std::make_shared<DeviceOwner>();
  Access::owner(device)->core = std::move(core_state);
  return device;
}

// Asks for the size, then for the bytes. An empty result can mean that the device has no cache or
// that the driver reported an error, and callers cannot tell these apart.
std::vector<std::byte> Device::pipeline_cache_data() const {
  const detail::DeviceCore& core = *owner_->core;
  if (!core.pipeline_cache) return {};
  size_t size = 0;
  if (vkGetPipelineCacheData(core.device, core.pipeline_cache, &size, nullptr) != VK_SUCCESS) return {};
  std::vector<std::byte> data(size);
  // VK_INCOMPLETE: the cache grew between the calls; what was written is a valid prefix.
  const VkResult r = vkGetPipelineCacheData(core.device, core.pipeline_cache, &size, data.data());
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return {};
  // `size` now holds the number of bytes written. If the first call said 1000 and the second wrote
  // 960, the 40 unused bytes at the end are dropped.
  data.resize(size);
  return data;
}

}  // namespace kd::gpu
