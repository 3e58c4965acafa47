/*
 * Turns a vertex kind and a material kind into render pipeline descriptors. add_opaque_pipeline
 * builds one shared description per pair, with shaders and pipeline layout, and stores it in the
 * render world. Later, specialize combines that description with a key into a complete descriptor,
 * without touching the device. The key's equality and hash let a cache tell the variants apart, so
 * a new key field that affects the descriptor must be added to the equality as well.
 */
#include "plugins/telvo_render/opaque_pipeline.hpp"

#include <functional>

#include "kd/assert.hpp"
#include "kd/gpu/shaders.hpp"
#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render::opaque_pipeline {
namespace {

using namespace kd::gpu;

bool same_component(const BlendComponent& a, const BlendComponent& b) {
  return a.src_factor == b.src_factor && a.dst_factor == b.dst_factor && a.operation == b.operation;
}
// Two absent blends are equal, and an absent one never equals a present one. The has_value test
// comes first, so b is dereferenced only when both hold a value.
bool same_blend(const std::optional<BlendState>& a, const std::optional<BlendState>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_component(a->color, b->color) && same_component(a->alpha, b->alpha));
}

ShaderModule shader(const Device& device, const char* name) {
  return embedded_shader_module(device, name, "material shaders");
}

}  // namespace

bool TelvoOpaquePipelineKey::operator==(const TelvoOpaquePipelineKey& o) const {
  return mesh_type == o.mesh_type && material_type == o.material_type && same_blend(blend, o.blend) &&
         sample_count == o.sample_count && topology == o.topology && polygon_mode == o.polygon_mode &&
         depth_write == o.depth_write && coverage_draw == o.coverage_draw;
}

template <>
VertexBufferLayout vertex_layout<vertex::ColorVertex>() {
  return {sizeof(vertex::ColorVertex), VertexStepMode::vertex, {{VertexFormat::uint32x4, 0, 0}}};
}
// The second attribute starts at byte 16 because the first takes four 4-byte words. These offsets
// must follow the fields of ImageVertex.
template <>
VertexBufferLayout vertex_layout<vertex::ImageVertex>() {
  return {sizeof(vertex::ImageVertex),
          VertexStepMode::vertex,
          {{VertexFormat::uint32x4, 0, 0}, {VertexFormat::uint32x3, 16, 1}}};
}
template <>
VertexBufferLayout vertex_layout<vertex::HighlightVertex>() {
  return {sizeof(vertex::HighlightVertex), VertexStepMode::vertex, {{VertexFormat::float32x2, 0, 0}}};
}

RenderPipelineDescriptor TelvoOpaquePipeline::specialize(const Key& key) const {
  RenderPipelineDescriptor d;
  d.label = "TelvoOpaquePipeline";
  d.layout = layout;
  d.vertex = {vertex_shader, "main", {vertex_layout}};
  // The cast carries the enumerator's number across, so reordering either enum would silently
  // select another topology. The polygon mode below depends on the same match.
  d.primitive.topology = PrimitiveTopology(uint8_t(key.topology));  // same numbering
  d.primitive.polygon_mode = PolygonMode(uint8_t(key.polygon_mode));
  d.primitive.front_face = FrontFace::ccw;
  d.primitive.cull_mode = CullMode::none;
  DepthStencilState depth;
  depth.format = TextureFormat::depth32float;
  // For an opaque text key, the Color draw gets writes off and the Depth draw gets writes on, yet
  // both compare with greater_equal because the comparison looks at key.depth_write alone. A
  // highlight key has depth_write false, which gives no writes and a comparison that always
  // passes.
  depth.depth_write_enabled = key.depth_write && key.coverage_draw != CoverageDraw::Color;
  depth.depth_compare = key.depth_write ? CompareFunction::greater_equal : CompareFunction::always;
  d.depth_stencil = depth;
  d.multisample.count = key.sample_count;
  if (key.coverage_draw == CoverageDraw::Depth) {
    KD_ASSERT(depth_fragment_shader.has_value(), "a depth draw is asked only of kinds with a depth shader");
    // The colour target keeps the format used by the other draws, but its write mask of 0 discards
    // the shader's colour, so no blend is needed.
    d.fragment = FragmentState{*depth_fragment_shader, "main", {ColorTargetState{TextureFormat::rgba8unorm, std::nullopt, 0}}};
  } else {
    d.fragment = FragmentState{fragment_shader, "main", {ColorTargetState{TextureFormat::rgba8unorm, key.blend}}};
  }
  return d;
}

TelvoOpaquePipeline make_opaque_pipeline(const Device& device, VertexBufferLayout vertex_layout,
                                         const char* vertex_shader, const char* fragment_shader,
                                         const BindGroupLayout& view_layout,
                                         const std::optional<BindGroupLayout>& material_layout,
                                         const char* depth_fragment_shader) {
  std::vector<BindGroupLayout> groups{view_layout};
  // Without a material layout the pipeline has the view group alone. Pushing the material second
  // gives it group index 1.
  if (material_layout) groups.push_back(*material_layout);
  auto layout = device.create_pipeline_layout({"TelvoOpaquePipelineLayout", std::move(groups)});
  KD_ASSERT(layout.ok(), "the opaque pipeline layout is made from existing group layouts");
  std::optional<ShaderModule> depth;
  if (depth_fragment_shader) depth = shader(device, depth_fragment_shader);
  return {std::move(vertex_layout), shader(device, vertex_shader), shader(device, fragment_shader), std::move(depth),
          view_layout, material_layout, *layout};
}

// Needs RenderDevice and TelvoViewLayout in the render world already, which is why the plugin
// calls it from finish and leaves build empty.
void add_opaque_pipeline(kd::app::App& app, kd::app::TypeKey mesh_type, kd::app::TypeKey material_type,
                         VertexBufferLayout vertex_layout, const char* vertex_shader, const char* fragment_shader,
                         const std::optional<BindGroupLayout>& material_layout, const char* depth_fragment_shader) {
  kd::app::World& render = app.render_app().world();
  // Each pair's plugin comes through here, so the guards keep a later pair from replacing the
  // cache and the descriptions left by earlier ones.
  if (!render.contains_resource<SpecializedOpaquePipelines>()) render.insert_resource(SpecializedOpaquePipelines{});
  if (!render.contains_resource<TelvoOpaquePipelines>()) render.insert_resource(TelvoOpaquePipelines{});
  const Device& device = render.resource<kd::render::RenderDevice>().device;
  TelvoOpaquePipeline p = make_opaque_pipeline(device, std::move(vertex_layout), vertex_shader, fragment_shader,
                                               render.resource<view::TelvoViewLayout>().layout, material_layout,
                                               depth_fragment_shader);
  // Adding the same pair again replaces its description.
  render.resource_mut<TelvoOpaquePipelines>().pipelines.insert_or_assign({mesh_type, material_type}, std::move(p));
}

}  // namespace kd_core::plugins::telvo_render::opaque_pipeline

std::size_t std::hash<kd_core::plugins::telvo_render::opaque_pipeline::TelvoOpaquePipelineKey>::operator()(
    const kd_core::plugins::telvo_render::opaque_pipeline::TelvoOpaquePipelineKey& k) const noexcept {
  std::size_t h = std::hash<const void*>{}(k.mesh_type);
  auto mix = [&h](std::size_t v) { h = h * 1000003u ^ v; };
  mix(std::hash<const void*>{}(k.material_type));
  // The added 1 keeps a blend whose packed value is 0 apart from no blend at all. Factors left out
  // of the hash can only cause collisions, which operator== then resolves.
  mix(k.blend ? (std::size_t(k.blend->color.src_factor) << 8 | std::size_t(k.blend->color.dst_factor) << 4 |
                 std::size_t(k.blend->alpha.operation)) + 1
              : 0);
  mix(k.sample_count);
  // Whole, Color and Depth contribute 0, 256 and 512, so the two draws of one text record mix in
  // different values.
  mix(std::size_t(k.coverage_draw) << 8 | std::size_t(k.topology) << 4 | std::size_t(k.polygon_mode) << 1 |
      std::size_t(k.depth_write));
  return h;
}
