// Queue writes: bytes staged in host memory at once, copied to their buffer or
// texture at the start of the next submit.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

namespace {
// 8 MiB. release_idle_chunks compares sizes with this value to tell usual chunks from oversized
// ones.
constexpr uint64_t kChunkSize = 8ull << 20;
/// Submits after which an idle extra staging chunk is freed.
constexpr uint64_t kIdleSubmits = 16;
}  // namespace

// Hands out room by advancing `used` in the current chunk, and switches to a recycled or new chunk
// when the request does not fit. With used at 20, alignment 16 and 10 bytes wanted, the offset is
// 32 and used becomes 42. The caller holds pending_mutex, as the queue writes below do, since the
// chunk lists change here. The returned chunk stays owned by staging_chunks.
GpuResult<std::pair<StagingChunk*, uint64_t>> DeviceCore::reserve(uint64_t bytes, uint64_t alignment) {
  // An empty request still takes four bytes, so no reservation has size zero.
  const uint64_t size = std::max<uint64_t>(bytes, 4);
  StagingChunk* chunk = current_chunk;
  if (chunk == nullptr || align_up(chunk->used, alignment) + size > chunk->size) {
    chunk = nullptr;
    const uint64_t done = completed_serial();
    for (StagingChunk* c : staging_chunks) {
      // A chunk may be rewound only once the GPU has finished the submit that reads it. Chunks
      // with writes still pending carry UINT64_MAX as their serial and so do not match.
      if (c != current_chunk && c->retire_serial <= done && c->size >= size) {
        chunk = c;
        chunk->used = 0;
        break;
      }
    }
    if (chunk == nullptr) {
      auto c = std::make_unique<StagingChunk>();
      // A request of 100 bytes gets a full 8 MiB chunk; one of 10,000,000 bytes gets a chunk of
      // its own, rounded up to 10,002,432.
      c->size = std::max(kChunkSize, align_up(size, 4096));
      VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      bi.size = c->size;
      bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      VkResult r = vkCreateBuffer(device, &bi, nullptr, &c->buffer);
      if (r != VK_SUCCESS) return Err(fail(r, "staging buffer creation", "staging"));
      // Frees what was made so far when a later step fails.
      auto drop = [&] {
        vkDestroyBuffer(device, c->buffer, nullptr);
        if (c->memory) vkFreeMemory(device, c->memory, nullptr);
      };
      VkMemoryRequirements req;
      vkGetBufferMemoryRequirements(device, c->buffer, &req);
      // Coherent memory makes bytes copied through the mapping visible to the device without an
      // explicit flush.
      auto type = find_memory_type(req.memoryTypeBits,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      if (!type) {
        drop();
        return Err(invalid("no host-coherent memory for staging"));
      }
      VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
      ai.allocationSize = req.size;
      ai.memoryTypeIndex = *type;
      if ((r = vkAllocateMemory(device, &ai, nullptr, &c->memory)) != VK_SUCCESS) {
        // Cleared so that drop() does not free memory that was not allocated.
        c->memory = VK_NULL_HANDLE;
        drop();
        return Err(fail(r, "staging memory allocation", "staging"));
      }
      if ((r = vkBindBufferMemory(device, c->buffer, c->memory, 0)) != VK_SUCCESS) {
        drop();
        return Err(fail(r, "staging memory binding", "staging"));
      }
      // The chunk stays mapped for its whole life, so later writes are plain memory copies;
      // vkFreeMemory ends the mapping.
      void* mapped = nullptr;
      if ((r = vkMapMemory(device, c->memory, 0, VK_WHOLE_SIZE, 0, &mapped)) != VK_SUCCESS || mapped == nullptr) {
        drop();
        return Err(fail(r != VK_SUCCESS ? r : VK_ERROR_MEMORY_MAP_FAILED, "staging memory mapping", "staging"));
      }
      c->mapped = static_cast<std::byte*>(mapped);
      // Ownership moves to staging_chunks only after the last step that can fail in Vulkan. Until
      // then drop() frees the Vulkan objects and the unique_ptr frees the struct.
      chunk = c.release();
      staging_chunks.push_back(chunk);
    }
    chunk->retire_serial = UINT64_MAX;  // in use until the submit that reads it
    chunks_in_pending.push_back(chunk);
    current_chunk = chunk;
  }
  const uint64_t offset = align_up(chunk->used, alignment);
  chunk->used = offset + size;
  return std::pair{chunk, offset};
}

// Copies the bytes before returning, so the caller may reuse its memory at once. A failed
// reservation is passed on with nothing copied.
GpuResult<std::pair<StagingChunk*, uint64_t>> DeviceCore::stage(std::span<const std::byte> data, uint64_t alignment) {
  auto room = reserve(data.size(), alignment);
  if (room && !data.empty()) std::memcpy(room->first->mapped + room->second, data.data(), data.size());
  return room;
}

// Puts taken ops back in front of those queued since, because the older writes must land first: A,
// B returned while C waits gives A, B, C. It takes pending_mutex itself, so the caller must not
// hold it. Chunks are merged without duplicates, as one may have been listed again meanwhile.
void DeviceCore::restore_pending(std::vector<PendingOp> ops, std::vector<StagingChunk*> chunks) {
  std::lock_guard lock(pending_mutex);
  ops.insert(ops.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  pending = std::move(ops);
  for (StagingChunk* c : chunks) {
    if (std::find(chunks_in_pending.begin(), chunks_in_pending.end(), c) == chunks_in_pending.end())
      chunks_in_pending.push_back(c);
  }
}

void DeviceCore::release_idle_chunks() {
  const uint64_t done = completed_serial();
  // One chunk of the usual size always stays for the next writes; further ones
  // stay while writes keep coming, larger ones go once the GPU has read them.
  bool kept = false;
  std::erase_if(staging_chunks, [&](StagingChunk* c) {
    // Chunks with pending writes stay too, since their serial of UINT64_MAX lies above any
    // completed one. Past this test the subtraction below cannot wrap.
    if (c == current_chunk || c->retire_serial > done) return false;
    if (c->size == kChunkSize) {
      const bool first = !kept;
      kept = true;
      // A further chunk retired at serial 10 stays while the completed serial is 25 and is freed
      // at 26.
      if (first || done - c->retire_serial < kIdleSubmits) return false;
    }
    vkDestroyBuffer(device, c->buffer, nullptr);
    vkFreeMemory(device, c->memory, nullptr);
    delete c;
    return true;
  });
}

// Takes no lock: the caller must hold pending_mutex, ideally from the reservation on, so that the
// op and its chunk stay together.
void DeviceCore::push_pending(PendingOp op) { pending.push_back(std::move(op)); }

// Records the queued ops in order into rec's command buffer and stamps each destination with the
// submit's serial. The ops are left in the vector, neither moved nor cleared.
void record_pending(Recording& rec, std::vector<PendingOp>& ops) {
  VkCommandBuffer cb = rec.cb;
  const uint64_t serial = rec.serial;
  if (ops.empty()) return;
  full_barrier(cb);  // after everything submitted before
  // Destinations written since the last barrier. For writes to A, B, A, C one extra barrier goes
  // before the second A, after which the set holds A and then C; writes to different objects need
  // none between them.
  std::unordered_set<const void*> written;
  for (PendingOp& op : ops) {
    // An op names either a buffer or a texture, and the object's address serves as its identity.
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
        // Fills with zeros. Vulkan wants the offset, and a size given in bytes, to be multiples of
        // 4.
        vkCmdFillBuffer(cb, op.buffer->buffer, op.dst_offset, op.size, 0);
        op.buffer->last_use_serial = serial;
        break;
      case PendingOp::Kind::copy_to_texture:
        // The image must be in the layout named in the copy below before that copy is recorded.
        rec.transition(*op.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyBufferToImage(cb, op.chunk->buffer, op.texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &op.region);
        op.texture->last_use_serial = serial;
        break;
      case PendingOp::Kind::clear_texture: {
        TextureImpl& t = *op.texture;
        rec.transition(t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageSubresourceRange range{t.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        // Vulkan clears depth images with a command of their own and refuses them in the colour
        // one. The range spans all mip levels and layers, so the whole texture becomes zero.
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

using namespace detail;

// Validates, copies the bytes into staging memory and queues a copy. The buffer itself is
// unchanged until that copy is recorded and run, but the caller's data is no longer needed on
// return.
GpuStatus Queue::write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) const {
  if (!buffer) return Err(invalid("write_buffer to an empty buffer handle"));
  BufferImpl& b = *Access::impl(buffer);
  if (!(b.usage & BufferUsage::COPY_DST))
    return Err(invalid(fmt::format("write_buffer: buffer '{}' lacks COPY_DST usage", b.label)));
  if (offset % 4 != 0 || data.size() % 4 != 0)
    return Err(invalid(fmt::format("write_buffer: offset {} and size {} into '{}' must be multiples of 4", offset,
                                   data.size(), b.label)));
  // Comparing with the space left avoids the wrap that offset plus size could have. For a 64-byte
  // buffer, 8 bytes at 60 are refused because only 4 remain.
  if (offset > b.size || data.size() > b.size - offset)
    return Err(invalid(fmt::format("write_buffer: {} bytes at {} overrun buffer '{}' of {} bytes", data.size(), offset,
                                   b.label, b.size)));
  {
    // Released at the end of this block, so map_mutex and pending_mutex are not held together
    // here.
    std::lock_guard lock(b.map_mutex);
    if (b.map_state != BufferImpl::MapState::unmapped)
      return Err(invalid(fmt::format("write_buffer: buffer '{}' is mapped", b.label)));
  }
  // An empty write is still validated but queues nothing.
  if (data.empty()) return kd::Unit{};
  DeviceCore& core = *owner_->core;
  // Held from staging to push_pending, so that the chunk cannot be taken into a submit before the
  // op that reads it is queued.
  std::lock_guard lock(core.pending_mutex);
  auto staged = core.stage(data, 16);
  if (!staged) return Err(staged.error());
  PendingOp op{PendingOp::Kind::copy_to_buffer};
  op.buffer = Access::impl(buffer);
  op.chunk = staged->first;
  op.src_offset = staged->second;
  op.dst_offset = offset;
  op.size = data.size();
  core.push_pending(std::move(op));
  return kd::Unit{};
}

GpuStatus Queue::write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                               const TextureDataLayout& layout, Extent3d size) const {
  if (!dst.texture) return Err(invalid("write_texture to an empty texture handle"));
  TextureImpl& t = *Access::impl(dst.texture);
  const std::string& label = t.desc.label;
  if (!(t.desc.usage & TextureUsage::COPY_DST))
    return Err(invalid(fmt::format("write_texture: texture '{}' lacks COPY_DST usage", label)));
  if (t.desc.sample_count != 1)
    return Err(invalid(fmt::format("write_texture: texture '{}' is multisampled", label)));
  auto texel = texel_size(t.desc.format);
  if (!texel || is_depth_format(t.desc.format))
    return Err(invalid(fmt::format("write_texture: format of texture '{}' cannot be written", label)));
  // Checked before the empty-size return, so an empty write outside the texture is still an error.
  if (auto e = check_texture_box(t, dst.mip_level, dst.origin, size)) return Err(invalid("write_texture: " + *e));
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return kd::Unit{};
  auto layout_ok = check_copy_layout(*texel, size, layout.offset, layout.bytes_per_row, layout.rows_per_image,
                                     data.size(), false);
  if (!layout_ok) return Err(invalid(fmt::format("write_texture to '{}': {}", label, layout_ok.error())));
  const uint64_t row_bytes = layout_ok->row_bytes;
  const uint64_t bpr = layout_ok->bytes_per_row;
  const uint64_t rows = layout_ok->rows_per_image;
  DeviceCore& core = *owner_->core;
  // Only the texels are staged, without the host's padding: 50 rows of 400 bytes at a stride of
  // 512 take 20,000 bytes for one layer.
  const uint64_t total = row_bytes * size.height * size.depth_or_array_layers;
  std::lock_guard lock(core.pending_mutex);
  // Staged with tight rows: one copy when the host rows are tight, else the
  // rows gathered one by one into the reserved room.
  const bool tight = bpr == row_bytes && rows == size.height;
  // An offset that is a multiple of 16 also suits texels of 1, 2, 4, 8 or 16 bytes, as Vulkan
  // requires of a buffer-to-image copy.
  auto staged = tight ? core.stage(data.subspan(layout.offset, total), 16) : core.reserve(total, 16);
  if (!staged) return Err(staged.error());
  if (!tight) {
    std::byte* out = staged->first->mapped + staged->second;
    for (uint32_t z = 0; z < size.depth_or_array_layers; ++z) {
      for (uint32_t y = 0; y < size.height; ++y) {
        // Host rows are found by stride, staged rows follow one another. With 60 rows per image
        // and a stride of 512, row 2 of layer 1 starts 62 * 512 = 31,744 bytes after
        // layout.offset.
        std::memcpy(out, data.data() + layout.offset + bpr * (rows * z + y), row_bytes);
        out += row_bytes;
      }
    }
  }
  PendingOp op{PendingOp::Kind::copy_to_texture};
  op.texture = Access::impl(dst.texture);
  op.chunk = staged->first;
  // The region starts at the staged offset; layout.offset was already applied when the bytes were
  // copied.
  op.region = texture_region(t, dst.mip_level, dst.origin, size, staged->second, 0, 0);
  core.push_pending(std::move(op));
  return kd::Unit{};
}

}  // namespace kd::gpu
