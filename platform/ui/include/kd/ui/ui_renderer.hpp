#pragma once
// Draws Dear ImGui's draw data with the GPU layer: one pipeline, the font
// atlas and registered textures as bind groups, vertex and index buffers that
// grow as needed and are rewritten every frame, scissor per command.
#include <imgui.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "kd/gpu/gpu.hpp"
#include "kd/result.hpp"

namespace kd::ui {

/// What failed in the UI layer.
struct UiError {
  std::string message;
};

/// The texture id under which the font atlas is drawn.
inline const ImTextureID kFontTextureId = reinterpret_cast<ImTextureID>(uintptr_t(1));

class UiRenderer {
 public:
  /// A renderer for targets of `format` with `sample_count` samples. With a
  /// current ImGui context it uploads that context's font atlas.
  static kd::Result<UiRenderer, UiError> create(const gpu::Device& device, gpu::TextureFormat format,
                                               uint32_t sample_count = 1);

  /// Rebuilds and uploads the current context's font atlas (after fonts change)
  /// and gives the context its id.
  kd::Status<UiError> update_font_texture();
  /// Uploads a font atlas of RGBA pixels as `kFontTextureId`.
  kd::Status<UiError> set_font_atlas(const unsigned char* rgba, uint32_t width, uint32_t height);

  /// Makes a texture drawable with ImGui::Image; the id stays valid until unregistered.
  kd::Result<ImTextureID, UiError> register_texture(const gpu::TextureView& view, const gpu::Sampler& sampler);
  void unregister_texture(ImTextureID id);

  /// Records the draw data into one render pass over `target`, loading what the
  /// target holds (the document view drawn before). Empty draw data records nothing.
  kd::Status<UiError> render(const ImDrawData* draw_data, gpu::CommandEncoder& encoder, const gpu::TextureView& target);

  gpu::TextureFormat format() const { return format_; }

 private:
  kd::Status<UiError> ensure_buffer(gpu::Buffer& buffer, uint64_t bytes, uint32_t usage, const char* label);

  gpu::Device device_;
  gpu::TextureFormat format_ = gpu::TextureFormat::bgra8unorm;
  gpu::RenderPipeline pipeline_;
  gpu::BindGroupLayout transform_layout_;
  gpu::BindGroupLayout texture_layout_;
  gpu::Buffer transform_buffer_;
  gpu::BindGroup transform_group_;
  gpu::Sampler font_sampler_;
  gpu::Texture font_texture_;
  gpu::Buffer vertex_buffer_;
  gpu::Buffer index_buffer_;
  uintptr_t next_id_ = 2;
  std::unordered_map<ImTextureID, gpu::BindGroup> textures_;
};

}  // namespace kd::ui
