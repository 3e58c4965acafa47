#pragma once
// The shown page's assets and draw records, kept up to date once a frame.
//
// Every page's meshes, atlases and mask buffers stay on the CPU in its
// `PageAssets` record; only the page on screen has them in the asset stores
// (and so on the GPU). `update_art` follows the settings' highlight colours,
// page requests, layer changes, page results as they arrive and search
// results, and each of its steps runs only when its flag asks for it:
//
//   requested_page = 3 (current 1)  ->  withdraw page 1, publish page 3,
//   republish the highlights of page 3, rebuild the three draw-record resources
#include <array>
#include <cstdint>

#include "kd/app/world.hpp"
#include "plugins/document/assets/page_assets.hpp"
#include "plugins/document/common/segments.hpp"
#include "plugins/telvo_render/rends.hpp"

namespace kd_core::plugins::document {

struct Document;

/// RGBA, R first.
using HighlightColor = std::array<uint8_t, 4>;
/// Selection, find match, active find match.
using HighlightColors = std::array<HighlightColor, 3>;

/// The stores and draw records the art update writes, each taken for writing
/// (and so marked changed) only by a step that writes it.
class ArtStores {
 public:
  explicit ArtStores(kd::app::World& world) : world_(world) {}
  template <class T>
  T& get() {
    return world_.resource_mut<T>();
  }

 private:
  kd::app::World& world_;
};

/// Makes three new highlight materials of the given colours and puts their
/// handles into `slots`; the old ones leave the store once nothing holds them.
void update_highlight_materials(std::array<kd::app::Handle<material::TelvoHighlightMaterial>, 3>& slots,
                                const HighlightColors& colors, kd::app::Assets<material::TelvoHighlightMaterial>& store);

/// Adds the document's four vertex-colour materials (solid and line, opaque
/// and blended) unless it has them.
void ensure_vertex_color_materials(Document& doc, ArtStores& stores);

/// Moves every asset of a record into its store and makes a fresh material
/// for every atlas page.
void publish_page_assets(PageAssets& page, ArtStores& stores);
/// Moves every asset of a record back out of its store and releases the
/// atlas pages' materials.
void withdraw_page_assets(PageAssets& page, ArtStores& stores);

/// Refills the three draw-record resources from the shown page and the
/// document's highlights; hidden layers are cut out by index ranges.
void rebuild_rends(const Document& doc, telvo_render::rend::OpaqueRends<telvo_render::rend::Opaque>& opaque,
                   telvo_render::rend::TransparentRends& transparent,
                   telvo_render::rend::OpaqueRends<telvo_render::rend::Highlight>& highlight);

/// The once-a-frame update (see the file comment). `colors` are the
/// settings' three highlight colours.
void update_art(Document& doc, const HighlightColors& colors, ArtStores& stores);

}  // namespace kd_core::plugins::document
