#pragma once
// The render graph: named sub-graphs of nodes that record GPU work.
//
// `RenderGraph` is a render-world resource. Plugins add sub-graphs to it, each
// holding nodes run in the order their edges give (insertion order otherwise).
// Every frame, in `RenderSet::Render`, the framework runs each extracted view's
// camera sub-graph once for that view, views in camera order, each into a
// command encoder of its own, and submits them all at once. A `ViewNode` is a
// node that draws one view: it gets the render world (read-only), the view
// entity and the `RenderContext` whose encoder it records into:
//
//   struct DocumentPass final : ViewNode {
//     NodeStatus run(const RenderGraphContext&, RenderContext& rc, app::Entity view,
//                    const app::World& world) const override {
//       const ViewTarget* vt = world.get<ViewTarget>(view);
//       if (vt == nullptr) return kd::Unit{};   // not ready this frame: nothing to draw
//       auto pass = rc.command_encoder().begin_render_pass({"DocumentPass", {vt->get_color_attachment()}, {}});
//       ...
//       return kd::Unit{};
//     }
//   };
//   RenderGraph doc;
//   doc.add_view_node("DocumentNode", std::make_unique<DocumentPass>());
//   world.resource_mut<RenderGraph>().add_sub_graph(RenderSubGraph{"Document"}, std::move(doc));
//   // a camera with render_graph = {"Document"} is now drawn by DocumentPass
//
// A node's error is returned, not thrown: the framework logs it with the
// sub-graph, node and view, drops the rest of that view's commands for the
// frame, and goes on with the next view. A view whose sub-graph does not exist
// is logged once per name. A render step that needs a view drawn again within
// the frame (screenshot tiles) calls `update` and then `run_sub_graph` itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/camera.hpp"
#include "kd/result.hpp"

namespace kd::render {

/// Why a node or a graph run failed.
struct RenderGraphError {
  std::string message;
};
using NodeStatus = kd::Status<RenderGraphError>;

/// The device and the command encoder a graph run records into; the encoder is
/// made on first use.
class RenderContext {
 public:
  explicit RenderContext(gpu::Device device, std::string label = "RenderGraph")
      : device_(std::move(device)), label_(std::move(label)) {}
  const gpu::Device& device() const { return device_; }
  gpu::CommandEncoder& command_encoder();
  bool has_commands() const { return encoder_.has_value(); }
  /// Ends recording: the command buffers to submit (none when nothing was recorded).
  gpu::GpuResult<std::vector<gpu::CommandBuffer>> finish();

 private:
  gpu::Device device_;
  std::string label_;
  std::optional<gpu::CommandEncoder> encoder_;
};

/// Where a node runs: the sub-graph and, for a view run, the view entity.
struct RenderGraphContext {
  RenderSubGraph sub_graph;
  std::optional<app::Entity> view_entity;
};

/// A step of a graph.
class Node {
 public:
  virtual ~Node() = default;
  /// Once per frame before the graph runs, with the render world writable.
  virtual void update(app::World&) {}
  virtual NodeStatus run(const RenderGraphContext& graph, RenderContext& rc, const app::World& world) const = 0;
};

/// A node that draws one view.
class ViewNode {
 public:
  virtual ~ViewNode() = default;
  virtual void update(app::World&) {}
  virtual NodeStatus run(const RenderGraphContext& graph, RenderContext& rc, app::Entity view,
                         const app::World& world) const = 0;
};

/// Nodes, their order, and named sub-graphs (a render-world resource as the root).
class RenderGraph {
 public:
  RenderGraph() = default;
  RenderGraph(RenderGraph&&) noexcept = default;
  RenderGraph& operator=(RenderGraph&&) noexcept = default;

  /// Adds a node; a label used twice is a programming error (panic).
  void add_node(std::string label, std::unique_ptr<Node> node);
  /// Adds a view node (run with the graph's view entity; a run without one is an error).
  void add_view_node(std::string label, std::unique_ptr<ViewNode> node);
  /// `before` runs before `after`; an unknown label or a cycle panics with the names.
  void add_node_edge(const std::string& before, const std::string& after);
  bool has_node(const std::string& label) const;
  /// Node labels in run order.
  std::vector<std::string> node_order() const;

  /// Adds (or replaces) a sub-graph.
  void add_sub_graph(RenderSubGraph label, RenderGraph graph);
  RenderGraph* get_sub_graph_mut(const RenderSubGraph& label);
  const RenderGraph* get_sub_graph(const RenderSubGraph& label) const;

  /// Every node's per-frame update, sub-graphs included.
  void update(app::World& world);
  /// Runs this graph's nodes in order; stops at the first error, which names the node.
  NodeStatus run(const RenderGraphContext& graph, RenderContext& rc, const app::World& world) const;
  /// Runs a sub-graph for a view (an error when no sub-graph has that name).
  NodeStatus run_sub_graph(const RenderSubGraph& label, app::Entity view, RenderContext& rc,
                           const app::World& world) const;

 private:
  struct Entry {
    std::string label;
    std::unique_ptr<Node> node;
  };
  std::size_t index_of(const std::string& label) const;
  void sort();
  std::vector<Entry> nodes_;
  std::vector<std::pair<std::size_t, std::size_t>> edges_;
  std::vector<std::size_t> order_;
  std::vector<std::pair<RenderSubGraph, std::unique_ptr<RenderGraph>>> sub_graphs_;
};

/// Runs the per-frame update of every node of the world's `RenderGraph` (the
/// framework does it before its own run; a render step running sub-graphs
/// earlier in the frame calls it first).
void update_render_graph(app::World& world);

/// The framework's per-frame graph run (in `RenderSet::Render`); order render
/// steps that must come before it (screenshots) against this set.
inline const app::SystemSet RunRenderGraphSet{"RunRenderGraph"};

/// Adds the root `RenderGraph` and its per-frame run. Needs `RenderPlugin`.
class RenderGraphPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override;
};

}  // namespace kd::render
