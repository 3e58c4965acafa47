/*
 * Ties the shell's settings, window state and update mode to the `Document` resource. Within a
 * frame, `document_update_system` advances the document and passes its wish for further frames on
 * to `UpdateModeManager`, `document_post_update_system` then refreshes the page's art, and
 * `stop_load_on_close_system` looks last for a closing window. Two converters,
 * `tessellation_settings` and `highlight_colors`, copy settings into the plain structs the
 * document code takes.
 */
#include "plugins/telvo_app/document_plugin.hpp"

#include "kd/window/window.hpp"
#include "plugins/document/assets/art.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_render/page_asset_types.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::document {

TessellationSettings tessellation_settings(const telvo_app::settings::AppSettings& s, uint32_t max_texture_size,
                                           uint32_t max_mesh_buffer_size, uint32_t max_storage_buffer_size) {
  TessellationSettings t;
  t.max_transparent_items = s.max_transparent_items;
  t.max_edges_per_solid_batch = s.max_edges_per_solid_batch;
  t.max_edges_per_line_batch = s.max_edges_per_line_batch;
  t.desired_glyph_size = s.desired_glyph_size;
  t.max_texture_size = {max_texture_size, max_texture_size};
  t.max_mesh_buffer_size = max_mesh_buffer_size;
  t.max_storage_buffer_size = max_storage_buffer_size;
  t.max_error = s.max_error;
  // The mode crosses over by its number, so the values of the setting and of `TransparencyMode`
  // must stay aligned.
  t.transparency_mode = TransparencyMode(uint8_t(s.transparency_mode));
  t.park_results = true;
  t.shown_page = 0;  // a load opens on the first page
  return t;
}

void document_update_system(kd::app::SystemContext& ctx) {
  using telvo_app::window::PrimaryWindowReady;
  using telvo_app::window::UpdateModeManager;
  Document& doc = ctx.resource_mut<Document>();
  const auto* settings = ctx.get_resource<telvo_app::settings::AppSettings>();
  const auto* ready = ctx.get_resource<PrimaryWindowReady>();
  auto& fit = ctx.world().init_resource<utils::Action<utils::FitRect>>().write();
  UpdateModeFlags flags;
  // Without settings the fit margin is 0, and without a `PrimaryWindowReady` resource the window
  // counts as not ready.
  document_update(doc, settings ? settings->fit_margin : 0.0f, ready && ready->value, fit, flags);
  if (flags.continuous || flags.short_wait) {
    auto& mode = ctx.world().init_resource<UpdateModeManager>().write();
    // Merged with OR, so a mode another system has already asked for is not cleared here; when
    // neither flag is set, the manager is not touched at all.
    mode.continuous |= flags.continuous;
    mode.short_wait |= flags.short_wait;
  }
}

void stop_load_on_close_system(kd::app::SystemContext& ctx) {
  // The program ends with its primary window: a load still running serves nobody.
  auto closing = ctx.world().query<const kd::window::PrimaryWindow, const kd::window::ClosingWindow>();
  if (closing.empty()) return;
  const Document& doc = ctx.resource<Document>();
  // A document without a cookie has nothing to cancel. The system runs again for as long as the
  // closing window is found, so `abort()` can be called repeatedly on the same cookie.
  if (doc.cookie) doc.cookie->abort();
}

HighlightColors highlight_colors(const telvo_app::settings::AppSettings& s) {
  auto rgba = [](const telvo_app::settings::Srgba& c) { return HighlightColor{c.red, c.green, c.blue, c.alpha}; };
  // Filled by position: text selection, ordinary find match, active find match. Reordering the
  // fields of `HighlightColors` would silently swap the colours.
  return {rgba(s.text_selection_color), rgba(s.find_highlight_normal_color), rgba(s.find_highlight_active_color)};
}

void document_post_update_system(kd::app::SystemContext& ctx) {
  // Taken untracked: the art update marks only what it writes.
  Document& doc = *ctx.world().get_resource_untracked<Document>();
  const auto* settings = ctx.get_resource<telvo_app::settings::AppSettings>();
  ArtStores stores(ctx.world());
  // When no settings resource exists, the highlight colours come from a default-constructed
  // `AppSettings`.
  update_art(doc, highlight_colors(settings ? *settings : telvo_app::settings::AppSettings{}), stores);
}

void register_draw_record_types(kd::app::App& app) {
  namespace m = telvo_render::material;
  namespace r = telvo_render::rend;
  app.init_asset<m::TelvoVertexColorMaterial>();
  app.init_asset<m::TelvoBlendVertexColorMaterial>();
  app.init_asset<m::TelvoImageMaterial>();
  app.init_asset<m::TelvoBlendImageMaterial>();
  app.init_asset<m::TelvoMsdfMaterial>();
  app.init_asset<m::TelvoBlendMsdfMaterial>();
  app.init_asset<m::TelvoHighlightMaterial>();
  app.init_resource<r::OpaqueRends<r::Opaque>>();
  app.init_resource<r::OpaqueRends<r::Highlight>>();
  app.init_resource<r::TransparentRends>();
  app.init_resource<r::DocumentDrawKinds>();
}

void DocumentPlugin::build(kd::app::App& app) {
  telvo_render::register_page_asset_types(app);
  register_draw_record_types(app);
  // The run condition is what lets the systems fetch `Document` without a check:
  // `document_post_update_system` dereferences the pointer it gets, so it must not be registered
  // without it.
  app.add_systems(kd::app::Update,
                  KD_SYSTEM(document_update_system).run_if(kd::app::resource_exists<Document>()));
  app.add_systems(kd::app::PostUpdate,
                  KD_SYSTEM(document_post_update_system).run_if(kd::app::resource_exists<Document>()));
  app.add_systems(kd::app::Last, KD_SYSTEM(stop_load_on_close_system).run_if(kd::app::resource_exists<Document>()));
}

}  // namespace kd_core::plugins::document
