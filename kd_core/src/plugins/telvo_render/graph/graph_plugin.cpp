/*
 * Wires the document views into the render app: the depth textures are prepared in
 * PrepareResources, so they exist when the graph runs, and a sub-graph holding the single view
 * node is added to the render world's graph under `TelvoRenderGraph`.
 */
#include "plugins/telvo_render/graph/graph_plugin.hpp"

#include <memory>

#include "kd/render/render_graph.hpp"
#include "plugins/telvo_render/graph/depth_texture.hpp"
#include "plugins/telvo_render/graph/node.hpp"

namespace kd_core::plugins::telvo_render::graph {

void TelvoRenderGraphPlugin::build(kd::app::App& app) {
  kd::app::SubApp& render = app.render_app();
  render.add_systems(kd::app::RenderSchedule,
                     KD_SYSTEM(prepare_telvo_depth_textures).in_set(kd::app::RenderSet::PrepareResources));
  kd::render::RenderGraph sub_graph;
  sub_graph.add_view_node(TelvoRenderNode, std::make_unique<TelvoRenderPass>());
  render.world().resource_mut<kd::render::RenderGraph>().add_sub_graph(TelvoRenderGraph, std::move(sub_graph));
}

}  // namespace kd_core::plugins::telvo_render::graph
