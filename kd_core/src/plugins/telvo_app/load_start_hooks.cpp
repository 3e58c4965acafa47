// The load start's hand-over to the subsystems around the document view.
#include "plugins/telvo_app/load_start.hpp"

#include "plugins/telvo_render/camera_effects.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app {

void start_load_in_view_subsystems(kd::app::SystemContext& ctx, document::Document& doc, bool inserted,
                                   bool built_in_picture) {
  // The page materials and highlight materials are made by the page assets'
  // update when the `Document` has none.
  // The effect runs while the built-in picture is shown, and stops with the next document.
  for (auto [camera, effects] : ctx.world().query<telvo_render::camera_effects::TelvoCameraEffects>())
    effects.write().kokoro = built_in_picture;
  // The document's history starts empty (`Document::reset`); a save asked for
  // before the new document has a view would store the old one's or none.
  if (auto* save = ctx.world().get_resource_mut<utils::Action<utils::SavePageLocationInHistory>>()) save->take();
  (void)doc;
  (void)inserted;
}

}  // namespace kd_core::plugins::telvo_app
