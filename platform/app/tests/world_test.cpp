// World storage, queries, commands and change detection.
#include "kd/app/app.hpp"

#include <gtest/gtest.h>

#include "kd/log.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    p.write().x += 10;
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

TEST(World, QueriesStampOnlyWhatIsWritten) {
  World w;
  Entity a = w.spawn(Position{}, Velocity{}, Name{"a"});
  Entity b = w.spawn(Position{}, Velocity{}, Name{"b"});
  auto changed = [&](Entity e) {
    return std::vector<Tick>{w.component_ticks<Position>(e)->changed, w.component_ticks<Velocity>(e)->changed,
                             w.component_ticks<Name>(e)->changed};
  };
  const auto a0 = changed(a), b0 = changed(b);
  const World& cw = w;
  EXPECT_EQ(cw.query<Position>().size(), 2u);
  (void)w.query<const Position>();
  // Iterating and reading through a mutable query stamps nothing.
  for (auto [e, p, v, n] : w.query<Position, Velocity, Name>()) {
    EXPECT_FLOAT_EQ(p->x + v.get().dx, 0);
    EXPECT_FALSE(n->value.empty());
  }
  EXPECT_EQ(changed(a), a0);
  EXPECT_EQ(changed(b), b0);
  // Writing one of the three components of one entity stamps just that one.
  for (auto [e, p, v, n] : w.query<Position, Velocity, Name>())
    if (e == b) v.write().dx = 2;
  const auto a1 = changed(a), b1 = changed(b);
  EXPECT_EQ(a1, a0);
  EXPECT_EQ(b1[0], b0[0]);
  EXPECT_GT(b1[1], b0[1]);
  EXPECT_EQ(b1[2], b0[2]);
  EXPECT_FLOAT_EQ(w.get<Velocity>(b)->dx, 2);
}

TEST(World, InitResourceHandsOutTrackedAccess) {
  World w;
  const auto fresh = w.init_resource<Counter>();
  EXPECT_EQ(fresh->value, 0);
  const ChangeTicks inserted = fresh.ticks();
  EXPECT_EQ(inserted.added, inserted.changed);
  // Present and only read: its ticks stay.
  EXPECT_EQ(w.init_resource<Counter>()->value, 0);
  EXPECT_EQ(w.resource_ticks<Counter>()->changed, inserted.changed);
  // Present and written through the result: stamped changed, not added again.
  w.init_resource<Counter>().write().value = 4;
  EXPECT_EQ(w.resource<Counter>().value, 4);
  EXPECT_EQ(w.resource_ticks<Counter>()->added, inserted.added);
  EXPECT_GT(w.resource_ticks<Counter>()->changed, inserted.changed);
}

// Each system records whether it saw Counter changed since its own last run.
struct Seen {
  std::vector<std::string> lines;
};

TEST(ChangeDetection, AWriterDoesNotSeeItsOwnWriteButOthersDo) {
  struct Case {
    const char* what;
    std::function<void(SystemContext&)> write;
  };
  const std::vector<Case> cases = {
      {"resource_mut", [](SystemContext& ctx) { ++ctx.resource_mut<Counter>().value; }},
      {"get_resource_mut", [](SystemContext& ctx) { ++ctx.get_resource_mut<Counter>()->value; }},
      {"init_resource", [](SystemContext& ctx) { ++ctx.world().init_resource<Counter>().write().value; }},
      {"insert_resource", [](SystemContext& ctx) { ctx.world().insert_resource(Counter{7}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.insert_resource(Counter{});
    w.insert_resource(Seen{});
    Schedule s(ScheduleLabel{"Test"});
    auto observer = [](std::string name) {
      return system(name, [name](SystemContext& ctx) {
        if (ctx.resource_changed<Counter>()) ctx.world().get_resource_untracked<Seen>()->lines.push_back(name);
      });
    };
    // The writer writes on its first two runs only; one reader runs before it, one after.
    s.add_system(observer("reader_before"));
    s.add_system(system("writer", [&c](SystemContext& ctx) {
      if (ctx.resource_changed<Counter>()) ctx.world().get_resource_untracked<Seen>()->lines.push_back("writer");
      int& runs = ctx.local<int>();
      if (runs++ < 2) c.write(ctx);
    }));
    s.add_system(observer("reader_after"));
    std::vector<std::vector<std::string>> frames;
    for (int i = 0; i < 4; ++i) {
      w.resource_mut<Seen>().lines.clear();
      s.run(w);
      frames.push_back(w.resource<Seen>().lines);
    }
    using L = std::vector<std::string>;
    // Frame 0: everyone sees the insertion. Frame 1: reader_before sees the
    // frame-0 write, reader_after the frame-1 write, the writer neither of its
    // own. Frame 2: only reader_before has the frame-1 write still to see.
    EXPECT_EQ(frames[0], (L{"reader_before", "writer", "reader_after"}));
    EXPECT_EQ(frames[1], (L{"reader_before", "reader_after"}));
    EXPECT_EQ(frames[2], (L{"reader_before"}));
    EXPECT_EQ(frames[3], L{});
  }
}

TEST(ChangeDetection, DeferredWritesAreSeenByEverySystem) {
  // A command applies after its system ran, so the system sees its effect as
  // any other write from outside: once, on its next run.
  World w;
  w.insert_resource(Seen{});
  Schedule s(ScheduleLabel{"Test"});
  s.add_system(system("queuer", [](SystemContext& ctx) {
    if (ctx.resource_changed<Counter>()) ctx.world().get_resource_untracked<Seen>()->lines.push_back("queuer");
    if (ctx.local<int>()++ == 0) ctx.commands().insert_resource(Counter{1});
  }));
  s.add_system(system("other", [](SystemContext& ctx) {
    if (ctx.resource_changed<Counter>()) ctx.world().get_resource_untracked<Seen>()->lines.push_back("other");
  }));
  std::vector<std::vector<std::string>> frames;
  for (int i = 0; i < 3; ++i) {
    w.resource_mut<Seen>().lines.clear();
    s.run(w);
    frames.push_back(w.resource<Seen>().lines);
  }
  using L = std::vector<std::string>;
  EXPECT_EQ(frames[0], L{});
  EXPECT_EQ(frames[1], (L{"queuer", "other"}));
  EXPECT_EQ(frames[2], L{});
}

TEST(ChangeDetection, ComponentWrittenThroughAQueryIsNewsToOthersOnly) {
  World w;
  const Entity e = w.spawn(Position{}, Velocity{});
  w.insert_resource(Seen{});
  Schedule s(ScheduleLabel{"Test"});
  auto note = [](SystemContext& ctx, const char* who, Entity e) {
    if (ctx.is_changed<Position>(e)) ctx.world().get_resource_untracked<Seen>()->lines.push_back(std::string(who) + " position");
    if (ctx.is_changed<Velocity>(e)) ctx.world().get_resource_untracked<Seen>()->lines.push_back(std::string(who) + " velocity");
  };
  s.add_system(system("mover", [&](SystemContext& ctx) {
    note(ctx, "mover", e);
    if (ctx.local<int>()++ != 1) return;  // moves on its second run only
    for (auto [ent, p, v] : ctx.world().query<Position, Velocity>()) p.write().x += v->dx;
  }));
  s.add_system(system("watcher", [&](SystemContext& ctx) { note(ctx, "watcher", e); }));
  std::vector<std::vector<std::string>> frames;
  for (int i = 0; i < 3; ++i) {
    w.resource_mut<Seen>().lines.clear();
    s.run(w);
    frames.push_back(w.resource<Seen>().lines);
  }
  using L = std::vector<std::string>;
  EXPECT_EQ(frames[0], (L{"mover position", "mover velocity", "watcher position", "watcher velocity"}));
  EXPECT_EQ(frames[1], L{"watcher position"});  // the velocity was only read
  EXPECT_EQ(frames[2], L{});                    // the mover's own write is no news to it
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
  c.write().zoom = 3;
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
