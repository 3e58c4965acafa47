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

namespace kd::app {

/// This frame's asset changes of type T, as seen by the render world.
template <class T>
struct ChangedAssets {
  std::vector<std::pair<AssetId<T>, T>> extracted;  ///< added or modified, one entry per id
  std::vector<AssetId<T>> removed;                  ///< removed (and not re-added) this frame
};

/// The extract system: copies changed assets of T from the main world.
template <class T>
void extract_changed_assets(SystemContext& ctx) {
  ChangedAssets<T> out;
  std::unordered_set<AssetId<T>> changed, removed;
  for (const AssetEvent<T>* ev : ctx.read_main_events<AssetEvent<T>>()) {
    if (ev->kind == AssetEventKind::Removed) {
      changed.erase(ev->id);
      removed.insert(ev->id);
    } else {
      removed.erase(ev->id);
      changed.insert(ev->id);
    }
  }
  const Assets<T>* store = ctx.main_world().template get_resource<Assets<T>>();
  for (AssetId<T> id : changed) {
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
class ExtractAssetPlugin final : public Plugin {
 public:
  void build(App& app) override {
    SubApp& render = app.render_app();
    render.init_resource<ChangedAssets<T>>();
    render.add_systems(ExtractSchedule,
                       system(std::string("extract_changed_assets<") + std::string(type_name<T>()) + ">",
                              extract_changed_assets<T>));
  }
};

}  // namespace kd::app
