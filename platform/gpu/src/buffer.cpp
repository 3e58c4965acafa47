// Buffers: creation, zero-initialisation and mapping.
#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// Also runs for buffers whose creation stopped halfway, so each part is tested first. Mappable
// buffers own their memory outright, while device-local ones hold a piece of a shared block that
// goes back to the core. The buffer is destroyed before its memory is given up.
BufferImpl::~BufferImpl() {
  if (persistent) vkUnmapMemory(core->device, memory);
  if (buffer) vkDestroyBuffer(core->device, buffer, nullptr);
  if (memory) vkFreeMemory(core->device, memory, nullptr);
  if (allocation.memory) core->release(allocation);
}

}  // namespace detail

using namespace detail;

const std::string& Buffer::label() const { return impl_->label; }
uint64_t Buffer::id() const { return impl_ ? impl_->id : 0; }
uint64_t Buffer::size() const { return impl_->size; }
uint32_t Buffer::usage() const { return impl_->usage; }

// Creates the buffer, binds memory and arranges for it to read as zero. Buffers with a MAP usage
// get memory of their own that stays mapped; others get a device-local piece, cleared by a queued
// fill. An early return drops the impl, whose destructor undoes the steps already taken.
GpuResult<Buffer> Device::create_buffer(const BufferDescriptor& d) const {
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  const uint32_t map_bits = BufferUsage::MAP_READ | BufferUsage::MAP_WRITE;
  if (d.usage == 0) return Err(invalid(fmt::format("buffer '{}' has no usage", d.label)));
  // The mask leaves the bits outside the allowed pair. MAP_READ | COPY_DST leaves nothing and
  // passes; MAP_READ | MAP_WRITE leaves MAP_WRITE and fails.
  if ((d.usage & BufferUsage::MAP_READ) && (d.usage & ~(BufferUsage::MAP_READ | BufferUsage::COPY_DST)))
    return Err(invalid(fmt::format("buffer '{}': MAP_READ goes only with COPY_DST", d.label)));
  if ((d.usage & BufferUsage::MAP_WRITE) && (d.usage & ~(BufferUsage::MAP_WRITE | BufferUsage::COPY_SRC)))
    return Err(invalid(fmt::format("buffer '{}': MAP_WRITE goes only with COPY_SRC", d.label)));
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
  // A size of 5 allocates 8 bytes and a size of 0 allocates 4. The impl keeps the requested size,
  // and range checks use that one.
  ci.size = std::max<uint64_t>((d.size + 3) / 4 * 4, 4);  // room for whole words, never zero
  // Transfer bits are set whatever the caller asked for, because zeroing and the upload in unmap()
  // write through transfer commands. The caller's own COPY usages are enforced by the encoder's
  // checks instead.
  ci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (d.usage & BufferUsage::INDEX) ci.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (d.usage & BufferUsage::VERTEX) ci.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (d.usage & BufferUsage::UNIFORM) ci.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (d.usage & BufferUsage::STORAGE) ci.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (d.usage & BufferUsage::INDIRECT) ci.usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  VkResult r = vkCreateBuffer(core->device, &ci, nullptr, &b->buffer);
  if (r != VK_SUCCESS) {
    b->buffer = VK_NULL_HANDLE;
    return Err(core->fail(r, "buffer creation", d.label));
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(core->device, b->buffer, &req);
  if (b->host_visible) {
    // Also reports whether the memory is coherent; if not, CPU writes need a flush and CPU reads
    // an invalidate, done in unmap() and run_callbacks().
    auto memory = core->allocate(req, true, d.label, &b->coherent);
    if (!memory) return Err(memory.error());
    b->memory = *memory;
    r = vkBindBufferMemory(core->device, b->buffer, b->memory, 0);
  } else {
    auto a = core->allocate_device_local(req, false, d.label);
    if (!a) return Err(a.error());
    b->allocation = *a;
    // The piece starts at an offset inside a shared memory block, unlike the mappable case, which
    // binds at 0.
    r = vkBindBufferMemory(core->device, b->buffer, a->memory, a->offset);
  }
  if (r != VK_SUCCESS) return Err(core->fail(r, "buffer memory binding", d.label));
  if (b->host_visible) {
    void* p = nullptr;
    r = vkMapMemory(core->device, b->memory, 0, VK_WHOLE_SIZE, 0, &p);
    // Nothing is written through a mapping that failed.
    if (r != VK_SUCCESS || p == nullptr)
      return Err(core->fail(r != VK_SUCCESS ? r : VK_ERROR_MEMORY_MAP_FAILED, "buffer mapping", d.label));
    // The mapping lasts until the destructor. map_async() and unmap() just change who may use it
    // and do not map again.
    b->persistent = static_cast<std::byte*>(p);
    // Clears the rounded size, so the padding after the requested bytes is zero too.
    std::memset(b->persistent, 0, ci.size);
    if (!b->coherent) {
      VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
      range.memory = b->memory;
      range.size = VK_WHOLE_SIZE;
      if ((r = vkFlushMappedMemoryRanges(core->device, 1, &range)) != VK_SUCCESS)
        return Err(core->fail(r, "buffer flush", d.label));
    }
  } else {
    // Device-local memory cannot be cleared from here, so a GPU fill is queued. It is pushed
    // before the handle is returned, hence before an upload that unmap() may queue for the same
    // buffer. The operation holds a reference that keeps the buffer alive.
    std::lock_guard lock(core->pending_mutex);
    PendingOp op{PendingOp::Kind::fill_buffer};
    op.buffer = b;
    op.dst_offset = 0;
    op.size = VK_WHOLE_SIZE;
    core->push_pending(std::move(op));
  }
  if (d.mapped_at_creation) {
    b->map_state = BufferImpl::MapState::mapped;
    b->map_offset = 0;
    b->map_size = d.size;
    // The caller writes into this zeroed CPU copy, and unmap() uploads it. That is why mapping at
    // creation needs no MAP usage.
    if (!b->host_visible) b->shadow.assign(d.size, std::byte{0});
  }
  Buffer out;
  Access::impl(out) = std::move(b);
  return out;
}

// Rounds the size up to whole words, as mapping at creation demands: 5 bytes of contents give a
// buffer of 8, the last 3 zero. Empty contents still give 4 bytes. The data goes through the
// mapped range, and unmap() hands it to the GPU.
GpuResult<Buffer> Device::create_buffer_init(const std::string& label, uint32_t usage,
                                             std::span<const std::byte> contents) const {
  BufferDescriptor d{label, (contents.size() + 3) / 4 * 4, usage, true};
  if (d.size == 0) d.size = 4;
  auto b = create_buffer(d);
  if (!b) return b;
  std::span<std::byte> m = b->get_mapped_range();
  std::memcpy(m.data(), contents.data(), contents.size());
  b->unmap();
  return b;
}

// Validates the range, marks the buffer pending and queues a request. The callback runs later from
// DeviceCore::run_callbacks(), once the buffer's last submitted use has completed, so someone must
// poll the device. Errors found here reach the callback at once.
void Buffer::map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) const {
  BufferImpl& b = *impl_;
  auto fail = [&](std::string message) {
    GpuError e = invalid(std::move(message));
    if (callback) callback(Err(e));
  };
  const uint32_t needed = mode == MapMode::read ? BufferUsage::MAP_READ : BufferUsage::MAP_WRITE;
  if (!(b.usage & needed))
    return fail(fmt::format("map_async: buffer '{}' lacks {} usage", b.label, mode == MapMode::read ? "MAP_READ" : "MAP_WRITE"));
  // The largest 64-bit value means "to the end of the buffer". For an offset past the end the size
  // becomes 0, and the next check rejects the offset.
  if (size == ~0ull) size = offset <= b.size ? b.size - offset : 0;
  // Compared by subtraction because offset + size could wrap around for huge sizes; the first test
  // makes the subtraction valid.
  if (offset > b.size || size > b.size - offset)
    return fail(fmt::format("map_async: range {}+{} lies outside buffer '{}'", offset, size, b.label));
  {
    std::lock_guard lock(b.map_mutex);
    if (b.map_state != BufferImpl::MapState::unmapped)
      return fail(fmt::format("map_async: buffer '{}' is already mapped or being mapped", b.label));
    // Pending blocks a second request and keeps get_mapped_range() returning an empty span until
    // the mapping completes.
    b.map_state = BufferImpl::MapState::pending;
  }
  DeviceCore& core = *b.core;
  // The serial is the last submission that used the buffer. The request waits for that one, not
  // for later unrelated work.
  MapRequest m{impl_, b.last_use_serial.load(), mode, offset, size, std::move(callback)};
  std::lock_guard lock(core.callbacks_mutex);
  core.map_requests.push_back(std::move(m));
}

// Offsets count from the start of the buffer, not of the mapped range. Outside the mapped state,
// or for a range that does not fit, the span is empty. A span must not be used after unmap().
std::span<std::byte> Buffer::get_mapped_range(uint64_t offset, uint64_t size) const {
  BufferImpl& b = *impl_;
  std::lock_guard lock(b.map_mutex);
  if (b.map_state != BufferImpl::MapState::mapped) return {};
  // With 128 bytes mapped at 64, offset 96 gives 64 + 128 - 96 = 96 bytes. An offset past the end
  // gives 0 and is refused by the next test.
  if (size == ~0ull) size = b.map_offset + b.map_size >= offset ? b.map_offset + b.map_size - offset : 0;
  if (offset < b.map_offset || offset + size > b.map_offset + b.map_size) {
    log.error("get_mapped_range: {}+{} lies outside the mapped range of '{}'", offset, size, b.label);
    return {};
  }
  // The shadow exists just for device-local buffers mapped at creation. It covers the buffer from
  // byte 0, so the offset indexes it directly.
  if (!b.shadow.empty()) return {b.shadow.data() + offset, size};
  return {b.persistent + offset, size};
}

// Ends the mapping and makes CPU writes reach the GPU: by a flush for non-coherent mapped memory,
// or by a staged copy for a shadow. An unmapped buffer is left alone, so repeated calls do
// nothing.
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
    // Taking the shadow out under the lock lets the upload run after map_mutex is released, and
    // frees the CPU copy at the end of the call.
    shadow.swap(b.shadow);
    if (b.persistent && !b.coherent) {
      VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
      range.memory = b.memory;
      range.size = VK_WHOLE_SIZE;
      if (VkResult r = vkFlushMappedMemoryRanges(b.core->device, 1, &range); r != VK_SUCCESS)
        (void)b.core->fail(r, "unmap: flush", b.label);  // the GPU may not see the last writes
    }
  }
  if (shadow.empty()) return;
  DeviceCore& core = *b.core;
  // Held over both staging and queueing. poll() releases idle chunks under the same mutex, so it
  // cannot step in before the operation that refers to the chunk is queued.
  std::lock_guard lock(core.pending_mutex);
  auto staged = core.stage(shadow, 16);
  if (!staged) return;
  PendingOp op{PendingOp::Kind::copy_to_buffer};
  op.buffer = impl_;
  op.chunk = staged->first;
  op.src_offset = staged->second;
  op.dst_offset = 0;
  op.size = shadow.size();
  core.push_pending(std::move(op));
}

}  // namespace kd::gpu
