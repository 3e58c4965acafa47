#pragma once
// The Vulkan objects behind the handles, and the device's shared state.
#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "kd/gpu/gpu.hpp"
#include "kd/log.hpp"
#include "spirv_reflect.hpp"

namespace kd::gpu::detail {

inline constexpr kd::log::Target log{"kd_gpu"};

/// Builds a validation error and logs it.
GpuError invalid(std::string message);
/// Turns a failed Vulkan call into an error and logs it.
GpuError vk_error(VkResult result, std::string_view what, std::string_view label);
const char* vk_result_name(VkResult result);

VkFormat to_vk(TextureFormat f);
std::optional<TextureFormat> from_vk(VkFormat f);
VkCompareOp to_vk(CompareFunction f);

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
inline bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

/// A number no other object of the program gets: handles compare by it, since
/// an address is reused once its object is gone.
uint64_t next_object_id();

struct InstanceImpl {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  ~InstanceImpl();
};

struct AdapterImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  AdapterInfo info;
  Limits limits;
  Features features;
  uint32_t queue_family = 0;
  bool has_swapchain = false;
};

struct StagingChunk {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* mapped = nullptr;
  uint64_t size = 0;
  uint64_t used = 0;
  uint64_t retire_serial = 0;  ///< reusable once this serial has completed
};

/// One large device-local allocation that many resources share.
struct MemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t size = 0;
  std::map<uint64_t, uint64_t> free;  ///< offset -> size of each free range
};

/// Blocks of one memory type, for buffers or for images (kept apart so that
/// linear and optimal resources never share a granularity page).
struct MemoryPool {
  uint32_t type = 0;
  bool images = false;
  std::vector<std::unique_ptr<MemoryBlock>> blocks;
};

/// Where a resource's memory lives: a range of a block, or its own allocation.
struct Allocation {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint64_t size = 0;
  MemoryBlock* block = nullptr;  ///< none: a dedicated allocation
};

/// One piece of work staged by the queue, executed before the next submit.
struct PendingOp {
  enum class Kind : uint8_t { copy_to_buffer, copy_to_texture, fill_buffer, clear_texture } kind;
  std::shared_ptr<BufferImpl> buffer;
  std::shared_ptr<TextureImpl> texture;
  StagingChunk* chunk = nullptr;
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t size = 0;
  VkBufferImageCopy region{};
};

struct InFlight {
  uint64_t serial = 0;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<void>> keep_alive;
  std::vector<VkSemaphore> binary_semaphores_to_recycle;
};

/// The Vulkan command buffer of one submit while it is recorded, with the
/// texture state it changed, so that a submit that fails can put it back.
struct Recording {
  VkCommandBuffer cb = VK_NULL_HANDLE;
  uint64_t serial = 0;                        ///< the serial the submit signals
  std::vector<VkSemaphoreSubmitInfo> waits;   ///< swapchain acquisitions waited on
  std::vector<VkSemaphore> recycle;           ///< those semaphores, reusable afterwards
  struct Saved {
    TextureImpl* texture;
    VkImageLayout layout;
    VkSemaphore acquire;
  };
  std::vector<Saved> saved;  ///< each texture's state before this recording changed it
  std::unordered_set<TextureImpl*> saved_textures;

  /// Records a barrier moving `t` to `layout`.
  void transition(TextureImpl& t, VkImageLayout layout);
  /// Marks `t` used by this submit and waits for its swapchain acquisition.
  void use(TextureImpl& t);
  /// Gives every texture back the state it had before recording.
  void undo();

 private:
  void save(TextureImpl& t);
};

/// A submit recorded but not yet handed to the queue.
struct Submission {
  Recording rec;
  std::vector<PendingOp> ops;          ///< the staged writes it executes
  std::vector<StagingChunk*> chunks;   ///< the staging memory they read
  std::vector<std::shared_ptr<void>> keep_alive;
};

struct MapRequest {
  std::shared_ptr<BufferImpl> buffer;
  uint64_t serial = 0;
  MapMode mode = MapMode::read;
  uint64_t offset = 0, size = 0;
  MapCallback callback;
};

/// What every object holds: the Vulkan device and its shared services.
struct DeviceCore {
  std::shared_ptr<AdapterImpl> adapter;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  std::string label;
  Limits limits;
  Features features;
  /// Shared by every pipeline compilation, on any thread (Vulkan guards it);
  /// null when the driver would not make one.
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;

  std::atomic<bool> lost{false};  ///< set once a call reported the device lost

  // Submission state, guarded by queue_mutex.
  std::mutex queue_mutex;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> free_command_buffers;
  VkSemaphore timeline = VK_NULL_HANDLE;
  uint64_t next_serial = 1;
  /// Successful Queue::submit calls (each one flushes the staged writes).
  std::atomic<uint64_t> submissions{0};
  std::deque<InFlight> in_flight;
  std::vector<VkSemaphore> free_binary_semaphores;

  // Staged queue writes, guarded by pending_mutex (never taken before queue_mutex is released... see submit).
  std::mutex pending_mutex;
  std::vector<PendingOp> pending;
  std::vector<StagingChunk*> staging_chunks;  ///< all chunks, owned
  StagingChunk* current_chunk = nullptr;
  std::vector<StagingChunk*> chunks_in_pending;  ///< used by `pending`

  // Callbacks that wait for a serial, guarded by callbacks_mutex.
  std::mutex callbacks_mutex;
  std::vector<MapRequest> map_requests;
  std::vector<std::pair<uint64_t, std::function<void()>>> done_callbacks;

  // Sub-allocated device memory, guarded by memory_mutex.
  std::mutex memory_mutex;
  std::vector<std::unique_ptr<MemoryPool>> pools;

  // Background pipeline compilation.
  std::mutex compile_mutex;
  std::condition_variable compile_cv;
  std::deque<std::function<void(bool run)>> compile_jobs;  ///< run false: dropped uncompiled
  bool compile_stop = false;
  std::thread compile_thread;
  std::function<void()> on_pipeline_compiled;

  ~DeviceCore();

  std::optional<uint32_t> find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const;
  /// Allocates memory for a buffer or image; host-visible when `host` is set.
  GpuResult<VkDeviceMemory> allocate(const VkMemoryRequirements& req, bool host, std::string_view label,
                                     bool* coherent = nullptr);
  /// Device-local memory, sub-allocated from shared blocks unless large.
  GpuResult<Allocation> allocate_device_local(const VkMemoryRequirements& req, bool image, std::string_view label);
  void release(const Allocation& a);
  /// The error of a failed Vulkan call; a lost device is remembered.
  GpuError fail(VkResult result, std::string_view what, std::string_view label);
  uint64_t completed_serial();
  /// Room for `size` bytes in staging memory; returns the chunk and offset. Needs pending_mutex.
  GpuResult<std::pair<StagingChunk*, uint64_t>> reserve(uint64_t size, uint64_t alignment);
  /// Copies `data` into staging memory; returns the chunk and offset. Needs pending_mutex.
  GpuResult<std::pair<StagingChunk*, uint64_t>> stage(std::span<const std::byte> data, uint64_t alignment);
  void push_pending(PendingOp op);
  /// Puts the staged writes of a submit that failed back ahead of newer ones.
  void restore_pending(std::vector<PendingOp> ops, std::vector<StagingChunk*> chunks);
  /// Frees staging chunks that have been idle for a while (needs pending_mutex).
  void release_idle_chunks();
  /// Retires completed submissions (needs queue_mutex).
  void retire_locked(std::vector<InFlight>& done);
  /// Waits, without holding any lock, until `serial` is done.
  GpuStatus wait_for(uint64_t serial, std::optional<std::chrono::nanoseconds> timeout);
  void poll(bool wait);
  void run_callbacks();
  // The rest needs queue_mutex.
  GpuResult<VkCommandBuffer> take_command_buffer();
  void give_back_command_buffer(VkCommandBuffer cb);
  GpuResult<VkSemaphore> take_binary_semaphore();
  /// A command buffer in recording for the next serial.
  GpuResult<Recording> begin_recording();
  /// Ends and submits a recording, signalling its serial (and `signal_binary`);
  /// on failure the recording is undone and its command buffer reused.
  GpuResult<uint64_t> submit_recording(Recording& rec, std::vector<std::shared_ptr<void>> keep_alive,
                                       VkSemaphore signal_binary = VK_NULL_HANDLE);
  void abandon(Recording& rec);
  /// Records the staged writes and `buffers` into one recording.
  GpuResult<Submission> record_submission(std::vector<CommandBuffer>& buffers);
  /// Undoes a recorded submission that was not submitted.
  void undo_submission(Submission& sub);
  void start_compile_thread();
  void stop_compile_thread();
  void enqueue_compile(std::function<void(bool run)> job);
};

/// The user-facing device: its end waits for the GPU and stops the compiler.
struct DeviceOwner {
  std::shared_ptr<DeviceCore> core;
  ~DeviceOwner();
};

struct BufferImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  std::string label;
  uint64_t size = 0;
  uint32_t usage = 0;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  Allocation allocation;  ///< device-local buffers
  bool host_visible = false;
  bool coherent = true;
  std::byte* persistent = nullptr;  ///< host mapping of host-visible memory
  std::atomic<uint64_t> last_use_serial{0};

  // Mapping state, guarded by map_mutex.
  std::mutex map_mutex;
  enum class MapState : uint8_t { unmapped, pending, mapped } map_state = MapState::unmapped;
  std::vector<std::byte> shadow;  ///< bytes of a device-local buffer mapped at creation
  uint64_t map_offset = 0, map_size = 0;
  ~BufferImpl();
};

struct TextureImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  TextureDescriptor desc;
  VkImage image = VK_NULL_HANDLE;
  Allocation allocation;
  bool owns_image = true;  ///< false for swapchain images
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  ///< current layout, guarded by queue_mutex
  // Swapchain image: the acquire semaphore the first submit that uses it waits on.
  VkSemaphore acquire_semaphore = VK_NULL_HANDLE;
  std::atomic<uint64_t> last_use_serial{0};
  ~TextureImpl();
};

struct TextureViewImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<TextureImpl> texture;
  std::string label;
  VkImageView view = VK_NULL_HANDLE;
  TextureFormat format{};
  TextureViewDimension dimension{};
  uint32_t base_mip = 0, mip_count = 1, base_layer = 0, layer_count = 1;
  Extent3d size;  ///< of the base mip level
  ~TextureViewImpl();
};

struct SamplerImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  SamplerDescriptor desc;
  VkSampler sampler = VK_NULL_HANDLE;
  ~SamplerImpl();
};

struct BindGroupLayoutImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;  ///< sorted by binding
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  uint32_t dynamic_count = 0;
  ~BindGroupLayoutImpl();
};

struct BindGroupImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::shared_ptr<BindGroupLayoutImpl> layout;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<void>> resources;  ///< keeps what the set points to
  std::vector<std::shared_ptr<BufferImpl>> buffers;
  std::vector<std::shared_ptr<TextureViewImpl>> sampled_views;
  /// Sizes of the dynamic-offset buffer bindings in binding order, for range checks.
  std::vector<std::pair<uint64_t, uint64_t>> dynamic_ranges;  ///< (binding size, buffer size - offset)
  ~BindGroupImpl();
};

struct PipelineLayoutImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ~PipelineLayoutImpl();
};

struct ShaderModuleImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkShaderModule module = VK_NULL_HANDLE;
  ShaderReflection reflection;
  ~ShaderModuleImpl();
};

struct RenderPipelineImpl {
  const uint64_t id = next_object_id();
  std::shared_ptr<DeviceCore> core;
  RenderPipelineDescriptor desc;
  std::shared_ptr<PipelineLayoutImpl> layout;
  std::vector<std::optional<TextureFormat>> color_formats;
  std::optional<TextureFormat> depth_format;
  uint32_t sample_count = 1;
  VkPipeline pipeline = VK_NULL_HANDLE;  ///< written once, before `state` becomes final

  enum class State : uint8_t { compiling, ready, failed };
  std::atomic<State> state{State::compiling};
  mutable std::mutex state_mutex;
  mutable std::condition_variable state_cv;
  std::optional<GpuError> failure;
  ~RenderPipelineImpl();
};

/// A recorded command; recorded objects are kept alive until the GPU is done.
struct Cmd {
  enum class Kind : uint8_t {
    begin_pass, end_pass, set_pipeline, set_bind_group, set_vertex_buffer, set_index_buffer,
    set_viewport, set_scissor, set_blend_constant, set_stencil_reference, draw, draw_indexed,
    copy_b2b, copy_b2t, copy_t2b, copy_t2t, clear_buffer,
  } kind;
  uint32_t index = 0;  ///< pass index, group index, vertex slot
  std::shared_ptr<RenderPipelineImpl> pipeline;
  std::shared_ptr<BindGroupImpl> group;
  std::vector<uint32_t> dynamic_offsets;
  std::shared_ptr<BufferImpl> buffer, buffer2;
  std::shared_ptr<TextureImpl> texture, texture2;
  uint64_t a = 0, b = 0, c = 0;
  uint32_t u[5] = {};
  int32_t base_vertex = 0;
  float f[6] = {};
  IndexFormat index_format = IndexFormat::uint32;
  VkBufferImageCopy region{};
  VkImageCopy image_region{};
};

struct PassRecord {
  RenderPassDescriptor desc;
  uint32_t width = 0, height = 0;
  std::vector<std::shared_ptr<TextureImpl>> attachments;  ///< colour, resolve and depth textures
  std::unordered_set<BindGroupImpl*> groups;              ///< bound in the pass
  std::vector<std::shared_ptr<BindGroupImpl>> group_refs;
};

/// An encoder's recording: commands are turned into Vulkan ones at submit,
/// when the device knows the layouts every texture is in.
struct EncoderState {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::vector<Cmd> commands;
  std::vector<PassRecord> passes;
  std::optional<GpuError> error;
  bool in_pass = false;
  bool finished = false;
  bool submitted = false;  ///< guarded by the device's queue mutex
  // Draw-time validation state of the open pass.
  std::shared_ptr<RenderPipelineImpl> pipeline;
  std::vector<std::shared_ptr<BindGroupImpl>> groups;
  std::vector<uint64_t> vertex_bound;  ///< size bound per slot (0: none)
  bool index_bound = false;
  uint64_t index_bytes = 0;
  IndexFormat index_format = IndexFormat::uint32;

  /// Records the first error of the encoder; later commands are ignored.
  void fail(std::string message);
  bool ok() const { return !error && !finished; }
};

struct SwapchainImage {
  std::shared_ptr<TextureImpl> texture;
  VkSemaphore present_semaphore = VK_NULL_HANDLE;
};

struct SurfaceImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  SDL_Window* window = nullptr;
  std::mutex mutex;  ///< guards the swapchain below
  std::shared_ptr<DeviceCore> core;
  SurfaceConfiguration config;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::vector<SwapchainImage> images;
  uint32_t width = 0, height = 0;
  PresentMode resolved_mode = PresentMode::fifo;  ///< the mode the swapchain presents with
  bool recreate = false;  ///< suboptimal or out of date: rebuilt at the next acquisition
  uint64_t swapchains_made = 0;  ///< swapchains created so far
  ~SurfaceImpl();
  void destroy_swapchain();
  GpuStatus create_swapchain(uint32_t width, uint32_t height);
};

/// What the layer's own code and its tests reach behind the handles.
struct Access {
  template <class H>
  static auto& impl(H& h) {
    return h.impl_;
  }
  template <class H>
  static auto& owner(H& h) {
    return h.owner_;
  }
  template <class H>
  static auto& state(H& h) {
    return h.state_;
  }
  static const std::shared_ptr<DeviceCore>& core(const Device& d) { return d.owner_->core; }
};

/// Records a barrier moving `tex` to `layout`, after all earlier work.
void transition(VkCommandBuffer cb, TextureImpl& tex, VkImageLayout layout);
/// A full memory barrier between everything before and everything after.
void full_barrier(VkCommandBuffer cb);
/// Records the staged writes of a submit.
void record_pending(Recording& rec, std::vector<PendingOp>& ops);
/// Records an encoder's commands with the barriers and layouts they need.
void replay(Recording& rec, EncoderState& st);

}  // namespace kd::gpu::detail

namespace kd::gpu {
/// The Vulkan copy region of a texture subresource box.
VkBufferImageCopy texture_region(const detail::TextureImpl& t, uint32_t mip, Origin3d origin, Extent3d size,
                                 uint64_t buffer_offset, uint32_t row_texels, uint32_t image_rows);
/// The size of one mip level (layers are not reduced for 1-D and 2-D).
Extent3d mip_size(const TextureDescriptor& d, uint32_t mip);
/// Why a copy box does not fit a texture's mip level, if it does not.
std::optional<std::string> check_texture_box(const detail::TextureImpl& t, uint32_t mip, Origin3d o, Extent3d s);

/// The linear side of a texture copy: bytes of one row of texels, the distance
/// between rows and the rows of one image.
struct CopyLayout {
  uint64_t row_bytes = 0;
  uint64_t bytes_per_row = 0;
  uint64_t rows_per_image = 0;
};
/// Checks the linear side of a copy of `size` texels of `texel` bytes that
/// starts at `offset` in `available` bytes; a GPU buffer also needs offsets and
/// rows in whole texels. Returns the layout, or why it does not fit.
kd::Result<CopyLayout, std::string> check_copy_layout(uint32_t texel, Extent3d size, uint64_t offset,
                                                      std::optional<uint32_t> bytes_per_row,
                                                      std::optional<uint32_t> rows_per_image, uint64_t available,
                                                      bool gpu_buffer);
}  // namespace kd::gpu
