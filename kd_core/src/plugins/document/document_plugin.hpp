#pragma once
// Registers the per-frame update of the `Document` resource.
#include "kd/app/app.hpp"
#include "plugins/document/loading/device_items.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::document {

/// The load's settings from the application settings and the GPU limits.
TessellationSettings tessellation_settings(const telvo_app::settings::AppSettings& settings,
                                           uint32_t max_texture_size, uint32_t max_mesh_buffer_size,
                                           uint32_t max_storage_buffer_size);

/// The update-schedule system: drains the loader channel into `Document`.
void document_update_system(kd::app::SystemContext& ctx);

/// Adds `document_update_system` in the update schedule, run while `Document`
/// exists. The post-update hand-over to the page assets is added by the page
/// asset side.
class DocumentPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::document
