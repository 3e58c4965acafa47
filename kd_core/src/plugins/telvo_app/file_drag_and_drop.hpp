#pragma once
// A file dropped on the window is opened.
#include "kd/app/app.hpp"

namespace kd_core::plugins::telvo_app {

namespace file_drag_and_drop {
/// Update: the last file dropped since the last run becomes the load request.
void handle_file_drag_and_drop(kd::app::SystemContext& ctx);
}  // namespace file_drag_and_drop

/// Adds `handle_file_drag_and_drop`.
class FileDragAndDropPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app
