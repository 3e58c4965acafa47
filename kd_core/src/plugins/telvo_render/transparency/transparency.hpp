#pragma once
// Transparency: PDF blend modes, transparency groups and knockout, composited
// per sample by fragment shaders into storage buffers ("side buffers") instead
// of with fixed-function blending.
//
//   side buffer 0      the page: the main texture copied in, resolved back at the end
//   side buffer n      the n-th open group (nesting depth n)
//
// Per frame and view: the main texture goes into buffer 0; every transparent
// object, group start and group end is one render pass; buffer 0 goes back
// into the main texture. A frame too tall for the storage limits is done in
// horizontal bands of rows, each band running the whole sequence.
//
// The main world's `TransparentRends` is copied (as ids) when it changes; each
// camera gets a prepared list with its groups' nesting resolved: which buffer
// holds each group's initial backdrop and each group's word.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "kd/render/specialized_pipelines.hpp"
#include "plugins/telvo_render/material.hpp"
#include "plugins/telvo_render/rends.hpp"

namespace kd_core::plugins::telvo_render::transparency {

/// Bytes of one side-buffer sample: colour word, group alpha / shape / stamp word.
inline constexpr uint64_t kSampleBytes = 8;

/// The group instance word: alpha in 2^-23 units (bits 0-23), mode (24-27),
/// enclosing group is knockout (28), isolated (29). A NaN alpha counts as 0.
uint32_t group_word(float alpha, uint8_t blend_mode, bool enclosing_knockout, bool isolated);
/// Bit 30 of a group word as drawn: no initial backdrop to read.
inline constexpr uint32_t kNoBackdropBit = 1u << 30;
/// Bit 31 of a group-init word: the buffer keeps its samples and only their
/// draw stamps are cleared, so the stamps can be handed out again.
inline constexpr uint32_t kClearStampsBit = 1u << 31;
/// Draws in a band are stamped 1 .. kLastStamp (16 bits of the sample's second word).
inline constexpr uint32_t kLastStamp = 0xFFFFu;

/// The side buffers' bind-group layout: 0 the shape uniform, 1 the samples (both worlds).
struct TelvoTransparentSideBufferLayout {
  kd::gpu::BindGroupLayout layout;
};

/// The copy of `TransparentRends` in the render world.
struct RenderTransparentRend {
  enum class Kind : uint8_t { Geometry, BeginGroup, EndGroup } kind = Kind::Geometry;
  kd::app::UntypedAssetId mesh, material;
  uint64_t start = 0, end = 0;  // into `index_ranges`
  rend::BeginGroupRend group;
  rend::Bounds bounds;  // geometry
};
struct RenderTransparentRends {
  std::vector<RenderTransparentRend> rends;
  std::vector<rend::IndexRange> index_ranges;
};

/// An entry of a view's prepared list. A group begin holds the new group's
/// values; a group end those of the group that encloses the closed one
/// (-1, 0, false at page level). `bounds` holds what a geometry entry draws;
/// at a group begin and end, what the group's geometry draws, which is where
/// its start and its blend-back can change a sample.
struct PreparedTransparentRend {
  enum class Kind : uint8_t { Geometry, BeginGroup, EndGroup } kind = Kind::Geometry;
  kd::app::UntypedAssetId mesh, material;
  kd::render::CachedPipelineId pipeline;
  // For a mesh whose every vertex has the Normal mode, once compiled: the same
  // draw without the other modes, which a software rasteriser runs per sample.
  std::optional<kd::render::CachedPipelineId> normal_pipeline;
  uint64_t start = 0, end = 0;
  int64_t initial_backdrop = -1;  // side buffer index, -1: none
  uint32_t group_word = 0;
  bool knockout = false;
  rend::Bounds bounds = rend::Bounds::nothing();
};
struct PreparedTransparentList {
  std::vector<PreparedTransparentRend> rends;
  std::vector<rend::IndexRange> index_ranges;
  uint32_t side_buffers = 0;  // deepest nesting + 1, 0 for an empty list
  rend::Bounds bounds = rend::Bounds::nothing();  // of every geometry entry
  bool left_out = false;  // some geometry's material was not prepared yet
};

/// Resolves group nesting: backdrops, words, knockout flags. `pipeline_of`
/// gives a geometry rend's pipeline, or none when its material is not prepared
/// (the rend is left out and `left_out` set).
template <class PipelineOf>
PreparedTransparentList prepare_list(const RenderTransparentRends& rends, PipelineOf&& pipeline_of, bool& left_out);

/// A view's prepared list (shared with the list kept between frames).
struct PreparedTransparentRends {
  std::shared_ptr<const PreparedTransparentList> list;
};

/// The full-screen pipelines of a view, specialised for its sample count; a
/// group of the Normal mode is blended back by a pipeline of its own.
struct TelvoTransparentViewPipelines {
  kd::render::CachedPipelineId texture_to_buffer, buffer_to_texture, group_init, group_blendback,
      group_blendback_normal;
  /// Every one of them, for what must see them all.
  std::array<kd::render::CachedPipelineId, 5> all() const {
    return {texture_to_buffer, buffer_to_texture, group_init, group_blendback, group_blendback_normal};
  }
};

/// Makes the pipeline of the output pass's draw over the pixels the
/// transparency passes composited: it reads them from side buffer 0, so they
/// need not be copied back into the main texture first. One per output format
/// (the samples per pixel come with the buffer's shape): the view's own and the
/// screenshots' rgba8unorm are specialised with the other full-screen pipelines.
struct TelvoSideBufferOutputPipeline {
  using Key = uint64_t;  // the output format
  kd::gpu::ShaderModule vertex, linear_fragment, srgb_fragment;
  kd::gpu::PipelineLayout layout;  // the side buffer's group
  kd::gpu::RenderPipelineDescriptor specialize(const Key& key) const;
};
using SpecializedSideBufferOutputPipelines = kd::render::SpecializedRenderPipelines<TelvoSideBufferOutputPipeline>;

/// The side buffers, shared by all views: one buffer per nesting level, each a
/// band of `band_rows` rows of the largest view; one shape uniform and one set
/// of bind groups per band. The dummy binds where a group has no initial
/// backdrop (the passes set the "no backdrop" bit, so it is never read). They
/// are made for the deepest nesting shown so far and kept, through pages
/// without transparent content, until the largest view changes its shape.
struct TelvoTransparentSideBuffers {
  struct Band {
    uint32_t first_row = 0, rows = 0;
    kd::gpu::Buffer shape;
    std::vector<kd::gpu::BindGroup> levels;
    kd::gpu::BindGroup dummy;
  };
  std::vector<kd::gpu::Buffer> buffers;
  kd::gpu::Buffer dummy_buffer;
  std::vector<Band> bands;
  uint32_t width = 0, height = 0, samples = 0, band_rows = 0;
  bool unusable_logged = false;
};

/// The most bytes one side buffer may have (render world): the device's
/// storage-binding and buffer limits; tests lower it to force bands.
struct TelvoSideBufferLimit {
  uint64_t bytes = 0;
};

/// The last stamp a draw in a band takes before the stamps are cleared and
/// handed out from 1 again (render world, optional): `kLastStamp`; tests lower
/// it to clear them often.
struct TelvoStampLimit {
  uint32_t last = kLastStamp;
};

/// Rows per band for a W x H view of S samples under `limit` bytes per buffer
/// (0: not even one row fits).
uint32_t band_rows(uint32_t width, uint32_t height, uint32_t samples, uint64_t limit);

/// Geometry pipeline key and description per (mesh type, material type).
struct TelvoTransparentPipelineKey {
  kd::app::TypeKey mesh_type = nullptr;
  kd::app::TypeKey material_type = nullptr;
  uint32_t samples = 4;
  material::PrimitiveTopology topology = material::PrimitiveTopology::TriangleList;
  material::PolygonMode polygon_mode = material::PolygonMode::Fill;
  bool normal_only = false;  // a shader for meshes of the Normal blend mode alone
  bool operator==(const TelvoTransparentPipelineKey&) const = default;
};

}  // namespace kd_core::plugins::telvo_render::transparency

template <>
struct std::hash<kd_core::plugins::telvo_render::transparency::TelvoTransparentPipelineKey> {
  std::size_t operator()(const kd_core::plugins::telvo_render::transparency::TelvoTransparentPipelineKey& k) const noexcept;
};

namespace kd_core::plugins::telvo_render::transparency {

struct TelvoTransparentPipeline {
  using Key = TelvoTransparentPipelineKey;
  kd::gpu::VertexBufferLayout vertex_layout;
  kd::gpu::ShaderModule vertex_shader;
  std::array<kd::gpu::ShaderModule, 2> fragment_shader;         // multisampled, single-sample
  std::array<kd::gpu::ShaderModule, 2> normal_fragment_shader;  // the same, of the Normal mode alone
  std::array<kd::gpu::PipelineLayout, 2> layout;         // view-and-depth, side buffer x2, material
  kd::gpu::RenderPipelineDescriptor specialize(const Key& key) const;
};
struct TelvoTransparentPipelines {
  std::map<std::pair<kd::app::TypeKey, kd::app::TypeKey>, TelvoTransparentPipeline> pipelines;
  const TelvoTransparentPipeline* get(kd::app::TypeKey mesh, kd::app::TypeKey material) const {
    auto it = pipelines.find({mesh, material});
    return it == pipelines.end() ? nullptr : &it->second;
  }
};
using SpecializedTransparentPipelines = kd::render::SpecializedRenderPipelines<TelvoTransparentPipeline>;

/// The full-screen pipelines, keyed by pass and sample count.
enum class FullscreenPass : uint8_t { TextureToBuffer, BufferToTexture, GroupInit, GroupBlendback, GroupBlendbackNormal };
inline constexpr size_t kFullscreenPasses = 5;
struct TelvoTransparentFullscreenKey {
  FullscreenPass pass = FullscreenPass::TextureToBuffer;
  uint32_t samples = 4;
  bool operator==(const TelvoTransparentFullscreenKey&) const = default;
};

}  // namespace kd_core::plugins::telvo_render::transparency

template <>
struct std::hash<kd_core::plugins::telvo_render::transparency::TelvoTransparentFullscreenKey> {
  std::size_t operator()(const kd_core::plugins::telvo_render::transparency::TelvoTransparentFullscreenKey& k) const noexcept {
    return std::size_t(k.pass) << 8 ^ k.samples;
  }
};

namespace kd_core::plugins::telvo_render::transparency {

struct TelvoTransparentFullscreenPipelines {
  using Key = TelvoTransparentFullscreenKey;
  kd::gpu::ShaderModule vertex_shader;
  std::array<std::array<kd::gpu::ShaderModule, 2>, kFullscreenPasses> fragment_shader;  // by pass; multisampled, single-sample
  std::array<std::array<kd::gpu::PipelineLayout, 2>, kFullscreenPasses> layout;
  kd::gpu::RenderPipelineDescriptor specialize(const Key& key) const;
};
using SpecializedFullscreenPipelines = kd::render::SpecializedRenderPipelines<TelvoTransparentFullscreenPipelines>;

/// Registers the geometry pipeline of one (vertex kind, blend material) pair,
/// its fragment shaders multisampled, single-sample, then both of the Normal mode;
/// called by the transparency plugin's finishing step.
void add_transparent_pipeline(kd::app::App& app, kd::app::TypeKey mesh_type, kd::app::TypeKey material_type,
                              kd::gpu::VertexBufferLayout vertex_layout, const char* vertex_shader,
                              std::array<const char*, 4> fragment_shaders,
                              const std::optional<kd::gpu::BindGroupLayout>& material_layout);

/// Layouts, pipelines, the copy of the records and their preparation per view.
class TelvoTransparencyPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
  void finish(kd::app::App& app) override;
};

// ---------------------------------------------------------------------------

template <class PipelineOf>
PreparedTransparentList prepare_list(const RenderTransparentRends& rends, PipelineOf&& pipeline_of, bool& left_out) {
  struct Open {
    int64_t initial_backdrop;
    uint32_t word;
    bool knockout;
    size_t begin;  // its begin entry in `out.rends`
    rend::Bounds bounds = rend::Bounds::nothing();
  };
  PreparedTransparentList out;
  out.index_ranges = rends.index_ranges;
  std::vector<Open> stack;
  size_t deepest = 0;
  using Kind = PreparedTransparentRend::Kind;
  // An end carries the values of the group that is current again.
  auto close = [&] {
    const Open closed = stack.back();
    stack.pop_back();
    out.rends[closed.begin].bounds = closed.bounds;
    if (!stack.empty()) stack.back().bounds.extend(closed.bounds);
    PreparedTransparentRend e;
    e.kind = Kind::EndGroup;
    e.bounds = closed.bounds;
    if (!stack.empty()) {
      e.initial_backdrop = stack.back().initial_backdrop;
      e.group_word = stack.back().word;
      e.knockout = stack.back().knockout;
    }
    out.rends.push_back(e);
  };
  for (const RenderTransparentRend& r : rends.rends) {
    switch (r.kind) {
      case RenderTransparentRend::Kind::Geometry: {
        std::optional<kd::render::CachedPipelineId> p = pipeline_of(r);
        if (!p) {
          left_out = true;
          break;
        }
        PreparedTransparentRend e;
        e.kind = Kind::Geometry;
        e.mesh = r.mesh;
        e.material = r.material;
        e.pipeline = *p;
        e.start = r.start;
        e.end = r.end;
        e.bounds = r.bounds;
        out.bounds.extend(r.bounds);
        if (!stack.empty()) stack.back().bounds.extend(r.bounds);
        out.rends.push_back(e);
        break;
      }
      case RenderTransparentRend::Kind::BeginGroup: {
        const Open* parent = stack.empty() ? nullptr : &stack.back();
        Open g;
        // A knockout parent's children all start from its own initial backdrop.
        if (r.group.isolated) g.initial_backdrop = -1;
        else if (parent && parent->knockout) g.initial_backdrop = parent->initial_backdrop;
        else g.initial_backdrop = int64_t(stack.size());
        g.word = group_word(r.group.alpha, r.group.blend_mode, parent && parent->knockout, r.group.isolated);
        g.knockout = r.group.knockout;
        g.begin = out.rends.size();
        stack.push_back(g);
        deepest = std::max(deepest, stack.size());
        PreparedTransparentRend e;
        e.kind = Kind::BeginGroup;
        e.initial_backdrop = g.initial_backdrop;
        e.group_word = g.word;
        e.knockout = g.knockout;
        out.rends.push_back(e);
        break;
      }
      case RenderTransparentRend::Kind::EndGroup:
        // The document side balances its groups; an unmatched end is dropped.
        if (!stack.empty()) close();
        break;
    }
  }
  // Groups left open are closed, so every group is blended back.
  while (!stack.empty()) close();
  out.side_buffers = out.rends.empty() ? 0 : uint32_t(deepest + 1);
  return out;
}

}  // namespace kd_core::plugins::telvo_render::transparency
