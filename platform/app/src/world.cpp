/*
 * Addresses each entity by an index into two parallel arrays, slot state and generation, with a
 * stack of freed indices for reuse. A slot goes from free to reserved to alive and back to free,
 * and its generation rises on each return to free, so an old handle stops matching. Component
 * storages are keyed by index alone, so an index must be erased from them before it is handed out
 * again.
 */
#include "kd/app/world.hpp"

#include <algorithm>

namespace kd::app {

World::~World() { drop_all(); }

World& World::operator=(World&& other) noexcept {
  if (this == &other) return *this;
  drop_all();
  tick_ = other.tick_;
  writer_tick_ = other.writer_tick_;
  resources_ = std::move(other.resources_);
  resource_order_ = std::move(other.resource_order_);
  components_ = std::move(other.components_);
  generations_ = std::move(other.generations_);
  slots_ = std::move(other.slots_);
  free_ = std::move(other.free_);
  live_count_ = other.live_count_;
  other.live_count_ = 0;
  return *this;
}

void World::drop_all() {
  components_.clear();
  // With A, B, C recorded, C is erased first and A last; the clear below takes whatever the order
  // did not list.
  for (auto it = resource_order_.rbegin(); it != resource_order_.rend(); ++it) resources_.erase(*it);
  resources_.clear();
  resource_order_.clear();
}

void World::forget_resource_order(TypeKey key) {
  auto it = std::find(resource_order_.begin(), resource_order_.end(), key);
  if (it != resource_order_.end()) resource_order_.erase(it);
}

Entity World::reserve_entity() {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot::free);
    generations_.push_back(0);
  }
  // The most recently freed index is reused first, with the generation that despawn already
  // raised.
  slots_[index] = Slot::reserved;
  return Entity{index, generations_[index]};
}

bool World::spawn_reserved(Entity e) {
  if (e.index >= slots_.size() || generations_[e.index] != e.generation || slots_[e.index] != Slot::reserved)
    return false;
  slots_[e.index] = Slot::alive;
  ++live_count_;
  return true;
}

Entity World::spawn() {
  const Entity e = reserve_entity();
  spawn_reserved(e);
  return e;
}

bool World::is_alive(Entity e) const {
  return e.index < slots_.size() && generations_[e.index] == e.generation && slots_[e.index] == Slot::alive;
}

bool World::despawn(Entity e) {
  const bool reserved =
      e.index < slots_.size() && generations_[e.index] == e.generation && slots_[e.index] == Slot::reserved;
  if (!is_alive(e) && !reserved) return false;
  // A reserved entity was never counted as live, so giving it up only frees the slot, and the
  // result is false.
  if (!reserved) {
    for (auto& [key, storage] : components_) storage->erase(e.index);
    --live_count_;
  }
  slots_[e.index] = Slot::free;
  ++generations_[e.index];  // stale ids of this index never match again
  free_.push_back(e.index);
  return !reserved;
}

std::vector<Entity> World::entities() const {
  std::vector<Entity> out;
  out.reserve(live_count_);
  for (std::uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i] == Slot::alive) out.push_back(Entity{i, generations_[i]});
  return out;
}

void World::clear_entities() {
  for (auto& [key, storage] : components_) storage->clear();
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    // Reserved slots are released too, so a later spawn_reserved with such a handle fails.
    if (slots_[i] == Slot::free) continue;
    slots_[i] = Slot::free;
    ++generations_[i];
    free_.push_back(i);
  }
  live_count_ = 0;
}

}  // namespace kd::app
