// Ordering inside a schedule, run conditions and flush points.
#include "kd/app/app.hpp"

#include <gtest/gtest.h>

#include "kd/log.hpp"

#include <string>
#include <vector>

namespace {

using namespace kd::app;

using Trace = std::vector<std::string>;

// A system that writes its own name into the trace. The same name serves as an ordering target, so
// after(SystemSet{"z"}) finds tracer("z"). It needs the Trace resource, which run_once puts in the
// world.
SystemConfig tracer(const std::string& name) {
  return system(name, [name](SystemContext& ctx) { ctx.world().resource_mut<Trace>().push_back(name); });
}

// Replaces the trace before each run, so the result covers that run alone. The schedule and the
// world's other resources are left as they are, which lets a test call it repeatedly to watch
// conditions react from run to run.
Trace run_once(Schedule& s, World& w) {
  w.insert_resource(Trace{});
  s.run(w);
  return w.resource<Trace>();
}

const SystemSet A{"A"}, B{"B"}, C{"C"}, Inner{"Inner"};

TEST(ScheduleOrder, ConstraintsAndInsertionOrder) {
  struct Case {
    const char* what;
    std::function<void(Schedule&)> build;
    Trace expected;
  };
  const std::vector<Case> cases = {
      {"unconstrained systems keep insertion order",
       [](Schedule& s) {
         s.add_system(tracer("x"));
         s.add_system(tracer("y"));
         s.add_system(tracer("z"));
       },
       {"x", "y", "z"}},
      {"after a system by name",
       [](Schedule& s) {
         // Names z before it has been added: targets are looked up when the order is built, not
         // here. x then waits for z, while y and z keep their insertion order.
         s.add_system(tracer("x").after(SystemSet{"z"}));
         s.add_system(tracer("y"));
         s.add_system(tracer("z"));
       },
       {"y", "z", "x"}},
      {"before a set",
       [](Schedule& s) {
         s.add_system(tracer("a1").in_set(A));
         s.add_system(tracer("a2").in_set(A));
         s.add_system(tracer("first").before(A));
       },
       {"first", "a1", "a2"}},
      {"chained sets run in chain order regardless of insertion",
       [](Schedule& s) {
         for (auto& c : chain({A, B, C})) s.configure_set(std::move(c));
         s.add_system(tracer("c").in_set(C));
         s.add_system(tracer("b").in_set(B));
         s.add_system(tracer("a").in_set(A));
       },
       {"a", "b", "c"}},
      {"a nested set inherits its parent's order",
       [](Schedule& s) {
         for (auto& c : chain({A, B})) s.configure_set(std::move(c));
         // inner gets its place before b only through A. Against a, its sibling in A, it has no
         // constraint, so insertion order puts it first.
         s.configure_set(configure(Inner).in_set(A));
         s.add_system(tracer("b").in_set(B));
         s.add_system(tracer("inner").in_set(Inner));
         s.add_system(tracer("a").in_set(A));
       },
       {"inner", "a", "b"}},
      {"set after another set, configured after the systems were added",
       [](Schedule& s) {
         s.add_system(tracer("b").in_set(B));
         s.add_system(tracer("a").in_set(A));
         s.configure_set(configure(B).after(A));
       },
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s(ScheduleLabel{"Test"});
    World w;
    c.build(s);
    EXPECT_EQ(run_once(s, w), c.expected);
    // The order reported must match the one that was really run.
    EXPECT_EQ(s.ordered_names(), c.expected);
  }
}

// The systems alpha and beta each want to run before the other. Only those two may be named: free
// is in the schedule but not part of the cycle. Asking for the order is enough to fail; no run is
// needed.
TEST(ScheduleOrderDeathTest, CycleNamesTheSystems) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        Schedule s(ScheduleLabel{"Cyclic"});
        s.add_system(tracer("alpha").before(SystemSet{"beta"}));
        s.add_system(tracer("beta").before(SystemSet{"alpha"}));
        s.add_system(tracer("free"));
        (void)s.ordered_names();
      },
      "schedule Cyclic has an ordering cycle among: alpha, beta");
}

TEST(ScheduleOrderDeathTest, UnknownOrderingTargetIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void(Schedule&)> build;
    // Matched as a pattern found anywhere in the output, so a message may be cut short, as the
    // last two are.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"system after an unknown system",
       [](Schedule& s) {
         s.add_system(tracer("x"));
         s.add_system(tracer("y").after(SystemSet{"z_typo"}));
       },
       "y in schedule Typos is ordered after z_typo, which is no system or set of that schedule"},
      {"system before an unknown set",
       [](Schedule& s) { s.add_system(tracer("x").before(SystemSet{"MissingSet"})); },
       "x in schedule Typos is ordered before MissingSet, which is no system or set"},
      {"set after an unknown set",
       [](Schedule& s) {
         s.add_system(tracer("a").in_set(A));
         s.configure_set(configure(A).after(SystemSet{"Nowhere"}));
       },
       "set A in schedule Typos is ordered after Nowhere, which is no system or set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          kd::log::use_stderr();
          Schedule s(ScheduleLabel{"Typos"});
          c.build(s);
          (void)s.ordered_names();
        },
        c.message);
  }
}

// Configuring B is what makes it a known name; an unknown one ends the process, as the test above
// shows. With no system in B, these two constraints do not tie x and y together, so insertion
// order decides.
TEST(ScheduleOrder, ConfiguredSetWithoutMembersIsAValidTarget) {
  Schedule s(ScheduleLabel{"Empty"});
  s.configure_set(configure(B));
  s.add_system(tracer("x").after(B));
  s.add_system(tracer("y").before(B));
  World w;
  EXPECT_EQ(run_once(s, w), (Trace{"x", "y"}));
}

TEST(ScheduleOrder, EmptySetPassesOnTheOrderOfItsNeighbours) {
  // Steps chained A, B, C with nothing in B (like a render step no plugin uses):
  // A's systems still run before C's, also when added after them.
  struct Case {
    const char* name;
    std::vector<SetConfig> sets;
  };
  // Three spellings of the same order A, B, C: by before, by after and by chain. All must give the
  // same trace.
  std::vector<Case> cases;
  cases.push_back({"before", {}});
  cases.back().sets.push_back(configure(A).before(B));
  cases.back().sets.push_back(configure(B).before(C));
  cases.push_back({"after", {}});
  cases.back().sets.push_back(configure(C).after(B));
  cases.back().sets.push_back(configure(B).after(A));
  cases.push_back({"chain", chain({A, B, C})});
  // Not const, because the configs are moved out into the schedule.
  for (auto& c : cases) {
    Schedule s(ScheduleLabel{"Chained"});
    for (auto& config : c.sets) s.configure_set(std::move(config));
    s.add_system(tracer("in_c").in_set(C));
    // Has to wait for in_a although it names only the empty B. Insertion order alone would let it
    // run ahead of in_a. Once in_a is done, in_c and after_b are both free, and in_c was added
    // first.
    s.add_system(tracer("after_b").after(B));
    s.add_system(tracer("in_a").in_set(A));
    World w;
    EXPECT_EQ(run_once(s, w), (Trace{"in_a", "in_c", "after_b"})) << c.name;
  }
}

struct Flag {
  bool on = false;
};
struct Settings {
  int value = 0;
};

TEST(RunConditions, GateSystemsAndSets) {
  Schedule s(ScheduleLabel{"Test"});
  World w;
  s.add_system(tracer("needs_flag").run_if(resource_exists<Flag>()));
  s.add_system(tracer("not_flag").run_if(not_(resource_exists<Flag>())));
  // A condition can be any callable on the const world. The null check matters: in the first run
  // there is no Flag yet.
  s.add_system(tracer("flag_on").run_if([](const World& world) {
    const Flag* f = world.get_resource<Flag>();
    return f != nullptr && f->on;
  }));
  s.add_system(tracer("on_settings_change").run_if(resource_changed<Settings>()));
  // The gate sits on the set, so in_gated_set is held back without a condition of its own.
  s.configure_set(configure(A).run_if(resource_exists<Settings>()));
  s.add_system(tracer("in_gated_set").in_set(A));

  EXPECT_EQ(run_once(s, w), (Trace{"not_flag"}));

  // The flag exists but is off, so needs_flag runs and flag_on does not. Inserting Settings counts
  // as a change, which lets on_settings_change run once.
  w.insert_resource(Flag{false});
  w.insert_resource(Settings{1});
  EXPECT_EQ(run_once(s, w), (Trace{"needs_flag", "on_settings_change", "in_gated_set"}));

  // Unchanged settings: the change condition stays quiet.
  EXPECT_EQ(run_once(s, w), (Trace{"needs_flag", "in_gated_set"}));

  // Writing through resource_mut is enough to count as a change, so all but not_flag run now.
  w.resource_mut<Flag>().on = true;
  w.resource_mut<Settings>().value = 2;
  EXPECT_EQ(run_once(s, w), (Trace{"needs_flag", "flag_on", "on_settings_change", "in_gated_set"}));
}

TEST(RunConditions, ChangeSeenBySystemThatRanAfterTheWrite) {
  // A change made by a later system in one run is seen by an earlier system's
  // condition in the next run, not lost.
  Schedule s(ScheduleLabel{"Test"});
  World w;
  w.insert_resource(Settings{});
  s.add_system(tracer("reader").run_if(resource_changed<Settings>()));
  s.add_system(system("writer", [](SystemContext& ctx) {
    // The counter reads 0 in the first run and 1 in the second, so the write happens in run 2
    // only, after the reader had its turn. The reader's condition holds in run 3 and is quiet
    // again in run 4.
    if (ctx.local<int>()++ == 1) ctx.resource_mut<Settings>().value = 9;
  }));
  EXPECT_EQ(run_once(s, w), (Trace{"reader"}));  // first look: added
  EXPECT_EQ(run_once(s, w), (Trace{}));          // writer changes it after reader ran
  EXPECT_EQ(run_once(s, w), (Trace{"reader"}));
  EXPECT_EQ(run_once(s, w), (Trace{}));
}

TEST(ScheduleCommands, AppliedAtEndAndAtFlushPoints) {
  Schedule s(ScheduleLabel{"Test"});
  World w;
  std::vector<bool> seen;
  // Only queued here: the Flag is not in the world until a flush point, so the next system still
  // sees none.
  s.add_system(system("insert", [](SystemContext& ctx) { ctx.commands().insert_resource(Flag{true}); }));
  s.add_system(system("look_before_flush",
                      [&](SystemContext& ctx) { seen.push_back(ctx.world().contains_resource<Flag>()); }));
  // A flush point takes its place like a system. Nothing here has a constraint, so it stays
  // between the two looks, which see false and then true.
  s.add_system(apply_deferred());
  s.add_system(system("look_after_flush",
                      [&](SystemContext& ctx) { seen.push_back(ctx.world().contains_resource<Flag>()); }));
  s.add_system(system("spawn_late", [](SystemContext& ctx) { ctx.commands().spawn(Settings{4}); }));
  s.run(w);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  // The spawn queued after the flush point is applied when the schedule ends.
  auto rows = w.query<const Settings>();
  // Stops the test here if the spawn was not applied, since rows[0] below needs a row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<1>(rows[0]).value, 4);
}

TEST(SystemLocals, KeptPerSystem) {
  Schedule s(ScheduleLabel{"Test"});
  World w;
  std::vector<int> values;
  // Both systems run copies of one lambda, yet each has its own counter. Two runs give 1, 1, 2, 2;
  // a counter shared through the lambda's type would give 1, 2, 3, 4.
  auto counting = [&](SystemContext& ctx) { values.push_back(++ctx.local<int>()); };
  s.add_system(system("one", counting));
  s.add_system(system("two", counting));
  s.run(w);
  s.run(w);
  EXPECT_EQ(values, (std::vector<int>{1, 1, 2, 2}));
}

}  // namespace
