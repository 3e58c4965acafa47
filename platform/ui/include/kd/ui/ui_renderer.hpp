#pragma once
// Draws Dear ImGui's draw data with the GPU layer: one pipeline, the font
// atlas and registered textures as bind groups, scissor per command.
//
// Geometry and the transform are written through the queue, so they reach the
// GPU with the next submission. Each `render` call therefore takes ranges of
// its own in the vertex, index and transform buffers, and ranges are only
// reused once the queue has taken a submission since: two UI draws recorded
// for one submission (two targets, screenshot tiles) each draw their own data.
// The renderer never reads an ImGui context; the font atlas is handed to it
// as pixels (`set_font_atlas`).
#include <imgui.h>

#include <atomic>
#include <memory>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kd/gpu/gpu.hpp"
#include "kd/result.hpp"

namespace kd::ui {

/// What failed in the UI layer.
struct UiError {
  std::string message;
};

/// The texture id under which the font atlas is drawn.
inline const ImTextureID kFontTextureId = reinterpret_cast<ImTextureID>(uintptr_t(1));

/// A font atlas as tightly packed coverage, one byte a texel (drawn as white
/// with that alpha).
struct FontAtlasImage {
  std::vector<unsigned char> alpha;
  uint32_t width = 0;
  uint32_t height = 0;
  /// Raised by the renderer when the atlas could not be made a texture; the
  /// context that handed it on reads it (`UiContext::take_font_atlas_failure`).
  std::shared_ptr<std::atomic<bool>> failed;
};

class UiRenderer {
 public:
  /// A renderer for targets of `format` with `sample_count` samples. It draws
  /// text once it has been given a font atlas.
  static kd::Result<UiRenderer, UiError> create(const gpu::Device& device, gpu::TextureFormat format,
                                               uint32_t sample_count = 1);

  /// Tells an ImGui context what this renderer does: its name, and that it
  /// honours `ImDrawCmd::VtxOffset` (so lists past 65536 vertices are fine).
  static void declare_backend(ImGuiIO& io);

  /// Uploads a font atlas as `kFontTextureId`.
  kd::Status<UiError> set_font_atlas(const FontAtlasImage& atlas);
  /// Draws with `from`'s font atlas texture (a renderer made anew for another
  /// target format), so that the atlas's pixels need not be kept to upload again.
  kd::Status<UiError> share_font_atlas(const UiRenderer& from);
  /// Whether a font atlas was uploaded.
  bool has_font_atlas() const { return bool(font_texture_); }

  /// Makes a texture drawable with ImGui::Image; the id stays valid until unregistered.
  kd::Result<ImTextureID, UiError> register_texture(const gpu::TextureView& view, const gpu::Sampler& sampler);
  void unregister_texture(ImTextureID id);

  /// Records the draw data into one render pass over `target`, loading what the
  /// target holds (the document view drawn before). Empty draw data records nothing.
  /// The encoder must be submitted before a later submission of this queue.
  kd::Status<UiError> render(const ImDrawData* draw_data, gpu::CommandEncoder& encoder, const gpu::TextureView& target);

  gpu::TextureFormat format() const { return format_; }

 private:
  // A buffer written at a cursor; each render call takes the range after it.
  struct Stream {
    gpu::Buffer buffer;
    uint64_t cursor = 0;
  };
  // The offset of `bytes` fresh bytes in the stream's buffer, which is
  // replaced by a larger one when they do not fit after the cursor.
  kd::Result<uint64_t, UiError> take_range(Stream& stream, uint64_t bytes, uint32_t usage, const char* label);
  kd::Result<uint32_t, UiError> take_transform_slot();

  gpu::Device device_;
  gpu::TextureFormat format_ = gpu::TextureFormat::bgra8unorm;
  gpu::RenderPipeline pipeline_;
  gpu::BindGroupLayout transform_layout_;
  gpu::BindGroupLayout texture_layout_;
  gpu::Sampler font_sampler_;
  kd::Status<UiError> bind_font_texture(const gpu::Texture& texture);
  gpu::Texture font_texture_;
  gpu::Buffer coverage_sampling_;  ///< tells the shader a texture holds coverage alone
  gpu::Buffer colour_sampling_;    ///< tells it a texture holds colours
  Stream vertices_;
  Stream indices_;
  Stream transforms_;
  gpu::BindGroup transform_group_;  ///< over transforms_.buffer, one slot per call
  uint64_t transform_stride_ = 0;
  uint64_t submissions_seen_ = ~uint64_t{0};  ///< the queue's count when the cursors were last used
  uintptr_t next_id_ = 2;
  std::unordered_map<ImTextureID, gpu::BindGroup> textures_;
};

}  // namespace kd::ui
