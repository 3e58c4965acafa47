// Window surfaces and their swapchains.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

namespace {

using detail::to_vk;

// The automatic modes have no Vulkan value and fall into the FIFO default, the one mode that
// Vulkan requires of every surface. create_swapchain passes a mode already settled by
// resolve_present_mode, so an automatic mode does not reach this from there.
VkPresentModeKHR to_vk(PresentMode m) {
  switch (m) {
    case PresentMode::immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case PresentMode::mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::fifo_relaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    default: return VK_PRESENT_MODE_FIFO_KHR;
  }
}

/// The present modes a surface offers, or nothing when the query fails.
std::optional<std::vector<PresentMode>> offered_present_modes(VkPhysicalDevice pd, VkSurfaceKHR surface) {
  // The first call asks only for the count and the second fills the array. The list may change
  // between the two, so VK_INCOMPLETE is accepted and the modes that were returned are used.
  uint32_t n = 0;
  VkResult r = vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &n, nullptr);
  std::vector<VkPresentModeKHR> vk_modes(n);
  if (r == VK_SUCCESS) r = vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &n, vk_modes.data());
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    (void)vk_error(r, "present mode query", "surface");
    return std::nullopt;
  }
  // The second call writes back how many entries it filled, which may be fewer than were
  // allocated; the rest would otherwise be read as zeroed modes.
  vk_modes.resize(n);
  std::vector<PresentMode> modes;
  // Modes without a PresentMode counterpart are dropped here, so a successful query can still give
  // a shorter list than the driver's.
  for (VkPresentModeKHR m : vk_modes) {
    if (m == VK_PRESENT_MODE_FIFO_KHR) modes.push_back(PresentMode::fifo);
    if (m == VK_PRESENT_MODE_FIFO_RELAXED_KHR) modes.push_back(PresentMode::fifo_relaxed);
    if (m == VK_PRESENT_MODE_IMMEDIATE_KHR) modes.push_back(PresentMode::immediate);
    if (m == VK_PRESENT_MODE_MAILBOX_KHR) modes.push_back(PresentMode::mailbox);
  }
  return modes;
}

}  // namespace

// The swapchain goes first because Vulkan requires all swapchains of a surface to be destroyed
// before the surface itself. The handle is tested because create_surface drops a half-built object
// when SDL fails.
SurfaceImpl::~SurfaceImpl() {
  destroy_swapchain();
  if (surface != VK_NULL_HANDLE && instance && instance->instance) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

// Tears down everything create_swapchain made and leaves the surface ready for another
// create_swapchain. It also cleans up after a partial creation, so each handle is tested before
// use. It locks the queue mutex itself, and configure and get_current_texture call it with the
// surface mutex held but not the queue mutex.
void SurfaceImpl::destroy_swapchain() {
  // configure sets core before it first creates a swapchain, so without a core there is nothing to
  // destroy.
  if (!core) return;
  {
    // The swapchain's images may still be in use by submitted work.
    std::lock_guard lock(core->queue_mutex);
    // A failed wait is reported but does not stop the teardown, since the handles have to be
    // released either way.
    if (VkResult r = vkQueueWaitIdle(core->queue); r != VK_SUCCESS) (void)core->fail(r, "waiting for the GPU", "surface");
  }
  core->poll(false);
  for (SwapchainImage& img : images) {
    if (img.texture && img.texture->acquire_semaphore) {
      vkDestroySemaphore(core->device, img.texture->acquire_semaphore, nullptr);
      // A SurfaceTexture held by the program shares this texture and can outlive the swapchain, so
      // the destroyed handle must not stay in it.
      img.texture->acquire_semaphore = VK_NULL_HANDLE;
    }
    if (img.present_semaphore) vkDestroySemaphore(core->device, img.present_semaphore, nullptr);
  }
  images.clear();
  if (swapchain) vkDestroySwapchainKHR(core->device, swapchain, nullptr);
  swapchain = VK_NULL_HANDLE;
  recreate = false;
}

// Expects core and config to be set and no swapchain to be live, because the handle is
// overwritten. On failure it leaves swapchain null, so get_current_texture can try again later
// with the stored configuration.
GpuStatus SurfaceImpl::create_swapchain(uint32_t want_width, uint32_t want_height) {
  VkPhysicalDevice pd = core->adapter->physical;
  VkSurfaceCapabilitiesKHR caps;
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, surface, &caps);
  if (r != VK_SUCCESS) return Err(vk_error(r, "surface query", "surface"));
  uint32_t w = want_width, h = want_height;
  // A current extent of UINT32_MAX means that the window system lets the swapchain choose its
  // size, and only then does the wanted size count. Otherwise the surface's own size wins: a wish
  // for 800x600 on a surface reporting 1024x768 gives 1024x768.
  if (caps.currentExtent.width != UINT32_MAX) {
    w = caps.currentExtent.width;
    h = caps.currentExtent.height;
  }
  w = std::clamp(w, caps.minImageExtent.width, caps.maxImageExtent.width);
  h = std::clamp(h, caps.minImageExtent.height, caps.maxImageExtent.height);
  // Vulkan does not allow a swapchain without area. Returning before anything is created lets a
  // later acquisition retry once the window has a size again.
  if (w == 0 || h == 0) return Err(GpuError{GpuError::Kind::surface_outdated, "surface has no area (minimised?)"});

  auto modes = offered_present_modes(pd, surface);
  if (!modes) return Err(GpuError{GpuError::Kind::internal, "the surface's present modes cannot be read"});
  const PresentMode mode = resolve_present_mode(config.present_mode, *modes);

  // One image more than the wanted latency, within the surface's limits. A minimum of 2 and a
  // latency of 2 give max(2, 3) = 3 images; a maximum of 2 would bring that back to 2. A maximum
  // of 0 means no upper limit, so it must not be used to clamp.
  uint32_t image_count = std::max(caps.minImageCount, config.desired_maximum_frame_latency + 1);
  if (caps.maxImageCount != 0) image_count = std::min(image_count, caps.maxImageCount);
  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = surface;
  ci.minImageCount = image_count;
  ci.imageFormat = to_vk(config.format);
  ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  ci.imageExtent = {w, h};
  ci.imageArrayLayers = 1;
  // Colour attachment use is requested whatever the configuration says, and the texture
  // descriptions below add RENDER_ATTACHMENT to match.
  ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (config.usage & TextureUsage::COPY_SRC) ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (config.usage & TextureUsage::COPY_DST) ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (config.usage & TextureUsage::TEXTURE_BINDING) ci.imageUsage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  // Opaque is preferred. Without it, x & -x keeps the lowest supported bit, since exactly one must
  // be given: 0b1100 becomes 0b0100.
  ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                          ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                          : static_cast<VkCompositeAlphaFlagBitsKHR>(caps.supportedCompositeAlpha & -caps.supportedCompositeAlpha);
  ci.presentMode = to_vk(mode);
  ci.clipped = VK_TRUE;
  // The callers destroy the previous swapchain before they come here, so there is none to hand
  // over.
  ci.oldSwapchain = VK_NULL_HANDLE;
  if ((r = vkCreateSwapchainKHR(core->device, &ci, nullptr, &swapchain)) != VK_SUCCESS) {
    swapchain = VK_NULL_HANDLE;
    return Err(core->fail(r, "swapchain creation", "surface"));
  }
  uint32_t count = 0;
  r = vkGetSwapchainImagesKHR(core->device, swapchain, &count, nullptr);
  std::vector<VkImage> vk_images(count);
  if (r == VK_SUCCESS) r = vkGetSwapchainImagesKHR(core->device, swapchain, &count, vk_images.data());
  if (r != VK_SUCCESS) {
    // Destroys the swapchain just made; r keeps the original error for the report that follows.
    destroy_swapchain();
    return Err(core->fail(r, "swapchain image query", "surface"));
  }
  for (uint32_t i = 0; i < count; ++i) {
    auto t = std::make_shared<TextureImpl>();
    t->core = core;
    // The images belong to the swapchain and are freed with it, so the destructor of TextureImpl
    // must leave them alone.
    t->owns_image = false;
    t->image = vk_images[i];
    t->desc.label = fmt::format("SurfaceTexture{}", i);
    t->desc.size = {w, h, 1};
    t->desc.format = config.format;
    t->desc.usage = config.usage | TextureUsage::RENDER_ATTACHMENT;
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    SwapchainImage img;
    img.texture = std::move(t);
    // This image is not in the list yet and has no semaphore to free. destroy_swapchain releases
    // the semaphores of the images before it, along with the swapchain.
    if ((r = vkCreateSemaphore(core->device, &sci, nullptr, &img.present_semaphore)) != VK_SUCCESS) {
      destroy_swapchain();
      return Err(core->fail(r, "present semaphore creation", "surface"));
    }
    images.push_back(std::move(img));
  }
  // Size and mode are recorded only once every step has succeeded. configure later compares
  // resolved_mode with what a new configuration would resolve to.
  width = w;
  height = h;
  resolved_mode = mode;
  ++swapchains_made;
  log.info("swapchain {}x{}, {} images, {} present mode", w, h, count, present_mode_name(mode));
  return kd::Unit{};
}

}  // namespace detail

using namespace detail;

GpuResult<Surface> Instance::create_surface(SDL_Window* window) const {
  if (!impl_ || impl_->instance == VK_NULL_HANDLE) return Err(invalid("create_surface without a Vulkan instance"));
  if (window == nullptr) return Err(invalid("create_surface without a window"));
  auto s = std::make_shared<SurfaceImpl>();
  s->instance = impl_;
  s->window = window;
  if (!SDL_Vulkan_CreateSurface(window, impl_->instance, &s->surface)) {
    // Returning destroys the SurfaceImpl, whose destructor would otherwise try to destroy whatever
    // the failed call left in the handle.
    s->surface = VK_NULL_HANDLE;
    return Err(invalid(fmt::format("window surface creation failed: {}", SDL_GetError())));
  }
  Surface out;
  Access::impl(out) = std::move(s);
  return out;
}

SurfaceCapabilities Surface::get_capabilities(const Adapter& adapter) const {
  // A failed query leaves the capabilities empty: the surface cannot be used.
  SurfaceCapabilities caps;
  VkPhysicalDevice pd = Access::impl(adapter)->physical;
  VkBool32 supported = VK_FALSE;
  VkResult r = vkGetPhysicalDeviceSurfaceSupportKHR(pd, Access::impl(adapter)->queue_family, impl_->surface, &supported);
  if (r != VK_SUCCESS) {
    (void)vk_error(r, "surface support query", "surface");
    return caps;
  }
  // Not an error: an adapter that cannot present here gives the same empty capabilities as a
  // failed query.
  if (!supported || !Access::impl(adapter)->has_swapchain) return caps;
  uint32_t n = 0;
  r = vkGetPhysicalDeviceSurfaceFormatsKHR(pd, impl_->surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  if (r == VK_SUCCESS) r = vkGetPhysicalDeviceSurfaceFormatsKHR(pd, impl_->surface, &n, formats.data());
  VkSurfaceCapabilitiesKHR vc;
  // A truncated format list is good enough, so VK_INCOMPLETE goes on as well. The result of this
  // call then replaces it, and the check below sees only real failures.
  if (r == VK_SUCCESS || r == VK_INCOMPLETE) r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, impl_->surface, &vc);
  auto modes = offered_present_modes(pd, impl_->surface);
  if (r != VK_SUCCESS || !modes) {
    if (r != VK_SUCCESS) (void)vk_error(r, "surface capability query", "surface");
    return caps;
  }
  formats.resize(n);
  // sRGB formats first, as the usual preference of a colour-managed output.
  for (bool srgb : {true, false}) {
    for (const VkSurfaceFormatKHR& f : formats) {
      // create_swapchain asks for this colour space only, so a format offered with another one
      // could not be used.
      if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
      auto tf = from_vk(f.format);
      // Formats that from_vk cannot map are skipped, and one that the driver lists twice is added
      // once.
      if (tf && is_srgb_format(*tf) == srgb && std::find(caps.formats.begin(), caps.formats.end(), *tf) == caps.formats.end())
        caps.formats.push_back(*tf);
    }
  }
  // The automatic modes are listed whatever the driver offers, because resolve_present_mode turns
  // them into a concrete mode with FIFO as the last resort.
  caps.present_modes = {PresentMode::auto_vsync, PresentMode::auto_no_vsync};
  caps.present_modes.insert(caps.present_modes.end(), modes->begin(), modes->end());
  caps.usages = TextureUsage::RENDER_ATTACHMENT;
  if (vc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) caps.usages |= TextureUsage::COPY_SRC;
  if (vc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) caps.usages |= TextureUsage::COPY_DST;
  if (vc.supportedUsageFlags & VK_IMAGE_USAGE_SAMPLED_BIT) caps.usages |= TextureUsage::TEXTURE_BINDING;
  return caps;
}

// Refers to the stored configuration itself, which a later configure overwrites; copy it to keep
// the old values.
const SurfaceConfiguration& Surface::configuration() const { return impl_->config; }

// Checks the request and the device's support first, then either keeps the swapchain or replaces
// it. Core and configuration are stored before creation, so after a failure such as a minimised
// window get_current_texture can build the swapchain later.
GpuStatus Surface::configure(const Device& device, const SurfaceConfiguration& config) const {
  SurfaceImpl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (!device) return Err(invalid("surface configured without a device"));
  if (!texel_size(config.format) || is_depth_format(config.format))
    return Err(invalid(fmt::format("surface format {} is not a colour format", format_name(config.format))));
  // The old swapchain must be destroyed through the device that made it, so this has to happen
  // while s.core still names that device.
  if (s.core && s.core != Access::owner(device)->core) s.destroy_swapchain();
  const AdapterImpl& adapter = *Access::owner(device)->core->adapter;
  VkBool32 supported = VK_FALSE;
  VkResult r = vkGetPhysicalDeviceSurfaceSupportKHR(adapter.physical, adapter.queue_family, s.surface, &supported);
  if (r != VK_SUCCESS) return Err(vk_error(r, "surface support query", "surface"));
  if (!supported || !adapter.has_swapchain) return Err(invalid("the device cannot present to this surface"));
  // A new present mode that resolves to the one in use, with nothing else
  // changed, keeps the swapchain: the program switches between the automatic
  // modes often.
  if (s.swapchain != VK_NULL_HANDLE && !s.recreate && s.core == Access::owner(device)->core && config.usage == s.config.usage &&
      config.format == s.config.format && config.width == s.config.width && config.height == s.config.height &&
      config.desired_maximum_frame_latency == s.config.desired_maximum_frame_latency) {
    auto modes = offered_present_modes(adapter.physical, s.surface);
    if (modes && resolve_present_mode(config.present_mode, *modes) == s.resolved_mode) {
      // The new configuration is stored even though the swapchain stays, so that configuration()
      // and later rebuilds see the mode last asked for.
      s.config = config;
      return kd::Unit{};
    }
  }
  s.destroy_swapchain();
  s.core = Access::owner(device)->core;
  s.config = config;
  return s.create_swapchain(config.width, config.height);
}

// Holds the surface mutex throughout, so configure and present on other threads wait for it. Where
// both locks are needed, the surface mutex is taken before the queue mutex; keep that order, or
// two threads can deadlock.
GpuResult<SurfaceTexture> Surface::get_current_texture() const {
  SurfaceImpl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (!s.core) return Err(invalid("get_current_texture on an unconfigured surface"));
  if (s.recreate) {
    log.info("swapchain suboptimal or out of date; recreating it");
    s.destroy_swapchain();
  }
  // The first attempt may find the swapchain out of date and rebuild it; the second then works on
  // the new one. The limit keeps a window that is being resized from holding the caller in a loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s.swapchain == VK_NULL_HANDLE) {
      if (auto st = s.create_swapchain(s.config.width, s.config.height); !st) return Err(st.error());
    }
    VkSemaphore acquire;
    {
      // The queue mutex is held only while the semaphore is taken. The acquisition below can block
      // for up to a second, and other threads can submit meanwhile.
      std::lock_guard q(s.core->queue_mutex);
      auto taken = s.core->take_binary_semaphore();
      if (!taken) return Err(taken.error());
      acquire = *taken;
    }
    uint32_t index = 0;
    // The timeout is in nanoseconds, so this waits at most one second. Which image comes back is
    // known only afterwards, so the semaphore cannot belong to an image beforehand.
    VkResult r = vkAcquireNextImageKHR(s.core->device, s.swapchain, 1'000'000'000ull, acquire, VK_NULL_HANDLE, &index);
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
      SwapchainImage& img = s.images[index];
      std::lock_guard q(s.core->queue_mutex);
      // The semaphore from this image's previous acquisition returns to the pool now that the
      // image has come round again. The pool is shared by the whole device, hence the queue mutex.
      if (img.texture->acquire_semaphore) s.core->free_binary_semaphores.push_back(img.texture->acquire_semaphore);
      img.texture->acquire_semaphore = acquire;
      img.texture->layout = VK_IMAGE_LAYOUT_UNDEFINED;  // its old contents are gone
      SurfaceTexture out;
      Access::impl(out.texture) = img.texture;
      out.suboptimal = r == VK_SUBOPTIMAL_KHR;
      // Still presentable; the next acquisition gets a fitting swapchain.
      if (out.suboptimal) s.recreate = true;
      out.surface_ = impl_;
      out.image_index_ = index;
      return out;
    }
    {
      std::lock_guard q(s.core->queue_mutex);
      vkDestroySemaphore(s.core->device, acquire, nullptr);
    }
    if (r == VK_ERROR_OUT_OF_DATE_KHR && attempt == 0) {
      log.info("swapchain out of date; recreating it");
      s.destroy_swapchain();
      continue;
    }
    if (r == VK_TIMEOUT || r == VK_NOT_READY) return Err(GpuError{GpuError::Kind::timeout, "surface image not ready"});
    return Err(s.core->fail(r, "swapchain image acquisition", "surface"));
  }
  return Err(GpuError{GpuError::Kind::surface_outdated, "swapchain out of date"});
}

// Each SurfaceTexture gets one attempt. The flag is set before any work is done, so a presentation
// that fails cannot be repeated with the same object.
GpuStatus SurfaceTexture::present() {
  if (presented_ || !surface_) return Err(invalid("surface texture presented twice"));
  presented_ = true;
  SurfaceImpl& s = *surface_;
  std::lock_guard lock(s.mutex);
  // The index alone is not enough, as a rebuilt swapchain usually has an image with the same
  // index. Comparing the texture tells them apart, because this object keeps the old texture alive
  // and its address cannot be reused.
  if (image_index_ >= s.images.size() || s.images[image_index_].texture != Access::impl(texture))
    return Err(GpuError{GpuError::Kind::surface_outdated, "the swapchain was recreated before present"});
  DeviceCore& core = *s.core;
  SwapchainImage& img = s.images[image_index_];
  // Declared before the lock so that it is destroyed after the lock is released: whatever
  // retire_locked moves into it is freed without holding the queue mutex.
  std::vector<InFlight> retired;
  std::lock_guard q(core.queue_mutex);
  // A last small submit moves the image to the present layout and signals the
  // semaphore that the presentation waits on.
  auto rec = core.begin_recording();
  if (!rec) return Err(rec.error());
  rec->use(*img.texture);
  rec->transition(*img.texture, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  auto serial = core.submit_recording(*rec, {img.texture}, img.present_semaphore);
  if (!serial) return Err(serial.error());
  VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &img.present_semaphore;
  pi.swapchainCount = 1;
  pi.pSwapchains = &s.swapchain;
  pi.pImageIndices = &image_index_;
  VkResult r = vkQueuePresentKHR(core.queue, &pi);
  core.retire_locked(retired);
  // Neither result is an error for the caller. A suboptimal image was still shown and an
  // out-of-date one was not, but both are answered by a rebuild at the next acquisition.
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
    s.recreate = true;  // recreated at the next acquisition
    return kd::Unit{};
  }
  if (r != VK_SUCCESS) return Err(core.fail(r, "presentation", "surface"));
  return kd::Unit{};
}

}  // namespace kd::gpu
