#pragma once
// A thin WebGPU-shaped layer over Vulkan 1.3.
//
// Objects are shared handles: copying one shares the object, and the GPU object
// goes when the last handle and the last submitted work that uses it are done.
// Creation and queue calls are thread-safe; an encoder belongs to one thread.
// The layer does what WebGPU leaves implicit: barriers and image layouts
// between passes and copies, zero-initialised buffers and textures, deferred
// destruction. Invalid use returns a `GpuError` naming the object's label and
// logs it under "kd_gpu"; it never ends the program.
#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kd/gpu/types.hpp"

struct SDL_Window;

namespace kd::gpu {

namespace detail {
struct InstanceImpl;
struct AdapterImpl;
struct DeviceCore;
struct DeviceOwner;
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
struct ShaderModuleImpl;
struct RenderPipelineImpl;
struct EncoderState;
struct SurfaceImpl;
struct Access;
}  // namespace detail

class Device;
class Queue;

/// Called once a mapping completed or failed.
using MapCallback = std::function<void(GpuStatus)>;

/// GPU memory for vertices, indices, uniforms, storage or copies.
class Buffer {
 public:
  Buffer() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  uint64_t size() const;
  uint32_t usage() const;
  /// Maps the buffer once the GPU has finished with it; `callback` runs from
  /// `Device::poll`. The buffer needs MAP_READ (read) or MAP_WRITE (write).
  void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) const;
  /// The mapped bytes (mapped at creation or after a successful map_async);
  /// empty when not mapped or out of range.
  std::span<std::byte> get_mapped_range(uint64_t offset = 0, uint64_t size = ~0ull) const;
  /// Ends a mapping; a buffer mapped at creation then gets its bytes.
  void unmap() const;
  /// Identity of the underlying object.
  /// Identity of the object, never reused while the program runs (0: no object).
  uint64_t id() const;


 private:
  friend struct detail::Access;
  std::shared_ptr<detail::BufferImpl> impl_;
};

class TextureView;

/// A 1-D, 2-D or 3-D image with mip levels or samples.
class Texture {
 public:
  Texture() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  Extent3d size() const;
  TextureFormat format() const;
  uint32_t mip_level_count() const;
  uint32_t sample_count() const;
  uint32_t usage() const;
  TextureDimension dimension() const;
  /// A view; the default descriptor views the whole texture in its own format.
  GpuResult<TextureView> create_view(const TextureViewDescriptor& desc = {}) const;
  /// Identity of the object, never reused while the program runs (0: no object).
  uint64_t id() const;


 private:
  friend struct detail::Access;
  std::shared_ptr<detail::TextureImpl> impl_;
};

/// A range of a texture's mips and layers as shaders and passes see it.
class TextureView {
 public:
  TextureView() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  /// The viewed texture (a view keeps its texture alive).
  Texture texture() const;
  /// Identity of the object, never reused while the program runs (0: no object).
  uint64_t id() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::TextureViewImpl> impl_;
};

/// How shaders filter and address a texture.
class Sampler {
 public:
  Sampler() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  /// Identity of the object, never reused while the program runs (0: no object).
  uint64_t id() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::SamplerImpl> impl_;
};

/// The bindings one bind group has.
class BindGroupLayout {
 public:
  BindGroupLayout() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  const std::vector<BindGroupLayoutEntry>& entries() const;
  /// Identity of the object, never reused while the program runs (0: no object).
  uint64_t id() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::BindGroupLayoutImpl> impl_;
};

/// Resources bound together at one group index.
class BindGroup {
 public:
  BindGroup() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  /// Identity of the object, never reused while the program runs (0: no object).
  uint64_t id() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::BindGroupImpl> impl_;
};

/// The bind group layouts of a pipeline, group 0 upward.
class PipelineLayout {
 public:
  PipelineLayout() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::PipelineLayoutImpl> impl_;
};

/// Compiled shader code (SPIR-V).
class ShaderModule {
 public:
  ShaderModule() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::ShaderModuleImpl> impl_;
};

/// A render pipeline; one compiled in the background is usable once ready.
class RenderPipeline {
 public:
  RenderPipeline() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& label() const;
  /// True once compiled successfully.
  bool is_ready() const;
  /// True once compilation has ended, with or without success.
  bool is_finished() const;
  /// The compilation error, once finished without success.
  std::optional<GpuError> error() const;
  /// Blocks until compilation has ended.
  void wait() const;
  /// Identity of the object, never reused while the program runs (0: no object).
  uint64_t id() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::RenderPipelineImpl> impl_;
};

/// A buffer range bound at one binding.
struct BufferBinding {
  Buffer buffer;
  uint64_t offset = 0;
  std::optional<uint64_t> size;  ///< none: to the end of the buffer
};

/// One binding of a bind group.
struct BindGroupEntry {
  uint32_t binding = 0;
  std::variant<BufferBinding, Sampler, TextureView> resource;
};

/// A labelled list of layout entries.
struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

/// A labelled bind group over a layout.
struct BindGroupDescriptor {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};

/// A labelled list of bind group layouts.
struct PipelineLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayout> bind_group_layouts;
};

/// SPIR-V words and a label.
struct ShaderModuleDescriptor {
  std::string label;
  std::span<const uint32_t> spirv;
};

/// The vertex stage and its buffers.
struct VertexState {
  ShaderModule module;
  std::string entry_point = "main";
  std::vector<VertexBufferLayout> buffers;
};

/// The fragment stage and its colour targets.
struct FragmentState {
  ShaderModule module;
  std::string entry_point = "main";
  /// An empty entry leaves that attachment location unused.
  std::vector<std::optional<ColorTargetState>> targets;
};

/// Everything a render pipeline is made from.
struct RenderPipelineDescriptor {
  std::string label;
  PipelineLayout layout;
  VertexState vertex;
  PrimitiveState primitive;
  std::optional<DepthStencilState> depth_stencil;
  MultisampleState multisample;
  std::optional<FragmentState> fragment;
};

/// The buffer side of a texture copy.
struct ImageCopyBuffer {
  Buffer buffer;
  uint64_t offset = 0;
  std::optional<uint32_t> bytes_per_row;   ///< none: tight rows
  std::optional<uint32_t> rows_per_image;  ///< none: the copy's height
};

/// The texture side of a copy: a mip level, an origin and an aspect.
struct ImageCopyTexture {
  Texture texture;
  uint32_t mip_level = 0;
  Origin3d origin;
  TextureAspect aspect = TextureAspect::all;
};

/// Layout of host bytes handed to `Queue::write_texture`.
struct TextureDataLayout {
  uint64_t offset = 0;
  std::optional<uint32_t> bytes_per_row;   ///< none: tight rows
  std::optional<uint32_t> rows_per_image;  ///< none: the copy's height
};

/// A colour attachment with its load and store operations.
struct RenderPassColorAttachment {
  TextureView view;
  std::optional<TextureView> resolve_target;
  LoadOp load = LoadOp::clear;
  Color clear_value;
  StoreOp store = StoreOp::store;
};

/// The depth attachment of a pass.
struct RenderPassDepthStencilAttachment {
  TextureView view;
  LoadOp depth_load = LoadOp::clear;
  float depth_clear_value = 0.0f;
  StoreOp depth_store = StoreOp::store;
  bool depth_read_only = false;
};

/// The attachments of a render pass (no colour attachment is allowed).
struct RenderPassDescriptor {
  std::string label;
  std::vector<std::optional<RenderPassColorAttachment>> color_attachments;
  std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
};

/// Recorded commands ready for `Queue::submit`.
class CommandBuffer {
 public:
  CommandBuffer() = default;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::EncoderState> state_;
};

/// Records draws of one render pass; `end()` (or destruction) closes it. A call
/// after `end()` is an error that the encoder's `finish()` reports.
class RenderPassEncoder {
 public:
  RenderPassEncoder() = default;
  RenderPassEncoder(const RenderPassEncoder&) = delete;
  RenderPassEncoder& operator=(const RenderPassEncoder&) = delete;
  RenderPassEncoder(RenderPassEncoder&& other) noexcept;
  RenderPassEncoder& operator=(RenderPassEncoder&& other) noexcept;
  ~RenderPassEncoder();

  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group, std::span<const uint32_t> dynamic_offsets = {});
  void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0, std::optional<uint64_t> size = {});
  void set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset = 0, std::optional<uint64_t> size = {});
  void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
  void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void set_blend_constant(const Color& color);
  void set_stencil_reference(uint32_t reference);
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0, uint32_t first_instance = 0);
  void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                    int32_t base_vertex = 0, uint32_t first_instance = 0);
  void end();

 private:
  friend class CommandEncoder;
  friend struct detail::Access;
  explicit RenderPassEncoder(std::shared_ptr<detail::EncoderState> state) : state_(std::move(state)) {}
  /// The encoder's recording while the pass is open; after `end()` records an error.
  detail::EncoderState* open(const char* what);
  std::shared_ptr<detail::EncoderState> state_;
  bool ended_ = false;
};

/// Records passes and copies into a command buffer. A call after `finish()` is
/// a logged error that records nothing.
class CommandEncoder {
 public:
  CommandEncoder() = default;
  RenderPassEncoder begin_render_pass(const RenderPassDescriptor& desc);
  void copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst, uint64_t dst_offset,
                             uint64_t size);
  void copy_buffer_to_texture(const ImageCopyBuffer& src, const ImageCopyTexture& dst, Extent3d size);
  void copy_texture_to_buffer(const ImageCopyTexture& src, const ImageCopyBuffer& dst, Extent3d size);
  void copy_texture_to_texture(const ImageCopyTexture& src, const ImageCopyTexture& dst, Extent3d size);
  /// Fills [offset, offset + size) with zeros; size none: to the end.
  void clear_buffer(const Buffer& buffer, uint64_t offset = 0, std::optional<uint64_t> size = {});
  /// The commands, or the first invalid use recorded.
  GpuResult<CommandBuffer> finish();

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::EncoderState> state_;
};

/// The serial of one submit, to wait for with `Device::wait_for`.
struct SubmissionIndex {
  uint64_t serial = 0;
  auto operator<=>(const SubmissionIndex&) const = default;
};

/// The device's one queue. Writes may come from any thread at any time; they
/// are staged at once and executed before the command buffers of the next submit.
class Queue {
 public:
  Queue() = default;
  /// Submits the staged writes, then `buffers` in order. A submit that fails
  /// leaves the writes staged for the next one and the buffers unsubmitted.
  GpuResult<SubmissionIndex> submit(std::vector<CommandBuffer> buffers) const;
  /// `offset` and `data.size()` must be multiples of 4.
  GpuStatus write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) const;
  /// Writes texels of one mip level; rows may be tight (no alignment needed).
  GpuStatus write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                          const TextureDataLayout& layout, Extent3d size) const;
  /// Calls `callback` from `Device::poll` once all work submitted so far is done.
  void on_submitted_work_done(std::function<void()> callback) const;
  /// How many submissions the queue has taken. Staged writes go to the GPU with
  /// the next submission, so a writer that sees this count change may write
  /// again over ranges it wrote before.
  uint64_t submission_count() const;


 private:
  friend struct detail::Access;
  std::shared_ptr<detail::DeviceOwner> owner_;
};

/// How a device is made.
struct DeviceDescriptor {
  std::string label;
  /// Called from a background thread each time a pipeline compiled in the
  /// background has finished (the frame loop's wake-up).
  std::function<void()> on_pipeline_compiled;
};

/// Creates GPU objects; thread-safe.
class Device {
 public:
  Device() = default;
  explicit operator bool() const { return owner_ != nullptr; }
  const Limits& limits() const;
  const Features& features() const;
  const AdapterInfo& adapter_info() const;
  Queue queue() const;

  GpuResult<Buffer> create_buffer(const BufferDescriptor& desc) const;
  /// A buffer filled with `contents` (padded with zeros to a multiple of 4).
  GpuResult<Buffer> create_buffer_init(const std::string& label, uint32_t usage,
                                       std::span<const std::byte> contents) const;
  GpuResult<Texture> create_texture(const TextureDescriptor& desc) const;
  GpuResult<Sampler> create_sampler(const SamplerDescriptor& desc) const;
  GpuResult<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const;
  GpuResult<BindGroup> create_bind_group(const BindGroupDescriptor& desc) const;
  GpuResult<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& desc) const;
  GpuResult<ShaderModule> create_shader_module(const ShaderModuleDescriptor& desc) const;
  /// Validates and compiles before returning.
  GpuResult<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& desc) const;
  /// Validates now and compiles on the device's background thread; `on_done`
  /// and then the device's `on_pipeline_compiled` are called from that thread.
  GpuResult<RenderPipeline> create_render_pipeline_async(const RenderPipelineDescriptor& desc,
                                                         std::function<void()> on_done = {}) const;
  CommandEncoder create_command_encoder(const std::string& label = {}) const;
  /// The bytes of the pipeline cache that every compilation on this device
  /// shares (Vulkan's header first); empty when the device has none.
  std::vector<std::byte> pipeline_cache_data() const;

  /// Retires finished work, releasing what it held and running map and
  /// work-done callbacks; with `wait` first waits for all submitted work.
  void poll(bool wait) const;
  /// Waits until submission `index` is done (at most `timeout`), then polls.
  /// Gives a timeout error when it is not done in time; others may go on
  /// submitting and writing meanwhile.
  GpuStatus wait_for(SubmissionIndex index, std::optional<std::chrono::nanoseconds> timeout = {}) const;


 private:
  friend struct detail::Access;
  std::shared_ptr<detail::DeviceOwner> owner_;
};

/// One physical GPU (or CPU renderer) of a back end.
class Adapter {
 public:
  Adapter() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  const AdapterInfo& info() const;
  const Limits& limits() const;
  const Features& features() const;
  GpuResult<Device> request_device(const DeviceDescriptor& desc = {}) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::AdapterImpl> impl_;
};

/// The back ends to try, in order, and the power preference.
struct RequestAdapterOptions {
  std::vector<Backend> backends{Backend::vulkan, Backend::dx12, Backend::metal};
  PowerPreference power_preference = PowerPreference::high_performance;
};

/// What a surface offers to an adapter.
struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<PresentMode> present_modes;
  uint32_t usages = 0;
};

/// How a surface's swapchain is made.
struct SurfaceConfiguration {
  uint32_t usage = TextureUsage::RENDER_ATTACHMENT;
  TextureFormat format = TextureFormat::bgra8unorm;
  uint32_t width = 0;
  uint32_t height = 0;
  PresentMode present_mode = PresentMode::auto_vsync;
  uint32_t desired_maximum_frame_latency = 1;
};

class Surface;

/// The swapchain image of one frame; present it after its last submit.
class SurfaceTexture {
 public:
  Texture texture;
  bool suboptimal = false;
  GpuStatus present();

 private:
  friend class Surface;
  friend struct detail::Access;
  std::shared_ptr<detail::SurfaceImpl> surface_;
  uint32_t image_index_ = 0;
  bool presented_ = false;
};

/// A window's surface and its swapchain.
class Surface {
 public:
  Surface() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  SurfaceCapabilities get_capabilities(const Adapter& adapter) const;
  /// (Re)creates the swapchain; the size is clamped to what the surface allows.
  GpuStatus configure(const Device& device, const SurfaceConfiguration& config) const;
  const SurfaceConfiguration& configuration() const;
  /// The next image; an out-of-date swapchain is recreated once at the
  /// surface's current size before `surface_outdated` is returned.
  GpuResult<SurfaceTexture> get_current_texture() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::SurfaceImpl> impl_;
};

/// The Vulkan instance: the entry to adapters and surfaces.
class Instance {
 public:
  /// Creates the Vulkan instance with every window-system surface extension
  /// the loader offers; an instance without Vulkan has no adapters.
  static Instance create();
  explicit operator bool() const { return impl_ != nullptr; }
  /// All adapters of one back end.
  std::vector<Adapter> enumerate_adapters(Backend backend) const;
  /// The adapter choice of `choose_adapter`; on failure the error's message is
  /// "Unable to find a GPU! Make sure you have installed required drivers!".
  GpuResult<Adapter> request_adapter(const RequestAdapterOptions& options) const;
  /// The surface of a window created with SDL_WINDOW_VULKAN.
  GpuResult<Surface> create_surface(SDL_Window* window) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::InstanceImpl> impl_;
};

/// Copies one mip level of a texture (COPY_SRC) back to the host, tightly packed,
/// waiting for the GPU at most `timeout` (none: until it is done). A read-back
/// given up on gives a timeout error; its copy finishes in the background.
GpuResult<std::vector<std::byte>> read_texture(const Device& device, const Texture& texture, uint32_t mip_level = 0,
                                               std::optional<std::chrono::nanoseconds> timeout = {});

/// Reads a whole buffer (COPY_SRC) back to the host, waiting as `read_texture` does.
GpuResult<std::vector<std::byte>> read_buffer(const Device& device, const Buffer& buffer,
                                              std::optional<std::chrono::nanoseconds> timeout = {});

/// A colour target for rendering without a window, read back on request.
class OffscreenTarget {
 public:
  static GpuResult<OffscreenTarget> create(const Device& device, uint32_t width, uint32_t height,
                                           TextureFormat format = TextureFormat::rgba8unorm,
                                           const std::string& label = "OffscreenTarget");
  const Texture& texture() const { return texture_; }
  const TextureView& view() const { return view_; }
  GpuResult<std::vector<std::byte>> read(const Device& device) const { return read_texture(device, texture_); }

 private:
  Texture texture_;
  TextureView view_;
};

}  // namespace kd::gpu
