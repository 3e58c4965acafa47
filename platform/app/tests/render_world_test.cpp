// The render world: extract sees the frame's main-world state, render steps run
// in order with their commands flushed between them, per-frame entities go away.
#include "kd/app/app.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kd/log.hpp"

namespace {

using namespace kd::app;

struct Camera {
  float zoom = 1;
};
struct Frame {
  int value = 0;
};
// Kept in the render world from frame to frame, unlike the entities spawned there; the -1 marks
// that nothing has been extracted yet.
struct Extracted {
  int frame = -1;
  std::vector<float> zooms;
  bool frame_changed = false;
};
struct ExtractedView {
  float zoom;
};
using Trace = std::vector<std::string>;

TEST(RenderWorld, ExtractSeesThisFramesMainWorld) {
  App app;
  app.insert_resource(Frame{});
  app.add_systems(Startup, system("spawn_camera", [](SystemContext& ctx) { ctx.commands().spawn(Camera{1}); }));
  // Written as late as possible in the frame: Last, and through commands.
  app.add_systems(Last, system("advance", [](SystemContext& ctx) {
                    // Counts 1, 2, 3, one per update, so the camera's zoom becomes 2, 4, 6.
                    const int f = ++ctx.local<int>();
                    if (f != 2) ctx.commands().insert_resource(Frame{f});  // frame 2: no change
                    for (auto [e, cam] : ctx.world().query<Camera>()) cam.write().zoom = static_cast<float>(f) * 2;
                  }));
  SubApp& render = app.render_app();
  render.init_resource<Extracted>();
  render.add_systems(ExtractSchedule, system("extract", [](SystemContext& ctx) {
                       auto& out = ctx.world().resource_mut<Extracted>();
                       // Extract runs after the main world's Last and its commands, so the first
                       // update already yields 1 and not the initial 0.
                       out.frame = ctx.main_world().resource<Frame>().value;
                       out.frame_changed = ctx.main_resource_changed<Frame>();
                       // The resource outlives the frame, so without this the zooms of earlier
                       // frames would pile up: {2}, then {2, 4}.
                       out.zooms.clear();
                       for (auto [e, cam] : ctx.main_world().query<Camera>()) {
                         out.zooms.push_back(cam.zoom);
                         // These commands go to the render world and are applied before its Queue
                         // step, where count_views finds the entity.
                         ctx.commands().spawn(ExtractedView{cam.zoom});
                       }
                     }));
  std::vector<std::size_t> views_seen;
  render.add_systems(RenderSchedule, system("count_views", [&](SystemContext& ctx) {
                       views_seen.push_back(ctx.world().query<const ExtractedView>().size());
                     }).in_set(RenderSet::Queue));

  struct Expect {
    int frame;
    float zoom;
    bool changed;
  };
  // In the second update Frame is not written: its value stays 1 and the change flag is false,
  // while the zoom still moves on to 4. The third update jumps to 3 because the counter kept
  // running.
  for (const Expect e : {Expect{1, 2, true}, Expect{1, 4, false}, Expect{3, 6, true}}) {
    app.update();
    const auto& x = app.get_render_app()->world().resource<Extracted>();
    EXPECT_EQ(x.frame, e.frame);
    EXPECT_EQ(x.zooms, (std::vector<float>{e.zoom}));
    EXPECT_EQ(x.frame_changed, e.changed);
  }
  // One extracted view per frame: last frame's view entities were cleared.
  EXPECT_EQ(views_seen, (std::vector<std::size_t>{1, 1, 1}));
  // The views are cleared by the end of the update itself, not at the start of the next one.
  EXPECT_EQ(app.get_render_app()->world().entity_count(), 0u);
}

TEST(RenderWorld, StepsRunInOrderAndSeeEarlierStepsCommands) {
  struct Prepared {};
  App app;
  SubApp& render = app.render_app();
  render.init_resource<Trace>();
  // Adds a "+" to the name when Prepared exists at the time the system runs, so the trace shows
  // both the order and the point from which the command's effect is visible.
  auto tracer = [](std::string name) {
    return system(name, [name](SystemContext& ctx) {
      const bool prepared = ctx.world().contains_resource<Prepared>();
      ctx.world().resource_mut<Trace>().push_back(name + (prepared ? "+" : ""));
    });
  };
  namespace rs = RenderSet;
  // Added in reverse order of the steps.
  render.add_systems(RenderSchedule, tracer("cleanup").in_set(rs::Cleanup), tracer("render").in_set(rs::Render),
                     tracer("bind_groups").in_set(rs::PrepareBindGroups),
                     system("resources", [](SystemContext& ctx) {
                       // The trace is written at once but Prepared only through a command, so
                       // "resources" has no "+" and the next step, "bind_groups+", is the first to
                       // have one.
                       ctx.world().resource_mut<Trace>().push_back("resources");
                       ctx.commands().insert_resource(Prepared{});
                     }).in_set(rs::PrepareResources),
                     tracer("sort").in_set(rs::PhaseSort), tracer("queue").in_set(rs::Queue),
                     tracer("views").in_set(rs::ManageViews), tracer("assets").in_set(rs::PrepareAssets));
  app.update();
  EXPECT_EQ(render.world().resource<Trace>(),
            (Trace{"assets", "views", "queue", "sort", "resources", "bind_groups+", "render+", "cleanup+"}));
}

TEST(RenderWorldDeathTest, MainWorldOnlyInsideExtract) {
  // The child starts the program afresh and runs up to the statement below, instead of going on in
  // a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, which is why the log is sent there first.
  // It is a regular expression, hence the escaped parentheses, and it ends in the offending
  // system's name.
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        App app;
        app.render_app().add_systems(RenderSchedule, system("peek", [](SystemContext& ctx) {
                                       (void)ctx.main_world();
                                     }).in_set(RenderSet::Queue));
        app.update();
      },
      "main_world\\(\\) used outside the extract schedule by peek");
}

}  // namespace
