// World storage, queries, commands and change detection.
#include "kd/app/app.hpp"

#include <gtest/gtest.h>

#include "kd/log.hpp"

#include <memory>
#include <string>

namespace {

using namespace kd::app;

struct Position {
  float x = 0, y = 0;
};
struct Velocity {
  float dx = 0;
};
struct Name {
  std::string value;
};
struct Counter {
  int value = 0;
};

TEST(World, ResourcesInsertGetReplaceRemove) {
  World w;
  EXPECT_FALSE(w.contains_resource<Counter>());
  EXPECT_EQ(w.get_resource<Counter>(), nullptr);
  w.insert_resource(Counter{3});
  EXPECT_EQ(w.resource<Counter>().value, 3);
  w.init_resource<Counter>();  // present: left alone
  EXPECT_EQ(w.resource<Counter>().value, 3);
  const ChangeTicks first = *w.resource_ticks<Counter>();
  w.insert_resource(Counter{5});
  EXPECT_EQ(w.resource<Counter>().value, 5);
  EXPECT_EQ(w.resource_ticks<Counter>()->added, first.added);  // replaced, not added again
  EXPECT_GT(w.resource_ticks<Counter>()->changed, first.changed);
  auto removed = w.remove_resource<Counter>();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->value, 5);
  EXPECT_FALSE(w.contains_resource<Counter>());
  EXPECT_FALSE(w.remove_resource<Counter>().has_value());
  // Move-only resources work.
  w.insert_resource(std::make_unique<int>(7));
  EXPECT_EQ(*w.resource<std::unique_ptr<int>>(), 7);
}

TEST(World, EntitiesComponentsAndStaleIds) {
  World w;
  Entity a = w.spawn(Position{1, 2}, Velocity{3});
  Entity b = w.spawn(Position{4, 5});
  Entity c = w.spawn(Name{"c"});
  EXPECT_EQ(w.entity_count(), 3u);
  EXPECT_TRUE(w.has<Velocity>(a));
  EXPECT_FALSE(w.has<Velocity>(b));

  auto rows = w.query<const Position, Velocity>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<0>(rows[0]), a);
  EXPECT_FLOAT_EQ(std::get<1>(rows[0]).x, 1);

  int seen = 0;
  for (auto [e, p] : w.query<Position>()) {
    p.x += 10;
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_FLOAT_EQ(w.get<Position>(b)->x, 14);

  // Removing from the middle of the dense storage keeps the others intact.
  EXPECT_TRUE(w.despawn(a));
  EXPECT_FALSE(w.is_alive(a));
  EXPECT_FALSE(w.despawn(a));
  EXPECT_EQ(w.get<Position>(a), nullptr);
  EXPECT_FLOAT_EQ(w.get<Position>(b)->y, 5);
  EXPECT_EQ(w.get<Name>(c)->value, "c");

  // The freed index is reused with a new generation; the stale id stays dead.
  Entity d = w.spawn(Position{9, 9});
  EXPECT_EQ(d.index, a.index);
  EXPECT_NE(d.generation, a.generation);
  EXPECT_FALSE(w.has<Position>(a));
  EXPECT_TRUE(w.has<Position>(d));

  auto single = w.get_single<const Name>();
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(std::get<0>(*single), c);
  EXPECT_FALSE(w.get_single<const Position>().has_value());  // two match

  auto removed = w.remove<Position>(b);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FLOAT_EQ(removed->x, 14);
  EXPECT_FALSE(w.has<Position>(b));
  EXPECT_TRUE(w.is_alive(b));

  w.clear_entities();
  EXPECT_EQ(w.entity_count(), 0u);
  EXPECT_FALSE(w.is_alive(c));
  EXPECT_TRUE(w.query<const Name>().empty());
}

TEST(World, ConstQueryDoesNotStampChanges) {
  World w;
  Entity e = w.spawn(Position{});
  const Tick before = w.component_ticks<Position>(e)->changed;
  const World& cw = w;
  EXPECT_EQ(cw.query<Position>().size(), 1u);
  (void)w.query<const Position>();
  EXPECT_EQ(w.component_ticks<Position>(e)->changed, before);
  (void)w.query<Position>();
  EXPECT_GT(w.component_ticks<Position>(e)->changed, before);
}

}  // namespace

namespace {

using namespace kd::app;

struct Camera {
  float zoom = 1;
};

TEST(World, SingleEntityAccess) {
  World w;
  Entity cam = w.spawn(Camera{2}, Position{1, 1});
  w.spawn(Position{});
  auto [e, c, p] = w.single<Camera, const Position>();
  EXPECT_EQ(e, cam);
  c.zoom = 3;
  EXPECT_FLOAT_EQ(w.get<Camera>(cam)->zoom, 3);
  EXPECT_FLOAT_EQ(p.x, 1);
}

TEST(WorldDeathTest, SingleWithTwoMatchesIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        World w;
        w.spawn(Camera{});
        w.spawn(Camera{});
        (void)w.single<const Camera>();
      },
      "expected exactly one entity with .*Camera, found 2");
}

TEST(Commands, DeferredUntilApplyInOrder) {
  World w;
  Commands cmd(&w);
  Entity a = w.spawn(Name{"a"});
  Entity b = cmd.spawn(Name{"b"}, Position{1, 1});
  EXPECT_FALSE(w.is_alive(b));  // id reserved, entity not there yet
  cmd.insert(a, Position{2, 2});
  cmd.remove<Name>(a);
  cmd.insert_resource(Counter{1});
  cmd.insert_resource(Counter{2});  // later wins
  cmd.despawn(a);
  cmd.insert(a, Velocity{});  // the entity is gone by then: ignored
  EXPECT_TRUE(w.has<Name>(a));
  EXPECT_EQ(cmd.size(), 7u);
  cmd.apply(w);
  EXPECT_TRUE(cmd.empty());
  EXPECT_FALSE(w.is_alive(a));
  ASSERT_TRUE(w.is_alive(b));
  EXPECT_EQ(w.get<Name>(b)->value, "b");
  EXPECT_EQ(w.resource<Counter>().value, 2);
  // An id reserved and despawned before it was spawned never comes alive.
  Entity c = cmd.spawn(Name{"c"});
  w.despawn(c);
  cmd.apply(w);
  EXPECT_FALSE(w.is_alive(c));
}

}  // namespace

namespace {

struct NeverInserted {};

TEST(WorldDeathTest, MissingResourceNamesTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        kd::app::World w;
        (void)w.resource<NeverInserted>();
      },
      "Requested resource .*NeverInserted does not exist in the `World`.");
}

}  // namespace

namespace {

// Records its tag into a shared list when destroyed.
template <int N>
struct Noted {
  std::shared_ptr<std::vector<int>> log;
  Noted(std::shared_ptr<std::vector<int>> l) : log(std::move(l)) {}
  Noted(Noted&&) = default;
  Noted& operator=(Noted&&) = default;
  ~Noted() {
    if (log) log->push_back(N);
  }
};

TEST(World, TeardownDropsComponentsThenResourcesNewestFirst) {
  auto log = std::make_shared<std::vector<int>>();
  {
    kd::app::World w;
    w.insert_resource(Noted<1>(log));
    w.insert_resource(Noted<2>(log));
    w.insert_resource(Noted<3>(log));
    w.insert_resource(Noted<4>(log));
    (void)w.remove_resource<Noted<2>>();  // dropped here
    w.insert_resource(Noted<2>(log));     // now the newest
    w.spawn(Noted<9>(log));
    log->clear();
  }
  EXPECT_EQ(*log, (std::vector<int>{9, 2, 4, 3, 1}));
}

}  // namespace
