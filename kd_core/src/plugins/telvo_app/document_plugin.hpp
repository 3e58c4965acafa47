#pragma once
// Registers the per-frame update of the `Document` resource. It lives with the
// shell, not with the document, because it is the glue between them: it reads
// the shell's settings and sets the shell's update mode, while the document's
// own steps take plain values (`TessellationSettings`, `UpdateModeFlags`).
#include "kd/app/app.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::document {

/// The load's settings from the application settings and the GPU limits.
TessellationSettings tessellation_settings(const telvo_app::settings::AppSettings& settings,
                                           uint32_t max_texture_size, uint32_t max_mesh_buffer_size,
                                           uint32_t max_storage_buffer_size);

/// The update-schedule system: drains the loader channel into `Document`.
void document_update_system(kd::app::SystemContext& ctx);

/// The post-update system: puts the shown page's assets into the stores and
/// rebuilds the draw records (`update_art`), before the frame's asset events.
void document_post_update_system(kd::app::SystemContext& ctx);

/// The last-schedule system: once the primary window is closing, the load still
/// running is cancelled through its cookie, so that its tasks end with the program.
void stop_load_on_close_system(kd::app::SystemContext& ctx);

/// Adds the material stores and the three draw-record resources.
void register_draw_record_types(kd::app::App& app);

/// Adds `document_update_system` in the update schedule and
/// `document_post_update_system` in post-update, and `stop_load_on_close_system`
/// in last, all run while `Document` exists, with the stores and resources they fill.
class DocumentPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::document
