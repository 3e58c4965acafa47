#pragma once
// Render assets: main-world assets carried into the render world and prepared
// there into GPU data.
//
// Extraction (`ExtractAssetsPlugin<A>`) runs once per frame in the extract step.
// In a frame without asset events of A it does nothing; otherwise it reads the
// events (added or modified: changed; last handle dropped or removed: removed,
// and no longer changed), looks every changed id up in the store and queues one
// command that replaces the render world's `ExtractedAssets<A>` with this
// frame's two lists. A changed entry is a copy of the asset, and asset types keep
// their bulk data in `std::shared_ptr<const T>` so the copy shares it; an asset
// that is gone again is left out, and one whose `is_empty()` or `empty()` holds
// (when the type has one) counts as removed, so GPU data of an earlier value is released rather
// than drawn stale. The one system that prepares A takes both lists each frame.
//
// `RenderAssetPlugin<R>` adds that system for a render asset kind R: its
// `R::prepare(source, ctx)` turns an `R::Source` into an `R::Prepared`, which is
// stored in `RenderAssets<R>` under the asset's id, or answers
// `RetryNextFrame{source}` (an image or buffer it needs is not ready yet), or
// `PrepareFailed{why}` (logged; the asset then has no prepared value). Every
// frame the step releases the removed ids (their prepared values and any value
// still waiting), drops waiting values that a newer extracted value replaces,
// tries the waiting values again, then prepares this frame's values; a value that
// must wait holds up nothing else. `RenderAssets<R>` is stamped changed only when
// an id was removed or a value stored.
//
//   struct Strip { std::shared_ptr<const std::vector<uint32_t>> words;    // an asset
//                  bool is_empty() const { return !words || words->empty(); } };
//   struct GpuStrip {                                                    // its kind
//     using Source = Strip;
//     struct Prepared { gpu::Buffer buffer; };
//     static PrepareResult<GpuStrip> prepare(Strip s, app::SystemContext& ctx) {
//       if (!ctx.world().contains_resource<RenderDevice>()) return RetryNextFrame<Strip>{std::move(s)};
//       auto b = ctx.resource<RenderDevice>().device.create_buffer_init(
//           "Strip", gpu::BufferUsage::STORAGE, std::as_bytes(std::span(*s.words)));
//       if (!b) return PrepareFailed{b.error().message};
//       return Prepared{*b};
//     }
//   };
//   app.add_plugin(RenderAssetPlugin<GpuStrip>{});
//   // later in the render world: if (const auto* p = ctx.resource<RenderAssets<GpuStrip>>().get(id)) ...
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/log.hpp"

namespace kd::render {

/// This frame's changes of asset type A for the render world; see the file comment.
template <class A>
struct ExtractedAssets {
  /// (id, copy sharing the bulk data) of every asset added or modified and still
  /// stored and not empty, one entry per id, in no particular order.
  std::vector<std::pair<app::AssetId<A>, A>> changed;
  /// Ids to release: last handle dropped, removed, or modified to an empty value.
  std::vector<app::AssetId<A>> removed;
};

/// True when the asset counts as empty: its type says so through `is_empty()`
/// or `empty()`; a type with neither is never empty.
template <class A>
bool render_asset_is_empty(const A& asset) {
  if constexpr (requires { { asset.is_empty() } -> std::convertible_to<bool>; })
    return asset.is_empty();
  else if constexpr (requires { { asset.empty() } -> std::convertible_to<bool>; })
    return asset.empty();
  else
    return false;
}

/// The extract system of A; see the file comment.
template <class A>
void extract_render_assets(app::SystemContext& ctx) {
  const std::vector<const app::AssetEvent<A>*> events = ctx.read_main_events<app::AssetEvent<A>>();
  if (events.empty()) return;
  std::unordered_set<app::AssetId<A>> changed, removed_set;
  ExtractedAssets<A> out;
  auto remove = [&](app::AssetId<A> id) {
    changed.erase(id);
    if (removed_set.insert(id).second) out.removed.push_back(id);
  };
  for (const app::AssetEvent<A>* ev : events) {
    switch (ev->kind) {
      case app::AssetEventKind::Added:
      case app::AssetEventKind::Modified: changed.insert(ev->id); break;
      case app::AssetEventKind::LastHandleDropped:
      case app::AssetEventKind::Removed: remove(ev->id); break;
    }
  }
  const app::Assets<A>& store = ctx.main_world().template resource<app::Assets<A>>();
  for (app::AssetId<A> id : changed) {
    const A* asset = store.get(id);
    if (asset == nullptr) continue;  // removed again: its Removed event released it
    if (render_asset_is_empty(*asset)) {
      if (removed_set.insert(id).second) out.removed.push_back(id);
      continue;
    }
    out.changed.emplace_back(id, *asset);
  }
  ctx.commands().insert_resource(std::move(out));
}

/// Adds `ExtractedAssets<A>` to the render world and the extract system of A.
/// For asset types whose preparing step is the caller's own.
template <class A>
class ExtractAssetsPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override {
    app.init_asset<A>();
    app::SubApp& render = app.render_app();
    render.init_resource<ExtractedAssets<A>>();
    render.add_systems(app::ExtractSchedule,
                       app::system(std::string("extract_render_assets<") + std::string(app::type_name<A>()) + ">",
                                   extract_render_assets<A>));
  }
};

/// A prepare step's answer: try this value again next frame.
template <class Source>
struct RetryNextFrame {
  Source source;
};

/// A prepare step's answer: the value cannot be prepared (logged with the id).
struct PrepareFailed {
  std::string message;
};

/// What `R::prepare` returns.
template <class R>
using PrepareResult = std::variant<typename R::Prepared, RetryNextFrame<typename R::Source>, PrepareFailed>;

/// A render asset kind: `Source` (the main-world asset), `Prepared` (what the
/// render world keeps) and `static PrepareResult<R> prepare(Source, SystemContext&)`.
template <class R>
concept RenderAsset = requires(typename R::Source source, app::SystemContext& ctx) {
  typename R::Prepared;
  { R::prepare(std::move(source), ctx) } -> std::same_as<PrepareResult<R>>;
};

/// The prepared values of kind R by asset id (render world).
template <RenderAsset R>
class RenderAssets {
 public:
  using Id = app::AssetId<typename R::Source>;
  using Prepared = typename R::Prepared;

  /// The prepared value, or nullptr while the asset has none.
  const Prepared* get(Id id) const {
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool contains(Id id) const { return values_.count(id) != 0; }
  std::size_t size() const { return values_.size(); }
  /// Calls f(Id, const Prepared&) for every prepared value (unspecified order).
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, p] : values_) f(id, p);
  }
  /// Stores a value, releasing the one it replaces.
  void insert(Id id, Prepared value) { values_.insert_or_assign(id, std::move(value)); }
  /// Releases the id's value; false when it had none.
  bool remove(Id id) { return values_.erase(id) != 0; }

 private:
  std::unordered_map<Id, Prepared> values_;
};

namespace detail {
/// Values of R that answered "retry next frame", by id (the prepare step's own).
template <class R>
struct WaitingRenderAssets {
  std::unordered_map<app::AssetId<typename R::Source>, typename R::Source> values;
};
inline constexpr kd::log::Target render_assets_log{"kd_render::render_assets"};
}  // namespace detail

/// The prepare step of R; see the file comment.
template <RenderAsset R>
void prepare_render_assets(app::SystemContext& ctx) {
  using Source = typename R::Source;
  using Id = app::AssetId<Source>;
  app::World& world = ctx.world();
  auto* extracted = world.get_resource_untracked<ExtractedAssets<Source>>();
  auto* assets = world.get_resource_untracked<RenderAssets<R>>();
  KD_ASSERT(extracted != nullptr && assets != nullptr, "{} runs without RenderAssetPlugin", ctx.name());
  std::vector<Id> removed = std::exchange(extracted->removed, {});
  std::vector<std::pair<Id, Source>> changed = std::exchange(extracted->changed, {});
  auto& waiting = ctx.local<detail::WaitingRenderAssets<R>>().values;

  bool touched = !removed.empty();
  for (Id id : removed) {
    assets->remove(id);
    waiting.erase(id);
  }
  for (const auto& entry : changed) waiting.erase(entry.first);  // a newer value replaces it

  auto prepare = [&](Id id, Source source) {
    PrepareResult<R> result = R::prepare(std::move(source), ctx);
    if (auto* prepared = std::get_if<typename R::Prepared>(&result)) {
      assets->insert(id, std::move(*prepared));
      touched = true;
    } else if (auto* retry = std::get_if<RetryNextFrame<Source>>(&result)) {
      waiting.insert_or_assign(id, std::move(retry->source));
    } else {
      detail::render_assets_log.error("{}: asset {} of {} could not be prepared: {}", ctx.name(), id.value,
                                      app::type_name<Source>(), std::get<PrepareFailed>(result).message);
      touched |= assets->remove(id);  // its older value would be stale
    }
  };
  for (auto& [id, source] : std::exchange(waiting, {})) prepare(id, std::move(source));
  for (auto& [id, source] : changed) prepare(id, std::move(source));
  if (touched) world.set_resource_changed<RenderAssets<R>>();
}

/// Registers R's source asset, extracts it and prepares it into `RenderAssets<R>`
/// in `RenderSet::PrepareAssets` (and in `set`, after `after`, when given). Only
/// one kind may prepare a given asset type.
template <RenderAsset R>
class RenderAssetPlugin final : public app::Plugin {
 public:
  RenderAssetPlugin() = default;
  explicit RenderAssetPlugin(std::optional<app::SystemSet> set, std::vector<app::SystemSet> after = {})
      : set(std::move(set)), after(std::move(after)) {}

  void build(app::App& app) override {
    using Source = typename R::Source;
    if (!app.is_plugin_added<ExtractAssetsPlugin<Source>>()) app.add_plugin(ExtractAssetsPlugin<Source>{});
    app::SubApp& render = app.render_app();
    render.init_resource<RenderAssets<R>>();
    app::SystemConfig config =
        app::system(std::string("prepare_render_assets<") + std::string(app::type_name<R>()) + ">",
                    prepare_render_assets<R>)
            .in_set(app::RenderSet::PrepareAssets);
    if (set) config.in_sets.push_back(*set);
    config.runs_after.insert(config.runs_after.end(), after.begin(), after.end());
    render.add_systems(app::RenderSchedule, std::move(config));
  }

  std::optional<app::SystemSet> set;
  std::vector<app::SystemSet> after;
};

}  // namespace kd::render
