#pragma once
// The world: resources by type and entities with components.
//
// Every mutable access stamps a fresh change tick, so "changed since tick t" is
// exact: a write is seen by every system whose last run started before it.
// Structural changes while iterating a query's result invalidate its references;
// use `Commands` for those.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kd/app/type_key.hpp"
#include "kd/assert.hpp"

namespace kd::app {

/// An entity id: an index and the generation of that index (stale ids never match).
struct Entity {
  std::uint32_t index = UINT32_MAX;
  std::uint32_t generation = 0;
  bool operator==(const Entity&) const = default;
  /// The id no entity ever has.
  static constexpr Entity placeholder() { return Entity{}; }
};

namespace detail {
struct ErasedSlot {
  virtual ~ErasedSlot() = default;
  ChangeTicks ticks;
};
template <class T>
struct ResourceSlot final : ErasedSlot {
  template <class... A>
  explicit ResourceSlot(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};

struct ComponentStorageBase {
  virtual ~ComponentStorageBase() = default;
  virtual bool erase(std::uint32_t index) = 0;
  virtual void clear() = 0;
};

// Sparse set: dense arrays of values, a sparse map from entity index to slot + 1.
template <class C>
struct ComponentStorage final : ComponentStorageBase {
  std::vector<std::uint32_t> sparse;
  std::vector<Entity> entities;
  std::vector<C> data;
  std::vector<ChangeTicks> ticks;

  std::uint32_t slot_of(std::uint32_t index) const {
    return index < sparse.size() ? sparse[index] : 0;  // 0: absent, else slot + 1
  }
  bool erase(std::uint32_t index) override {
    const std::uint32_t s = slot_of(index);
    if (s == 0) return false;
    const std::uint32_t slot = s - 1, last = static_cast<std::uint32_t>(data.size() - 1);
    if (slot != last) {
      data[slot] = std::move(data[last]);
      ticks[slot] = ticks[last];
      entities[slot] = entities[last];
      sparse[entities[slot].index] = slot + 1;
    }
    data.pop_back();
    ticks.pop_back();
    entities.pop_back();
    sparse[index] = 0;
    return true;
  }
  void clear() override {
    sparse.clear();
    entities.clear();
    data.clear();
    ticks.clear();
  }
};
}  // namespace detail

/// Resources by type and entities with components; see the file comment.
class World {
 public:
  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  World(World&&) noexcept = default;
  World& operator=(World&&) noexcept;
  /// Drops components first, then resources in reverse order of insertion, so a
  /// resource made from another (a GPU surface from its device) goes first.
  ~World();

  // ---- change ticks --------------------------------------------------------

  /// The latest tick handed out; changes stamped later compare greater.
  Tick change_tick() const { return tick_; }
  /// Hands out a fresh tick (every write and every system start takes one).
  Tick next_tick() { return ++tick_; }

  // ---- resources -----------------------------------------------------------

  /// Inserts the resource of type T (stamped added and changed) or replaces its
  /// value (stamped changed; it keeps its added tick).
  template <class T>
  T& insert_resource(T value) {
    return emplace_resource<T>(std::move(value));
  }
  /// Constructs the resource of type T in place; ticks as for `insert_resource`.
  template <class T, class... A>
  T& emplace_resource(A&&... args) {
    auto slot = std::make_unique<detail::ResourceSlot<T>>(std::forward<A>(args)...);
    const Tick t = next_tick();
    auto& place = resources_[type_key<T>()];
    if (!place) resource_order_.push_back(type_key<T>());
    slot->ticks = {place ? place->ticks.added : t, t};
    T& ref = slot->value;
    place = std::move(slot);
    return ref;
  }
  /// Default-constructs the resource if it is missing; leaves an existing one alone.
  template <class T>
  T& init_resource() {
    if (T* r = get_resource_untracked<T>()) return *r;
    return emplace_resource<T>();
  }
  /// Takes the resource out; empty when it was missing.
  template <class T>
  std::optional<T> remove_resource() {
    auto it = resources_.find(type_key<T>());
    if (it == resources_.end()) return std::nullopt;
    std::optional<T> out(std::move(static_cast<detail::ResourceSlot<T>&>(*it->second).value));
    resources_.erase(it);
    forget_resource_order(type_key<T>());
    return out;
  }
  /// True when a resource of type T exists.
  template <class T>
  bool contains_resource() const {
    return resources_.count(type_key<T>()) != 0;
  }
  /// The resource for reading, or nullptr.
  template <class T>
  const T* get_resource() const {
    auto it = resources_.find(type_key<T>());
    return it == resources_.end() ? nullptr
                                  : &static_cast<const detail::ResourceSlot<T>&>(*it->second).value;
  }
  /// The resource for writing (stamps it changed), or nullptr.
  template <class T>
  T* get_resource_mut() {
    auto it = resources_.find(type_key<T>());
    if (it == resources_.end()) return nullptr;
    it->second->ticks.changed = next_tick();
    return &static_cast<detail::ResourceSlot<T>&>(*it->second).value;
  }
  /// The resource for writing without marking it changed (for bookkeeping writes).
  template <class T>
  T* get_resource_untracked() {
    auto it = resources_.find(type_key<T>());
    return it == resources_.end() ? nullptr
                                  : &static_cast<detail::ResourceSlot<T>&>(*it->second).value;
  }
  /// The resource for reading; a missing resource is a programming error.
  template <class T>
  const T& resource() const {
    const T* r = get_resource<T>();
    KD_ASSERT(r != nullptr, "Requested resource {} does not exist in the `World`.", type_name<T>());
    return *r;
  }
  /// The resource for writing (stamps it changed); missing is a programming error.
  template <class T>
  T& resource_mut() {
    T* r = get_resource_mut<T>();
    KD_ASSERT(r != nullptr, "Requested resource {} does not exist in the `World`.", type_name<T>());
    return *r;
  }
  /// The ticks of the resource, or nullptr when it is missing.
  template <class T>
  const ChangeTicks* resource_ticks() const {
    auto it = resources_.find(type_key<T>());
    return it == resources_.end() ? nullptr : &it->second->ticks;
  }
  /// Marks the resource changed without touching it (no-op when missing).
  template <class T>
  void set_resource_changed() {
    auto it = resources_.find(type_key<T>());
    if (it != resources_.end()) it->second->ticks.changed = next_tick();
  }

  // ---- entities ------------------------------------------------------------

  /// A new entity without components.
  Entity spawn();
  /// A new entity with these components.
  template <class... C>
  Entity spawn(C... components) {
    Entity e = spawn();
    (insert(e, std::move(components)), ...);
    return e;
  }
  /// An id that becomes a live entity when `spawn_reserved` is called (Commands use it).
  Entity reserve_entity();
  /// Makes a reserved id live; false if it is not a reserved id.
  bool spawn_reserved(Entity e);
  /// Removes the entity and all its components; false if it was not alive.
  bool despawn(Entity e);
  /// True for a live entity of this generation.
  bool is_alive(Entity e) const;
  /// The number of live entities.
  std::size_t entity_count() const { return live_count_; }
  /// All live entities, in index order.
  std::vector<Entity> entities() const;
  /// Despawns every entity; resources stay.
  void clear_entities();

  /// Inserts or replaces a component; replacing stamps "changed", a new one "added".
  template <class C>
  C& insert(Entity e, C component) {
    KD_ASSERT(is_alive(e), "insert of {} on a dead entity {}v{}", type_name<C>(), e.index, e.generation);
    auto& s = storage<C>();
    const Tick t = next_tick();
    if (std::uint32_t slot = s.slot_of(e.index)) {
      s.data[slot - 1] = std::move(component);
      s.ticks[slot - 1].changed = t;
      return s.data[slot - 1];
    }
    if (s.sparse.size() <= e.index) s.sparse.resize(e.index + 1, 0);
    s.entities.push_back(e);
    s.data.push_back(std::move(component));
    s.ticks.push_back({t, t});
    s.sparse[e.index] = static_cast<std::uint32_t>(s.data.size());
    return s.data.back();
  }
  /// Takes a component off an entity; empty when it had none.
  template <class C>
  std::optional<C> remove(Entity e) {
    if (!is_alive(e)) return std::nullopt;
    auto* s = find_storage<C>();
    if (s == nullptr) return std::nullopt;
    const std::uint32_t slot = s->slot_of(e.index);
    if (slot == 0) return std::nullopt;
    std::optional<C> out(std::move(s->data[slot - 1]));
    s->erase(e.index);
    return out;
  }
  /// True when the live entity has a component of type C.
  template <class C>
  bool has(Entity e) const {
    return get<C>(e) != nullptr;
  }
  /// The component for reading, or nullptr.
  template <class C>
  const C* get(Entity e) const {
    if (!is_alive(e)) return nullptr;
    const auto* s = find_storage<C>();
    if (s == nullptr) return nullptr;
    const std::uint32_t slot = s->slot_of(e.index);
    return slot == 0 ? nullptr : &s->data[slot - 1];
  }
  /// The component for writing (stamps it changed), or nullptr.
  template <class C>
  C* get_mut(Entity e) {
    if (!is_alive(e)) return nullptr;
    auto* s = find_storage<C>();
    if (s == nullptr) return nullptr;
    const std::uint32_t slot = s->slot_of(e.index);
    if (slot == 0) return nullptr;
    s->ticks[slot - 1].changed = next_tick();
    return &s->data[slot - 1];
  }
  /// The ticks of a component, or nullptr.
  template <class C>
  const ChangeTicks* component_ticks(Entity e) const {
    if (!is_alive(e)) return nullptr;
    const auto* s = find_storage<C>();
    if (s == nullptr) return nullptr;
    const std::uint32_t slot = s->slot_of(e.index);
    return slot == 0 ? nullptr : &s->ticks[slot - 1];
  }

  /// Every live entity that has all of C..., with references to those components.
  /// A `const C` is read-only; a non-const C is stamped changed for each entity
  /// returned (ask for `const` what you only read).
  /// `for (auto [e, cam, tf] : world.query<const Camera, Transform>()) ...`
  template <class First, class... Rest>
  std::vector<std::tuple<Entity, First&, Rest&...>> query() {
    std::vector<std::tuple<Entity, First&, Rest&...>> out;
    auto* s = find_storage<std::remove_const_t<First>>();
    if (s == nullptr) return out;
    for (std::size_t i = 0; i < s->entities.size(); ++i) {
      const Entity e = s->entities[i];
      if (!(has<std::remove_const_t<Rest>>(e) && ...)) continue;
      out.emplace_back(e, access<First>(e), access<Rest>(e)...);
    }
    return out;
  }
  /// Read-only query on a const world (main world during extract).
  template <class First, class... Rest>
  std::vector<std::tuple<Entity, const First&, const Rest&...>> query() const {
    std::vector<std::tuple<Entity, const First&, const Rest&...>> out;
    const auto* s = find_storage<std::remove_const_t<First>>();
    if (s == nullptr) return out;
    for (std::size_t i = 0; i < s->entities.size(); ++i) {
      const Entity e = s->entities[i];
      if (!(has<std::remove_const_t<Rest>>(e) && ...)) continue;
      out.emplace_back(e, *get<std::remove_const_t<First>>(e), *get<std::remove_const_t<Rest>>(e)...);
    }
    return out;
  }
  /// The one entity matching the query; empty when there is none or more than one.
  template <class First, class... Rest>
  auto get_single() {
    auto all = query<First, Rest...>();
    using Row = std::tuple<Entity, First&, Rest&...>;
    return all.size() == 1 ? std::optional<Row>(std::move(all.front())) : std::optional<Row>();
  }
  /// Const form of `get_single`.
  template <class First, class... Rest>
  auto get_single() const {
    auto all = query<First, Rest...>();
    using Row = std::tuple<Entity, const First&, const Rest&...>;
    return all.size() == 1 ? std::optional<Row>(std::move(all.front())) : std::optional<Row>();
  }
  /// The one entity matching the query; none or several is a programming error.
  template <class First, class... Rest>
  auto single() {
    auto all = query<First, Rest...>();
    KD_ASSERT(all.size() == 1, "expected exactly one entity with {}, found {}", type_name<First>(), all.size());
    return std::move(all.front());
  }
  /// Const form of `single`.
  template <class First, class... Rest>
  auto single() const {
    auto all = query<First, Rest...>();
    KD_ASSERT(all.size() == 1, "expected exactly one entity with {}, found {}", type_name<First>(), all.size());
    return std::move(all.front());
  }
  /// The entities that have a C, in storage order.
  template <class C>
  std::vector<Entity> entities_with() const {
    const auto* s = find_storage<std::remove_const_t<C>>();
    return s == nullptr ? std::vector<Entity>{} : s->entities;
  }

 private:
  template <class C>
  auto& access(Entity e) {
    if constexpr (std::is_const_v<C>) {
      return *get<std::remove_const_t<C>>(e);
    } else {
      return *get_mut<C>(e);
    }
  }
  template <class C>
  detail::ComponentStorage<C>& storage() {
    auto& p = components_[type_key<C>()];
    if (!p) p = std::make_unique<detail::ComponentStorage<C>>();
    return static_cast<detail::ComponentStorage<C>&>(*p);
  }
  template <class C>
  detail::ComponentStorage<C>* find_storage() {
    auto it = components_.find(type_key<C>());
    return it == components_.end() ? nullptr : static_cast<detail::ComponentStorage<C>*>(it->second.get());
  }
  template <class C>
  const detail::ComponentStorage<C>* find_storage() const {
    auto it = components_.find(type_key<C>());
    return it == components_.end() ? nullptr
                                   : static_cast<const detail::ComponentStorage<C>*>(it->second.get());
  }

  void forget_resource_order(TypeKey key);
  void drop_all();

  enum class Slot : std::uint8_t { free, reserved, alive };
  Tick tick_ = 1;
  std::unordered_map<TypeKey, std::unique_ptr<detail::ErasedSlot>> resources_;
  std::vector<TypeKey> resource_order_;  // insertion order, for teardown
  std::unordered_map<TypeKey, std::unique_ptr<detail::ComponentStorageBase>> components_;
  std::vector<std::uint32_t> generations_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t live_count_ = 0;
};

}  // namespace kd::app
