// Render assets through a real app and a real device: what the main world does
// to an asset, what its prepare step is given frame by frame, and what the GPU
// then holds for it (read back from the prepared buffer).
#include "kd/render/render_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kd/gpu/gpu.hpp"

namespace {

using namespace kd::app;
using namespace kd::render;

// An asset whose bulk data is shared: a list of words.
struct Strip {
  std::shared_ptr<const std::vector<uint32_t>> words;
  bool is_empty() const { return !words || words->empty(); }
};

// What the render world's prepare step saw, and what it can do this frame.
struct PrepareLog {
  std::vector<std::string> calls;               // the first word of each value, in call order
  std::set<const std::vector<uint32_t>*> seen;  // bulk data the step was handed
  std::set<uint32_t> not_ready;                 // first words that must wait
};

// The kind: one GPU buffer holding the words.
struct GpuStrip {
  using Source = Strip;
  struct Prepared {
    kd::gpu::Buffer buffer;
  };
  static PrepareResult<GpuStrip> prepare(Strip strip, SystemContext& ctx) {
    auto& log = ctx.world().resource_mut<PrepareLog>();
    const uint32_t first = strip.words->empty() ? 0 : strip.words->front();
    log.calls.push_back(std::to_string(first));
    log.seen.insert(strip.words.get());
    if (log.not_ready.count(first) != 0) return RetryNextFrame<Strip>{std::move(strip)};
    const kd::gpu::Device& device = ctx.world().resource<kd::gpu::Device>();
    auto buffer = device.create_buffer_init("Strip", kd::gpu::BufferUsage::STORAGE | kd::gpu::BufferUsage::COPY_SRC,
                                            std::as_bytes(std::span(*strip.words)));
    if (!buffer) return PrepareFailed{buffer.error().message};
    return Prepared{*buffer};
  }
};

Strip strip(std::vector<uint32_t> words) { return Strip{std::make_shared<const std::vector<uint32_t>>(std::move(words))}; }

// One frame of a case: what the main world does, which first words the prepare
// step must put off, and what is expected after the frame.
struct Frame {
  std::function<void(Assets<Strip>&, std::vector<Handle<Strip>>&)> act;
  std::set<uint32_t> not_ready;
  std::string prepared;  // the prepare step's calls, sorted: "7 8"
  std::string on_gpu;    // id=first word of every prepared buffer, read back, sorted
  bool extracted = true; // the extract queued its resource this frame
};

struct Case {
  const char* name;
  std::vector<Frame> frames;
};

auto add(std::vector<uint32_t> words) {
  return [words](Assets<Strip>& a, std::vector<Handle<Strip>>& h) { h.push_back(a.add(strip(words))); };
}
auto modify(std::size_t handle, std::vector<uint32_t> words) {
  return [=](Assets<Strip>& a, std::vector<Handle<Strip>>& h) { *a.get_mut(h[handle]) = strip(words); };
}
auto nothing() {
  return [](Assets<Strip>&, std::vector<Handle<Strip>>&) {};
}

std::string joined(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : " ") + p;
  return s;
}

TEST(RenderAssets, EachChangeReachesThePrepareStepAsTheContractSays) {
  auto instance = kd::gpu::Instance::create();
  auto adapter = instance.request_adapter({});
  ASSERT_TRUE(adapter.ok()) << adapter.error().message;
  auto device = adapter->request_device({"TestDevice", {}});
  ASSERT_TRUE(device.ok()) << device.error().message;

  const std::vector<Case> cases{
      {"added: prepared in the same frame",
       {{add({7}), {}, "7", "1=7"}, {nothing(), {}, "", "1=7", false}}},
      {"modified: the newer value replaces the older",
       {{add({7}), {}, "7", "1=7"}, {modify(0, {8}), {}, "8", "1=8"}}},
      {"modified three times in a frame: one call with the last value",
       {{[](auto& a, auto& h) {
           h.push_back(a.add(strip({1})));
           *a.get_mut(h[0]) = strip({2});
           *a.get_mut(h[0]) = strip({3});
         },
         {}, "3", "1=3"}}},
      {"modified to an empty value: counts as removed, the old buffer goes",
       {{add({7}), {}, "7", "1=7"}, {modify(0, {}), {}, "", ""}, {modify(0, {9}), {}, "9", "1=9"}}},
      {"removed from the store: released although a handle lives",
       {{add({7}), {}, "7", "1=7"}, {[](auto& a, auto& h) { (void)a.remove(h[0].id()); }, {}, "", ""}}},
      {"last handle dropped: released in that frame",
       {{add({7}), {}, "7", "1=7"}, {[](auto&, auto& h) { h.clear(); }, {}, "", ""}, {nothing(), {}, "", "", false}}},
      {"added and dropped in one frame: never prepared",
       {{[](auto& a, auto&) { (void)a.add(strip({7})); }, {}, "", ""}}},
      {"retry next frame: the value waits and holds up no other asset",
       {{[](auto& a, auto& h) {
           h.push_back(a.add(strip({7})));
           h.push_back(a.add(strip({5})));
         },
         {7}, "5 7", "2=5"},
        {nothing(), {7}, "7", "2=5", false},
        {nothing(), {}, "7", "1=7 2=5", false},
        {nothing(), {}, "", "1=7 2=5", false}}},
      {"a waiting value is dropped once a newer one is prepared",
       {{add({7}), {7}, "7", ""}, {modify(0, {8}), {}, "8", "1=8"}, {nothing(), {}, "", "1=8", false}}},
      {"a waiting value is replaced by a newer one that must wait too",
       {{add({7}), {7}, "7", ""}, {modify(0, {8}), {7, 8}, "8", ""}, {nothing(), {}, "8", "1=8", false}}},
      {"an updating asset keeps its older buffer while the newer value waits",
       {{add({7}), {}, "7", "1=7"}, {modify(0, {8}), {8}, "8", "1=7"}, {nothing(), {}, "8", "1=8", false}}},
      {"a waiting value whose last handle is dropped is never prepared",
       {{add({7}), {7}, "7", ""}, {[](auto&, auto& h) { h.clear(); }, {}, "", ""}, {nothing(), {}, "", "", false}}},
      {"a value modified to empty while it waits is never prepared",
       {{add({7}), {7}, "7", ""}, {modify(0, {}), {}, "", ""}, {nothing(), {}, "", "", false}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.add_plugin(RenderAssetPlugin<GpuStrip>{});
    app.render_app().insert_resource(*device);
    app.render_app().init_resource<PrepareLog>();
    std::vector<Handle<Strip>> handles;
    std::size_t frame = 0;
    app.add_systems(Update, system("act", [&](SystemContext& ctx) {
                      c.frames[frame].act(ctx.resource_mut<Assets<Strip>>(), handles);
                    }));
    bool extracted = false;
    app.render_app().add_systems(RenderSchedule, system("watch_extract", [&](SystemContext& ctx) {
                                   extracted = ctx.resource_changed<ExtractedAssets<Strip>>();
                                 }).in_set(RenderSet::Queue));

    for (frame = 0; frame < c.frames.size(); ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const Frame& f = c.frames[frame];
      World& render = app.render_app().world();
      render.resource_mut<PrepareLog>().not_ready = f.not_ready;
      render.resource_mut<PrepareLog>().calls.clear();
      app.update();

      const PrepareLog& log = render.resource<PrepareLog>();
      EXPECT_EQ(joined(log.calls), f.prepared);
      if (frame > 0) EXPECT_EQ(extracted, f.extracted);
      std::vector<std::string> on_gpu;
      render.resource<RenderAssets<GpuStrip>>().for_each([&](AssetId<Strip> id, const GpuStrip::Prepared& p) {
        auto bytes = kd::gpu::read_buffer(*device, p.buffer);
        ASSERT_TRUE(bytes.ok());
        uint32_t first = 0;
        std::memcpy(&first, bytes->data(), 4);
        on_gpu.push_back(std::to_string(id.value) + "=" + std::to_string(first));
      });
      EXPECT_EQ(joined(on_gpu), f.on_gpu);
      // The prepare step was handed the main world's own bulk data, not a copy.
      std::set<const std::vector<uint32_t>*> in_store;
      app.world().resource<Assets<Strip>>().for_each([&](AssetId<Strip>, const Strip& s) { in_store.insert(s.words.get()); });
      for (const std::vector<uint32_t>* data : log.seen) EXPECT_EQ(in_store.count(data), 1u);
      render.resource_mut<PrepareLog>().seen.clear();
    }
  }
}

// The prepared map counts as changed only in frames that removed or stored.
TEST(RenderAssets, PreparedValuesAreStampedChangedOnlyWhenTheyChange) {
  auto instance = kd::gpu::Instance::create();
  auto adapter = instance.request_adapter({});
  ASSERT_TRUE(adapter.ok());
  auto device = adapter->request_device({"TestDevice", {}});
  ASSERT_TRUE(device.ok());
  App app;
  app.add_plugin(RenderAssetPlugin<GpuStrip>{});
  app.render_app().insert_resource(*device);
  app.render_app().init_resource<PrepareLog>();
  Handle<Strip> handle;
  std::vector<bool> changed;
  app.add_systems(Update, system("act", [&](SystemContext& ctx) {
                    auto& a = ctx.resource_mut<Assets<Strip>>();
                    const int f = ctx.local<int>()++;
                    if (f == 0) handle = a.add(strip({4}));
                    if (f == 2) *a.get_mut(handle) = strip({5});  // must wait
                  }));
  app.render_app().add_systems(RenderSchedule, system("watch", [&](SystemContext& ctx) {
                                 changed.push_back(ctx.resource_changed<RenderAssets<GpuStrip>>());
                               }).in_set(RenderSet::Queue));
  app.render_app().world().resource_mut<PrepareLog>().not_ready = {5};
  for (int i = 0; i < 4; ++i) app.update();
  app.render_app().world().resource_mut<PrepareLog>().not_ready = {};
  for (int i = 0; i < 2; ++i) app.update();
  // Added, quiet, put off, still waiting, prepared, quiet.
  EXPECT_EQ(changed, (std::vector<bool>{true, false, false, false, true, false}));
}

// Asset types say they are empty in either of the two usual ways.
TEST(RenderAssets, EmptinessIsReadFromEitherUsualMember) {
  struct Named {
    bool is_empty() const { return true; }
  };
  struct Listed {
    std::vector<int> items;
    bool empty() const { return items.empty(); }
  };
  struct Plain {};
  EXPECT_TRUE(render_asset_is_empty(Named{}));
  EXPECT_TRUE(render_asset_is_empty(Listed{}));
  EXPECT_FALSE(render_asset_is_empty(Listed{{1}}));
  EXPECT_FALSE(render_asset_is_empty(Plain{}));
  EXPECT_FALSE(render_asset_is_empty(strip({1})));
  EXPECT_TRUE(render_asset_is_empty(strip({})));
}

}  // namespace
