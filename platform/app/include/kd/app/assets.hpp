#pragma once
// Asset stores.
//
// `Assets<T>` (a main-world resource, registered with `App::init_asset<T>()`) maps
// `AssetId<T>` to values. `add` returns a strong, ref-counted `Handle<T>`: when the
// last handle to an added asset is dropped (on any thread) the asset is removed
// during the next frame's asset maintenance. Values inserted at an id with
// `insert` are not ref-counted; they stay until removed.
//
// Each change queues an `AssetEvent<T>` (Added, Modified by `get_mut`, Removed,
// and LastHandleDropped when the last strong handle of an id is gone, followed by
// Removed when the value was still stored); the app sends the queued events as
// framework events after the `Last` schedule of each frame, so the render world's
// extract sees them in the same frame and main-world systems see them in the next.
//
//   Handle<Mesh> h = assets.add(mesh);   // Added
//   assets.get_mut(h)->name = "uno";     // Modified
//   h = {};                              // next upkeep: LastHandleDropped, Removed
//
// An explicit `remove` sends Removed only; handles that outlive it still send
// LastHandleDropped when the last of them goes. A value stored with `insert`
// sends it only once a handle was taken with `get_strong_handle`. The render world turns these events into GPU
// work through `kd/render/render_assets.hpp`.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kd/app/events.hpp"
#include "kd/app/type_key.hpp"

namespace kd::app {

/// The id of an asset of type T inside its store.
template <class T>
struct AssetId {
  std::uint64_t value = 0;
  bool operator==(const AssetId&) const = default;
  auto operator<=>(const AssetId&) const = default;
};

/// An asset id with its asset type, for maps over several asset types.
struct UntypedAssetId {
  TypeKey type = nullptr;
  std::uint64_t value = 0;
  bool operator==(const UntypedAssetId&) const = default;
  /// The untyped form of a typed id.
  template <class T>
  static UntypedAssetId of(AssetId<T> id) {
    return {type_key<T>(), id.value};
  }
};

namespace detail {
/// Ids whose last strong handle was dropped; shared by a store and its handles.
struct HandleDropQueue {
  std::mutex mutex;  // guards `dropped`; handles drop on any thread
  std::vector<std::uint64_t> dropped;
};
struct StrongHandle {
  std::uint64_t id;
  std::shared_ptr<HandleDropQueue> queue;
  ~StrongHandle() {
    std::lock_guard lock(queue->mutex);
    queue->dropped.push_back(id);
  }
};
}  // namespace detail

/// A strong, ref-counted reference to an asset; copying shares the count.
/// A default handle refers to nothing.
template <class T>
class Handle {
 public:
  Handle() = default;
  /// The asset's id (value 0 for an empty handle).
  AssetId<T> id() const { return id_; }
  /// True when the handle refers to an asset.
  explicit operator bool() const { return strong_ != nullptr; }
  bool operator==(const Handle& o) const { return id_ == o.id_; }

 private:
  template <class>
  friend class Assets;
  Handle(AssetId<T> id, std::shared_ptr<detail::StrongHandle> strong) : id_(id), strong_(std::move(strong)) {}
  AssetId<T> id_{};
  std::shared_ptr<detail::StrongHandle> strong_;
};

/// What happened to an asset.
enum class AssetEventKind {
  Added,
  Modified,
  Removed,
  /// The last strong handle of the id was dropped (sent before its Removed).
  LastHandleDropped,
};

/// An asset change, sent as an event after the frame's `Last` schedule.
template <class T>
struct AssetEvent {
  AssetEventKind kind;
  AssetId<T> id;
  bool operator==(const AssetEvent&) const = default;
};

/// The store of all assets of type T; see the file comment.
template <class T>
class Assets {
 public:
  Assets() : drops_(std::make_shared<detail::HandleDropQueue>()) {}

  /// Stores a new asset and returns the first strong handle to it.
  Handle<T> add(T asset) {
    const AssetId<T> id{next_id_++};
    values_.insert_or_assign(id.value, std::move(asset));
    queue(AssetEventKind::Added, id);
    return make_handle(id);
  }
  /// A fresh id, for inserting an asset later with `insert`.
  AssetId<T> reserve_id() { return AssetId<T>{next_id_++}; }
  /// Stores a value at an id (Added, or Modified when a value was there).
  void insert(AssetId<T> id, T asset) {
    const bool existed = values_.count(id.value) != 0;
    values_.insert_or_assign(id.value, std::move(asset));
    if (id.value >= next_id_) next_id_ = id.value + 1;
    queue(existed ? AssetEventKind::Modified : AssetEventKind::Added, id);
  }
  /// A new strong handle to a stored asset (ref-counted from now on), or an empty one.
  Handle<T> get_strong_handle(AssetId<T> id) {
    if (values_.count(id.value) == 0) return {};
    return make_handle(id);
  }
  /// The asset for reading, or nullptr.
  const T* get(AssetId<T> id) const {
    auto it = values_.find(id.value);
    return it == values_.end() ? nullptr : &it->second;
  }
  const T* get(const Handle<T>& h) const { return get(h.id()); }
  /// The asset for writing (queues Modified), or nullptr.
  T* get_mut(AssetId<T> id) {
    auto it = values_.find(id.value);
    if (it == values_.end()) return nullptr;
    queue(AssetEventKind::Modified, id);
    return &it->second;
  }
  T* get_mut(const Handle<T>& h) { return get_mut(h.id()); }
  /// Takes the asset out (queues Removed); empty when it was not stored. Handles
  /// to it stay valid as ids but find nothing.
  std::optional<T> remove(AssetId<T> id) {
    auto it = values_.find(id.value);
    if (it == values_.end()) return std::nullopt;
    std::optional<T> out(std::move(it->second));
    values_.erase(it);
    // The handle count stays tracked: its last drop still sends LastHandleDropped.
    queue(AssetEventKind::Removed, id);
    return out;
  }
  /// True when a value is stored at the id.
  bool contains(AssetId<T> id) const { return values_.count(id.value) != 0; }
  /// The number of stored assets.
  std::size_t len() const { return values_.size(); }
  /// Calls f(AssetId<T>, const T&) for every stored asset (unspecified order).
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : values_) f(AssetId<T>{k}, v);
  }

  /// Sends LastHandleDropped for ids whose last strong handle is gone and removes
  /// their values. The app calls it each frame.
  void track_assets() {
    std::vector<std::uint64_t> dropped;
    {
      std::lock_guard lock(drops_->mutex);
      dropped.swap(drops_->dropped);
    }
    for (std::uint64_t id : dropped) {
      auto it = counted_.find(id);
      if (it == counted_.end()) continue;
      if (!it->second.expired()) continue;  // a newer handle exists
      counted_.erase(it);
      queue(AssetEventKind::LastHandleDropped, AssetId<T>{id});
      (void)remove(AssetId<T>{id});
    }
  }
  /// Moves the queued changes into the event store. The app calls it each frame.
  void flush_events(Events<AssetEvent<T>>& events) {
    for (auto& e : pending_) events.send(e);
    pending_.clear();
  }

 private:
  Handle<T> make_handle(AssetId<T> id) {
    auto& weak = counted_[id.value];
    if (auto strong = weak.lock()) return Handle<T>(id, std::move(strong));
    auto strong = std::shared_ptr<detail::StrongHandle>(new detail::StrongHandle{id.value, drops_});
    weak = strong;
    return Handle<T>(id, std::move(strong));
  }
  void queue(AssetEventKind kind, AssetId<T> id) { pending_.push_back({kind, id}); }

  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, T> values_;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::StrongHandle>> counted_;
  std::shared_ptr<detail::HandleDropQueue> drops_;
  std::vector<AssetEvent<T>> pending_;
};

}  // namespace kd::app

template <class T>
struct std::hash<kd::app::AssetId<T>> {
  std::size_t operator()(const kd::app::AssetId<T>& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
template <>
struct std::hash<kd::app::UntypedAssetId> {
  std::size_t operator()(const kd::app::UntypedAssetId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value) ^ (std::hash<const void*>{}(id.type) * 31);
  }
};
