// Command recording with its checks, and the translation into Vulkan commands
// at submit, where barriers and layout transitions are inserted.
#include <algorithm>
#include <utility>

#include "internal.hpp"

namespace kd::gpu {
namespace detail {

// Keeps just the first error, since later ones are often its consequences. Recording calls return
// nothing, so the caller learns of it from finish().
void EncoderState::fail(std::string message) {
  if (error) return;
  error = invalid(fmt::format("command encoder '{}': {}", label, message));
}

namespace {

// Depends on the texture's aspect alone, so begin_pass can treat colour, resolve and depth
// attachments in one loop.
VkImageLayout attachment_layout(const TextureImpl& t) {
  return (t.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL
                                                : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

}  // namespace

// Turns the recorded commands into Vulkan commands in rec.cb, in recorded order and without
// repeating the checks. Barriers and layout transitions go between passes, because image layouts
// cannot be changed freely inside dynamic rendering. Used buffers are stamped with the
// submission's serial, which map_async() later waits for.
void replay(Recording& rec, EncoderState& st) {
  VkCommandBuffer cb = rec.cb;
  const uint64_t serial = rec.serial;
  std::shared_ptr<RenderPipelineImpl> pipeline;
  // What is set at one bind group slot. The plain pointers refer into st.commands, which keeps the
  // groups and offset lists alive and is not changed during replay. Dirty means Vulkan has not
  // been told yet.
  struct Bound {
    BindGroupImpl* group = nullptr;
    const std::vector<uint32_t>* offsets = nullptr;
    bool dirty = false;
  };
  // Eight slots, the same number begin_render_pass gives the encoder's own list; the two must
  // change together.
  std::vector<Bound> bound(8);
  // Binding waits until a draw, because Vulkan needs a pipeline layout for it while a group may be
  // set before the pipeline. Slots beyond the pipeline's layout are skipped and stay dirty, so a
  // later pipeline that uses them still gets them bound.
  auto flush_groups = [&] {
    if (!pipeline) return;
    for (uint32_t i = 0; i < bound.size() && i < pipeline->layout->groups.size(); ++i) {
      Bound& b = bound[i];
      if (!b.dirty || !b.group) continue;
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->layout->layout, i, 1, &b.group->set,
                              static_cast<uint32_t>(b.offsets->size()), b.offsets->data());
      b.dirty = false;
    }
  };
  uint32_t pass_height = 0;
  for (Cmd& c : st.commands) {
    switch (c.kind) {
      case Cmd::Kind::begin_pass: {
        PassRecord& p = st.passes[c.index];
        full_barrier(cb);
        // Covers the groups set anywhere in the pass, gathered while recording, as their textures
        // must be readable before rendering begins.
        for (const auto& g : p.group_refs) {
          for (const auto& v : g->sampled_views) {
            rec.use(*v->texture);
            rec.transition(*v->texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
          }
          for (const auto& b : g->buffers) b->last_use_serial = serial;
        }
        // No texture is in both lists, since set_bind_group refuses to sample an attachment;
        // otherwise this transition would undo the one above.
        for (const auto& t : p.attachments) {
          rec.use(*t);
          rec.transition(*t, attachment_layout(*t));
        }
        std::vector<VkRenderingAttachmentInfo> colors;
        // An absent attachment still adds an entry with a null view, which keeps target numbers in
        // step with the shader's outputs.
        for (const auto& a : p.desc.color_attachments) {
          VkRenderingAttachmentInfo ai{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
          if (a) {
            ai.imageView = Access::impl(a->view)->view;
            ai.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            // The multisampled image is averaged into the resolve target at the end of the pass.
            // The store setting below concerns just the multisampled image.
            if (a->resolve_target) {
              ai.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
              ai.resolveImageView = Access::impl(*a->resolve_target)->view;
              ai.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            }
            ai.loadOp = a->load == LoadOp::clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
            ai.storeOp = a->store == StoreOp::store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
            ai.clearValue.color.float32[0] = static_cast<float>(a->clear_value.r);
            ai.clearValue.color.float32[1] = static_cast<float>(a->clear_value.g);
            ai.clearValue.color.float32[2] = static_cast<float>(a->clear_value.b);
            ai.clearValue.color.float32[3] = static_cast<float>(a->clear_value.a);
          }
          colors.push_back(ai);
        }
        VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {p.width, p.height}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = static_cast<uint32_t>(colors.size());
        ri.pColorAttachments = colors.data();
        if (p.desc.depth_stencil_attachment) {
          const auto& d = *p.desc.depth_stencil_attachment;
          depth.imageView = Access::impl(d.view)->view;
          depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
          depth.loadOp = d.depth_load == LoadOp::clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
          depth.storeOp = d.depth_store == StoreOp::store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
          // Read-only depth must come out of the pass unchanged, so the caller's load and store
          // settings give way to load and store.
          if (d.depth_read_only) {
            depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
          }
          depth.clearValue.depthStencil = {d.depth_clear_value, 0};
          ri.pDepthAttachment = &depth;
        }
        vkCmdBeginRendering(cb, &ri);
        pass_height = p.height;
        // A negative height turns y upwards, with the origin moved to the bottom edge. In a pass
        // 600 high, clip-space y = 1 lands at row 0 and y = -1 at row 600.
        VkViewport vp{0.0f, static_cast<float>(p.height), static_cast<float>(p.width), -static_cast<float>(p.height),
                      0.0f, 1.0f};
        vkCmdSetViewport(cb, 0, 1, &vp);
        VkRect2D sc{{0, 0}, {p.width, p.height}};
        vkCmdSetScissor(cb, 0, 1, &sc);
        // Passes start without pipeline or groups, as in the recording checks. Forgetting the
        // pipeline also makes the first set_pipeline of the pass bind for real.
        pipeline.reset();
        for (Bound& b : bound) b = {};
        break;
      }
      case Cmd::Kind::end_pass: vkCmdEndRendering(cb); break;
      case Cmd::Kind::set_pipeline:
        // Setting the current pipeline again emits nothing.
        if (pipeline != c.pipeline) {
          vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipeline->pipeline);
          // Sets bound with one pipeline layout may be invalid with another, so the slots in use
          // are marked for binding again. With the same layout object the existing bindings stay.
          if (!pipeline || pipeline->layout != c.pipeline->layout) {
            for (Bound& b : bound) b.dirty = b.group != nullptr;
          }
          pipeline = c.pipeline;
        }
        break;
      case Cmd::Kind::set_bind_group:
        // Just noted here; a group replaced before the next draw is never bound in Vulkan.
        bound[c.index] = {c.group.get(), &c.dynamic_offsets, true};
        break;
      case Cmd::Kind::set_vertex_buffer: {
        VkDeviceSize offset = c.a;
        vkCmdBindVertexBuffers(cb, c.index, 1, &c.buffer->buffer, &offset);
        c.buffer->last_use_serial = serial;
        break;
      }
      case Cmd::Kind::set_index_buffer:
        vkCmdBindIndexBuffer(cb, c.buffer->buffer, c.a,
                             c.index_format == IndexFormat::uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        c.buffer->last_use_serial = serial;
        break;
      case Cmd::Kind::set_viewport: {
        // Flipped so that clip-space y points up, as in WebGPU.
        VkViewport vp{c.f[0], c.f[1] + c.f[3], c.f[2], -c.f[3], c.f[4], c.f[5]};
        vkCmdSetViewport(cb, 0, 1, &vp);
        (void)pass_height;
        break;
      }
      case Cmd::Kind::set_scissor: {
        VkRect2D sc{{static_cast<int32_t>(c.u[0]), static_cast<int32_t>(c.u[1])}, {c.u[2], c.u[3]}};
        vkCmdSetScissor(cb, 0, 1, &sc);
        break;
      }
      case Cmd::Kind::set_blend_constant: vkCmdSetBlendConstants(cb, c.f); break;
      case Cmd::Kind::set_stencil_reference:
        vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, c.u[0]);
        break;
      case Cmd::Kind::draw:
        flush_groups();
        vkCmdDraw(cb, c.u[0], c.u[1], c.u[2], c.u[3]);
        break;
      case Cmd::Kind::draw_indexed:
        flush_groups();
        // Vulkan takes the base vertex before the first instance, hence c.u[3] comes last.
        vkCmdDrawIndexed(cb, c.u[0], c.u[1], c.u[2], c.base_vertex, c.u[3]);
        break;
      case Cmd::Kind::copy_b2b: {
        // Makes earlier writes in this command buffer, for instance by a previous copy into the
        // source, visible to this one.
        full_barrier(cb);
        // The fields a, b and c are source offset, destination offset and size, as
        // copy_buffer_to_buffer stored them.
        VkBufferCopy r{c.a, c.b, c.c};
        vkCmdCopyBuffer(cb, c.buffer->buffer, c.buffer2->buffer, 1, &r);
        c.buffer->last_use_serial = serial;
        c.buffer2->last_use_serial = serial;
        break;
      }
      case Cmd::Kind::clear_buffer:
        full_barrier(cb);
        // Here a is the offset and b the size. vkCmdFillBuffer needs both in multiples of 4, which
        // clear_buffer has checked.
        vkCmdFillBuffer(cb, c.buffer->buffer, c.a, c.b, 0);
        c.buffer->last_use_serial = serial;
        break;
      case Cmd::Kind::copy_b2t:
        full_barrier(cb);
        rec.use(*c.texture);
        // The layout named in the copy must be the one the image is in at that moment, so the
        // transition comes first.
        rec.transition(*c.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyBufferToImage(cb, c.buffer->buffer, c.texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c.region);
        c.buffer->last_use_serial = serial;
        break;
      case Cmd::Kind::copy_t2b:
        full_barrier(cb);
        rec.use(*c.texture);
        rec.transition(*c.texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vkCmdCopyImageToBuffer(cb, c.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c.buffer->buffer, 1, &c.region);
        c.buffer->last_use_serial = serial;
        break;
      case Cmd::Kind::copy_t2t:
        full_barrier(cb);
        rec.use(*c.texture);
        rec.use(*c.texture2);
        // An image cannot be source and destination layout at once here; copy_texture_to_texture
        // refuses a copy within one texture.
        rec.transition(*c.texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        rec.transition(*c.texture2, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyImage(cb, c.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c.texture2->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c.image_region);
        break;
    }
  }
  // Whatever follows in the same command buffer sees this one's writes.
  if (!st.commands.empty()) full_barrier(cb);
}

}  // namespace detail

using namespace detail;

namespace {

/// The recording of an encoder that is still open; otherwise logs the misuse.
EncoderState* recording(const std::shared_ptr<EncoderState>& st, const char* what) {
  // Without a state there is no place to store an error, so the misuse is just reported.
  if (!st) {
    invalid(fmt::format("{} on a command encoder that no device created", what));
    return nullptr;
  }
  // The error is not stored in the state, because finish() has shared that state with the command
  // buffer.
  if (st->finished) {
    invalid(fmt::format("command encoder '{}': {} after finish()", st->label, what));
    return nullptr;
  }
  return st.get();
}

/// Checks that a view can be an attachment; returns its texture.
std::optional<std::string> check_attachment(const TextureView& v, bool depth, const char* what) {
  // An empty result means the view can be used; otherwise it holds a message, to which the caller
  // adds the pass label.
  if (!v) return fmt::format("{} attachment without a view", what);
  const TextureViewImpl& view = *Access::impl(v);
  const TextureDescriptor& d = view.texture->desc;
  if (!(d.usage & TextureUsage::RENDER_ATTACHMENT))
    return fmt::format("{} attachment '{}' lacks RENDER_ATTACHMENT usage", what, d.label);
  // One test serves both directions: a depth format as a colour target and a colour format as
  // depth are refused alike.
  if (is_depth_format(view.format) != depth)
    return fmt::format("{} attachment '{}' has format {}", what, d.label, format_name(view.format));
  // The pass renders one layer, as replay sets layerCount to 1, and an attachment is a single mip
  // level.
  if (view.mip_count != 1 || view.layer_count != 1)
    return fmt::format("{} attachment '{}' views more than one mip level or layer", what, d.label);
  return std::nullopt;
}

}  // namespace

// Checks the attachments and records the pass with the command that begins it. A pass object is
// returned in each case; errors are kept in the encoder for finish(). A failed check returns
// before the pass and command are appended, so replay sees no half-built pass.
RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
  RenderPassEncoder pass(state_);
  EncoderState* live = recording(state_, "begin_render_pass");
  if (!live) {
    pass.ended_ = true;  // its calls fail without touching a finished or missing encoder
    return pass;
  }
  EncoderState& st = *live;
  if (st.in_pass) {
    st.fail(fmt::format("render pass '{}' begun while another pass is open", desc.label));
    pass.ended_ = true;  // its end() must not close the open pass
    return pass;
  }
  // Set before the checks, so that a rejected pass is still closed by its own end() and calls on
  // it are not reported as being outside a pass.
  st.in_pass = true;
  st.pipeline.reset();
  // Nothing set in an earlier pass carries over. In vertex_bound, 0 means the slot is not set.
  st.groups.assign(8, nullptr);
  st.vertex_bound.assign(16, 0);
  st.index_bound = false;
  if (!st.ok()) return pass;
  PassRecord p;
  p.desc = desc;
  std::optional<Extent3d> size;
  std::optional<uint32_t> samples;
  // The first attachment seen fixes size and sample count, and later ones must match. After an
  // 800x600 colour target, an 800x601 depth target fails. Resolve targets are not passed here,
  // since their sample count has to differ; they are compared with their source below.
  auto check_size = [&](const TextureViewImpl& v, uint32_t sample_count) -> bool {
    if (!size) size = v.size;
    if (!samples) samples = sample_count;
    if (v.size.width != size->width || v.size.height != size->height) {
      st.fail(fmt::format("render pass '{}': attachment '{}' is {}x{}, others {}x{}", desc.label, v.label, v.size.width,
                          v.size.height, size->width, size->height));
      return false;
    }
    if (sample_count != *samples) {
      st.fail(fmt::format("render pass '{}': attachment '{}' has {} samples, others {}", desc.label, v.label,
                          sample_count, *samples));
      return false;
    }
    return true;
  };
  for (const auto& a : desc.color_attachments) {
    // Gaps in the list are allowed. The descriptor copied into the record keeps them, so target
    // indices do not shift.
    if (!a) continue;
    if (auto e = check_attachment(a->view, false, "colour")) {
      st.fail(fmt::format("render pass '{}': {}", desc.label, *e));
      return pass;
    }
    const TextureViewImpl& v = *Access::impl(a->view);
    if (!check_size(v, v.texture->desc.sample_count)) return pass;
    p.attachments.push_back(v.texture);
    if (a->resolve_target) {
      if (auto e = check_attachment(*a->resolve_target, false, "resolve")) {
        st.fail(fmt::format("render pass '{}': {}", desc.label, *e));
        return pass;
      }
      const TextureViewImpl& r = *Access::impl(*a->resolve_target);
      // A resolve goes from several samples to exactly one, with the same format and size on both
      // sides.
      if (v.texture->desc.sample_count == 1 || r.texture->desc.sample_count != 1 || r.format != v.format ||
          r.size.width != v.size.width || r.size.height != v.size.height) {
        st.fail(fmt::format("render pass '{}': resolve target '{}' does not fit attachment '{}'", desc.label, r.label,
                            v.label));
        return pass;
      }
      p.attachments.push_back(r.texture);
    }
  }
  if (desc.depth_stencil_attachment) {
    const auto& d = *desc.depth_stencil_attachment;
    if (auto e = check_attachment(d.view, true, "depth")) {
      st.fail(fmt::format("render pass '{}': {}", desc.label, *e));
      return pass;
    }
    if (!check_size(*Access::impl(d.view), Access::impl(d.view)->texture->desc.sample_count)) return pass;
    p.attachments.push_back(Access::impl(d.view)->texture);
  }
  // Still unset after both kinds of attachment, so there was none and the render area would be
  // unknown.
  if (!size) {
    st.fail(fmt::format("render pass '{}' has no attachment", desc.label));
    return pass;
  }
  for (size_t i = 0; i < p.attachments.size(); ++i) {
    for (size_t j = i + 1; j < p.attachments.size(); ++j) {
      // Textures are compared, not views, so two mip levels of one texture are refused as well.
      // Resolve targets are in the list too.
      if (p.attachments[i] == p.attachments[j]) {
        st.fail(fmt::format("render pass '{}': texture '{}' is attached twice", desc.label, p.attachments[i]->desc.label));
        return pass;
      }
    }
  }
  p.width = size->width;
  p.height = size->height;
  Cmd c{Cmd::Kind::begin_pass};
  // An index rather than a pointer, because adding later passes may move the vector's elements.
  c.index = static_cast<uint32_t>(st.passes.size());
  st.passes.push_back(std::move(p));
  st.commands.push_back(std::move(c));
  return pass;
}

// The source is marked as ended, so its destructor does not close the pass that now belongs to
// this object.
RenderPassEncoder::RenderPassEncoder(RenderPassEncoder&& other) noexcept
    : state_(std::move(Access::state(other))), ended_(std::exchange(other.ended_, true)) {}
RenderPassEncoder& RenderPassEncoder::operator=(RenderPassEncoder&& other) noexcept {
  if (this != &other) {
    // Closes the pass held so far; otherwise the encoder would keep it open with no object left to
    // end it. The self-assignment test stops that from ending a pass that is to be kept.
    end();
    state_ = std::move(Access::state(other));
    ended_ = std::exchange(other.ended_, true);
  }
  return *this;
}
// Leaving scope closes the pass, so an explicit end() is optional.
RenderPassEncoder::~RenderPassEncoder() { end(); }

// First check of each command on a pass: null means the call must do nothing. Use after end() is
// stored in the encoder and makes finish() fail; a pass without an encoder can just report it.
EncoderState* RenderPassEncoder::open(const char* what) {
  if (!state_) {
    invalid(fmt::format("{} on a render pass that belongs to no encoder", what));
    return nullptr;
  }
  if (ended_) {
    state_->fail(fmt::format("{} on a render pass after its end()", what));
    return nullptr;
  }
  return state_.get();
}

namespace {

// Gives the record of the open pass, which is the last one because passes do not nest. After an
// earlier error it returns null without a new message, as that pass may not have been recorded.
// The pointer holds until another pass is added.
PassRecord* open_pass(EncoderState& st, const char* what) {
  if (!st.in_pass) {
    st.fail(fmt::format("{} outside a render pass", what));
    return nullptr;
  }
  if (!st.ok() || st.passes.empty()) return nullptr;
  return &st.passes.back();
}

}  // namespace

// Compares the pipeline's formats and sample count with the attachments before recording, since
// Vulkan requires them to match at draw time. On a mismatch, the previously set pipeline stays in
// the checking state and the encoder holds the error.
void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
  EncoderState* open_state = open("set_pipeline");
  if (!open_state) return;
  EncoderState& st = *open_state;
  PassRecord* p = open_pass(st, "set_pipeline");
  if (!p) return;
  if (!pipeline) return st.fail("set_pipeline with an empty pipeline handle");
  const RenderPipelineImpl& rp = *Access::impl(pipeline);
  // A pipeline still compiling or one that failed has nothing to bind, so it cannot be recorded.
  if (!pipeline.is_ready())
    return st.fail(fmt::format("render pipeline '{}' is not ready", rp.desc.label));
  // The pipeline's targets must match the pass's attachments.
  const auto& colors = p->desc.color_attachments;
  // The longer list decides, so surplus targets on either side are looked at. A pipeline with two
  // targets in a pass with one fails at target 1, where the pass has no format.
  const size_t n = std::max(colors.size(), rp.color_formats.size());
  for (size_t i = 0; i < n; ++i) {
    std::optional<TextureFormat> pass_format;
    uint32_t pass_samples = 0;
    if (i < colors.size() && colors[i]) {
      pass_format = Access::impl(colors[i]->view)->format;
      pass_samples = Access::impl(colors[i]->view)->texture->desc.sample_count;
    }
    std::optional<TextureFormat> pipe_format = i < rp.color_formats.size() ? rp.color_formats[i] : std::nullopt;
    // Checked from the pipeline's side: an attachment the pipeline does not write is accepted,
    // though its sample count is still compared below.
    if (pipe_format && pass_format != pipe_format)
      return st.fail(fmt::format("render pipeline '{}' writes {} at target {}, pass '{}' has {}", rp.desc.label,
                                 format_name(*pipe_format), i, p->desc.label,
                                 pass_format ? format_name(*pass_format) : "no attachment"));
    if (pass_format && pass_samples != rp.sample_count)
      return st.fail(fmt::format("render pipeline '{}' has {} samples, pass '{}' {}", rp.desc.label, rp.sample_count,
                                 p->desc.label, pass_samples));
  }
  const auto& depth = p->desc.depth_stencil_attachment;
  // The reverse is allowed: a pass may have depth that the pipeline ignores, as long as the sample
  // counts agree.
  if (rp.depth_format && !depth)
    return st.fail(fmt::format("render pipeline '{}' tests depth, pass '{}' has no depth attachment", rp.desc.label,
                               p->desc.label));
  if (depth && Access::impl(depth->view)->texture->desc.sample_count != rp.sample_count)
    return st.fail(fmt::format("render pipeline '{}' has {} samples, the depth attachment of pass '{}' {}",
                               rp.desc.label, rp.sample_count, p->desc.label,
                               Access::impl(depth->view)->texture->desc.sample_count));
  if (depth && rp.depth_format && rp.desc.depth_stencil->depth_write_enabled && depth->depth_read_only)
    return st.fail(fmt::format("render pipeline '{}' writes depth into the read-only depth of pass '{}'",
                               rp.desc.label, p->desc.label));
  // The state copy serves the draw checks, while the command's reference keeps the pipeline alive
  // until replay.
  st.pipeline = Access::impl(pipeline);
  Cmd c{Cmd::Kind::set_pipeline};
  c.pipeline = Access::impl(pipeline);
  st.commands.push_back(std::move(c));
}

// Offsets belong to the layout's dynamic buffers in ascending binding order, one for each. The
// group is checked against the pass here and against the pipeline at the draw, so it may be set
// before the pipeline.
void RenderPassEncoder::set_bind_group(uint32_t index, const BindGroup& group, std::span<const uint32_t> offsets) {
  EncoderState* open_state = open("set_bind_group");
  if (!open_state) return;
  EncoderState& st = *open_state;
  PassRecord* p = open_pass(st, "set_bind_group");
  if (!p) return;
  if (!group) return st.fail("set_bind_group with an empty bind group handle");
  const BindGroupImpl& g = *Access::impl(group);
  if (index >= st.core->limits.max_bind_groups)
    return st.fail(fmt::format("bind group '{}' set at index {}, past the limit", g.label, index));
  if (offsets.size() != g.layout->dynamic_count)
    return st.fail(fmt::format("bind group '{}' takes {} dynamic offsets, {} given", g.label, g.layout->dynamic_count,
                               offsets.size()));
  // k counts just the dynamic buffers. With a dynamic uniform at 0, a texture at 1 and dynamic
  // storage at 2, offsets[0] belongs to binding 0 and offsets[1] to binding 2. dynamic_ranges was
  // filled in the same sorted order.
  size_t k = 0;
  for (const BindGroupLayoutEntry& e : g.layout->entries) {
    if (e.kind != BindingKind::buffer || !e.buffer.has_dynamic_offset) continue;
    const uint32_t align = e.buffer.type == BufferBindingType::uniform
                               ? st.core->limits.min_uniform_buffer_offset_alignment
                               : st.core->limits.min_storage_buffer_offset_alignment;
    const auto [binding_size, room] = g.dynamic_ranges[k];
    if (offsets[k] % align != 0)
      return st.fail(fmt::format("bind group '{}': dynamic offset {} is not a multiple of {}", g.label, offsets[k], align));
    // The room is measured from the offset the group was created with. With 256 bytes bound and
    // 768 of room, offset 512 just fits and 768 does not. The sum is 64-bit, as the offset is
    // widened.
    if (offsets[k] + binding_size > room)
      return st.fail(fmt::format("bind group '{}': dynamic offset {} runs past its buffer", g.label, offsets[k]));
    ++k;
  }
  // A texture may not be sampled and attached in the same pass.
  for (const auto& v : g.sampled_views) {
    for (const auto& t : p->attachments) {
      if (t == v->texture)
        return st.fail(fmt::format("bind group '{}' samples texture '{}', an attachment of pass '{}'", g.label,
                                   t->desc.label, p->desc.label));
    }
  }
  st.groups[index] = Access::impl(group);
  // Each group is listed once per pass, however often it is set. A group replaced later stays in
  // the list, since an earlier draw may have used it and replay needs its textures transitioned.
  if (p->groups.insert(Access::impl(group).get()).second) p->group_refs.push_back(Access::impl(group));
  Cmd c{Cmd::Kind::set_bind_group};
  c.index = index;
  c.group = Access::impl(group);
  // Copied, because the span's memory belongs to the caller and may be gone at submit.
  c.dynamic_offsets.assign(offsets.begin(), offsets.end());
  st.commands.push_back(std::move(c));
}

void RenderPassEncoder::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset,
                                          std::optional<uint64_t> size) {
  EncoderState* open_state = open("set_vertex_buffer");
  if (!open_state) return;
  EncoderState& st = *open_state;
  if (!open_pass(st, "set_vertex_buffer")) return;
  if (!buffer) return st.fail("set_vertex_buffer with an empty buffer handle");
  const BufferImpl& b = *Access::impl(buffer);
  if (!(b.usage & BufferUsage::VERTEX)) return st.fail(fmt::format("buffer '{}' lacks VERTEX usage", b.label));
  if (slot >= st.vertex_bound.size()) return st.fail(fmt::format("vertex buffer slot {} is past the limit", slot));
  // Defaults to the rest of the buffer. An offset past the end gives 0 bytes and then fails the
  // range test by itself.
  const uint64_t bytes = size.value_or(offset <= b.size ? b.size - offset : 0);
  if (offset % 4 != 0 || offset + bytes > b.size)
    return st.fail(fmt::format("vertex buffer '{}': range {}+{} is invalid", b.label, offset, bytes));
  // One is added so that an empty range still counts as set: 0 bytes are stored as 1, while 0
  // stays the mark for an unset slot.
  st.vertex_bound[slot] = bytes + 1;
  Cmd c{Cmd::Kind::set_vertex_buffer};
  c.index = slot;
  c.buffer = Access::impl(buffer);
  c.a = offset;
  st.commands.push_back(std::move(c));
}

void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset,
                                         std::optional<uint64_t> size) {
  EncoderState* open_state = open("set_index_buffer");
  if (!open_state) return;
  EncoderState& st = *open_state;
  if (!open_pass(st, "set_index_buffer")) return;
  if (!buffer) return st.fail("set_index_buffer with an empty buffer handle");
  const BufferImpl& b = *Access::impl(buffer);
  if (!(b.usage & BufferUsage::INDEX)) return st.fail(fmt::format("buffer '{}' lacks INDEX usage", b.label));
  const uint64_t bytes = size.value_or(offset <= b.size ? b.size - offset : 0);
  const uint64_t isize = format == IndexFormat::uint16 ? 2 : 4;
  // The offset must be a multiple of the index size, so 6 is fine for uint16 and refused for
  // uint32.
  if (offset % isize != 0 || offset + bytes > b.size)
    return st.fail(fmt::format("index buffer '{}': range {}+{} is invalid", b.label, offset, bytes));
  // Byte count and format are remembered so that draw_indexed can check its range without the
  // buffer.
  st.index_bound = true;
  st.index_bytes = bytes;
  st.index_format = format;
  Cmd c{Cmd::Kind::set_index_buffer};
  c.buffer = Access::impl(buffer);
  c.a = offset;
  c.index_format = format;
  st.commands.push_back(std::move(c));
}

void RenderPassEncoder::set_viewport(float x, float y, float w, float h, float min_depth, float max_depth) {
  EncoderState* open_state = open("set_viewport");
  if (!open_state) return;
  EncoderState& st = *open_state;
  PassRecord* p = open_pass(st, "set_viewport");
  if (!p) return;
  // The half pixel leaves room for rounding in float arithmetic: in a pass 800 wide, x + w = 800.4
  // is accepted and 800.6 is not.
  if (w < 0 || h < 0 || min_depth < 0 || max_depth > 1 || min_depth > max_depth || x < 0 || y < 0 ||
      x + w > p->width + 0.5f || y + h > p->height + 0.5f)
    return st.fail(fmt::format("viewport {} {} {} {} depth {}..{} does not fit pass '{}'", x, y, w, h, min_depth,
                               max_depth, p->desc.label));
  Cmd c{Cmd::Kind::set_viewport};
  c.f[0] = x, c.f[1] = y, c.f[2] = w, c.f[3] = h, c.f[4] = min_depth, c.f[5] = max_depth;
  st.commands.push_back(std::move(c));
}

void RenderPassEncoder::set_scissor_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  EncoderState* open_state = open("set_scissor_rect");
  if (!open_state) return;
  EncoderState& st = *open_state;
  PassRecord* p = open_pass(st, "set_scissor_rect");
  if (!p) return;
  // Widened to 64 bits because the 32-bit sum can wrap: x = 4294967295 with w = 2 would give 1 and
  // seem to fit. Staying inside the pass also keeps the values in range for the signed offsets
  // replay uses.
  if (uint64_t(x) + w > p->width || uint64_t(y) + h > p->height)
    return st.fail(fmt::format("scissor {} {} {} {} lies outside pass '{}' ({}x{})", x, y, w, h, p->desc.label,
                               p->width, p->height));
  Cmd c{Cmd::Kind::set_scissor};
  c.u[0] = x, c.u[1] = y, c.u[2] = w, c.u[3] = h;
  st.commands.push_back(std::move(c));
}

void RenderPassEncoder::set_blend_constant(const Color& color) {
  EncoderState* open_state = open("set_blend_constant");
  if (!open_state) return;
  EncoderState& st = *open_state;
  if (!open_pass(st, "set_blend_constant")) return;
  Cmd c{Cmd::Kind::set_blend_constant};
  // The colour's components are narrowed to float, the type vkCmdSetBlendConstants takes; f[0] to
  // f[3] are passed on as one array.
  c.f[0] = static_cast<float>(color.r), c.f[1] = static_cast<float>(color.g);
  c.f[2] = static_cast<float>(color.b), c.f[3] = static_cast<float>(color.a);
  st.commands.push_back(std::move(c));
}

void RenderPassEncoder::set_stencil_reference(uint32_t reference) {
  EncoderState* open_state = open("set_stencil_reference");
  if (!open_state) return;
  EncoderState& st = *open_state;
  if (!open_pass(st, "set_stencil_reference")) return;
  Cmd c{Cmd::Kind::set_stencil_reference};
  c.u[0] = reference;
  st.commands.push_back(std::move(c));
}

namespace {

// Done at the draw because pipeline, groups and vertex buffers may be set in any order before it.
// Stores an error and returns false if something the pipeline needs is not set or does not match.
bool check_draw(EncoderState& st, const char* what) {
  if (!open_pass(st, what)) return false;
  if (!st.pipeline) {
    st.fail(fmt::format("{} without a pipeline", what));
    return false;
  }
  const RenderPipelineImpl& p = *st.pipeline;
  // Just the slots the pipeline's layout names are checked; groups set beyond them do no harm.
  for (size_t i = 0; i < p.layout->groups.size(); ++i) {
    const auto& g = st.groups[i];
    if (!g) {
      st.fail(fmt::format("{} with pipeline '{}': bind group {} is not set", what, p.desc.label, i));
      return false;
    }
    // The same layout object matches at once. Otherwise equal entries will do, since Vulkan treats
    // identically defined set layouts as compatible; both lists are sorted, so the order in the
    // descriptors does not matter.
    if (g->layout != p.layout->groups[i] && g->layout->entries != p.layout->groups[i]->entries) {
      st.fail(fmt::format("{} with pipeline '{}': bind group '{}' at {} does not match layout '{}'", what,
                          p.desc.label, g->label, i, p.layout->groups[i]->label));
      return false;
    }
  }
  for (size_t i = 0; i < p.desc.vertex.buffers.size(); ++i) {
    if (st.vertex_bound[i] == 0) {
      st.fail(fmt::format("{} with pipeline '{}': vertex buffer {} is not set", what, p.desc.label, i));
      return false;
    }
  }
  return true;
}

}  // namespace

void RenderPassEncoder::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                             uint32_t first_instance) {
  EncoderState* open_state = open("draw");
  if (!open_state) return;
  EncoderState& st = *open_state;
  if (!check_draw(st, "draw")) return;
  Cmd c{Cmd::Kind::draw};
  // This order is that of vkCmdDraw, to which replay passes the four values unchanged.
  c.u[0] = vertex_count, c.u[1] = instance_count, c.u[2] = first_vertex, c.u[3] = first_instance;
  st.commands.push_back(std::move(c));
}

void RenderPassEncoder::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                                     int32_t base_vertex, uint32_t first_instance) {
  EncoderState* open_state = open("draw_indexed");
  if (!open_state) return;
  EncoderState& st = *open_state;
  if (!check_draw(st, "draw_indexed")) return;
  if (!st.index_bound) return st.fail("draw_indexed without an index buffer");
  const uint64_t isize = st.index_format == IndexFormat::uint16 ? 2 : 4;
  // For uint16, 36 indices from 6 need (6 + 36) * 2 = 84 bytes, so 80 bound bytes are too few.
  // Widening first keeps the sum of two 32-bit values from wrapping.
  if ((uint64_t(first_index) + index_count) * isize > st.index_bytes)
    return st.fail(fmt::format("draw_indexed of {} indices from {} runs past the index buffer", index_count, first_index));
  Cmd c{Cmd::Kind::draw_indexed};
  c.u[0] = index_count, c.u[1] = instance_count, c.u[2] = first_index, c.u[3] = first_instance;
  c.base_vertex = base_vertex;
  st.commands.push_back(std::move(c));
}

// May be called repeatedly, and is called by the destructor and by move assignment; the first call
// marks the pass as ended and the rest do nothing.
void RenderPassEncoder::end() {
  if (!state_ || ended_) return;
  ended_ = true;
  EncoderState& st = *state_;
  if (!st.in_pass) return;
  st.in_pass = false;
  st.pipeline.reset();
  // Drops the references used for checking; the recorded commands hold their own.
  st.groups.clear();
  // After an error the begin command may be absent, so no end is recorded. The recording is not
  // used then anyway, because finish() returns the error.
  if (!st.ok()) return;
  st.commands.push_back(Cmd{Cmd::Kind::end_pass});
}

namespace {

// Copies and clears cannot be recorded inside a render pass. False also comes back, without a new
// message, when the encoder already has an error.
bool outside_pass(EncoderState& st, const char* what) {
  if (st.in_pass) {
    st.fail(fmt::format("{} while a render pass is open", what));
    return false;
  }
  return st.ok();
}

/// Checks the buffer side of a texture copy; returns the Vulkan row length in texels.
std::optional<std::pair<uint32_t, uint32_t>> check_buffer_side(EncoderState& st, const ImageCopyBuffer& b,
                                                               const TextureImpl& t, Extent3d size, uint32_t usage,
                                                               const char* what) {
  const BufferImpl& buf = *Access::impl(b.buffer);
  // Formats without a texel size cannot be copied to or from a buffer, as their row layout cannot
  // be worked out.
  auto texel = texel_size(t.desc.format);
  if (!texel) {
    st.fail(fmt::format("{}: texture '{}' has no texel size", what, t.desc.label));
    return std::nullopt;
  }
  if (!(buf.usage & usage)) {
    st.fail(fmt::format("{}: buffer '{}' lacks {} usage", what, buf.label, usage == BufferUsage::COPY_DST ? "COPY_DST" : "COPY_SRC"));
    return std::nullopt;
  }
  auto layout = check_copy_layout(*texel, size, b.offset, b.bytes_per_row, b.rows_per_image, buf.size, true);
  if (!layout) {
    st.fail(fmt::format("{}: buffer '{}': {}", what, buf.label, layout.error()));
    return std::nullopt;
  }
  // Vulkan wants the row length in texels, while the caller gives bytes: 1024 bytes per row at 4
  // bytes per texel are 256. The second value is the number of rows per image.
  return std::pair{static_cast<uint32_t>(layout->bytes_per_row / *texel), static_cast<uint32_t>(layout->rows_per_image)};
}

}  // namespace

// Sizes and offsets are checked against the requested buffer sizes, not the rounded allocations.
// The command holds references to both buffers, so the caller may drop its handles before submit.
void CommandEncoder::copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst,
                                           uint64_t dst_offset, uint64_t size) {
  EncoderState* live = recording(state_, "copy_buffer_to_buffer");
  if (!live) return;
  EncoderState& st = *live;
  if (!outside_pass(st, "copy_buffer_to_buffer")) return;
  if (!src || !dst) return st.fail("copy_buffer_to_buffer with an empty buffer handle");
  const BufferImpl& s = *Access::impl(src);
  const BufferImpl& d = *Access::impl(dst);
  if (!(s.usage & BufferUsage::COPY_SRC)) return st.fail(fmt::format("buffer '{}' lacks COPY_SRC usage", s.label));
  if (!(d.usage & BufferUsage::COPY_DST)) return st.fail(fmt::format("buffer '{}' lacks COPY_DST usage", d.label));
  if (size % 4 || src_offset % 4 || dst_offset % 4)
    return st.fail(fmt::format("copy from '{}' to '{}': offsets and size must be multiples of 4", s.label, d.label));
  if (src_offset + size > s.size || dst_offset + size > d.size)
    return st.fail(fmt::format("copy of {} bytes from '{}' to '{}' runs past a buffer", size, s.label, d.label));
  if (Access::impl(src) == Access::impl(dst)) return st.fail(fmt::format("copy from buffer '{}' to itself", s.label));
  // Vulkan does not allow a copy of zero bytes, so it is left out, but after the checks, so wrong
  // arguments are still reported.
  if (size == 0) return;
  Cmd c{Cmd::Kind::copy_b2b};
  c.buffer = Access::impl(src), c.buffer2 = Access::impl(dst);
  c.a = src_offset, c.b = dst_offset, c.c = size;
  st.commands.push_back(std::move(c));
}

void CommandEncoder::clear_buffer(const Buffer& buffer, uint64_t offset, std::optional<uint64_t> size) {
  EncoderState* live = recording(state_, "clear_buffer");
  if (!live) return;
  EncoderState& st = *live;
  if (!outside_pass(st, "clear_buffer")) return;
  if (!buffer) return st.fail("clear_buffer with an empty buffer handle");
  const BufferImpl& b = *Access::impl(buffer);
  // Defaults to the rest of the buffer. If that rest is not a multiple of 4, as for a 10-byte
  // buffer cleared from 0, the clear is refused below.
  const uint64_t bytes = size.value_or(offset <= b.size ? b.size - offset : 0);
  if (!(b.usage & BufferUsage::COPY_DST)) return st.fail(fmt::format("buffer '{}' lacks COPY_DST usage", b.label));
  if (offset % 4 || bytes % 4 || offset + bytes > b.size)
    return st.fail(fmt::format("clear of {}+{} does not fit buffer '{}'", offset, bytes, b.label));
  // A fill of zero bytes is not valid in Vulkan either and is skipped.
  if (bytes == 0) return;
  Cmd c{Cmd::Kind::clear_buffer};
  c.buffer = Access::impl(buffer);
  c.a = offset, c.b = bytes;
  st.commands.push_back(std::move(c));
}

void CommandEncoder::copy_buffer_to_texture(const ImageCopyBuffer& src, const ImageCopyTexture& dst, Extent3d size) {
  EncoderState* live = recording(state_, "copy_buffer_to_texture");
  if (!live) return;
  EncoderState& st = *live;
  if (!outside_pass(st, "copy_buffer_to_texture")) return;
  if (!src.buffer || !dst.texture) return st.fail("copy_buffer_to_texture with an empty handle");
  const TextureImpl& t = *Access::impl(dst.texture);
  if (!(t.desc.usage & TextureUsage::COPY_DST)) return st.fail(fmt::format("texture '{}' lacks COPY_DST usage", t.desc.label));
  if (t.desc.sample_count != 1) return st.fail(fmt::format("texture '{}' is multisampled", t.desc.label));
  // The box is checked first, so that the buffer layout below is worked out for a size that fits
  // the texture.
  if (auto e = check_texture_box(t, dst.mip_level, dst.origin, size)) return st.fail(*e);
  auto layout = check_buffer_side(st, src, t, size, BufferUsage::COPY_SRC, "copy_buffer_to_texture");
  if (!layout) return;
  Cmd c{Cmd::Kind::copy_b2t};
  c.buffer = Access::impl(src.buffer);
  c.texture = Access::impl(dst.texture);
  // Built now, while the texture and the checked row length are at hand; replay passes the region
  // on as it is.
  c.region = texture_region(t, dst.mip_level, dst.origin, size, src.offset, layout->first, layout->second);
  st.commands.push_back(std::move(c));
}

// Mirrors copy_buffer_to_texture with the roles swapped: the texture needs COPY_SRC and the buffer
// COPY_DST, while the region still describes the buffer by its offset and row length.
void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& src, const ImageCopyBuffer& dst, Extent3d size) {
  EncoderState* live = recording(state_, "copy_texture_to_buffer");
  if (!live) return;
  EncoderState& st = *live;
  if (!outside_pass(st, "copy_texture_to_buffer")) return;
  if (!src.texture || !dst.buffer) return st.fail("copy_texture_to_buffer with an empty handle");
  const TextureImpl& t = *Access::impl(src.texture);
  if (!(t.desc.usage & TextureUsage::COPY_SRC)) return st.fail(fmt::format("texture '{}' lacks COPY_SRC usage", t.desc.label));
  if (t.desc.sample_count != 1) return st.fail(fmt::format("texture '{}' is multisampled", t.desc.label));
  if (auto e = check_texture_box(t, src.mip_level, src.origin, size)) return st.fail(*e);
  auto layout = check_buffer_side(st, dst, t, size, BufferUsage::COPY_DST, "copy_texture_to_buffer");
  if (!layout) return;
  Cmd c{Cmd::Kind::copy_t2b};
  c.buffer = Access::impl(dst.buffer);
  c.texture = Access::impl(src.texture);
  c.region = texture_region(t, src.mip_level, src.origin, size, dst.offset, layout->first, layout->second);
  st.commands.push_back(std::move(c));
}

void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& src, const ImageCopyTexture& dst, Extent3d size) {
  EncoderState* live = recording(state_, "copy_texture_to_texture");
  if (!live) return;
  EncoderState& st = *live;
  if (!outside_pass(st, "copy_texture_to_texture")) return;
  if (!src.texture || !dst.texture) return st.fail("copy_texture_to_texture with an empty handle");
  const TextureImpl& s = *Access::impl(src.texture);
  const TextureImpl& d = *Access::impl(dst.texture);
  if (!(s.desc.usage & TextureUsage::COPY_SRC)) return st.fail(fmt::format("texture '{}' lacks COPY_SRC usage", s.desc.label));
  if (!(d.desc.usage & TextureUsage::COPY_DST)) return st.fail(fmt::format("texture '{}' lacks COPY_DST usage", d.desc.label));
  if (Access::impl(src.texture) == Access::impl(dst.texture)) return st.fail(fmt::format("copy within texture '{}'", s.desc.label));
  // Formats may differ if their texels have the same size and both or neither are depth formats.
  // Sample counts must be equal, as a copy does not resolve.
  if (s.desc.sample_count != d.desc.sample_count || texel_size(s.desc.format) != texel_size(d.desc.format) ||
      is_depth_format(s.desc.format) != is_depth_format(d.desc.format))
    return st.fail(fmt::format("textures '{}' and '{}' do not copy into each other", s.desc.label, d.desc.label));
  if (auto e = check_texture_box(s, src.mip_level, src.origin, size)) return st.fail(*e);
  if (auto e = check_texture_box(d, dst.mip_level, dst.origin, size)) return st.fail(*e);
  // texture_region is used just for its image half: subresource, offset and extent. The buffer
  // values are given as 0 and are not carried into the image copy.
  VkBufferImageCopy a = texture_region(s, src.mip_level, src.origin, size, 0, 0, 0);
  VkBufferImageCopy b = texture_region(d, dst.mip_level, dst.origin, size, 0, 0, 0);
  Cmd c{Cmd::Kind::copy_t2t};
  c.texture = Access::impl(src.texture);
  c.texture2 = Access::impl(dst.texture);
  c.image_region.srcSubresource = a.imageSubresource;
  c.image_region.srcOffset = a.imageOffset;
  c.image_region.dstSubresource = b.imageSubresource;
  c.image_region.dstOffset = b.imageOffset;
  c.image_region.extent = a.imageExtent;
  st.commands.push_back(std::move(c));
}

// Closes the recording and reports the first error of the calls made on it. On success the command
// buffer shares the state, from which replay reads the commands at submit.
GpuResult<CommandBuffer> CommandEncoder::finish() {
  if (!state_) return Err(invalid("finish() on a command encoder that no device created"));
  EncoderState& st = *state_;
  if (st.in_pass) st.fail("finished while a render pass is open");
  if (st.finished) return Err(invalid(fmt::format("command encoder '{}' finished twice", st.label)));
  // Set even when an error follows, so an encoder that failed cannot be continued or finished
  // again.
  st.finished = true;
  if (st.error) return Err(*st.error);
  CommandBuffer cb;
  Access::state(cb) = state_;
  return cb;
}


}  // namespace kd::gpu
