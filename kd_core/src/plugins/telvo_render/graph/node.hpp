#pragma once
// The document view's one render node: it turns the view's prepared draw lists
// into the picture in the view's output texture, once per view and frame.
#include "kd/render/render_graph.hpp"

namespace kd_core::plugins::telvo_render::graph {

/// The sub-graph document cameras name.
inline const kd::render::RenderSubGraph TelvoRenderGraph{"TelvoRenderGraph"};
/// The label of its one node.
inline constexpr const char* TelvoRenderNode = "TelvoRenderNode";

/// Records a document view's passes; a view missing one of its components is not drawn.
class TelvoRenderPass final : public kd::render::ViewNode {
 public:
  kd::render::NodeStatus run(const kd::render::RenderGraphContext& graph, kd::render::RenderContext& rc,
                             kd::app::Entity view, const kd::app::World& world) const override;
};

}  // namespace kd_core::plugins::telvo_render::graph
