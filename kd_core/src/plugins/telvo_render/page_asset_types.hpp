#pragma once
// Registers the asset stores the document side fills for the shown page:
// meshes of the three vertex kinds, atlas textures and mask-record buffers.
// The GPU side finds the stores in place and only adds its upload systems.
#include "kd/app/app.hpp"

namespace kd_core::plugins::telvo_render {

/// Adds the five asset stores to the main world (each only once).
void register_page_asset_types(kd::app::App& app);

}  // namespace kd_core::plugins::telvo_render
