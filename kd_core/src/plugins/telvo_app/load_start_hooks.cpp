// The load start's hand-over to the subsystems around the document view.
#include "plugins/telvo_app/load_start.hpp"

namespace kd_core::plugins::telvo_app {

void start_load_in_view_subsystems(kd::app::SystemContext& ctx, document::Document& doc, bool inserted,
                                   bool built_in_picture) {
  // Still to come, each from its own subsystem:
  // - materials: on `inserted`, the four vertex-colour materials of the page assets;
  // - highlight materials: on `inserted`, made from the settings' three colours;
  // - location history: emptied, back at page 0 with no rotation, scale 1;
  // - camera effects: the kokoro flag of every camera := `built_in_picture`.
  (void)ctx;
  (void)doc;
  (void)inserted;
  (void)built_in_picture;
}

}  // namespace kd_core::plugins::telvo_app
