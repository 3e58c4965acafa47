#include "plugins/telvo_app/file_drag_and_drop.hpp"

#include <optional>

#include "kd/window/events.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app {

namespace file_drag_and_drop {

void handle_file_drag_and_drop(kd::app::SystemContext& ctx) {
  // Several files dropped at once arrive one event each: the last one wins.
  std::optional<std::filesystem::path> last;
  for (const kd::window::FileDropped* dropped : ctx.read_events<kd::window::FileDropped>()) last = dropped->path;
  if (!last) return;
  ctx.world().init_resource<utils::Action<utils::LoadDocument>>().write().set(utils::LoadDocument{std::move(*last)});
}

}  // namespace file_drag_and_drop

void FileDragAndDropPlugin::build(kd::app::App& app) {
  app.add_systems(kd::app::Update, KD_SYSTEM(file_drag_and_drop::handle_file_drag_and_drop));
}

}  // namespace kd_core::plugins::telvo_app
