// Asset changes seen by the main world and extracted into the render world.
#include "kd/render/render_assets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kd::app;
using kd::render::ChangedAssets;
using kd::render::ExtractAssetPlugin;

struct Mesh {
  std::string name;
};

struct Seen {
  std::vector<std::string> main;    // what a main-world reader saw, by frame
  std::vector<std::string> render;  // what the render world got, by frame
};

std::string describe(const std::vector<const AssetEvent<Mesh>*>& events) {
  std::string s;
  for (const auto* e : events) {
    s += e->kind == AssetEventKind::Added ? "A" : e->kind == AssetEventKind::Modified ? "M" : "R";
    s += std::to_string(e->id.value) + " ";
  }
  return s;
}

struct Fixture {
  App app;
  Seen seen;
  Handle<Mesh> kept;
  std::function<void(Assets<Mesh>&, int frame)> act;

  Fixture() {
    app.init_asset<Mesh>();
    app.add_plugin(ExtractAssetPlugin<Mesh>{});
    app.add_systems(Update, system("act", [this](SystemContext& ctx) {
                      act(ctx.resource_mut<Assets<Mesh>>(), ctx.local<int>()++);
                    }));
    app.add_systems(First, system("main_reader", [this](SystemContext& ctx) {
                      seen.main.push_back(describe(ctx.read_events<AssetEvent<Mesh>>()));
                    }));
    app.render_app().add_systems(RenderSchedule, system("render_reader", [this](SystemContext& ctx) {
                                   const auto& c = ctx.world().resource<ChangedAssets<Mesh>>();
                                   std::string s;
                                   for (const auto& [id, m] : c.extracted) s += "+" + m.name + " ";
                                   for (const auto& id : c.removed) s += "-" + std::to_string(id.value) + " ";
                                   seen.render.push_back(s);
                                 }).in_set(RenderSet::PrepareAssets));
  }
};

TEST(RenderAssets, EventsReachExtractSameFrameAndMainNextFrame) {
  Fixture f;
  f.act = [&](Assets<Mesh>& a, int frame) {
    if (frame == 0) f.kept = a.add(Mesh{"one"});
    if (frame == 1) a.get_mut(f.kept)->name = "uno";
    if (frame == 2) (void)a.remove(f.kept.id());
  };
  for (int i = 0; i < 4; ++i) f.app.update();
  EXPECT_EQ(f.seen.render, (std::vector<std::string>{"+one ", "+uno ", "-1 ", ""}));
  EXPECT_EQ(f.seen.main, (std::vector<std::string>{"", "A1 ", "M1 ", "R1 "}));
  EXPECT_EQ(f.app.world().resource<Assets<Mesh>>().len(), 0u);
}

TEST(RenderAssets, LastHandleDroppedRemovesTheAsset) {
  Fixture f;
  Handle<Mesh> second;
  f.act = [&](Assets<Mesh>& a, int frame) {
    if (frame == 0) {
      f.kept = a.add(Mesh{"shared"});
      second = f.kept;
      a.add(Mesh{"dropped at once"});  // handle discarded: removed at this frame's upkeep
    }
  };
  f.app.update();
  EXPECT_EQ(f.seen.render.back(), "+shared -2 ");
  EXPECT_EQ(f.app.world().resource<Assets<Mesh>>().len(), 1u);

  f.kept = {};
  f.app.update();
  EXPECT_TRUE(f.app.world().resource<Assets<Mesh>>().contains(second.id()));  // one handle left

  std::thread([h = std::move(second)]() mutable { h = {}; }).join();  // last handle dies elsewhere
  f.app.update();
  EXPECT_FALSE(f.app.world().resource<Assets<Mesh>>().contains(AssetId<Mesh>{1}));
  EXPECT_EQ(f.seen.render.back(), "-1 ");
}

}  // namespace
