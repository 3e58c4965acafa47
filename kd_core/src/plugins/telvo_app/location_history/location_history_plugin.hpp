#pragma once
// The history's three systems, each only while a document is open:
// `update_current_location` snapshots the view in the first schedule,
// `handle_page_jumps` answers back and forward in `HandleActions` (before the
// camera's own actions, so a jump and a camera move in one frame both count),
// `save_current_location` stores the snapshot in the last schedule, so a save
// keeps the view as it was before the frame moved it.
#include "kd/app/app.hpp"
#include "kd/app/system.hpp"
#include "plugins/document/location_history.hpp"

namespace kd_core::plugins::telvo_app::location_history {

// The history itself is the open document's.
using document::is_restorable;
using document::Location;
using document::LocationHistory;

void update_current_location(kd::app::SystemContext& ctx);
void handle_page_jumps(kd::app::SystemContext& ctx);
void save_current_location(kd::app::SystemContext& ctx);

/// Registers the three requests and the three systems.
class LocationHistoryPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app::location_history
