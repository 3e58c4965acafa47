#pragma once
// A generic extract of asset changes into the render world.
//
// `app.add_plugin(ExtractAssetPlugin<Mesh>{})` (after `app.init_asset<Mesh>()`)
// puts `ChangedAssets<Mesh>` into the render world and fills it in every extract
// with copies of the assets added or modified in the main world this frame and
// the ids removed. Prepare systems (`RenderSet::PrepareAssets`) read it to upload
// and release GPU data; each frame's value replaces the last one.
#include <unordered_set>
#include <utility>
#include <vector>

#include "kd/app/app.hpp"

namespace kd::render {

/// This frame's asset changes of type T, as seen by the render world.
template <class T>
struct ChangedAssets {
  std::vector<std::pair<app::AssetId<T>, T>> extracted;  ///< added or modified, one entry per id
  std::vector<app::AssetId<T>> removed;                  ///< removed (and not re-added) this frame
};

/// The extract system: copies changed assets of T from the main world.
template <class T>
void extract_changed_assets(app::SystemContext& ctx) {
  ChangedAssets<T> out;
  std::unordered_set<app::AssetId<T>> changed, removed;
  for (const app::AssetEvent<T>* ev : ctx.read_main_events<app::AssetEvent<T>>()) {
    if (ev->kind == app::AssetEventKind::Removed) {
      changed.erase(ev->id);
      removed.insert(ev->id);
    } else {
      removed.erase(ev->id);
      changed.insert(ev->id);
    }
  }
  const app::Assets<T>* store = ctx.main_world().template get_resource<app::Assets<T>>();
  for (app::AssetId<T> id : changed) {
    const T* value = store != nullptr ? store->get(id) : nullptr;
    if (value != nullptr)
      out.extracted.emplace_back(id, *value);
    else
      removed.insert(id);  // gone again before the frame ended
  }
  out.removed.assign(removed.begin(), removed.end());
  ctx.world().insert_resource(std::move(out));
}

/// Adds `ChangedAssets<T>` to the render world and its extract system.
template <class T>
class ExtractAssetPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override {
    app::SubApp& render = app.render_app();
    render.init_resource<ChangedAssets<T>>();
    render.add_systems(app::ExtractSchedule,
                       app::system(std::string("extract_changed_assets<") + std::string(app::type_name<T>()) + ">",
                                   extract_changed_assets<T>));
  }
};

}  // namespace kd::render
