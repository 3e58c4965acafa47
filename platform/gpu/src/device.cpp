// The device's shared services: memory, staging of queue writes, submission,
// retirement of finished work and the background pipeline compiler.
#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

void record_pending(VkCommandBuffer cb, std::vector<PendingOp>& ops, uint64_t serial);
void replay(VkCommandBuffer cb, EncoderState& st, uint64_t serial, std::vector<VkSemaphoreSubmitInfo>& waits,
            std::vector<VkSemaphore>& recycle);

namespace {
constexpr uint64_t kChunkSize = 8ull << 20;
constexpr uint64_t kBlockSize = 64ull << 20;
constexpr uint64_t kDedicatedThreshold = 16ull << 20;

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
}  // namespace

void full_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(cb, &di);
}

void transition(VkCommandBuffer cb, TextureImpl& tex, VkImageLayout layout) {
  if (tex.layout == layout) return;
  VkImageMemoryBarrier2 ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  ib.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  ib.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  ib.oldLayout = tex.layout;
  ib.newLayout = layout;
  ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.image = tex.image;
  ib.subresourceRange = {tex.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &ib;
  vkCmdPipelineBarrier2(cb, &di);
  tex.layout = layout;
}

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
  if (r != VK_SUCCESS) return Err(vk_error(r, "memory allocation", label));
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
    if (r != VK_SUCCESS) return Err(vk_error(r, "memory allocation", label));
    a.size = req.size;
    return a;
  }
  std::lock_guard lock(memory_mutex);
  MemoryPool* pool = nullptr;
  for (auto& p : pools) {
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
      const uint64_t start = align_up(it->first, align);
      const uint64_t end = it->first + it->second;
      if (start + req.size > end) continue;
      const uint64_t range_start = it->first;
      b.free.erase(it);
      if (start > range_start) b.free.emplace(range_start, start - range_start);
      if (start + req.size < end) b.free.emplace(start + req.size, end - (start + req.size));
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
  if (r != VK_SUCCESS) return Err(vk_error(r, "memory block allocation", label));
  block->free.emplace(0, kBlockSize);
  pool->blocks.push_back(std::move(block));
  return *try_block(*pool->blocks.back());
}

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
    if (empty > 1) {
      vkFreeMemory(device, (*it)->memory, nullptr);
      pool->blocks.erase(it);
    }
    return;
  }
}

uint64_t DeviceCore::completed_serial() const {
  uint64_t value = 0;
  vkGetSemaphoreCounterValue(device, timeline, &value);
  return value;
}

GpuResult<std::pair<StagingChunk*, uint64_t>> DeviceCore::stage(std::span<const std::byte> data, uint64_t alignment) {
  const uint64_t size = std::max<uint64_t>(data.size(), 4);
  StagingChunk* chunk = current_chunk;
  if (chunk == nullptr || align_up(chunk->used, alignment) + size > chunk->size) {
    chunk = nullptr;
    const uint64_t done = completed_serial();
    for (StagingChunk* c : staging_chunks) {
      if (c != current_chunk && c->retire_serial <= done && c->size >= size) {
        chunk = c;
        chunk->used = 0;
        break;
      }
    }
    if (chunk == nullptr) {
      auto c = std::make_unique<StagingChunk>();
      c->size = std::max(kChunkSize, align_up(size, 4096));
      VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      bi.size = c->size;
      bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      VkResult r = vkCreateBuffer(device, &bi, nullptr, &c->buffer);
      if (r != VK_SUCCESS) return Err(vk_error(r, "staging buffer creation", "staging"));
      VkMemoryRequirements req;
      vkGetBufferMemoryRequirements(device, c->buffer, &req);
      auto type = find_memory_type(req.memoryTypeBits,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      if (!type) {
        vkDestroyBuffer(device, c->buffer, nullptr);
        return Err(invalid("no host-coherent memory for staging"));
      }
      VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
      ai.allocationSize = req.size;
      ai.memoryTypeIndex = *type;
      if ((r = vkAllocateMemory(device, &ai, nullptr, &c->memory)) != VK_SUCCESS) {
        vkDestroyBuffer(device, c->buffer, nullptr);
        return Err(vk_error(r, "staging memory allocation", "staging"));
      }
      vkBindBufferMemory(device, c->buffer, c->memory, 0);
      void* p = nullptr;
      vkMapMemory(device, c->memory, 0, VK_WHOLE_SIZE, 0, &p);
      c->mapped = static_cast<std::byte*>(p);
      chunk = c.release();
      staging_chunks.push_back(chunk);
    }
    chunk->retire_serial = UINT64_MAX;  // in use until the submit that reads it
    chunks_in_pending.push_back(chunk);
    current_chunk = chunk;
  }
  const uint64_t offset = align_up(chunk->used, alignment);
  if (!data.empty()) std::memcpy(chunk->mapped + offset, data.data(), data.size());
  chunk->used = offset + size;
  return std::pair{chunk, offset};
}

void DeviceCore::push_pending(PendingOp op) { pending.push_back(std::move(op)); }

VkCommandBuffer DeviceCore::take_command_buffer() {
  if (!free_command_buffers.empty()) {
    VkCommandBuffer cb = free_command_buffers.back();
    free_command_buffers.pop_back();
    return cb;
  }
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = command_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(device, &ai, &cb);
  return cb;
}

VkSemaphore DeviceCore::take_binary_semaphore() {
  if (!free_binary_semaphores.empty()) {
    VkSemaphore s = free_binary_semaphores.back();
    free_binary_semaphores.pop_back();
    return s;
  }
  VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkSemaphore s = VK_NULL_HANDLE;
  vkCreateSemaphore(device, &sci, nullptr, &s);
  return s;
}

void DeviceCore::retire_locked(std::vector<InFlight>& done) {
  const uint64_t completed = completed_serial();
  while (!in_flight.empty() && in_flight.front().serial <= completed) {
    InFlight& f = in_flight.front();
    vkResetCommandBuffer(f.commands, 0);
    free_command_buffers.push_back(f.commands);
    for (VkSemaphore s : f.binary_semaphores_to_recycle) free_binary_semaphores.push_back(s);
    done.push_back(std::move(f));
    in_flight.pop_front();
  }
}

void DeviceCore::run_callbacks() {
  const uint64_t completed = completed_serial();
  std::vector<MapRequest> maps;
  std::vector<std::function<void()>> dones;
  {
    std::lock_guard lock(callbacks_mutex);
    auto ready_map = std::stable_partition(map_requests.begin(), map_requests.end(),
                                           [&](const MapRequest& m) { return m.serial > completed; });
    std::move(ready_map, map_requests.end(), std::back_inserter(maps));
    map_requests.erase(ready_map, map_requests.end());
    auto ready_done = std::stable_partition(done_callbacks.begin(), done_callbacks.end(),
                                            [&](const auto& d) { return d.first > completed; });
    for (auto it = ready_done; it != done_callbacks.end(); ++it) dones.push_back(std::move(it->second));
    done_callbacks.erase(ready_done, done_callbacks.end());
  }
  for (MapRequest& m : maps) {
    BufferImpl& b = *m.buffer;
    {
      std::lock_guard lock(b.map_mutex);
      b.map_state = BufferImpl::MapState::mapped;
      b.map_offset = m.offset;
      b.map_size = m.size;
      if (!b.coherent) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = b.memory;
        range.size = VK_WHOLE_SIZE;
        vkInvalidateMappedMemoryRanges(device, 1, &range);
      }
    }
    if (m.callback) m.callback(kd::Unit{});
  }
  for (auto& d : dones) d();
}

void DeviceCore::poll(bool wait) {
  std::vector<InFlight> done;
  {
    std::lock_guard lock(queue_mutex);
    if (wait && next_serial > 1) {
      uint64_t value = next_serial - 1;
      VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wi.semaphoreCount = 1;
      wi.pSemaphores = &timeline;
      wi.pValues = &value;
      vkWaitSemaphores(device, &wi, UINT64_MAX);
    }
    retire_locked(done);
  }
  done.clear();  // releases objects outside the lock
  run_callbacks();
}

void DeviceCore::start_compile_thread() {
  compile_thread = std::thread([this] {
    for (;;) {
      std::function<void(bool)> job;
      {
        std::unique_lock lock(compile_mutex);
        compile_cv.wait(lock, [&] { return compile_stop || !compile_jobs.empty(); });
        if (compile_jobs.empty()) return;
        job = std::move(compile_jobs.front());
        compile_jobs.pop_front();
      }
      job(true);
    }
  });
}

void DeviceCore::stop_compile_thread() {
  {
    std::lock_guard lock(compile_mutex);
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

DeviceCore::~DeviceCore() {
  if (device == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device);
  for (StagingChunk* c : staging_chunks) {
    vkDestroyBuffer(device, c->buffer, nullptr);
    vkFreeMemory(device, c->memory, nullptr);
    delete c;
  }
  for (VkSemaphore s : free_binary_semaphores) vkDestroySemaphore(device, s, nullptr);
  for (auto& pool : pools) {
    for (auto& block : pool->blocks) vkFreeMemory(device, block->memory, nullptr);
  }
  if (timeline) vkDestroySemaphore(device, timeline, nullptr);
  if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
  vkDestroyDevice(device, nullptr);
}

DeviceOwner::~DeviceOwner() {
  if (!core) return;
  // Pending compilations are abandoned; objects held by in-flight work and
  // staged writes are released, which breaks their references to the core.
  core->stop_compile_thread();
  std::deque<std::function<void(bool)>> jobs;
  {
    std::lock_guard lock(core->compile_mutex);
    jobs.swap(core->compile_jobs);
  }
  for (auto& job : jobs) job(false);  // their pipelines end as failed
  jobs.clear();
  std::deque<InFlight> flights;
  std::vector<PendingOp> ops;
  {
    std::lock_guard lock(core->queue_mutex);
    if (core->device) vkDeviceWaitIdle(core->device);
    for (InFlight& f : core->in_flight) {
      for (VkSemaphore s : f.binary_semaphores_to_recycle) core->free_binary_semaphores.push_back(s);
    }
    flights.swap(core->in_flight);
    std::lock_guard pending_lock(core->pending_mutex);
    ops.swap(core->pending);
  }
  flights.clear();
  ops.clear();
  std::vector<MapRequest> maps;
  {
    std::lock_guard lock(core->callbacks_mutex);
    maps.swap(core->map_requests);
    core->done_callbacks.clear();
  }
  for (MapRequest& m : maps) {
    if (m.callback) m.callback(Err(GpuError{GpuError::Kind::validation, "device destroyed before the mapping"}));
  }
}

}  // namespace detail

using namespace detail;

const Limits& Device::limits() const { return owner_->core->limits; }
const Features& Device::features() const { return owner_->core->features; }
const AdapterInfo& Device::adapter_info() const { return owner_->core->adapter->info; }

Queue Device::queue() const {
  Queue q;
  q.owner_ = owner_;
  return q;
}

void Device::poll(bool wait) const { owner_->core->poll(wait); }

CommandEncoder Device::create_command_encoder(const std::string& label) const {
  CommandEncoder e;
  e.state_ = std::make_shared<EncoderState>();
  e.state_->core = owner_->core;
  e.state_->label = label;
  return e;
}

GpuStatus Queue::submit(std::vector<CommandBuffer> buffers) const {
  DeviceCore& core = *owner_->core;
  for (const CommandBuffer& b : buffers) {
    if (!b.state_) return Err(invalid("submitted an empty command buffer"));
    if (b.state_->core.get() != &core)
      return Err(invalid(fmt::format("command buffer '{}' belongs to another device", b.state_->label)));
  }
  std::vector<InFlight> retired;
  std::lock_guard lock(core.queue_mutex);
  for (const CommandBuffer& b : buffers) {
    if (b.state_->submitted)
      return Err(invalid(fmt::format("command buffer '{}' was already submitted", b.state_->label)));
  }
  for (size_t i = 0; i < buffers.size(); ++i)
    for (size_t j = i + 1; j < buffers.size(); ++j)
      if (buffers[i].state_ == buffers[j].state_)
        return Err(invalid(fmt::format("command buffer '{}' is submitted twice at once", buffers[i].state_->label)));
  std::vector<PendingOp> ops;
  std::vector<StagingChunk*> chunks;
  {
    std::lock_guard pending_lock(core.pending_mutex);
    ops.swap(core.pending);
    chunks.swap(core.chunks_in_pending);
    core.current_chunk = nullptr;
  }
  const uint64_t serial = core.next_serial;
  for (StagingChunk* c : chunks) c->retire_serial = serial;

  InFlight flight;
  flight.serial = serial;
  flight.commands = core.take_command_buffer();
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(flight.commands, &bi);
  record_pending(flight.commands, ops, serial);
  for (PendingOp& op : ops) {
    if (op.buffer) flight.keep_alive.push_back(op.buffer);
    if (op.texture) flight.keep_alive.push_back(op.texture);
  }
  std::vector<VkSemaphoreSubmitInfo> waits;
  for (CommandBuffer& b : buffers) {
    replay(flight.commands, *b.state_, serial, waits, flight.binary_semaphores_to_recycle);
    b.state_->submitted = true;
    flight.keep_alive.push_back(b.state_);
  }
  vkEndCommandBuffer(flight.commands);

  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cbi.commandBuffer = flight.commands;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = core.timeline;
  signal.value = serial;
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.waitSemaphoreInfoCount = static_cast<uint32_t>(waits.size());
  si.pWaitSemaphoreInfos = waits.data();
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  si.signalSemaphoreInfoCount = 1;
  si.pSignalSemaphoreInfos = &signal;
  VkResult r = vkQueueSubmit2(core.queue, 1, &si, VK_NULL_HANDLE);
  if (r != VK_SUCCESS) {
    vkResetCommandBuffer(flight.commands, 0);
    core.free_command_buffers.push_back(flight.commands);
    for (StagingChunk* c : chunks) c->retire_serial = 0;
    return Err(vk_error(r, "queue submission", core.label));
  }
  core.next_serial = serial + 1;
  core.in_flight.push_back(std::move(flight));
  core.retire_locked(retired);
  return kd::Unit{};
}

GpuStatus Queue::write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) const {
  if (!buffer) return Err(invalid("write_buffer to an empty buffer handle"));
  BufferImpl& b = *buffer.impl_;
  if (!(b.usage & BufferUsage::COPY_DST))
    return Err(invalid(fmt::format("write_buffer: buffer '{}' lacks COPY_DST usage", b.label)));
  if (offset % 4 != 0 || data.size() % 4 != 0)
    return Err(invalid(fmt::format("write_buffer: offset {} and size {} into '{}' must be multiples of 4", offset,
                                   data.size(), b.label)));
  if (offset > b.size || data.size() > b.size - offset)
    return Err(invalid(fmt::format("write_buffer: {} bytes at {} overrun buffer '{}' of {} bytes", data.size(), offset,
                                   b.label, b.size)));
  {
    std::lock_guard lock(b.map_mutex);
    if (b.map_state != BufferImpl::MapState::unmapped)
      return Err(invalid(fmt::format("write_buffer: buffer '{}' is mapped", b.label)));
  }
  if (data.empty()) return kd::Unit{};
  DeviceCore& core = *owner_->core;
  std::lock_guard lock(core.pending_mutex);
  auto staged = core.stage(data, 16);
  if (!staged) return Err(staged.error());
  PendingOp op{PendingOp::Kind::copy_to_buffer};
  op.buffer = buffer.impl_;
  op.chunk = staged->first;
  op.src_offset = staged->second;
  op.dst_offset = offset;
  op.size = data.size();
  core.push_pending(std::move(op));
  return kd::Unit{};
}

/// The Vulkan copy region of a texture subresource box.
VkBufferImageCopy texture_region(const TextureImpl& t, uint32_t mip, Origin3d origin, Extent3d size,
                                 uint64_t buffer_offset, uint32_t row_texels, uint32_t image_rows) {
  VkBufferImageCopy region{};
  region.bufferOffset = buffer_offset;
  region.bufferRowLength = row_texels;
  region.bufferImageHeight = image_rows;
  region.imageSubresource.aspectMask = t.aspect;
  region.imageSubresource.mipLevel = mip;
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
  Extent3d e;
  e.width = std::max(1u, d.size.width >> mip);
  e.height = d.dimension == TextureDimension::d1 ? 1 : std::max(1u, d.size.height >> mip);
  e.depth_or_array_layers =
      d.dimension == TextureDimension::d3 ? std::max(1u, d.size.depth_or_array_layers >> mip) : d.size.depth_or_array_layers;
  return e;
}

/// Checks a copy box against a texture's mip level.
std::optional<std::string> check_texture_box(const TextureImpl& t, uint32_t mip, Origin3d o, Extent3d s) {
  if (mip >= t.desc.mip_level_count)
    return fmt::format("mip level {} of texture '{}' does not exist ({} levels)", mip, t.desc.label,
                       t.desc.mip_level_count);
  Extent3d m = mip_size(t.desc, mip);
  if (uint64_t(o.x) + s.width > m.width || uint64_t(o.y) + s.height > m.height ||
      uint64_t(o.z) + s.depth_or_array_layers > m.depth_or_array_layers)
    return fmt::format("copy box {}x{}x{} at ({}, {}, {}) lies outside mip level {} ({}x{}x{}) of texture '{}'", s.width,
                       s.height, s.depth_or_array_layers, o.x, o.y, o.z, mip, m.width, m.height,
                       m.depth_or_array_layers, t.desc.label);
  return std::nullopt;
}

GpuStatus Queue::write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                               const TextureDataLayout& layout, Extent3d size) const {
  if (!dst.texture) return Err(invalid("write_texture to an empty texture handle"));
  TextureImpl& t = *dst.texture.impl_;
  const std::string& label = t.desc.label;
  if (!(t.desc.usage & TextureUsage::COPY_DST))
    return Err(invalid(fmt::format("write_texture: texture '{}' lacks COPY_DST usage", label)));
  if (t.desc.sample_count != 1)
    return Err(invalid(fmt::format("write_texture: texture '{}' is multisampled", label)));
  auto texel = texel_size(t.desc.format);
  if (!texel || is_depth_format(t.desc.format))
    return Err(invalid(fmt::format("write_texture: format of texture '{}' cannot be written", label)));
  if (auto e = check_texture_box(t, dst.mip_level, dst.origin, size)) return Err(invalid("write_texture: " + *e));
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return kd::Unit{};
  const uint64_t row_bytes = uint64_t(size.width) * *texel;
  const uint64_t bpr = layout.bytes_per_row.value_or(static_cast<uint32_t>(row_bytes));
  const uint64_t rows = layout.rows_per_image.value_or(size.height);
  if (bpr < row_bytes || rows < size.height)
    return Err(invalid(fmt::format("write_texture: rows of {} bytes, {} rows per image, too small for texture '{}'", bpr,
                                   rows, label)));
  const uint64_t needed =
      layout.offset + bpr * (rows * (size.depth_or_array_layers - 1) + (size.height - 1)) + row_bytes;
  if (needed > data.size())
    return Err(invalid(fmt::format("write_texture: {} bytes given, {} needed for texture '{}'", data.size(), needed,
                                   label)));
  DeviceCore& core = *owner_->core;
  const uint64_t total = row_bytes * size.height * size.depth_or_array_layers;
  std::lock_guard lock(core.pending_mutex);
  // Staged with tight rows; a copy of tight host rows is one memcpy.
  const bool tight = bpr == row_bytes && rows == size.height;
  auto staged = core.stage(tight ? data.subspan(layout.offset, total) : std::span<const std::byte>{}, 16);
  if (!staged) return Err(staged.error());
  if (!tight) {
    // Reserve the rest of the region, then gather the rows.
    StagingChunk* chunk = staged->first;
    if (staged->second + total > chunk->size) {
      auto bigger = core.stage(std::vector<std::byte>(total), 16);
      if (!bigger) return Err(bigger.error());
      staged = bigger;
      chunk = staged->first;
    } else {
      chunk->used = staged->second + total;
    }
    std::byte* out = chunk->mapped + staged->second;
    for (uint32_t z = 0; z < size.depth_or_array_layers; ++z) {
      for (uint32_t y = 0; y < size.height; ++y) {
        std::memcpy(out, data.data() + layout.offset + bpr * (rows * z + y), row_bytes);
        out += row_bytes;
      }
    }
  }
  PendingOp op{PendingOp::Kind::copy_to_texture};
  op.texture = dst.texture.impl_;
  op.chunk = staged->first;
  op.region = texture_region(t, dst.mip_level, dst.origin, size, staged->second, 0, 0);
  core.push_pending(std::move(op));
  return kd::Unit{};
}

void Queue::on_submitted_work_done(std::function<void()> callback) const {
  DeviceCore& core = *owner_->core;
  uint64_t serial;
  {
    std::lock_guard lock(core.queue_mutex);
    serial = core.next_serial - 1;
  }
  std::lock_guard lock(core.callbacks_mutex);
  core.done_callbacks.emplace_back(serial, std::move(callback));
}

namespace detail {

void record_pending(VkCommandBuffer cb, std::vector<PendingOp>& ops, uint64_t serial) {
  if (ops.empty()) return;
  full_barrier(cb);  // after everything submitted before
  std::unordered_set<const void*> written;
  for (PendingOp& op : ops) {
    const void* dst = op.buffer ? static_cast<const void*>(op.buffer.get()) : op.texture.get();
    if (written.count(dst)) {
      // Writes to one object land in queue order.
      full_barrier(cb);
      written.clear();
    }
    written.insert(dst);
    switch (op.kind) {
      case PendingOp::Kind::copy_to_buffer: {
        VkBufferCopy c{op.src_offset, op.dst_offset, op.size};
        vkCmdCopyBuffer(cb, op.chunk->buffer, op.buffer->buffer, 1, &c);
        op.buffer->last_use_serial = serial;
        break;
      }
      case PendingOp::Kind::fill_buffer:
        vkCmdFillBuffer(cb, op.buffer->buffer, op.dst_offset, op.size, 0);
        op.buffer->last_use_serial = serial;
        break;
      case PendingOp::Kind::copy_to_texture:
        transition(cb, *op.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyBufferToImage(cb, op.chunk->buffer, op.texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &op.region);
        op.texture->last_use_serial = serial;
        break;
      case PendingOp::Kind::clear_texture: {
        TextureImpl& t = *op.texture;
        transition(cb, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageSubresourceRange range{t.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        if (t.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
          VkClearDepthStencilValue v{0.0f, 0};
          vkCmdClearDepthStencilImage(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
        } else {
          VkClearColorValue v{};
          vkCmdClearColorImage(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &range);
        }
        t.last_use_serial = serial;
        break;
      }
    }
  }
}

}  // namespace detail
}  // namespace kd::gpu
