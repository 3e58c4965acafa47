#include "kd/ui/ui_renderer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kd/gpu/shaders.hpp"
#include "kd/log.hpp"

namespace kd::ui {
namespace {

constexpr kd::log::Target log{"kd_ui"};

struct Transform {
  float scale[2];
  float translate[2];
  uint32_t linear_target;
  uint32_t pad[3];
};

UiError ui_error(const char* what, const gpu::GpuError& e) { return UiError{fmt::format("{}: {}", what, e.message)}; }

}  // namespace

kd::Result<UiRenderer, UiError> UiRenderer::create(const gpu::Device& device, gpu::TextureFormat format,
                                                   uint32_t sample_count) {
  using namespace gpu;
  UiRenderer r;
  r.device_ = device;
  r.format_ = format;
  auto vs = device.create_shader_module({"UiVertexShader", shader_spirv("imgui_ui.vert")});
  if (!vs) return Err(ui_error("UI vertex shader", vs.error()));
  auto fs = device.create_shader_module({"UiFragmentShader", shader_spirv("imgui_ui.frag")});
  if (!fs) return Err(ui_error("UI fragment shader", fs.error()));
  // One transform slot per render call, chosen by a dynamic offset.
  auto tl = device.create_bind_group_layout(
      {"UiTransformLayout", {BindGroupLayoutEntry::make_buffer(0, ShaderStage::VERTEX | ShaderStage::FRAGMENT,
                                                               BufferBindingType::uniform, true, sizeof(Transform))}});
  if (!tl) return Err(ui_error("UI layout", tl.error()));
  auto xl = device.create_bind_group_layout(
      {"UiTextureLayout",
       {BindGroupLayoutEntry::make_texture(0, ShaderStage::FRAGMENT), BindGroupLayoutEntry::make_sampler(1, ShaderStage::FRAGMENT),
        BindGroupLayoutEntry::make_buffer(2, ShaderStage::FRAGMENT, BufferBindingType::uniform, false, 16)}});
  if (!xl) return Err(ui_error("UI layout", xl.error()));
  r.transform_layout_ = *tl;
  r.texture_layout_ = *xl;
  auto pl = device.create_pipeline_layout({"UiPipelineLayout", {*tl, *xl}});
  if (!pl) return Err(ui_error("UI pipeline layout", pl.error()));

  RenderPipelineDescriptor d;
  d.label = "UiPipeline";
  d.layout = *pl;
  d.vertex = {*vs, "main",
              {{sizeof(ImDrawVert), VertexStepMode::vertex,
                {{VertexFormat::float32x2, offsetof(ImDrawVert, pos), 0},
                 {VertexFormat::float32x2, offsetof(ImDrawVert, uv), 1},
                 {VertexFormat::unorm8x4, offsetof(ImDrawVert, col), 2}}}}};
  d.multisample.count = sample_count;
  ColorTargetState target{format, BlendState::alpha_blending(), ColorWrites::ALL};
  d.fragment = FragmentState{*fs, "main", {target}};
  auto pipeline = device.create_render_pipeline(d);
  if (!pipeline) return Err(ui_error("UI pipeline", pipeline.error()));
  r.pipeline_ = *pipeline;

  const uint64_t align = std::max<uint64_t>(device.limits().min_uniform_buffer_offset_alignment, 16);
  r.transform_stride_ = (sizeof(Transform) + align - 1) / align * align;
  SamplerDescriptor sd;
  sd.label = "UiFontSampler";
  sd.mag_filter = sd.min_filter = FilterMode::linear;
  auto sampler = device.create_sampler(sd);
  if (!sampler) return Err(ui_error("UI sampler", sampler.error()));
  r.font_sampler_ = *sampler;
  // The font atlas is one channel of coverage; registered textures are colour.
  for (auto [buffer, coverage] : {std::pair{&r.coverage_sampling_, 1u}, std::pair{&r.colour_sampling_, 0u}}) {
    auto b = device.create_buffer({coverage ? "UiCoverageSampling" : "UiColourSampling", 16,
                                   BufferUsage::UNIFORM | BufferUsage::COPY_DST});
    if (!b) return Err(ui_error("UI sampling", b.error()));
    const uint32_t words[4] = {coverage, 0, 0, 0};
    if (auto s = device.queue().write_buffer(*b, 0, std::as_bytes(std::span(words))); !s)
      return Err(ui_error("UI sampling", s.error()));
    *buffer = *b;
  }
  return r;
}

void UiRenderer::declare_backend(ImGuiIO& io) {
  io.BackendRendererName = "kd_ui_gpu";
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

kd::Status<UiError> UiRenderer::set_font_atlas(const FontAtlasImage& atlas) {
  using namespace gpu;
  const uint32_t w = atlas.width, h = atlas.height;
  if (w == 0 || h == 0 || atlas.alpha.size() != size_t(w) * h)
    return Err(UiError{fmt::format("a font atlas of {} x {} with {} bytes of pixels", w, h, atlas.alpha.size())});
  auto tex = device_.create_texture({"UiFontAtlas", {w, h, 1}, 1, 1, TextureDimension::d2, TextureFormat::r8unorm,
                                     TextureUsage::TEXTURE_BINDING | TextureUsage::COPY_DST, {}});
  if (!tex) return Err(ui_error("font atlas", tex.error()));
  auto written = device_.queue().write_texture({*tex, 0, {}, gpu::TextureAspect::all},
                                               std::as_bytes(std::span(atlas.alpha)), {}, {w, h, 1});
  if (!written) return Err(ui_error("font atlas", written.error()));
  return bind_font_texture(*tex);
}

kd::Status<UiError> UiRenderer::share_font_atlas(const UiRenderer& from) {
  if (!from.font_texture_) return Err(UiError{"no font atlas to share"});
  return bind_font_texture(from.font_texture_);
}

kd::Status<UiError> UiRenderer::bind_font_texture(const gpu::Texture& texture) {
  auto view = texture.create_view();
  if (!view) return Err(ui_error("font atlas", view.error()));
  auto group = device_.create_bind_group(
      {"UiFontGroup", texture_layout_, {{0, *view}, {1, font_sampler_}, {2, gpu::BufferBinding{coverage_sampling_, 0, 16}}}});
  if (!group) return Err(ui_error("font atlas", group.error()));
  // The old atlas stays alive while submitted frames still draw with it.
  font_texture_ = texture;
  textures_[kFontTextureId] = *group;
  return kd::Unit{};
}

kd::Result<ImTextureID, UiError> UiRenderer::register_texture(const gpu::TextureView& view, const gpu::Sampler& sampler) {
  auto group = device_.create_bind_group(
      {"UiTextureGroup", texture_layout_, {{0, view}, {1, sampler}, {2, gpu::BufferBinding{colour_sampling_, 0, 16}}}});
  if (!group) return Err(ui_error("UI texture", group.error()));
  ImTextureID id = reinterpret_cast<ImTextureID>(next_id_++);
  textures_.emplace(id, *group);
  return id;
}

void UiRenderer::unregister_texture(ImTextureID id) { textures_.erase(id); }

kd::Result<uint64_t, UiError> UiRenderer::take_range(Stream& stream, uint64_t bytes, uint32_t usage,
                                                    const char* label) {
  if (stream.buffer && stream.cursor + bytes <= stream.buffer.size()) {
    const uint64_t offset = stream.cursor;
    stream.cursor += bytes;
    return offset;
  }
  // A new buffer: the ranges already taken stay in the old one, which the
  // passes recorded with it keep alive. Grows geometrically so that a growing
  // UI does not reallocate every frame.
  uint64_t size = std::max<uint64_t>(bytes, stream.buffer ? stream.buffer.size() * 2 : 64 * 1024);
  size = (size + 3) / 4 * 4;
  auto b = device_.create_buffer({label, size, usage | gpu::BufferUsage::COPY_DST});
  if (!b) return Err(ui_error(label, b.error()));
  stream.buffer = *b;
  stream.cursor = bytes;
  return uint64_t{0};
}

kd::Result<uint32_t, UiError> UiRenderer::take_transform_slot() {
  const gpu::Buffer before = transforms_.buffer;
  auto offset = take_range(transforms_, transform_stride_, gpu::BufferUsage::UNIFORM, "UiTransforms");
  if (!offset) return Err(offset.error());
  if (!transform_group_ || transforms_.buffer.id() != before.id()) {
    auto group = device_.create_bind_group(
        {"UiTransformGroup", transform_layout_, {{0, gpu::BufferBinding{transforms_.buffer, 0, sizeof(Transform)}}}});
    if (!group) return Err(ui_error("UI transform", group.error()));
    transform_group_ = *group;
  }
  return uint32_t(*offset);
}

kd::Status<UiError> UiRenderer::render(const ImDrawData* dd, gpu::CommandEncoder& encoder, const gpu::TextureView& target) {
  using namespace gpu;
  if (dd == nullptr || dd->CmdListsCount == 0 || dd->TotalVtxCount == 0) return kd::Unit{};
  const Texture tex = target.texture();
  const float fb_w = dd->DisplaySize.x * dd->FramebufferScale.x;
  const float fb_h = dd->DisplaySize.y * dd->FramebufferScale.y;
  if (fb_w <= 0 || fb_h <= 0) return kd::Unit{};
  const uint32_t target_w = tex.size().width, target_h = tex.size().height;

  // Gather the frame's geometry into two buffers.
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;
  vertices.reserve(dd->TotalVtxCount);
  indices.reserve(dd->TotalIdxCount + 1);
  for (int n = 0; n < dd->CmdListsCount; ++n) {
    const ImDrawList* list = dd->CmdLists[n];
    vertices.insert(vertices.end(), list->VtxBuffer.Data, list->VtxBuffer.Data + list->VtxBuffer.Size);
    indices.insert(indices.end(), list->IdxBuffer.Data, list->IdxBuffer.Data + list->IdxBuffer.Size);
  }
  while ((indices.size() * sizeof(ImDrawIdx)) % 4 != 0) indices.push_back(0);
  const uint64_t vbytes = vertices.size() * sizeof(ImDrawVert);
  const uint64_t ibytes = indices.size() * sizeof(ImDrawIdx);
  Queue queue = device_.queue();
  // What earlier calls wrote has gone to the GPU once the queue took a
  // submission; until then every call writes after the last one.
  if (const uint64_t submissions = queue.submission_count(); submissions != submissions_seen_) {
    vertices_.cursor = indices_.cursor = transforms_.cursor = 0;
    submissions_seen_ = submissions;
  }
  auto voff = take_range(vertices_, vbytes, BufferUsage::VERTEX, "UiVertexBuffer");
  if (!voff) return Err(voff.error());
  auto ioff = take_range(indices_, ibytes, BufferUsage::INDEX, "UiIndexBuffer");
  if (!ioff) return Err(ioff.error());
  auto toff = take_transform_slot();
  if (!toff) return Err(toff.error());
  if (auto s = queue.write_buffer(vertices_.buffer, *voff, std::as_bytes(std::span(vertices))); !s)
    return Err(ui_error("UI vertices", s.error()));
  if (auto s = queue.write_buffer(indices_.buffer, *ioff, std::as_bytes(std::span(indices))); !s)
    return Err(ui_error("UI indices", s.error()));
  Transform t{};
  t.scale[0] = 2.0f / dd->DisplaySize.x;
  t.scale[1] = -2.0f / dd->DisplaySize.y;  // display rows run downwards, clip-space y up
  t.translate[0] = -1.0f - dd->DisplayPos.x * t.scale[0];
  t.translate[1] = 1.0f - dd->DisplayPos.y * t.scale[1];
  t.linear_target = is_srgb_format(format_) ? 1u : 0u;
  if (auto s = queue.write_buffer(transforms_.buffer, *toff, std::as_bytes(std::span(&t, 1))); !s)
    return Err(ui_error("UI transform", s.error()));

  RenderPassEncoder pass =
      encoder.begin_render_pass({"UiPass", {RenderPassColorAttachment{target, {}, LoadOp::load, {}, StoreOp::store}}, {}});
  pass.set_pipeline(pipeline_);
  const uint32_t transform_offset = *toff;
  pass.set_bind_group(0, transform_group_, std::span(&transform_offset, 1));
  pass.set_vertex_buffer(0, vertices_.buffer, *voff, vbytes);
  pass.set_index_buffer(indices_.buffer, sizeof(ImDrawIdx) == 2 ? IndexFormat::uint16 : IndexFormat::uint32, *ioff,
                        ibytes);
  pass.set_viewport(0, 0, std::min(fb_w, float(target_w)), std::min(fb_h, float(target_h)), 0, 1);
  const ImVec2 off = dd->DisplayPos;
  const ImVec2 scale = dd->FramebufferScale;
  uint32_t global_vtx = 0, global_idx = 0;
  ImTextureID bound = nullptr;
  for (int n = 0; n < dd->CmdListsCount; ++n) {
    const ImDrawList* list = dd->CmdLists[n];
    for (int c = 0; c < list->CmdBuffer.Size; ++c) {
      const ImDrawCmd& cmd = list->CmdBuffer[c];
      if (cmd.UserCallback != nullptr) {
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      // The clip rectangle in target pixels, clamped to the target.
      float x0 = std::max(0.0f, (cmd.ClipRect.x - off.x) * scale.x);
      float y0 = std::max(0.0f, (cmd.ClipRect.y - off.y) * scale.y);
      float x1 = std::min(float(target_w), (cmd.ClipRect.z - off.x) * scale.x);
      float y1 = std::min(float(target_h), (cmd.ClipRect.w - off.y) * scale.y);
      if (x1 <= x0 || y1 <= y0) continue;
      ImTextureID id = cmd.GetTexID();
      if (id != bound) {
        auto it = textures_.find(id);
        if (it == textures_.end()) {
          log.warn("UI draw with an unknown texture id {}", fmt::ptr(id));
          continue;
        }
        pass.set_bind_group(1, it->second);
        bound = id;
      }
      pass.set_scissor_rect(uint32_t(x0), uint32_t(y0), uint32_t(x1 - uint32_t(x0)), uint32_t(y1 - uint32_t(y0)));
      pass.draw_indexed(cmd.ElemCount, 1, cmd.IdxOffset + global_idx, int32_t(cmd.VtxOffset + global_vtx), 0);
    }
    global_idx += list->IdxBuffer.Size;
    global_vtx += list->VtxBuffer.Size;
  }
  pass.end();
  return kd::Unit{};
}

}  // namespace kd::ui
