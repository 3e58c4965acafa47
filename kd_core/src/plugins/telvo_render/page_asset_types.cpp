/*
 * Registers one asset store for each kind of page data, in the app it is given, so this must run
 * before anything adds or looks up such assets.
 */
#include "plugins/telvo_render/page_asset_types.hpp"

#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/storage_buffer.hpp"

namespace kd_core::plugins::telvo_render {

void register_page_asset_types(kd::app::App& app) {
  app.init_asset<mesh::ColorMesh>();
  app.init_asset<mesh::ImageMesh>();
  app.init_asset<mesh::HighlightMesh>();
  app.init_asset<image::TelvoImage>();
  app.init_asset<storage_buffer::TelvoStorageBuffer>();
}

}  // namespace kd_core::plugins::telvo_render
