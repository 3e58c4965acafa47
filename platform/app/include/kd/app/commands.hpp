#pragma once
// Deferred world changes. Systems queue them; the schedule applies them, in the
// order queued, at its end (and at `apply_deferred` points), so every system of a
// schedule sees the same world shape while it runs.
#include <memory>
#include <utility>
#include <vector>

#include "kd/app/world.hpp"

namespace kd::app {

/// A queue of deferred world changes; see the file comment.
class Commands {
 public:
  /// `world` hands out entity ids for `spawn` at once; the entity lives from `apply`.
  explicit Commands(World* world = nullptr) : world_(world) {}
  Commands(Commands&&) noexcept = default;
  Commands& operator=(Commands&&) noexcept = default;

  /// Queues any change: `f(World&)` runs at apply time.
  template <class F>
  void push(F f) {
    ops_.push_back(std::make_unique<Op<F>>(std::move(f)));
  }
  /// Queues inserting (or replacing) a resource.
  template <class T>
  void insert_resource(T value) {
    push([v = std::move(value)](World& w) mutable { w.insert_resource<T>(std::move(v)); });
  }
  /// Queues default-constructing a resource when it is missing.
  template <class T>
  void init_resource() {
    push([](World& w) { w.init_resource<T>(); });
  }
  /// Queues removing a resource.
  template <class T>
  void remove_resource() {
    push([](World& w) { (void)w.remove_resource<T>(); });
  }
  /// Reserves an entity id now; the entity and its components appear at apply time.
  template <class... C>
  Entity spawn(C... components) {
    KD_ASSERT(world_ != nullptr, "Commands::spawn needs a world to reserve ids from");
    const Entity e = world_->reserve_entity();
    push([e, tup = std::make_tuple(std::move(components)...)](World& w) mutable {
      if (!w.spawn_reserved(e)) return;  // despawned before it was spawned
      std::apply([&](auto&... c) { (w.insert(e, std::move(c)), ...); }, tup);
    });
    return e;
  }
  /// Queues despawning an entity (ignored if it is gone by then).
  void despawn(Entity e) {
    push([e](World& w) { w.despawn(e); });
  }
  /// Queues inserting a component (ignored if the entity is gone by then).
  template <class C>
  void insert(Entity e, C component) {
    push([e, c = std::move(component)](World& w) mutable {
      if (w.is_alive(e)) w.insert(e, std::move(c));
    });
  }
  /// Queues removing a component.
  template <class C>
  void remove(Entity e) {
    push([e](World& w) { (void)w.remove<C>(e); });
  }

  /// Applies every queued change in order and empties the queue. Changes queued
  /// while applying are applied too.
  void apply(World& world) {
    for (std::size_t i = 0; i < ops_.size(); ++i) ops_[i]->run(world);
    ops_.clear();
  }
  /// True when nothing is queued.
  bool empty() const { return ops_.empty(); }
  /// The number of queued changes.
  std::size_t size() const { return ops_.size(); }
  /// Moves this queue's changes to the end of `other`.
  void append_to(Commands& other) {
    for (auto& op : ops_) other.ops_.push_back(std::move(op));
    ops_.clear();
  }

 private:
  struct OpBase {
    virtual ~OpBase() = default;
    virtual void run(World& w) = 0;
  };
  template <class F>
  struct Op final : OpBase {
    explicit Op(F f) : f(std::move(f)) {}
    void run(World& w) override { f(w); }
    F f;
  };
  World* world_ = nullptr;
  std::vector<std::unique_ptr<OpBase>> ops_;
};

}  // namespace kd::app
