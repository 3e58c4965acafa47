// The events an asset store sends for each way an asset can come and go,
// above all when its last strong handle is dropped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/app.hpp"

namespace {

using namespace kd::app;

// A plain value type that no other code stores, so every event in these tests comes from the
// test's own acts.
struct Page {
  int number = 0;
};

// What one frame's upkeep sent, as "A1 M1 D1 R1" (Added, Modified, LastHandleDropped, Removed).
std::string kinds_of(Assets<Page>& store) {
  // A new queue and a new reader on each call keep earlier steps out of the string: it holds this
  // one flush and nothing else.
  Events<AssetEvent<Page>> events;
  // Dropped handles are acted on here, not at the drop itself, so this must come before the flush;
  // the other way round, D and R would slip into the next step's string.
  store.track_assets();
  store.flush_events(events);
  EventReader<AssetEvent<Page>> reader;
  std::string s;
  for (const AssetEvent<Page>* e : reader.read(events)) {
    switch (e->kind) {
      case AssetEventKind::Added: s += "A"; break;
      case AssetEventKind::Modified: s += "M"; break;
      case AssetEventKind::LastHandleDropped: s += "D"; break;
      case AssetEventKind::Removed: s += "R"; break;
    }
    // Each entry ends in a blank, the last one too, so an expected string must keep its final
    // space, as in "A1 D1 R1 ".
    s += std::to_string(e->id.value) + " ";
  }
  return s;
}

struct Step {
  // Gets the case's store and its handle list. Both live across the steps, so a handle pushed in
  // step 0 can be dropped in step 2.
  std::function<void(Assets<Page>&, std::vector<Handle<Page>>&)> act;
  std::string sent;  // what the upkeep after the step sends
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Every case starts with a new store, whose first id is 1; that is why the strings and
// AssetId<Page>{1} can spell the id out.
TEST(AssetEvents, EachWayAnAssetGoesSendsItsEvents) {
  const std::vector<Case> cases{
      {"handle dropped in the frame it was added",
       {{[](auto& a, auto&) { (void)a.add(Page{1}); }, "A1 D1 R1 "}}},
      {"modified, then the handle dropped",
       {{[](auto& a, auto& h) { h.push_back(a.add(Page{1})); }, "A1 "},
        {[](auto& a, auto& h) { a.get_mut(h[0])->number = 2; }, "M1 "},
        {[](auto&, auto& h) { h.clear(); }, "D1 R1 "}}},
      {"one of two handles dropped, then the other on another thread",
       {{[](auto& a, auto& h) {
           h.push_back(a.add(Page{1}));
           h.push_back(h[0]);
         },
         "A1 "},
        {[](auto&, auto& h) { h.pop_back(); }, ""},
        {[](auto&, auto& h) { std::thread([last = std::move(h.back())]() mutable { last = {}; }).join(); h.clear(); },
         "D1 R1 "}}},
      {"removed while a handle lives: the later drop still counts",
       {{[](auto& a, auto& h) { h.push_back(a.add(Page{1})); }, "A1 "},
        {[](auto& a, auto& h) { (void)a.remove(h[0].id()); }, "R1 "},
        {[](auto&, auto& h) { h.clear(); }, "D1 "}}},
      {"a value stored at an id has no handle to drop",
       {{[](auto& a, auto&) { a.insert(a.reserve_id(), Page{1}); }, "A1 "},
        {[](auto& a, auto&) { (void)a.remove(AssetId<Page>{1}); }, "R1 "}}},
      {"a handle taken again before the upkeep keeps the asset",
       {{[](auto& a, auto& h) { h.push_back(a.add(Page{1})); }, "A1 "},
        {[](auto& a, auto& h) {
           // The only handle goes, but the asset stays until the upkeep, so the next line can
           // still get a strong handle for id 1 and nothing is sent.
           h.clear();
           h.push_back(a.get_strong_handle(AssetId<Page>{1}));
         },
         ""},
        {[](auto&, auto& h) { h.clear(); }, "D1 R1 "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assets<Page> store;
    std::vector<Handle<Page>> handles;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      c.steps[i].act(store, handles);
      // The upkeep runs after every step, so an empty expected string checks that the step stayed
      // silent.
      EXPECT_EQ(kinds_of(store), c.steps[i].sent);
    }
    EXPECT_EQ(store.len(), 0u);
  }
}

// Through the app: the upkeep after `Last` sends the drop, so a main-world
// reader sees it in the next frame.
TEST(AssetEvents, TheAppSendsTheDropAfterTheFrameItHappened) {
  App app;
  app.init_asset<Page>();
  // Lives outside the system so that the asset outlasts frame 0; a handle local to the lambda
  // would be dropped in the frame of the add.
  Handle<Page> handle;
  std::vector<std::string> seen;
  app.add_systems(Update, system("act_and_read", [&](SystemContext& ctx) {
                    std::string s;
                    for (const auto* e : ctx.read_events<AssetEvent<Page>>())
                      s += e->kind == AssetEventKind::LastHandleDropped ? "D" : e->kind == AssetEventKind::Removed ? "R" : "A";
                    seen.push_back(s);
                    // Counts 0, 1, 2 over the three updates. The events were read above, before
                    // this frame acts: frame 0 adds and reads nothing, frame 1 reads the add and
                    // drops the handle, frame 2 reads the drop and the removal.
                    const int frame = ctx.local<int>()++;
                    if (frame == 0) handle = ctx.resource_mut<Assets<Page>>().add(Page{7});
                    if (frame == 1) handle = {};
                  }));
  for (int i = 0; i < 3; ++i) app.update();
  EXPECT_EQ(seen, (std::vector<std::string>{"", "A", "DR"}));
}

}  // namespace
