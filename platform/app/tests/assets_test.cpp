// Asset stores, handles and asset events in the main world.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kd/app/app.hpp"

namespace {

using namespace kd::app;

struct Mesh {
  std::string name;
};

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
