/*
 * Prepares transparent page content for drawing: per-view draw lists, the pipelines they need and
 * the side buffers that hold their samples. The extract system copies the document's rends into
 * the render world when they change; the prepare system turns that copy into a list for each
 * camera, attaches it to the view with its fullscreen pipelines, and then sizes the side buffers
 * for the largest needs found. One set of side buffers serves all views and is split into bands of
 * rows when a whole frame exceeds what the GPU can bind. Layouts, shaders and pipeline
 * descriptions come from finish, so it must have run before the first prepare.
 */
#include "plugins/telvo_render/transparency/transparency.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "kd/assert.hpp"
#include "kd/gpu/shaders.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_target.hpp"
#include "plugins/telvo_render/camera_lists.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/opaque_pipeline.hpp"
#include "plugins/telvo_render/pipeline_warmup.hpp"
#include "plugins/telvo_render/render_step_set.hpp"
#include "plugins/telvo_render/vertex.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render::transparency {
namespace {

using namespace kd::gpu;
using kd::app::Entity;
constexpr kd::log::Target log{"kd_core::plugins::telvo_render::transparency"};

ShaderModule shader(const Device& device, const char* name) {
  return embedded_shader_module(device, name, "transparency shaders");
}

// Failure here counts as a programming error and stops at the assertion, so callers get a usable
// layout without checking.
PipelineLayout pipeline_layout(const Device& device, const char* label, std::vector<BindGroupLayout> groups) {
  auto l = device.create_pipeline_layout({label, std::move(groups)});
  KD_ASSERT(l.ok(), "transparency pipeline layouts are made from existing group layouts");
  return *l;
}

// What the prepare step keeps between frames.
struct TransparentRendsState {
  // Set when a list was built without some of its rends because their material was not prepared
  // yet. It forces a rebuild in the next frame, even if nothing else has changed by then.
  bool left_out = false;
  // The list built for each camera, reused from frame to frame until the content changes or the
  // camera goes stale.
  CameraLists<PreparedTransparentList> cameras;
};

// Does nothing while the document's rends are unchanged, so the earlier copy stays in use. A new
// copy replaces the whole resource, and the prepare step takes that change as its signal to
// rebuild the lists.
void extract_telvo_transparent_rends(kd::app::SystemContext& ctx) {
  if (!ctx.main_resource_changed<rend::TransparentRends>()) return;
  const auto& main = ctx.main_world().resource<rend::TransparentRends>();
  RenderTransparentRends copy;
  copy.rends.reserve(main.rends.size());
  for (const rend::TransparentRend& r : main.rends) {
    // One record is made per rend, in the same order, which keeps group begins and ends correctly
    // nested around their content.
    RenderTransparentRend c;
    if (const auto* g = std::get_if<rend::GeometryRend>(&r)) {
      // Typed ids become untyped ones so that a single list can hold all mesh and material types.
      // The type travels inside the id and later selects the pipeline description.
      c = {RenderTransparentRend::Kind::Geometry, rend::untyped_id(g->mesh), rend::untyped_id(g->material), g->start,
           g->end, {}, g->bounds};
    } else if (const auto* b = std::get_if<rend::BeginGroupRend>(&r)) {
      c.kind = RenderTransparentRend::Kind::BeginGroup;
      c.group = *b;
    } else {
      // Whatever is neither geometry nor a group begin is taken as a group end, so a new kind of
      // rend needs its own branch before this one.
      c.kind = RenderTransparentRend::Kind::EndGroup;
    }
    copy.rends.push_back(c);
  }
  copy.index_ranges = main.ranges;
  ctx.world().insert_resource(std::move(copy));
}

/// Side buffers made for a view once its document has transparent content: the
/// page's and one group's (a page with transparency is mostly drawn in a group).
constexpr uint32_t kLevelsMadeAhead = 2;

/// Makes (or keeps) the side buffers for `levels` nesting levels of a W x H, S-sample frame.
void update_side_buffers(kd::app::World& world, uint32_t levels, uint32_t width, uint32_t height, uint32_t samples) {
  // A frame without transparent content keeps the buffers it has: making them
  // again for the next page that has some would cost that page's first frame
  // tens of megabytes of allocation.
  if (levels == 0 || width == 0 || height == 0) return;
  auto& sb = world.resource_mut<TelvoTransparentSideBuffers>();
  const uint64_t limit = world.resource<TelvoSideBufferLimit>().bytes;
  // The number of frame rows one side buffer can hold within the limit; it equals the height when
  // the whole frame fits.
  const uint32_t rows = band_rows(width, height, samples, limit);
  if (rows == 0) {
    if (!sb.unusable_logged)
      log.error("transparent content is not drawn: one row of {} pixels at {} samples needs {} bytes of side buffer, "
                "more than the {} bytes the GPU allows",
                width, samples, uint64_t(width) * samples * kSampleBytes, limit);
    // The reset releases the buffers made for an earlier shape and clears the flag as well, so the
    // flag has to be set after it.
    sb = TelvoTransparentSideBuffers{};
    sb.unusable_logged = true;
    return;
  }
  // The band height belongs to the shape because the buffer size and the shape uniforms are
  // computed from it.
  const bool same_shape = sb.width == width && sb.height == height && sb.samples == samples && sb.band_rows == rows;
  // Levels a page needs no more are kept for the pages that will, while the view keeps its shape.
  if (same_shape) levels = std::max(levels, uint32_t(sb.buffers.size()));
  // After the line above, equal counts mean that enough buffers exist. With two buffers, a request
  // for one is raised to two and ends here, while a request for three goes on and makes only the
  // third.
  if (same_shape && sb.buffers.size() == levels) return;
  const Device& device = world.resource<kd::render::RenderDevice>().device;
  const BindGroupLayout& layout = world.resource<TelvoTransparentSideBufferLayout>().layout;
  // The new set is built aside and takes the place of the old one at the very end, because the
  // buffers, shapes and dummy that can be kept are still read from `sb` on the way.
  TelvoTransparentSideBuffers next;
  next.width = width;
  next.height = height;
  next.samples = samples;
  next.band_rows = rows;
  next.unusable_logged = sb.unusable_logged;
  // Size of one level for one band, not for the whole frame. The product starts from a 64-bit
  // width so that it cannot wrap at 32 bits, and band_rows has already kept it within the limit.
  const uint64_t bytes = uint64_t(width) * rows * samples * kSampleBytes;
  // Gives up the whole set, including buffers that could have been kept, so that a half-made set
  // is never stored.
  auto fail = [&](const std::string& what) {
    log.error("transparent content is not drawn: {}", what);
    sb = TelvoTransparentSideBuffers{};
    sb.unusable_logged = true;
  };
  // Buffers of the levels there are already are kept when the shape is unchanged;
  // new ones are cleared now, which brings their memory in before a frame draws.
  std::optional<CommandEncoder> clears;
  for (uint32_t i = 0; i < levels; ++i) {
    if (same_shape && i < sb.buffers.size()) {
      next.buffers.push_back(sb.buffers[i]);
      continue;
    }
    auto b = device.create_buffer(
        {"TelvoTransparentSideBuffer", bytes, BufferUsage::STORAGE | BufferUsage::COPY_DST | BufferUsage::COPY_SRC, false});
    if (!b) return fail("a side buffer of " + std::to_string(bytes) + " bytes could not be made: " + b.error().message);
    // The encoder is made with the first new buffer; when all buffers are kept there is nothing to
    // clear or submit.
    if (!clears) clears = device.create_command_encoder("TelvoSideBufferClear");
    clears->clear_buffer(*b);
    next.buffers.push_back(*b);
  }
  if (same_shape && sb.dummy_buffer) {
    next.dummy_buffer = sb.dummy_buffer;
  } else {
    // Two zero words, so that a bind group with the side-buffer layout can be made without a real
    // level behind it.
    const std::array<uint32_t, 2> zero{0, 0};
    auto d = device.create_buffer_init("TelvoTransparentDummyBuffer", BufferUsage::STORAGE | BufferUsage::COPY_SRC,
                                       std::as_bytes(std::span(zero)));
    if (!d) return fail("the dummy side buffer could not be made: " + d.error().message);
    next.dummy_buffer = *d;
  }
  // Cuts the frame into bands from the top; the last may be shorter. A height of 1,080 with 400
  // rows a band gives bands starting at 0, 400 and 800 with 400, 400 and 280 rows.
  for (uint32_t first = 0; first < height; first += rows) {
    TelvoTransparentSideBuffers::Band band;
    band.first_row = first;
    band.rows = std::min(rows, height - first);
    // The size of `next.bands` is the index of the band being made. Its uniform holds nothing but
    // shape values and the first row, so it can be taken over unchanged while the shape is the
    // same.
    if (same_shape && next.bands.size() < sb.bands.size()) {
      band.shape = sb.bands[next.bands.size()].shape;
    } else {
      // Passes the full band height even for a shorter last band: in the example above, the
      // 280-row band still says 400. These four words fill the 16 bytes that the layout and the
      // binding below ask for.
      const std::array<uint32_t, 4> shape{width, rows, samples, first};
      auto s = device.create_buffer_init("TelvoTransparentShapeBuffer", BufferUsage::UNIFORM,
                                         std::as_bytes(std::span(shape)));
      if (!s) return fail("a side-buffer shape could not be made: " + s.error().message);
      band.shape = *s;
    }
    // Binding 0 is the band's shape and binding 1 the whole samples buffer, matching the two
    // entries of the layout made in finish.
    auto group = [&](const Buffer& samples_buffer, const char* label) {
      return device.create_bind_group(
          {label, layout, {{0, BufferBinding{band.shape, 0, 16}}, {1, BufferBinding{samples_buffer, 0, {}}}}});
    };
    // Entry i of `levels` is nesting level i. All bands refer to the same buffers and differ only
    // in their shape uniform, which is why memory grows with the levels but not with the bands.
    // The groups are made anew even for buffers that were kept.
    for (const Buffer& b : next.buffers) {
      auto g = group(b, "TelvoTransparentSideBufferBindGroup");
      if (!g) return fail("a side-buffer bind group could not be made: " + g.error().message);
      band.levels.push_back(*g);
    }
    auto g = group(next.dummy_buffer, "TelvoTransparentDummyBufferBindGroup");
    if (!g) return fail("the dummy bind group could not be made: " + g.error().message);
    band.dummy = *g;
    next.bands.push_back(std::move(band));
  }
  if (clears) {
    // Not needed for what is drawn (every pass writes before it reads): a failure only costs time.
    auto commands = clears->finish();
    if (!commands) log.warn("side buffers not cleared ahead: {}", commands.error().message);
    else if (auto sent = world.resource<kd::render::RenderQueue>().queue.submit({*commands}); !sent)
      log.warn("side buffers not cleared ahead: {}", sent.error().message);
  }
  sb = std::move(next);
}

// Works in three stages: request pipelines ahead for the kinds of content the document is known to
// have, rebuild the lists of cameras that need it, and gather the side-buffer needs of all views.
// Components and side buffers are updated only after the last view, when those needs are complete.
void prepare_telvo_transparent_rends(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& state = world.resource_mut<TransparentRendsState>();
  const auto& rends = world.resource<RenderTransparentRends>();
  const auto& lookup = world.resource<material::TelvoMaterialLookup>();
  // Reads the flag of the previous frame, so it has to come before the reset on the next line. A
  // material that becomes ready later is picked up this way.
  const bool changed = ctx.resource_changed<RenderTransparentRends>() || lookup.any_changed(ctx) || state.left_out;
  state.left_out = false;
  state.cameras.begin_frame();
  auto& cache = world.resource_mut<kd::render::PipelineCache>();
  auto& geometry = world.resource_mut<SpecializedTransparentPipelines>();
  auto& fullscreen = world.resource_mut<SpecializedFullscreenPipelines>();
  auto& side_output = world.resource_mut<SpecializedSideBufferOutputPipelines>();
  auto& warm = world.resource_mut<warmup::PipelineWarmup>();
  const auto& side_output_description = world.resource<TelvoSideBufferOutputPipeline>();
  const auto& descriptions = world.resource<TelvoTransparentPipelines>();
  const auto& fullscreen_description = world.resource<TelvoTransparentFullscreenPipelines>();
  // Maxima over all views, because they share one set of side buffers: views of 1,920 x 1,080 and
  // 800 x 1,200 lead to 1,920 x 1,200.
  uint32_t width = 0, height = 0, samples = 1, levels = 0;
  // Gathered first and inserted after the loop, since adding components while the query walks the
  // entities could move them under it.
  std::vector<std::tuple<Entity, PreparedTransparentRends, TelvoTransparentViewPipelines>> inserts;
  // The sample count is the view's own and hides the outer maximum of the same name, which is
  // meant for the side buffers alone.
  auto fullscreen_ids = [&](Entity view, uint32_t samples) {
    auto id = [&](FullscreenPass pass) { return fullscreen.specialize(cache, fullscreen_description, {pass, samples}); };
    // The output pass reads side buffer 0 into the view's output, or a screenshot's (rgba8unorm).
    auto output = [&](TextureFormat format) {
      warm.request({side_output.specialize(cache, side_output_description, uint64_t(format)),
                    warmup::WarmPass::SideBufferOutput, samples, nullptr, format});
    };
    // Output pipelines depend on the target's format. The screenshot format is requested for each
    // view, the view's own format when it has a target.
    output(TextureFormat::rgba8unorm);
    if (const auto* target = world.get<kd::render::ViewTarget>(view)) output(target->out_texture_format());
    // The ids are given by position, so their order must follow the fields of
    // TelvoTransparentViewPipelines.
    return TelvoTransparentViewPipelines{id(FullscreenPass::TextureToBuffer), id(FullscreenPass::BufferToTexture),
                                         id(FullscreenPass::GroupInit), id(FullscreenPass::GroupBlendback),
                                         id(FullscreenPass::GroupBlendbackNormal)};
  };
  // The pages' transparent kinds and the passes they need are compiled for
  // every view as soon as they are known, before a page shows them.
  const auto* kinds = world.get_resource<rend::DocumentDrawKinds>();
  const bool kinds_changed = kinds && ctx.resource_changed<rend::DocumentDrawKinds>();
  for (auto [view, camera] : std::as_const(world).query<kd::render::ExtractedCamera>()) {
    auto& built = state.cameras.visit(camera);
    // Must stay ahead of the list rebuild below: that one records the sample count, after which a
    // camera might no longer count as stale and its pipelines would not be requested.
    if (kinds && !kinds->transparent.empty() && (kinds_changed || built.stale_for(camera))) {
      const uint32_t samples = camera.sample_count;
      // Each kind with a description asks for two pipelines, the full one and the normal-only one,
      // so three such kinds make six requests. Kinds without a description are passed over here,
      // while the list rebuild asserts that there is one.
      for (const rend::DrawKind& k : kinds->transparent)
        if (const TelvoTransparentPipeline* d = descriptions.get(k.mesh, k.material))
          for (bool normal_only : {false, true})
            warm.request({geometry.specialize(cache, *d, {k.mesh, k.material, samples, k.topology, k.polygon_mode, normal_only}),
                          warmup::WarmPass::TransparentGeometry, samples, k.material});
      const TelvoTransparentViewPipelines ids = fullscreen_ids(view, samples);
      warm.request({ids.texture_to_buffer, warmup::WarmPass::TextureToBuffer, samples});
      warm.request({ids.buffer_to_texture, warmup::WarmPass::BufferToTexture, samples});
      warm.request({ids.group_init, warmup::WarmPass::GroupInit, samples});
      warm.request({ids.group_blendback, warmup::WarmPass::GroupBlendback, samples});
      // Requested under the same warm-up pass as the plain blendback: the two pipelines have the
      // same groups and colour target and differ in their fragment shader and label.
      warm.request({ids.group_blendback_normal, warmup::WarmPass::GroupBlendback, samples});
    }
    if (changed || built.stale_for(camera)) {
      // Gives nothing for a rend whose material is not prepared yet, which is an expected state
      // during loading. A material that is prepared but has no pipeline description means its kind
      // was not registered in finish, and that stops at the assertion.
      auto pipeline_of = [&](const RenderTransparentRend& r) -> std::optional<kd::render::CachedPipelineId> {
        const material::PreparedTelvoMaterial* m = lookup.get(world, r.material);
        if (m == nullptr) return std::nullopt;
        const TelvoTransparentPipeline* d = descriptions.get(r.mesh.type, r.material.type);
        KD_ASSERT(d != nullptr, "Transparent pipeline should exist before preparation of rends");
        // Topology and polygon mode come from the prepared material, since one mesh and material
        // type can be drawn in several ways.
        return geometry.specialize(cache, *d,
                                   {r.mesh.type, r.material.type, camera.sample_count, m->topology, m->polygon_mode});
      };
      bool left_out = false;
      PreparedTransparentList list = prepare_list(rends, pipeline_of, left_out);
      list.left_out = left_out;
      // Adds the normal-only variant to each geometry entry, as the callback above returns a
      // single pipeline. Group entries have neither mesh nor material and are skipped.
      for (PreparedTransparentRend& e : list.rends) {
        if (e.kind != PreparedTransparentRend::Kind::Geometry) continue;
        const material::PreparedTelvoMaterial* m = lookup.get(world, e.material);
        const TelvoTransparentPipeline* d = descriptions.get(e.mesh.type, e.material.type);
        if (m && d)
          e.normal_pipeline = geometry.specialize(
              cache, *d, {e.mesh.type, e.material.type, camera.sample_count, m->topology, m->polygon_mode, true});
      }
      // The view's component shares this list instead of copying it. It is const, and a rebuild
      // makes a new one, so a list already handed out does not change.
      built.list = std::make_shared<const PreparedTransparentList>(std::move(list));
      built.sample_count = camera.sample_count;
      // Gathered over all cameras: one incomplete list makes the next frame rebuild the lists of
      // all of them.
      state.left_out = state.left_out || left_out;
    }
    if (kinds && !kinds->transparent.empty()) {
      // Made before a page needs them, so that the first transparent page shown
      // does not spend its first frame making and first touching tens of megabytes.
      levels = std::max(levels, kLevelsMadeAhead);
      width = std::max(width, camera.physical_target_size.x);
      height = std::max(height, camera.physical_target_size.y);
      samples = std::max(samples, camera.sample_count);
    }
    // A view with nothing transparent gets no components in this frame and adds no needs beyond
    // the buffers made ahead.
    if (built.list->rends.empty()) continue;
    // Deeper nesting in one view raises the number of levels for all: needs of 1 and 3 give 3
    // levels.
    levels = std::max(levels, built.list->side_buffers);
    width = std::max(width, camera.physical_target_size.x);
    height = std::max(height, camera.physical_target_size.y);
    samples = std::max(samples, camera.sample_count);
    // Looked up every frame for the view's own sample count.
    inserts.emplace_back(view, PreparedTransparentRends{built.list}, fullscreen_ids(view, camera.sample_count));
  }
  state.cameras.end_frame();
  for (auto& [view, list, pipelines] : inserts) {
    world.insert(view, std::move(list));
    world.insert(view, pipelines);
  }
  // Comes last because it needs the maxima of all views. With no levels asked for, it leaves the
  // existing buffers alone.
  update_side_buffers(world, levels, width, height, samples);
}

}  // namespace

// Packs a group's settings into one word: alpha in bits 0 to 23, blend mode in 24 to 27, knockout
// in 28, isolated in 29. Alpha is scaled by 2^23, so 1.0 becomes 0x800000 and still fits below the
// mode. Alpha 0.5, mode 3, isolated and without knockout gives 0x400000 + 0x3000000 + 0x20000000 =
// 0x23400000.
uint32_t group_word(float alpha, uint8_t blend_mode, bool enclosing_knockout, bool isolated) {
  // NaN has to be caught first: clamp would let it through, and converting it to an integer is
  // undefined.
  const float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
  return uint32_t(a * 8388608.0f) | uint32_t(blend_mode & 0xF) << 24 | uint32_t(enclosing_knockout) << 28 |
         uint32_t(isolated) << 29;
}

// Rounds down to whole rows: with rows of 1,000 bytes, a limit of 300,500 and a height of 1,080,
// the result is 300. It is 0 when not even one row fits, which the caller takes as unusable. An
// empty row gives the full height and avoids a division by zero.
uint32_t band_rows(uint32_t width, uint32_t height, uint32_t samples, uint64_t limit) {
  const uint64_t row = uint64_t(width) * samples * kSampleBytes;
  if (row == 0) return height;
  return uint32_t(std::min<uint64_t>(height, limit / row));
}

// Describes the pipeline that draws one kind of transparent geometry. The colour target is
// declared with write mask 0, so the fragment shader's results go to the bound side buffers and
// not to the attachment.
RenderPipelineDescriptor TelvoTransparentPipeline::specialize(const Key& key) const {
  // Index 1 is the single-sampled variant and 0 the multisampled one; the shader and layout arrays
  // are filled in the same order.
  const size_t single = key.samples == 1 ? 1 : 0;
  RenderPipelineDescriptor d;
  d.label = "TelvoTransparentPipeline";
  d.layout = layout[single];
  d.vertex = {vertex_shader, "main", {vertex_layout}};
  // Topology and polygon mode are carried over by number, so the key's enums must keep the same
  // values as the GPU library's.
  d.primitive.topology = PrimitiveTopology(uint8_t(key.topology));
  d.primitive.polygon_mode = PolygonMode(uint8_t(key.polygon_mode));
  d.primitive.front_face = FrontFace::ccw;
  d.primitive.cull_mode = CullMode::none;
  d.multisample.count = key.samples;
  d.fragment = FragmentState{key.normal_only ? normal_fragment_shader[single] : fragment_shader[single], "main",
                             {ColorTargetState{TextureFormat::rgba8unorm, {}, 0}}};
  return d;
}

// Describes the passes that cover the whole target. They take no vertex buffers, and of the passes
// with a colour target only BufferToTexture writes to it; the others leave their result in a side
// buffer.
RenderPipelineDescriptor TelvoTransparentFullscreenPipelines::specialize(const Key& key) const {
  const size_t pass = size_t(key.pass), single = key.samples == 1 ? 1 : 0;
  // Indexed by the pass number, so the order must follow FullscreenPass, as must the shader table
  // in finish.
  static constexpr const char* labels[] = {"TelvoTextureToBufferPipeline", "TelvoBufferToTexturePipeline",
                                           "TelvoGroupInitPipeline", "TelvoGroupBlendbackPipeline",
                                           "TelvoGroupBlendbackNormalPipeline"};
  RenderPipelineDescriptor d;
  d.label = labels[pass];
  d.layout = layout[pass][single];
  d.vertex = {vertex_shader, "main", {}};
  d.primitive.front_face = FrontFace::ccw;
  d.primitive.cull_mode = CullMode::none;
  d.multisample.count = key.samples;
  if (key.pass == FullscreenPass::TextureToBuffer) {
    // Only the depth texture is attached (its first use in the frame clears it); every fragment passes.
    d.depth_stencil = DepthStencilState{};
    d.fragment = FragmentState{fragment_shader[pass][single], "main", {}};
  } else {
    const uint32_t writes = key.pass == FullscreenPass::BufferToTexture ? ColorWrites::ALL : 0;
    d.fragment =
        FragmentState{fragment_shader[pass][single], "main", {ColorTargetState{TextureFormat::rgba8unorm, {}, writes}}};
  }
  return d;
}

// The key is simply the number of the target's format, which has to fit in 8 bits. An sRGB target
// encodes what is written to it, so it needs a different fragment shader from a linear one.
RenderPipelineDescriptor TelvoSideBufferOutputPipeline::specialize(const Key& key) const {
  const auto format = TextureFormat(uint8_t(key));
  RenderPipelineDescriptor d;
  d.label = "TelvoSideBufferOutputPipeline";
  d.layout = layout;
  d.vertex = {vertex, "main", {}};
  d.primitive = PrimitiveState{};
  d.multisample = MultisampleState{};
  d.fragment = FragmentState{is_srgb_format(format) ? srgb_fragment : linear_fragment, "main",
                             {ColorTargetState{format, std::nullopt, ColorWrites::ALL}}};
  return d;
}

// Registers the description for one pair of mesh and material types. The four fragment shaders are
// expected as multisampled, single-sampled, then the same two for the normal-only variant. The
// side-buffer and depth layouts must already be in the render world.
void add_transparent_pipeline(kd::app::App& app, kd::app::TypeKey mesh_type, kd::app::TypeKey material_type,
                              VertexBufferLayout vertex_layout, const char* vertex_shader,
                              std::array<const char*, 4> fragment_shaders,
                              const std::optional<BindGroupLayout>& material_layout) {
  kd::app::World& render = app.render_app().world();
  const Device& device = render.resource<kd::render::RenderDevice>().device;
  const BindGroupLayout& side = render.resource<TelvoTransparentSideBufferLayout>().layout;
  const auto& depth = render.resource<view::TelvoViewAndDepthLayout>();
  TelvoTransparentPipeline p;
  p.vertex_layout = std::move(vertex_layout);
  p.vertex_shader = shader(device, vertex_shader);
  for (size_t single = 0; single < 2; ++single) {
    p.fragment_shader[single] = shader(device, fragment_shaders[single]);
    p.normal_fragment_shader[single] = shader(device, fragment_shaders[2 + single]);
    // Group 0 is the depth view, 1 and 2 are side buffers and 3 is the material, if it has a
    // layout. The layout made for 4 samples serves every count other than 1, since specialize uses
    // slot 0 for all of those.
    std::vector<BindGroupLayout> groups{depth.for_samples(single == 0 ? 4 : 1), side, side};
    if (material_layout) groups.push_back(*material_layout);
    p.layout[single] = pipeline_layout(device, "TelvoTransparentPipelineLayout", std::move(groups));
  }
  // Registering the same pair again replaces the earlier description.
  render.resource_mut<TelvoTransparentPipelines>().pipelines.insert_or_assign({mesh_type, material_type}, std::move(p));
}

void TelvoTransparencyPlugin::build(kd::app::App& app) {
  // Rends the document side has already put in place are kept.
  if (!app.world().contains_resource<rend::TransparentRends>()) app.insert_resource(rend::TransparentRends{});
  kd::app::SubApp& render = app.render_app();
  render.init_resource<RenderTransparentRends>();
  render.init_resource<TransparentRendsState>();
  render.init_resource<warmup::PipelineWarmup>();
  render.init_resource<TelvoTransparentSideBuffers>();
  render.init_resource<TelvoTransparentPipelines>();
  render.init_resource<SpecializedTransparentPipelines>();
  render.init_resource<SpecializedFullscreenPipelines>();
  render.init_resource<SpecializedSideBufferOutputPipelines>();
  // The lookup is shared with other plugins, and inserting a new one over it would lose what they
  // have registered.
  if (!render.world().contains_resource<material::TelvoMaterialLookup>())
    render.insert_resource(material::TelvoMaterialLookup{});
  render.add_systems(kd::app::ExtractSchedule,
                     kd::app::system("extract_telvo_transparent_rends", extract_telvo_transparent_rends));
  // Ordered after materials and meshes so that those prepared in this frame are found; otherwise
  // their rends would be left out and appear a frame late.
  render.add_systems(kd::app::RenderSchedule,
                     kd::app::system("prepare_telvo_transparent_rends", prepare_telvo_transparent_rends)
                         .in_set(RenderStepSet::Enqueue)
                         .after(RenderStepSet::PrepareMaterials)
                         .after(RenderStepSet::PrepareMeshes));
}

// The side-buffer layout goes into the render world first, since add_transparent_pipeline reads it
// from there. The fixed passes follow, then one description for each kind of blend material.
void TelvoTransparencyPlugin::finish(kd::app::App& app) {
  kd::app::World& render = app.render_app().world();
  const Device& device = render.resource<kd::render::RenderDevice>().device;
  // Binding 0 is the shape uniform of four 32-bit words, binding 1 the samples, with room for at
  // least one sample.
  auto side = device.create_bind_group_layout(
      {"TelvoTransparentSideBufferBindGroupLayout",
       {BindGroupLayoutEntry::make_buffer(0, ShaderStage::FRAGMENT, BufferBindingType::uniform, false, 16),
        BindGroupLayoutEntry::make_buffer(1, ShaderStage::FRAGMENT, BufferBindingType::storage, false, kSampleBytes)}});
  KD_ASSERT(side.ok(), "the side-buffer layout is made from fixed entries");
  app.insert_resource(TelvoTransparentSideBufferLayout{*side});
  render.insert_resource(TelvoTransparentSideBufferLayout{*side});
  const Limits& limits = device.limits();
  // A side buffer is both created and bound as a whole, so the smaller of the two device limits
  // counts. A limit that is already there is kept; a lower one makes the frame split into more
  // bands.
  if (!render.contains_resource<TelvoSideBufferLimit>())
    render.insert_resource(TelvoSideBufferLimit{std::min<uint64_t>(limits.max_storage_buffer_binding_size,
                                                                   limits.max_buffer_size)});

  const auto& target = render.resource<view::TelvoViewTargetLayout>();
  TelvoTransparentFullscreenPipelines f;
  f.vertex_shader = shader(device, "transparent_fullscreen.vert");
  // Rows follow FullscreenPass, columns are multisampled and single-sampled. Only the first pass
  // reads a texture, whose shader type depends on multisampling, so the others name the same
  // shader twice.
  const char* fragments[kFullscreenPasses][2] = {{"blit_texture_to_buffer.frag", "blit_texture_to_buffer_single.frag"},
                                                 {"blit_buffer_to_texture.frag", "blit_buffer_to_texture.frag"},
                                                 {"group_init.frag", "group_init.frag"},
                                                 {"group_blendback.frag", "group_blendback.frag"},
                                                 {"group_blendback_normal.frag", "group_blendback_normal.frag"}};
  for (size_t pass = 0; pass < kFullscreenPasses; ++pass)
    for (size_t single = 0; single < 2; ++single) {
      f.fragment_shader[pass][single] = shader(device, fragments[pass][single]);
      // Every pass has one side buffer as group 0. TextureToBuffer adds the view target as group
      // 1, GroupInit a second side buffer, and the two blendbacks a second and a third;
      // BufferToTexture needs no more.
      std::vector<BindGroupLayout> groups{*side};
      if (pass == size_t(FullscreenPass::TextureToBuffer))
        groups.push_back(target.for_samples(single == 0 ? 4 : 1));
      if (pass == size_t(FullscreenPass::GroupInit)) groups.push_back(*side);
      if (pass == size_t(FullscreenPass::GroupBlendback) || pass == size_t(FullscreenPass::GroupBlendbackNormal))
        groups.insert(groups.end(), {*side, *side});
      f.layout[pass][single] = pipeline_layout(device, "TelvoTransparentFullscreenPipelineLayout", std::move(groups));
    }
  render.insert_resource(std::move(f));
  render.insert_resource(TelvoSideBufferOutputPipeline{
      shader(device, "output_texture.vert"), shader(device, "side_buffer_output_linear.frag"),
      shader(device, "side_buffer_output_srgb.frag"),
      pipeline_layout(device, "TelvoSideBufferOutputPipelineLayout", {*side})});

  // Vertex colours need no material bind group, so this kind is registered without a check for a
  // layout.
  add_transparent_pipeline(app, kd::app::type_key<mesh::TelvoMesh<vertex::ColorVertex>>(),
                           kd::app::type_key<material::TelvoBlendVertexColorMaterial>(),
                           opaque_pipeline::vertex_layout<vertex::ColorVertex>(), "blend_vertex_color.vert",
                           {"blend_vertex_color.frag", "blend_vertex_color_single.frag", "blend_vertex_color_normal.frag",
                            "blend_vertex_color_single_normal.frag"}, std::nullopt);
  // Images and text, where their material kinds are registered (their layouts exist by now).
  const auto image_mesh = kd::app::type_key<mesh::TelvoMesh<vertex::ImageVertex>>();
  // Without the layout this kind gets no description, and warm-up then passes it over.
  if (const auto* l = render.get_resource<material::TelvoMaterialLayout<material::TelvoBlendImageMaterial>>())
    add_transparent_pipeline(app, image_mesh, kd::app::type_key<material::TelvoBlendImageMaterial>(),
                             opaque_pipeline::vertex_layout<vertex::ImageVertex>(), "blend_image.vert",
                             {"blend_image.frag", "blend_image_single.frag", "blend_image_normal.frag",
                              "blend_image_single_normal.frag"}, l->layout);
  // Text has the same vertex format as images and shares their vertex shader; only the fragment
  // shaders differ.
  if (const auto* l = render.get_resource<material::TelvoMaterialLayout<material::TelvoBlendMsdfMaterial>>())
    add_transparent_pipeline(app, image_mesh, kd::app::type_key<material::TelvoBlendMsdfMaterial>(),
                             opaque_pipeline::vertex_layout<vertex::ImageVertex>(), "blend_image.vert",
                             {"blend_msdf.frag", "blend_msdf_single.frag", "blend_msdf_normal.frag", "blend_msdf_single_normal.frag"}, l->layout);
}

}  // namespace kd_core::plugins::telvo_render::transparency

// Mixes the two type keys and then one packed word: normal_only in bit 0, polygon mode from bit 1,
// topology from bit 4, samples from bit 8. With 4 samples, topology 3, polygon mode 0 and
// normal_only set, that word is 1,024 + 48 + 1 = 1,073. A field added to the key should be mixed
// in here as well, or keys differing only in it will collide.
std::size_t std::hash<kd_core::plugins::telvo_render::transparency::TelvoTransparentPipelineKey>::operator()(
    const kd_core::plugins::telvo_render::transparency::TelvoTransparentPipelineKey& k) const noexcept {
  std::size_t h = std::hash<const void*>{}(k.mesh_type);
  h = h * 1000003u ^ std::hash<const void*>{}(k.material_type);
  h = h * 1000003u ^ (std::size_t(k.samples) << 8 | std::size_t(k.topology) << 4 | std::size_t(k.polygon_mode) << 1 |
                      std::size_t(k.normal_only));
  return h;
}
