// Device memory: shared blocks for small resources, dedicated allocations for
// large ones.
#include <algorithm>

#include "internal.hpp"

namespace kd::gpu::detail {

namespace {
// Requests up to and including 16 MiB go to the pools, so a fresh 64 MiB block holds at least four
// of the largest. Keep this value above the threshold below: allocate_device_local dereferences
// the result of carving from a new block without testing it.
constexpr uint64_t kBlockSize = 64ull << 20;
constexpr uint64_t kDedicatedThreshold = 16ull << 20;
}  // namespace

// Takes the lowest matching index. Bit i of type_bits permits memory type i, and passing 0 for
// wanted accepts the first permitted type whatever its properties.
std::optional<uint32_t> DeviceCore::find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
  for (uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    if ((type_bits & (1u << i)) && (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  return std::nullopt;
}

GpuResult<VkDeviceMemory> DeviceCore::allocate(const VkMemoryRequirements& req, bool host, std::string_view label,
                                               bool* coherent) {
  std::optional<uint32_t> type;
  if (host) {
    // Cached memory is preferred because CPU reads from uncached memory are slow. It may lack
    // coherence, which is why the caller can ask for the coherent flag and then flush or
    // invalidate by hand.
    type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (!type) type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  } else {
    type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) type = find_memory_type(req.memoryTypeBits, 0);
  }
  if (!type) return Err(invalid(fmt::format("no memory type fits '{}'", label)));
  if (coherent)
    *coherent = (memory_properties.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = *type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult r = vkAllocateMemory(device, &ai, nullptr, &memory);
  if (r != VK_SUCCESS) return Err(fail(r, "memory allocation", label));
  return memory;
}

GpuResult<Allocation> DeviceCore::allocate_device_local(const VkMemoryRequirements& req, bool image,
                                                       std::string_view label) {
  auto type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) type = find_memory_type(req.memoryTypeBits, 0);
  if (!type) return Err(invalid(fmt::format("no memory type fits '{}'", label)));
  // Large resources get memory of their own; the rest share blocks, which keeps
  // the number of allocations far below what drivers allow.
  if (req.size > kDedicatedThreshold) {
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = *type;
    Allocation a;
    VkResult r = vkAllocateMemory(device, &ai, nullptr, &a.memory);
    if (r != VK_SUCCESS) return Err(fail(r, "memory allocation", label));
    a.size = req.size;
    return a;
  }
  // Held to the end, across the driver call for a new block, so two threads cannot alter the same
  // free list or both add a block for one shortage.
  std::lock_guard lock(memory_mutex);
  MemoryPool* pool = nullptr;
  for (auto& p : pools) {
    // Buffers and images with the same memory type still use separate pools. Nothing below pads
    // for the device's buffer-image granularity, so that separation depends on callers passing the
    // right image flag.
    if (p->type == *type && p->images == image) pool = p.get();
  }
  if (pool == nullptr) {
    pools.push_back(std::make_unique<MemoryPool>());
    pool = pools.back().get();
    pool->type = *type;
    pool->images = image;
  }
  const uint64_t align = std::max<uint64_t>(req.alignment, 16);
  auto try_block = [&](MemoryBlock& b) -> std::optional<Allocation> {
    for (auto it = b.free.begin(); it != b.free.end(); ++it) {
      // First fit, with the start rounded up. For a free range at 256 of length 1024, alignment
      // 512 and size 256, start is 512 and end is 1280; the pieces put back are 256 long at 256
      // and 512 long at 768.
      const uint64_t start = align_up(it->first, align);
      const uint64_t end = it->first + it->second;
      if (start + req.size > end) continue;
      // The key is copied first because erasing the entry invalidates the iterator.
      const uint64_t range_start = it->first;
      b.free.erase(it);
      if (start > range_start) b.free.emplace(range_start, start - range_start);
      if (start + req.size < end) b.free.emplace(start + req.size, end - (start + req.size));
      // The block pointer marks this as a shared range for release. It stays valid when the pool's
      // vector grows, since the vector holds owning pointers and not the blocks themselves.
      return Allocation{b.memory, start, req.size, &b};
    }
    return std::nullopt;
  };
  for (auto& b : pool->blocks) {
    if (auto a = try_block(*b)) return *a;
  }
  auto block = std::make_unique<MemoryBlock>();
  block->size = kBlockSize;
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = kBlockSize;
  ai.memoryTypeIndex = *type;
  VkResult r = vkAllocateMemory(device, &ai, nullptr, &block->memory);
  if (r != VK_SUCCESS) return Err(fail(r, "memory block allocation", label));
  block->free.emplace(0, kBlockSize);
  pool->blocks.push_back(std::move(block));
  return *try_block(*pool->blocks.back());
}

// The GPU must be done with the range, as it can be handed out again at once. A null block means a
// dedicated allocation, which goes straight back to the driver without the lock.
void DeviceCore::release(const Allocation& a) {
  if (a.block == nullptr) {
    vkFreeMemory(device, a.memory, nullptr);
    return;
  }
  std::lock_guard lock(memory_mutex);
  auto& free = a.block->free;
  uint64_t start = a.offset, size = a.size;
  // Merge with the free neighbours on both sides.
  auto next = free.lower_bound(start);
  // With free ranges 0..256 and 512..768, releasing 256..512 first absorbs the right one (size
  // 512), then the left one, leaving a single range 0..768. Merging both ways means no two free
  // ranges ever touch, which the emptiness test below relies on.
  if (next != free.end() && next->first == start + size) {
    size += next->second;
    next = free.erase(next);
  }
  if (next != free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      free.erase(prev);
    }
  }
  free.emplace(start, size);
  if (start != 0 || size != a.block->size) return;
  // An empty block goes back to the driver when its pool has another empty one.
  for (auto& pool : pools) {
    auto it = std::find_if(pool->blocks.begin(), pool->blocks.end(), [&](const auto& b) { return b.get() == a.block; });
    if (it == pool->blocks.end()) continue;
    const auto empty = std::count_if(pool->blocks.begin(), pool->blocks.end(), [](const auto& b) {
      return b->free.size() == 1 && b->free.begin()->second == b->size;
    });
    // The count includes the block just emptied, so one empty block per pool is kept and
    // alternating allocate and release calls do not hit the driver each time.
    if (empty > 1) {
      vkFreeMemory(device, (*it)->memory, nullptr);
      pool->blocks.erase(it);
    }
    return;
  }
}

}  // namespace kd::gpu::detail
