/*
 * Ties a camera's flag to redraw requests in the main world and to a pipeline id on the view in
 * the render world. Building the plugin registers one system for each world; finishing it makes
 * the layouts and shader modules, which need the render device and the view layouts to exist as
 * resources. The prepare system reads those results every frame a view is flagged, so it depends
 * on finish having run.
 */
#include "plugins/telvo_render/kokoro/kokoro.hpp"

#include <tuple>
#include <vector>

#include "kd/assert.hpp"
#include "kd/gpu/shaders.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/specialized_pipelines.hpp"
#include "kd/render/view_target.hpp"
#include "kd/window/events.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render::kokoro {
namespace {

using namespace kd::gpu;
using KokoroPipelines = kd::render::SpecializedRenderPipelines<TelvoKokoroPipeline>;

ShaderModule shader(const Device& device, const char* name) {
  return embedded_shader_module(device, name, "the effect's shaders");
}

}  // namespace

RenderPipelineDescriptor TelvoKokoroPipeline::specialize(const Key& samples) const {
  RenderPipelineDescriptor d;
  d.label = "TelvoKokoroPipeline";
  // The sample count picks the layout here and the fragment shader below by the same test, because
  // the shader's group 1 texture must match the layout: 4 takes the multisampled pair, 1 the
  // single-sample pair.
  d.layout = samples > 1 ? layout : single_sample_layout;
  d.vertex = {vertex, "main", {}};
  d.primitive = PrimitiveState{};
  d.primitive.topology = PrimitiveTopology::triangle_strip;
  d.multisample.count = samples;
  d.fragment = FragmentState{samples > 1 ? fragment : single_sample_fragment, "main", {ColorTargetState{TextureFormat::rgba8unorm, std::nullopt, ColorWrites::ALL}}};
  return d;
}

uint32_t kokoro_time_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  // Without this check a negative difference would turn into a huge unsigned count.
  if (now <= start) return 0;
  const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  // Keeps the low 32 bits, so the clock wraps after about 49.7 days: 4294967297 ms gives 1.
  const uint32_t t = uint32_t(ms & 0xFFFFFFFFu);
  return t == 0xFFFFFFFFu ? 0xFFFFFFFEu : t;
}

void force_redraw_if_kokoro(kd::app::SystemContext& ctx) {
  for (auto [entity, effects] : std::as_const(ctx.world()).query<camera_effects::TelvoCameraEffects>()) {
    if (effects.kokoro) {
      ctx.send_event(kd::window::RequestRedraw{});
      return;  // one request, however many cameras
    }
  }
}

void prepare_pipeline(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  // Views are gathered first, so that no component is inserted while the query is still iterating.
  std::vector<std::tuple<kd::app::Entity, uint32_t>> flagged;
  for (auto [entity, target, effects] :
       std::as_const(world).query<kd::render::ViewTarget, camera_effects::TelvoCameraEffects>())
    if (effects.kokoro) flagged.emplace_back(entity, target.sample_count());
  // An id inserted earlier stays on its view after the flag clears, so its presence alone does not
  // mean the effect is on.
  if (flagged.empty()) return;
  auto& cache = world.resource_mut<kd::render::PipelineCache>();
  auto& pipelines = world.resource_mut<KokoroPipelines>();
  const auto& pipeline = world.resource<TelvoKokoroPipeline>();
  for (auto [entity, samples] : flagged)
    world.insert(entity, TelvoKokoroPipelineId{pipelines.specialize(cache, pipeline, samples)});
}

void TelvoKokoroPlugin::build(kd::app::App& app) {
  app.add_event<kd::window::RequestRedraw>();
  app.add_systems(kd::app::Last, KD_SYSTEM(force_redraw_if_kokoro));
  app.render_app().insert_resource(TelvoKokoroStartTime{});
  app.render_app().add_systems(kd::app::RenderSchedule, KD_SYSTEM(prepare_pipeline).in_set(kd::app::RenderSet::Prepare));
}

void TelvoKokoroPlugin::finish(kd::app::App& app) {
  kd::app::SubApp& render = app.render_app();
  kd::app::World& world = render.world();
  // A pipeline resource that already exists is kept, and no layouts or shaders are made again.
  if (!world.get_resource<TelvoKokoroPipeline>()) {
    const Device& device = world.resource<kd::render::RenderDevice>().device;
    const BindGroupLayout& view_layout = world.resource<view::TelvoViewLayout>().layout;
    const auto& target_layouts = world.resource<view::TelvoViewTargetLayout>();
    auto layout = device.create_pipeline_layout({"TelvoKokoroPipelineLayout", {view_layout, target_layouts.layout}});
    auto single = device.create_pipeline_layout(
        {"TelvoKokoroPipelineLayout", {view_layout, target_layouts.single_sample_layout}});
    // Must come before both results are dereferenced below.
    KD_ASSERT(layout.ok() && single.ok(), "the effect's pipeline layouts have two fixed groups");
    render.insert_resource(TelvoKokoroPipeline{view_layout, *layout, *single, shader(device, "kokoro.vert"),
                                               shader(device, "kokoro.frag"), shader(device, "kokoro_single.frag")});
  }
  if (!world.get_resource<KokoroPipelines>()) render.insert_resource(KokoroPipelines{});
}

}  // namespace kd_core::plugins::telvo_render::kokoro
