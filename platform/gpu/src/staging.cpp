// Queue writes: bytes staged in host memory at once, copied to their buffer or
// texture at the start of the next submit.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

namespace {
constexpr uint64_t kChunkSize = 8ull << 20;
}  // namespace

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

using namespace detail;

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
  auto layout_ok = check_copy_layout(*texel, size, layout.offset, layout.bytes_per_row, layout.rows_per_image,
                                     data.size(), false);
  if (!layout_ok) return Err(invalid(fmt::format("write_texture to '{}': {}", label, layout_ok.error())));
  const uint64_t row_bytes = layout_ok->row_bytes;
  const uint64_t bpr = layout_ok->bytes_per_row;
  const uint64_t rows = layout_ok->rows_per_image;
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

}  // namespace kd::gpu
