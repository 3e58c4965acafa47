// The frame: schedule order, start-up, events, change detection, commands between
// schedules, plugins and plugin groups.
#include "kd/app/app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kd/log.hpp"

namespace {

using namespace kd::app;

using Trace = std::vector<std::string>;

// Systems append to one shared Trace, so the order of its lines is the order in which they ran.
void push(SystemContext& ctx, const std::string& what) { ctx.world().resource_mut<Trace>().push_back(what); }

SystemConfig tracer(const std::string& name) {
  // The name is captured by value, because the system runs long after this call has returned.
  return system(name, [name](SystemContext& ctx) { push(ctx, name); });
}

const ScheduleLabel UiStage{"UiStage"};
const ScheduleLabel Handle{"HandleStage"};

// The first update runs the start-up schedules ahead of the frame's own; the second must run the
// frame's alone.
TEST(AppFrame, StartupOnceThenMainOrderWithInsertedSchedules) {
  App app;
  app.init_resource<Trace>();
  auto& order = app.world().resource_mut<MainScheduleOrder>();
  order.insert_after(Update, UiStage);
  // This anchors on the label inserted just above, so the two calls cannot be swapped. The order
  // becomes Update, UiStage, HandleStage, PostUpdate.
  order.insert_after(UiStage, Handle);
  // Added in reverse so the result can only come from the order resource.
  for (const auto& l : {Last, PostUpdate, Handle, UiStage, Update, PreUpdate, First, PostStartup, Startup, PreStartup})
    app.add_systems(l, tracer(l.name));
  // Adding systems to a label does not schedule it. Were this one to run, "never" would appear in
  // the trace and break the exact comparison.
  app.add_systems(ScheduleLabel{"NotInOrder"}, tracer("never"));

  app.update();
  const Trace first{"PreStartup", "Startup", "PostStartup", "First", "PreUpdate", "Update", "UiStage",
                    "HandleStage", "PostUpdate", "Last"};
  EXPECT_EQ(app.world().resource<Trace>(), first);
  // Emptied so that the second frame is compared by itself.
  app.world().resource_mut<Trace>().clear();
  app.update();
  const Trace second{"First", "PreUpdate", "Update", "UiStage", "HandleStage", "PostUpdate", "Last"};
  EXPECT_EQ(app.world().resource<Trace>(), second);
  EXPECT_EQ(app.frame(), 2u);
}

TEST(AppFrame, ReplacedOrderDropsStages) {
  App app;
  app.init_resource<Trace>();
  // The first list holds the labels of every frame, the second those of start-up. PreUpdate and
  // PreStartup are in neither, so their tracers stay silent, although they are added to the app as
  // usual.
  app.insert_resource(MainScheduleOrder{{First, Update}, {Startup}});
  app.add_systems(PreUpdate, tracer("pre_update"));
  app.add_systems(PreStartup, tracer("pre_startup"));
  app.add_systems(Update, tracer("update"));
  app.update();
  EXPECT_EQ(app.world().resource<Trace>(), (Trace{"update"}));
}

struct Request {
  std::optional<int> pending;
};

TEST(AppFrame, RequestSetInEarlierScheduleIsTakenSameFrame) {
  App app;
  app.init_resource<Trace>();
  app.init_resource<Request>();
  app.world().resource_mut<MainScheduleOrder>().insert_after(Update, UiStage);
  app.world().resource_mut<MainScheduleOrder>().insert_after(UiStage, Handle);
  app.add_systems(UiStage, system("post", [](SystemContext& ctx) {
                    // The local counter belongs to this system and lasts between frames. The
                    // post-increment makes the test true on the first run only; late_post has a
                    // counter of its own, which reaches 1 on the second frame.
                    if (ctx.local<int>()++ == 0) ctx.resource_mut<Request>().pending = 7;
                  }));
  app.add_systems(Handle, system("consume", [](SystemContext& ctx) {
                    auto& r = ctx.resource_mut<Request>();
                    // The exchange empties the request as it reads it, so one request gives one
                    // line however many frames follow.
                    if (r.pending) push(ctx, "took " + std::to_string(*std::exchange(r.pending, std::nullopt)));
                  }));
  app.add_systems(PostUpdate, system("late_post", [](SystemContext& ctx) {
                    // On frame 2 this runs after the consumer has already had its turn, so the 8
                    // waits in the resource until frame 3.
                    if (ctx.local<int>()++ == 1) ctx.resource_mut<Request>().pending = 8;
                  }));
  app.update();
  EXPECT_EQ(app.world().resource<Trace>(), (Trace{"took 7"}));
  app.update();  // set in post-update: still pending, taken next frame
  EXPECT_EQ(app.world().resource<Trace>(), (Trace{"took 7"}));
  app.update();
  EXPECT_EQ(app.world().resource<Trace>(), (Trace{"took 7", "took 8"}));
}

// A queued insertion is invisible to the rest of its own schedule and visible to the next one,
// within the same update.
TEST(AppFrame, CommandsAppliedAtScheduleEnd) {
  struct Marker {};
  App app;
  app.init_resource<Trace>();
  app.add_systems(PreStartup, system("load", [](SystemContext& ctx) { ctx.commands().insert_resource(Marker{}); }));
  app.add_systems(PreStartup, system("same_schedule", [](SystemContext& ctx) {
                    push(ctx, ctx.world().contains_resource<Marker>() ? "pre:yes" : "pre:no");
                  }));
  app.add_systems(Startup, system("next_schedule", [](SystemContext& ctx) {
                    push(ctx, ctx.world().contains_resource<Marker>() ? "startup:yes" : "startup:no");
                  }));
  app.update();
  EXPECT_EQ(app.world().resource<Trace>(), (Trace{"pre:no", "startup:yes"}));
}

struct Ping {
  int n;
};

// An event sent in frame N can be read for the rest of that frame and during frame N+1. Both
// readers get every event, so reading by one does not take it from the other.
TEST(AppEvents, ReadableInSendFrameAndNextOnly) {
  App app;
  app.add_event<Ping>();
  std::vector<std::vector<int>> early_reads, late_reads;
  std::vector<std::size_t> stored;
  // Reader before the sender in the frame, one after, and a store count.
  app.add_systems(First, system("early_reader", [&](SystemContext& ctx) {
                    std::vector<int> got;
                    for (const Ping* p : ctx.read_events<Ping>()) got.push_back(p->n);
                    early_reads.push_back(got);
                  }));
  app.add_systems(Update, system("sender", [](SystemContext& ctx) {
                    // Held by reference, so the increment at the end carries over to the next
                    // frame: Ping 1 goes out in the first frame, Ping 2 in the second, then
                    // nothing.
                    int& frame = ctx.local<int>();
                    if (frame == 0) ctx.send_event(Ping{1});
                    if (frame == 1) ctx.send_event(Ping{2});
                    ++frame;
                  }));
  app.add_systems(Last, system("late_reader", [&](SystemContext& ctx) {
                    std::vector<int> got;
                    for (const Ping* p : ctx.read_events<Ping>()) got.push_back(p->n);
                    late_reads.push_back(got);
                    // Counts what the store holds, whether read or not. In frame 2 it holds both
                    // pings, in frame 3 only the second, in frame 4 none.
                    stored.push_back(ctx.world().resource<Events<Ping>>().len());
                  }));
  for (int i = 0; i < 4; ++i) app.update();
  using V = std::vector<std::vector<int>>;
  EXPECT_EQ(late_reads, (V{{1}, {2}, {}, {}}));        // each event once
  EXPECT_EQ(early_reads, (V{{}, {1}, {2}, {}}));       // still there the next frame
  EXPECT_EQ(stored, (std::vector<std::size_t>{1, 2, 1, 0}));  // gone after two frames
}

TEST(AppEvents, ExitEndsTheDefaultRunner) {
  App app;
  int frames = 0;
  // The runner has no frame limit of its own here; the event sent in frame 3 is what ends the
  // loop. The count of exactly 3 shows that no further frame starts, and the code 4 travels from
  // the event to the result of run.
  app.add_systems(Update, system("quit_on_third", [&](SystemContext& ctx) {
                    if (++frames == 3) ctx.send_event(AppExit{4});
                  }));
  const AppExit exit = app.run();
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(exit.code, 4);
}

TEST(AppEvents, CustomRunnerIsUsed) {
  App app;
  int frames = 0;
  app.add_systems(Update, system("count", [&](SystemContext&) { ++frames; }));
  // No exit event is sent, so both the number of frames and the exit code can only come from this
  // function.
  app.set_runner([](App& a) {
    a.update();
    a.update();
    return AppExit{11};
  });
  EXPECT_EQ(app.run().code, 11);
  EXPECT_EQ(frames, 2);
}

struct Settings {
  int value = 0;
};
struct Position {
  int x = 0;
};

// The writer acts in Update and the observer looks in PostUpdate, so each write is seen in its own
// frame. What the observer reports is relative to its previous run, so the same write must not
// show up again a frame later.
TEST(ChangeDetection, ResourcesAndComponentsSinceSystemLastRan) {
  App app;
  app.init_resource<Trace>();
  app.insert_resource(Settings{});
  Entity moved{}, still{};
  app.add_systems(Startup, system("spawn", [&](SystemContext& ctx) {
                    // Start-up precedes the observer's first run, so both entities count as new
                    // then, giving changed=2 added=2.
                    moved = ctx.world().spawn(Position{0});
                    still = ctx.world().spawn(Position{0});
                  }));
  app.add_systems(Update, system("writer", [&](SystemContext& ctx) {
                    const int frame = ctx.local<int>()++;
                    if (frame == 1) ctx.resource_mut<Settings>().value = 1;
                    if (frame == 2) ctx.world().get_mut<Position>(moved)->x = 5;
                    // The spawn is queued and applied when Update ends, which is early enough for
                    // the observer in PostUpdate: frame 4 reports changed=1 added=1.
                    if (frame == 3) ctx.commands().spawn(Position{9});
                  }));
  app.add_systems(PostUpdate, system("observer", [&](SystemContext& ctx) {
                    std::string line;
                    // Added is asked before changed, since a new value can count as changed too,
                    // as the component totals of the first line show.
                    if (ctx.resource_added<Settings>()) line += "settings added;";
                    else if (ctx.resource_changed<Settings>()) line += "settings changed;";
                    line += "changed=" + std::to_string(ctx.changed<Position>().size());
                    line += " added=" + std::to_string(ctx.added<Position>().size());
                    // New entities are excluded, otherwise the first frame would report the spawn
                    // as a move.
                    if (ctx.is_changed<Position>(moved) && !ctx.is_added<Position>(moved)) line += " moved";
                    // Nothing writes to this entity after its spawn. The text would appear only if
                    // a write to one entity marked its neighbour as well, and no expected line has
                    // it.
                    if (ctx.is_changed<Position>(still) && !ctx.is_added<Position>(still)) line += " still?";
                    push(ctx, line);
                  }));
  for (int i = 0; i < 5; ++i) app.update();
  EXPECT_EQ(app.world().resource<Trace>(), (Trace{
                                               "settings added;changed=2 added=2",
                                               "settings changed;changed=0 added=0",
                                               "changed=1 added=0 moved",
                                               "changed=1 added=1",
                                               "changed=0 added=0",
                                           }));
}

// ---- plugins -----------------------------------------------------------------

struct Log {
  Trace lines;
};

// Logs each stage of a plugin's life under its tag, so the tests can compare the order of stages
// across several plugins.
class Recording : public Plugin {
 public:
  explicit Recording(std::string tag) : tag_(std::move(tag)) {}
  // The first plugin to build creates the log; for later ones init_resource keeps the existing
  // one, so their lines add up.
  void build(App& app) override { app.world().init_resource<Log>().write().lines.push_back("build " + tag_); }
  void finish(App& app) override { app.world().resource_mut<Log>().lines.push_back("finish " + tag_); }
  void cleanup(App& app) override { app.world().resource_mut<Log>().lines.push_back("cleanup " + tag_); }

 protected:
  std::string tag_;
};
class Alpha final : public Recording {
 public:
  Alpha() : Recording("alpha") {}
};
class Beta final : public Recording {
 public:
  Beta() : Recording("beta") {}
  void build(App& app) override {
    // The override replaces the base build, so without this call the "build beta" line would be
    // lost.
    Recording::build(app);
    app.init_resource<Trace>();
    app.add_systems(Update, system("beta_update", [](SystemContext& ctx) {
                      // Frames run only after every plugin finished.
                      ctx.world().resource_mut<Log>().lines.push_back("update");
                    }));
  }
};
class Gamma final : public Recording {
 public:
  explicit Gamma(std::string tag = "gamma") : Recording(std::move(tag)) {}
};
class Repeatable final : public Recording {
 public:
  Repeatable() : Recording("repeatable") {}
  bool is_unique() const override { return false; }
};
// The parameter is used nowhere in the body; it only makes Generic<int> and Generic<float>
// different types, which may then be added side by side despite being unique and sharing a tag.
template <class V>
class Generic final : public Recording {
 public:
  Generic() : Recording("generic") {}
};

TEST(Plugins, BuildAtAddFinishAndCleanupAfterAllInOrder) {
  App app;
  app.add_plugin(Alpha{});
  app.add_plugin(Beta{});
  // Checked before any update: build has run inside add_plugin, while finish and cleanup are still
  // to come.
  EXPECT_EQ(app.world().resource<Log>().lines, (Trace{"build alpha", "build beta"}));
  // The first update finishes all plugins, then cleans them all up, then runs the frame. The
  // second adds just one more "update" line.
  app.update();
  app.update();
  EXPECT_EQ(app.world().resource<Log>().lines,
            (Trace{"build alpha", "build beta", "finish alpha", "finish beta", "cleanup alpha", "cleanup beta",
                   "update", "update"}));
  EXPECT_TRUE(app.is_plugin_added<Alpha>());
  EXPECT_FALSE(app.is_plugin_added<Gamma>());
}

class Parent final : public Recording {
 public:
  Parent() : Recording("parent") {}
  void build(App& app) override {
    Recording::build(app);
    // The child is added in the middle of its parent's build, after the parent has logged. Hence
    // the parent builds first, yet the child finishes first.
    app.add_plugin(Gamma{"child"});
  }
};

TEST(Plugins, SubPluginsFinishBeforeTheirParent) {
  App app;
  app.add_plugin(Alpha{});
  app.add_plugin(Parent{});
  // Called directly rather than through update, so the expected lines hold neither cleanup nor
  // frame entries.
  app.finish();
  EXPECT_EQ(app.world().resource<Log>().lines,
            (Trace{"build alpha", "build parent", "build child", "finish alpha", "finish child", "finish parent"}));
  EXPECT_TRUE(app.is_plugin_added<Gamma>());
}

TEST(Plugins, NonUniqueAndGenericInstancesMayRepeat) {
  App app;
  app.add_plugin(Repeatable{});
  app.add_plugin(Repeatable{});
  app.add_plugin(Generic<int>{});
  app.add_plugin(Generic<float>{});
  EXPECT_EQ(app.plugin_names().size(), 4u);
}

TEST(PluginsDeathTest, DuplicateNamesThePlugin) {
  // In this style the child process starts the test binary afresh instead of carrying on from a
  // fork, which matters when the parent may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, so the log has to be sent there
  // first.
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        App app;
        app.add_plugin(Alpha{});
        app.add_plugin(Alpha{});
      },
      "Error adding plugin .*Alpha: plugin was already added in application");
}

// One update is enough to close the app to new plugins, even when it had none.
TEST(PluginsDeathTest, AddingAfterFinishIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        App app;
        app.update();
        app.add_plugin(Alpha{});
      },
      "Plugins cannot be added after");
}

class AlphaGroup final : public PluginGroup {
 public:
  PluginGroupBuilder build() override {
    PluginGroupBuilder b("AlphaGroup");
    b.add(Alpha{}).add(Beta{}).add(Gamma{});
    return b;
  }
};
class Delta final : public Recording {
 public:
  Delta() : Recording("delta") {}
};

// A disabled member keeps its place in the group, so it can still serve as an anchor for an
// insertion and returns to the same position when enabled again.
TEST(PluginGroups, DisableAndInsertAtThePosition) {
  struct Case {
    const char* what;
    // Edits the group before it reaches the app; an edit made later would be too late, since
    // adding the group builds its members.
    std::function<void(PluginGroupBuilder&)> edit;
    Trace builds;
  };
  const std::vector<Case> cases = {
      {"as it comes", [](PluginGroupBuilder&) {}, {"build alpha", "build beta", "build gamma"}},
      {"replace beta: disabled, new one directly after its place",
       [](PluginGroupBuilder& b) { b.disable<Beta>().add_after<Beta>(Delta{}); },
       {"build alpha", "build delta", "build gamma"}},
      {"insert directly before a disabled member",
       [](PluginGroupBuilder& b) { b.disable<Alpha>().add_before<Alpha>(Delta{}); },
       {"build delta", "build beta", "build gamma"}},
      {"settings of a member replaced in place",
       [](PluginGroupBuilder& b) { b.set(Gamma{"gamma2"}).add(Delta{}); },
       {"build alpha", "build beta", "build gamma2", "build delta"}},
      {"disable then enable", [](PluginGroupBuilder& b) { b.disable<Gamma>().enable<Gamma>(); },
       {"build alpha", "build beta", "build gamma"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app;
    // Each case starts from a new group and a new app, so no edit or log line leaks into the next.
    PluginGroupBuilder b = AlphaGroup{}.build();
    c.edit(b);
    app.add_plugins(std::move(b));
    // No update has run, so the log holds build lines only, in the final order of the group.
    EXPECT_EQ(app.world().resource<Log>().lines, c.builds);
  }
}

// Delta exists as a plugin but AlphaGroup does not contain it. Naming it in an edit ends the
// program instead of being ignored.
TEST(PluginGroupsDeathTest, EditingAMissingMemberIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        PluginGroupBuilder b = AlphaGroup{}.build();
        b.disable<Delta>();
      },
      "is not a member of the group AlphaGroup");
}

TEST(DefaultPlugins, MembersAndPoolSizes) {
  PluginGroupBuilder b = DefaultPlugins{}.build();
  EXPECT_EQ(b.enabled_names(), (Trace{"kd::app::LogPlugin", "kd::app::TaskPoolPlugin", "kd::app::FrameCountPlugin",
                                      "kd::app::TimePlugin", "kd::app::AssetPlugin"}));
  // The program's pool settings: no I/O threads, max(n-2,2) async compute, 2 compute
  // (n of 0 means unknown and counts as 4).
  struct Case {
    std::size_t n, async;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{4, 2}, Case{6, 4}, Case{16, 14}}) {
    SCOPED_TRACE(c.n);
    const std::size_t n = c.n == 0 ? 4 : c.n;
    TaskPoolOptions o;
    o.min_total_threads = 4;
    // With 6 processors the total is 6 and the async limit below is 6 - 2 = 4, leaving 2 for
    // compute. With 1 or 2 processors the total is raised to 4, which gives 2 and 2.
    o.max_total_threads = std::max<std::size_t>(n, 4);
    o.io = {0, 0, 0.0};
    o.async_compute = {2, std::max<std::size_t>(n, 4) - 2, 1.0};
    o.compute = {2, 2, 1.0};
    // The raw count is passed, so for 0 the function itself has to cope with an unknown number of
    // processors.
    EXPECT_EQ(o.thread_counts(c.n), (TaskPoolOptions::Counts{0, c.async, 2}));
  }
}

TEST(DefaultPlugins, FrameCountAndTimeAdvance) {
  App app;
  app.add_plugin(FrameCountPlugin{});
  app.add_plugin(TimePlugin{});
  app.update();
  app.update();
  app.update();
  EXPECT_EQ(app.world().resource<FrameCount>().value, 3u);
  // This runs on the real clock, so only a lower bound can be checked; three quick frames may take
  // next to no time.
  EXPECT_GE(app.world().resource<Time>().elapsed_seconds(), 0.0);
}

}  // namespace

namespace {

using namespace kd::app;

TEST(FixedTimestep, RunsPerWholeStepAndNotWhenOrderOmitsIt) {
  for (const bool keep_stage : {true, false}) {
    SCOPED_TRACE(keep_stage);
    App app;
    app.add_plugin(TimePlugin{});
    // A fixed delta replaces the measured one, so the number of steps does not depend on how fast
    // the test runs.
    app.world().resource_mut<Time>().manual_delta = std::chrono::duration<double>(0.3125);
    app.world().resource_mut<FixedTime>().timestep = std::chrono::duration<double>(0.125);
    // This order leaves out the stage that drives the fixed steps. Time still advances, but
    // FixedUpdate is never reached.
    if (!keep_stage) app.insert_resource(MainScheduleOrder{{First, PreUpdate, Update, PostUpdate, Last}, {}});
    int runs = 0;
    std::vector<int> per_frame;
    app.add_systems(FixedUpdate, system("fixed", [&](SystemContext&) { ++runs; }));
    // Last comes after the fixed steps of the frame. It stores the running total, not the steps of
    // one frame, so 0, 2, 3 and 2 steps are recorded as 0, 2, 5, 7.
    app.add_systems(Last, system("record", [&](SystemContext&) { per_frame.push_back(runs); }));
    for (int i = 0; i < 4; ++i) app.update();
    // Deltas 0, 5/16, 5/16, 5/16 against steps of 1/8 (exact in binary): 2 steps with
    // 1/16 left, then 3/8 -> 3 steps, then 5/16 -> 2.
    if (keep_stage)
      EXPECT_EQ(per_frame, (std::vector<int>{0, 2, 5, 7}));
    else
      EXPECT_EQ(per_frame, (std::vector<int>{0, 0, 0, 0}));
  }
}

}  // namespace
