// Asset stores, handles and asset events, in the main world and through extract.
#include "kd/app/render_assets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kd::app;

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

TEST(Assets, EventsReachExtractSameFrameAndMainNextFrame) {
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

TEST(Assets, LastHandleDroppedRemovesTheAsset) {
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

TEST(Assets, InsertAtIdAndStrongHandleFromId) {
  Assets<Mesh> a;
  Events<AssetEvent<Mesh>> ev;
  const AssetId<Mesh> id = a.reserve_id();
  a.insert(id, Mesh{"x"});
  a.insert(id, Mesh{"y"});
  EXPECT_EQ(a.get(id)->name, "y");
  a.track_assets();
  EXPECT_TRUE(a.contains(id));  // inserted values are not ref-counted
  {
    Handle<Mesh> h = a.get_strong_handle(id);
    ASSERT_TRUE(h);
    EXPECT_FALSE(a.get_strong_handle(AssetId<Mesh>{999}));
  }
  a.track_assets();  // the only handle is gone now
  EXPECT_FALSE(a.contains(id));
  a.flush_events(ev);
  EventReader<AssetEvent<Mesh>> r;
  std::vector<AssetEventKind> kinds;
  for (const auto* e : r.read(ev)) kinds.push_back(e->kind);
  EXPECT_EQ(kinds, (std::vector<AssetEventKind>{AssetEventKind::Added, AssetEventKind::Modified,
                                                AssetEventKind::LastHandleDropped, AssetEventKind::Removed}));
  // A fresh id never collides with an inserted one.
  EXPECT_NE(a.add(Mesh{"z"}).id(), id);
}

}  // namespace
