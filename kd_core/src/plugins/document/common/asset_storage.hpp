#pragma once
// Where a page record keeps one of its assets: the value itself while the
// page is not shown, or the strong handle of the store entry that owns it
// while it is. Only the shown page's assets are in the stores (and so on the
// GPU); moving between the two states moves the value, whose buffers are
// shared, and never copies them.
//
//   AssetStorage<TelvoImage> slot(std::move(image));  // not stored: owns the image
//   slot.add(images);     // stored: `images` owns it, slot.handle() names it
//   slot.add(images);     // no change
//   slot.remove(images);  // not stored again; the render side frees the GPU copy
#include <optional>
#include <utility>
#include <variant>

#include "kd/app/assets.hpp"
#include "kd/assert.hpp"

namespace kd_core::plugins::document {

/// One asset of a page record, held by value or by its store handle.
template <class T>
class AssetStorage {
 public:
  AssetStorage() = default;
  /// A not-stored slot owning `value`; may be made on any thread.
  explicit AssetStorage(T value) : state_(std::move(value)) {}

  /// True while the store holds the value.
  bool is_stored() const { return std::holds_alternative<kd::app::Handle<T>>(state_); }
  /// The store handle; empty while not stored.
  kd::app::Handle<T> handle() const {
    const auto* h = std::get_if<kd::app::Handle<T>>(&state_);
    return h ? *h : kd::app::Handle<T>{};
  }
  /// The value while not stored, else null.
  const T* value() const { return std::get_if<T>(&state_); }
  T* value() { return std::get_if<T>(&state_); }

  /// Moves the value into the store (a new entry with a fresh id); a stored
  /// slot stays as it is.
  void add(kd::app::Assets<T>& store) {
    if (T* v = std::get_if<T>(&state_)) state_ = store.add(std::move(*v));
  }
  /// Takes the value back out of the store; a slot not stored stays as it is.
  void remove(kd::app::Assets<T>& store) {
    auto* h = std::get_if<kd::app::Handle<T>>(&state_);
    if (!h) return;
    std::optional<T> taken = store.remove(h->id());
    KD_ASSERT(taken.has_value(), "a stored page asset ({}) is missing from its store", h->id().value);
    state_ = std::move(*taken);  // releases the handle
  }

 private:
  std::variant<T, kd::app::Handle<T>> state_;
};

}  // namespace kd_core::plugins::document
