/*
 * Runs render nodes in dependency order and submits the commands they record. Adding a node or an
 * edge recomputes the order, so a run just walks a finished list. In a frame the nodes are first
 * updated with a writable world, then the root graph runs, then one sub-graph per extracted
 * camera, against a read-only world. The root and the views record into separate contexts, so a
 * failure in one loses its own commands while the others still reach the single submit.
 */
#include "kd/render/render_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <set>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "kd/render/render_plugin.hpp"

namespace kd::render {
namespace {

constexpr kd::log::Target log{"kd_render::render_graph"};

/// A view node as a node: runs for the graph's view entity.
class ViewNodeRunner final : public Node {
 public:
  explicit ViewNodeRunner(std::unique_ptr<ViewNode> node) : node_(std::move(node)) {}
  void update(app::World& world) override { node_->update(world); }
  NodeStatus run(const RenderGraphContext& graph, RenderContext& rc, const app::World& world) const override {
    // The root graph is run with a default context that names no view, so a view node belongs in a
    // sub-graph.
    if (!graph.view_entity) return Err(RenderGraphError{"a view node was run without a view"});
    return node_->run(graph, rc, *graph.view_entity, world);
  }

 private:
  std::unique_ptr<ViewNode> node_;
};

std::string describe(app::Entity e) { return fmt::format("{}v{}", e.index, e.generation); }

}  // namespace

gpu::CommandEncoder& RenderContext::command_encoder() {
  // The encoder is made on first use, so a graph that records nothing yields no command buffer.
  if (!encoder_) encoder_ = device_.create_command_encoder(label_);
  return *encoder_;
}

gpu::GpuResult<std::vector<gpu::CommandBuffer>> RenderContext::finish() {
  std::vector<gpu::CommandBuffer> out;
  if (!encoder_) return out;
  auto cb = encoder_->finish();
  // Reset before the error check, so that after success or failure the next command_encoder() call
  // starts a new encoder.
  encoder_.reset();
  if (!cb) return Err(cb.error());
  out.push_back(*cb);
  return out;
}

// Returns nodes_.size() when the label is unknown; callers must compare against that before
// indexing.
std::size_t RenderGraph::index_of(const std::string& label) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].label == label) return i;
  return nodes_.size();
}

bool RenderGraph::has_node(const std::string& label) const { return index_of(label) < nodes_.size(); }

void RenderGraph::add_node(std::string label, std::unique_ptr<Node> node) {
  KD_ASSERT(!has_node(label), "render graph: a node named '{}' exists already", label);
  KD_ASSERT(node != nullptr, "render graph: node '{}' is empty", label);
  // Nodes are appended, since edges_ and order_ refer to them by position; removing or reordering
  // entries would make those positions point at the wrong nodes.
  nodes_.push_back(Entry{std::move(label), std::move(node)});
  sort();
}

void RenderGraph::add_view_node(std::string label, std::unique_ptr<ViewNode> node) {
  KD_ASSERT(node != nullptr, "render graph: view node '{}' is empty", label);
  add_node(std::move(label), std::make_unique<ViewNodeRunner>(std::move(node)));
}

void RenderGraph::add_node_edge(const std::string& before, const std::string& after) {
  const std::size_t a = index_of(before), b = index_of(after);
  KD_ASSERT(a < nodes_.size(), "render graph: edge from unknown node '{}'", before);
  KD_ASSERT(b < nodes_.size(), "render graph: edge to unknown node '{}'", after);
  // A repeated edge is harmless: sort() counts it twice and takes it off twice. An edge from a
  // node to itself counts as a cycle and panics.
  edges_.emplace_back(a, b);
  sort();
}

void RenderGraph::sort() {
  // Kahn's algorithm, taking the earliest-added ready node first.
  std::vector<std::size_t> incoming(nodes_.size(), 0);
  for (auto [a, b] : edges_) ++incoming[b];
  // The set is ordered by position, which makes the result repeatable. With nodes A, B, C and an
  // edge from C to A, ready starts as {1, 2}; B and C are taken, which frees A, so the order is B,
  // C, A.
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (incoming[i] == 0) ready.insert(i);
  order_.clear();
  while (!ready.empty()) {
    const std::size_t n = *ready.begin();
    ready.erase(ready.begin());
    order_.push_back(n);
    for (auto [a, b] : edges_)
      if (a == n && --incoming[b] == 0) ready.insert(b);
  }
  // Nodes on a cycle never reach zero incoming edges and so are missing from the order. The
  // message also names nodes that merely depend on the cycle, because their counts stay above zero
  // too.
  if (order_.size() != nodes_.size()) {
    std::string stuck;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (incoming[i] > 0) stuck += (stuck.empty() ? "'" : ", '") + nodes_[i].label + "'";
    kd::panic(fmt::format("render graph: the edges between {} form a cycle", stuck));
  }
}

std::vector<std::string> RenderGraph::node_order() const {
  std::vector<std::string> out;
  for (std::size_t i : order_) out.push_back(nodes_[i].label);
  return out;
}

void RenderGraph::add_sub_graph(RenderSubGraph label, RenderGraph graph) {
  auto g = std::make_unique<RenderGraph>(std::move(graph));
  for (auto& [name, sub] : sub_graphs_)
    if (name == label) {
      // A second graph under the same label replaces the first, so a pointer got earlier for that
      // label must not be kept across this call.
      sub = std::move(g);
      return;
    }
  sub_graphs_.emplace_back(std::move(label), std::move(g));
}

RenderGraph* RenderGraph::get_sub_graph_mut(const RenderSubGraph& label) {
  for (auto& [name, sub] : sub_graphs_)
    if (name == label) return sub.get();
  return nullptr;
}

const RenderGraph* RenderGraph::get_sub_graph(const RenderSubGraph& label) const {
  for (const auto& [name, sub] : sub_graphs_)
    if (name == label) return sub.get();
  return nullptr;
}

void RenderGraph::update(app::World& world) {
  // Updates follow insertion order, not the sorted order, so a node's update must not count on its
  // edges. Sub-graphs come after the nodes of their parent.
  for (Entry& e : nodes_) e.node->update(world);
  for (auto& [name, sub] : sub_graphs_) sub->update(world);
}

NodeStatus RenderGraph::run(const RenderGraphContext& graph, RenderContext& rc, const app::World& world) const {
  for (std::size_t i : order_) {
    auto s = nodes_[i].node->run(graph, rc, world);
    // The first failure ends the run, leaving earlier nodes' commands in rc for the caller to keep
    // or drop. When a node runs a sub-graph and passes its error on, the prefixes nest, as in
    // "node 'outer': node 'inner': ...".
    if (!s) return Err(RenderGraphError{fmt::format("node '{}': {}", nodes_[i].label, s.error().message)});
  }
  return kd::Unit{};
}

NodeStatus RenderGraph::run_sub_graph(const RenderSubGraph& label, app::Entity view, RenderContext& rc,
                                      const app::World& world) const {
  const RenderGraph* sub = get_sub_graph(label);
  if (sub == nullptr) return Err(RenderGraphError{fmt::format("no render sub-graph named '{}'", label.name)});
  // The sub-graph records into the caller's context, so its commands land in the same encoder, in
  // sequence with those of the calling node.
  return sub->run(RenderGraphContext{label, view}, rc, world);
}

void update_render_graph(app::World& world) {
  // Taken out of the world so that nodes can write the world while they update.
  std::optional<RenderGraph> graph = world.remove_resource<RenderGraph>();
  if (!graph) return;
  graph->update(world);
  // Without this the graph would be gone after one frame. During the update itself, nodes cannot
  // find the RenderGraph resource in the world.
  world.insert_resource(std::move(*graph));
}

namespace {

/// Render: every view's sub-graph, in camera order, then one submit.
void run_render_graph(app::SystemContext& ctx) {
  app::World& world = ctx.world();
  if (!world.contains_resource<RenderGraph>()) return;
  update_render_graph(world);
  // Taken after the update, which moves the graph out of the world and back in; a reference from
  // before would not survive that.
  const RenderGraph& graph = world.resource<RenderGraph>();
  const gpu::Device& device = world.resource<RenderDevice>().device;
  std::vector<gpu::CommandBuffer> buffers;
  auto collect = [&](RenderContext& rc, const std::string& what) {
    auto cbs = rc.finish();
    if (!cbs) {
      log.error("render graph: the commands of {} are dropped: {}", what, cbs.error().message);
      return;
    }
    for (auto& cb : *cbs) buffers.push_back(std::move(cb));
  };

  // The root is collected before the views, which puts its commands first in the submit.
  RenderContext root(device, "RenderGraph");
  if (auto s = graph.run(RenderGraphContext{}, root, world); !s)
    log.error("render graph: {}", s.error().message);
  else
    collect(root, "the root graph");

  struct View {
    app::Entity entity;
    int32_t order;
    // Points into the camera component, which is sound because the world is only read while the
    // views run.
    const RenderSubGraph* label;
  };
  std::vector<View> views;
  for (auto [entity, cam] : std::as_const(world).query<ExtractedCamera>()) views.push_back({entity, cam.order, &cam.render_graph});
  // Stable, so cameras with equal order keep the sequence in which the query gave them.
  std::stable_sort(views.begin(), views.end(), [](const View& a, const View& b) { return a.order < b.order; });
  // Names already reported, so a missing sub-graph is logged once per name rather than for each
  // view that asks for it.
  auto& reported = ctx.local<std::set<std::string>>();
  for (const View& v : views) {
    const RenderGraph* sub = graph.get_sub_graph(*v.label);
    if (sub == nullptr) {
      if (reported.insert(v.label->name).second)
        log.error("render graph: no sub-graph named '{}' for a camera's view; the view is not drawn", v.label->name);
      continue;
    }
    RenderContext rc(device, v.label->name);
    if (auto s = sub->run(RenderGraphContext{*v.label, v.entity}, rc, world); !s) {
      log.error("render graph: sub-graph '{}', view {}: {}", v.label->name, describe(v.entity), s.error().message);
      // Skipping collect() discards whatever this view had recorded before the failing node.
      continue;
    }
    collect(rc, fmt::format("sub-graph '{}' for view {}", v.label->name, describe(v.entity)));
  }
  if (buffers.empty()) return;
  if (auto s = world.resource<RenderQueue>().queue.submit(std::move(buffers)); !s)
    log.error("render graph: submit failed: {}", s.error().message);
}

}  // namespace

void RenderGraphPlugin::build(app::App& app) {
  app::SubApp& render = app.render_app();
  render.init_resource<RenderGraph>();
  render.configure_sets(app::RenderSchedule, app::configure(RunRenderGraphSet).in_set(app::RenderSet::Render));
  render.add_systems(app::RenderSchedule, KD_SYSTEM(run_render_graph).in_set(RunRenderGraphSet).on_main_thread());
}

}  // namespace kd::render
