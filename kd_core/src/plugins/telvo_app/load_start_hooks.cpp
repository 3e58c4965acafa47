// The load start's hand-over to the subsystems around the document view.
#include "plugins/telvo_app/load_start.hpp"

namespace kd_core::plugins::telvo_app {

void start_load_in_view_subsystems(kd::app::SystemContext& ctx, document::Document& doc, bool inserted,
                                   bool built_in_picture) {
  // The page materials and highlight materials are made by the page assets'
  // update when the `Document` has none. Still to come, each from its own
  // subsystem:
  // - location history: emptied, back at page 0 with no rotation, scale 1
  //   (with room for 1024 entries when `inserted`);
  // - camera effects: the kokoro flag of every camera := `built_in_picture`,
  //   each camera effects component marked changed.
  (void)ctx;
  (void)doc;
  (void)inserted;
  (void)built_in_picture;
}

}  // namespace kd_core::plugins::telvo_app
