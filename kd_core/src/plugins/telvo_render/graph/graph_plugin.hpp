#pragma once
// The document views' render sub-graph and the per-view depth textures it draws with.
#include "kd/app/app.hpp"

namespace kd_core::plugins::telvo_render::graph {

/// Adds `TelvoRenderGraph` with its one node and the depth-texture step.
class TelvoRenderGraphPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::graph
