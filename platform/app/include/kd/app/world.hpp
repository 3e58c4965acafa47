#pragma once
// The world: resources by type and entities with components.
//
// A write is stamped with the tick of the system that makes it (the schedule sets
// that tick while the system runs), so "changed since tick t" means "written by
// someone who started after t": every other system sees the write on its next
// run, and the writer does not see its own write as news. Writes made outside any
// system (set-up code, command flushes) take a fresh tick each, seen by everyone.
//
//   for (auto [e, cam, tf] : world.query<const Camera, Transform>())
//     if (cam.active) tf.write().x += 1;   // only this entity's Transform is stamped
//
// Structural changes while iterating a query's result invalidate its references;
// use `Commands` for those.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kd/app/type_key.hpp"
#include "kd/assert.hpp"

namespace kd::app {

class World;

/// Write access to one resource or component that stamps it changed only when
/// written: reads through `*`, `->` and `get()` leave its ticks alone, `write()`
/// stamps and hands out the mutable value. Valid while the world's shape holds.
template <class T>
class Mut {
 public:
  Mut(T& value, ChangeTicks& ticks, World& world) : value_(&value), ticks_(&ticks), world_(&world) {}
  /// The value for reading.
  const T& get() const { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  /// The value for writing; stamps it changed with the writer's tick.
  T& write();
  /// Stamps the value changed without touching it.
  void set_changed() { (void)write(); }
  /// When the value was added and last changed.
  const ChangeTicks& ticks() const { return *ticks_; }

 private:
  T* value_;
  ChangeTicks* ticks_;
  World* world_;
};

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
  /// Hands out a fresh tick (every system start takes one).
  Tick next_tick() { return ++tick_; }
  /// The tick that stamps writes made now: the running system's, or 0 outside systems.
  Tick writer_tick() const { return writer_tick_; }
  /// Makes `tick` the stamp of every write until changed again (0: a fresh tick
  /// per write); returns the previous value. The schedule sets it around each system.
  Tick exchange_writer_tick(Tick tick) { return std::exchange(writer_tick_, tick); }
  /// The tick a write made now is stamped with.
  Tick write_stamp() { return writer_tick_ != 0 ? writer_tick_ : next_tick(); }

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
    const Tick t = write_stamp();
    auto& place = resources_[type_key<T>()];
    if (!place) resource_order_.push_back(type_key<T>());
    slot->ticks = {place ? place->ticks.added : t, t};
    T& ref = slot->value;
    place = std::move(slot);
    return ref;
  }
  /// Default-constructs the resource if it is missing (stamped added); an existing
  /// one is left alone and stamped changed only if written through the result.
  template <class T>
  Mut<T> init_resource() {
    if (!contains_resource<T>()) emplace_resource<T>();
    auto& slot = static_cast<detail::ResourceSlot<T>&>(*resources_.find(type_key<T>())->second);
    return Mut<T>(slot.value, slot.ticks, *this);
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
    it->second->ticks.changed = write_stamp();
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
    if (it != resources_.end()) it->second->ticks.changed = write_stamp();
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
    const Tick t = write_stamp();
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
    s->ticks[slot - 1].changed = write_stamp();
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

  /// How a query hands out a component: `const C&` for `const C`, `Mut<C>` for C.
  template <class C>
  using QueryAccess = std::conditional_t<std::is_const_v<C>, C&, Mut<C>>;

  /// Every live entity that has all of C..., with access to those components.
  /// A `const C` is a reference; a non-const C comes as `Mut<C>`, stamped only
  /// when written through `write()`.
  /// `for (auto [e, cam, tf] : world.query<const Camera, Transform>()) ...`
  template <class First, class... Rest>
  std::vector<std::tuple<Entity, QueryAccess<First>, QueryAccess<Rest>...>> query() {
    std::vector<std::tuple<Entity, QueryAccess<First>, QueryAccess<Rest>...>> out;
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
    using Row = std::tuple<Entity, QueryAccess<First>, QueryAccess<Rest>...>;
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
  QueryAccess<C> access(Entity e) {
    if constexpr (std::is_const_v<C>) {
      return *get<std::remove_const_t<C>>(e);
    } else {
      auto& s = *find_storage<C>();
      const std::uint32_t slot = s.slot_of(e.index) - 1;
      return Mut<C>(s.data[slot], s.ticks[slot], *this);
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
  Tick writer_tick_ = 0;
  std::unordered_map<TypeKey, std::unique_ptr<detail::ErasedSlot>> resources_;
  std::vector<TypeKey> resource_order_;  // insertion order, for teardown
  std::unordered_map<TypeKey, std::unique_ptr<detail::ComponentStorageBase>> components_;
  std::vector<std::uint32_t> generations_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t live_count_ = 0;
};

template <class T>
T& Mut<T>::write() {
  ticks_->changed = world_->write_stamp();
  return *value_;
}

}  // namespace kd::app
