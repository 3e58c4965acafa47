#pragma once
// The transparent pass sequence of a document view (see transparency.hpp):
// per band of rows, the main texture into side buffer 0, one pass per object,
// group start and group end, side buffer 0 back into the main texture.
#include "kd/app/app.hpp"
#include "kd/render/render_graph.hpp"

namespace kd_core::plugins::telvo_render::graph {

/// Records the sequence when the view has transparent entries and every
/// full-screen pipeline is ready; true when it drew into the main texture.
bool run_transparent_passes(kd::render::RenderContext& rc, kd::app::Entity view, const kd::app::World& world,
                            bool opaque_ran);

}  // namespace kd_core::plugins::telvo_render::graph
