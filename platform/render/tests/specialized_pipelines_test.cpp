// Specialised pipelines on a real device: one key compiles once however often
// and from wherever it is asked for, readiness is reported and wakes the loop,
// a caller can block for a pipeline, and a cache that ends drops what is queued.
#include "kd/render/specialized_pipelines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd/gpu/shaders.hpp"

namespace {

using namespace kd::render;
using namespace kd::gpu;

// A pipeline kind whose key picks the sample count and a variant (the label).
struct SolidPipeline {
  struct Key {
    uint32_t samples = 1;
    int variant = 0;
    bool operator==(const Key&) const = default;
  };
  PipelineLayout layout;
  ShaderModule vs, fs;
  std::atomic<int>* specialized = nullptr;

  RenderPipelineDescriptor specialize(const Key& key) const {
    ++*specialized;
    RenderPipelineDescriptor d;
    d.label = "Solid" + std::to_string(key.variant) + "x" + std::to_string(key.samples);
    d.layout = layout;
    d.vertex = {vs, "main", {}};
    d.fragment = FragmentState{fs, "main", {ColorTargetState{TextureFormat::rgba8unorm}}};
    d.multisample.count = key.samples;
    return d;
  }
};

}  // namespace

template <>
struct std::hash<SolidPipeline::Key> {
  std::size_t operator()(const SolidPipeline::Key& k) const noexcept {
    return std::hash<uint64_t>{}((uint64_t(k.samples) << 32) ^ uint32_t(k.variant));
  }
};

namespace {

// Holds a pool's workers until opened, so that what is spawned after it stays queued.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool is_open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return is_open; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      is_open = true;
    }
    cv.notify_all();
  }
};

// Counts wake-ups and lets the test wait for a number of them.
struct WakeUps {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void wake() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    cv.notify_all();
  }
  // A bound so that a lost wake-up fails the test instead of hanging it.
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
  int get() {
    std::lock_guard lock(mutex);
    return count;
  }
};

class SpecializedPipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = Instance::create();
    auto a = instance.request_adapter({});
    ASSERT_TRUE(a.ok()) << a.error().message;
    auto d = a->request_device({"TestDevice", {}});
    ASSERT_TRUE(d.ok()) << d.error().message;
    device = *d;
    auto layout = device.create_pipeline_layout({"Empty", {}});
    auto vs = device.create_shader_module({"Fullscreen", shader_spirv("test_fullscreen.vert")});
    auto fs = device.create_shader_module({"Solid", shader_spirv("test_solid.frag")});
    ASSERT_TRUE(layout.ok() && vs.ok() && fs.ok());
    kind = SolidPipeline{*layout, *vs, *fs, &specialized};
  }

  // A cache compiling on `pool` whose wake-ups are counted.
  PipelineCache make_cache(kd::app::TaskPool& pool) {
    return PipelineCache(device, {[this] { wake_ups.wake(); }, false, &pool});
  }
  // Everything spawned on a one-worker pool before this has ended.
  static void drain(kd::app::TaskPool& pool) { pool.spawn([] {}).get(); }

  Instance instance;
  Device device;
  SolidPipeline kind;
  std::atomic<int> specialized{0};
  WakeUps wake_ups;
};

TEST_F(SpecializedPipelinesTest, OneKeyIsSpecialisedAndCompiledOnceUnderManyRequests) {
  kd::app::TaskPool pool("compile", 4);
  PipelineCache cache = make_cache(pool);
  SpecializedRenderPipelines<SolidPipeline> pipelines;

  // Eight threads ask, frame after frame, for two keys in turn.
  constexpr int threads = 8, frames = 200;
  std::vector<std::map<uint32_t, std::vector<CachedPipelineId>>> seen(threads);
  std::vector<std::thread> askers;
  for (int t = 0; t < threads; ++t) {
    askers.emplace_back([&, t] {
      for (int f = 0; f < frames; ++f) {
        const uint32_t samples = (f + t) % 2 == 0 ? 1 : 4;
        seen[t][samples].push_back(pipelines.specialize(cache, kind, {samples, 0}));
      }
    });
  }
  for (auto& a : askers) a.join();

  EXPECT_EQ(specialized.load(), 2);
  EXPECT_EQ(pipelines.size(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  const CachedPipelineId one = *pipelines.find({1, 0});
  const CachedPipelineId four = *pipelines.find({4, 0});
  EXPECT_NE(one, four);
  for (auto& by_key : seen) {
    for (CachedPipelineId id : by_key[1]) EXPECT_EQ(id, one);
    for (CachedPipelineId id : by_key[4]) EXPECT_EQ(id, four);
  }
  EXPECT_FALSE(pipelines.find({2, 0}).has_value());

  // Both compile; the one-sample pipeline draws the solid colour.
  auto p1 = cache.block_on(one);
  auto p4 = cache.block_on(four);
  ASSERT_TRUE(p1.ok() && p4.ok());
  EXPECT_EQ(p1->label(), "Solid0x1");
  EXPECT_EQ(p4->label(), "Solid0x4");
  EXPECT_TRUE(cache.is_ready(one) && cache.is_ready(four));
  auto target = OffscreenTarget::create(device, 4, 4);
  ASSERT_TRUE(target.ok());
  CommandEncoder enc = device.create_command_encoder("SolidFrame");
  {
    RenderPassEncoder pass =
        enc.begin_render_pass({"SolidPass", {RenderPassColorAttachment{target->view(), {}, LoadOp::clear, {0, 0, 0, 0}}}, {}});
    pass.set_pipeline(*cache.get_render_pipeline(one));
    pass.draw(3);
  }
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok());
  ASSERT_TRUE(device.queue().submit({*cb}).ok());
  auto pixels = target->read(device);
  ASSERT_TRUE(pixels.ok());
  for (std::size_t i = 0; i < pixels->size(); i += 4) {
    EXPECT_EQ(int((*pixels)[i]), 255);
    EXPECT_NEAR(int((*pixels)[i + 1]), 128, 1);
    EXPECT_NEAR(int((*pixels)[i + 2]), 64, 1);
    EXPECT_EQ(int((*pixels)[i + 3]), 255);
  }
}

TEST_F(SpecializedPipelinesTest, ReadinessIsReportedAndEachFinishedCompilationWakesTheLoop) {
  kd::app::TaskPool pool("compile", 1);
  PipelineCache cache = make_cache(pool);
  SpecializedRenderPipelines<SolidPipeline> pipelines;
  Gate gate;
  pool.spawn_detached(0, [&] { gate.wait(); });

  const CachedPipelineId good = pipelines.specialize(cache, kind, {1, 0});
  const CachedPipelineId bad = pipelines.specialize(cache, kind, {3, 1});  // no such sample count
  EXPECT_EQ(cache.state(good), PipelineState::queued);
  EXPECT_FALSE(cache.get_render_pipeline(good).has_value());
  EXPECT_FALSE(cache.error(good).has_value());
  EXPECT_EQ(cache.state(CachedPipelineId{99}), PipelineState::failed);

  gate.open();
  ASSERT_TRUE(wake_ups.wait_for(2));
  EXPECT_EQ(cache.state(good), PipelineState::ready);
  ASSERT_TRUE(cache.get_render_pipeline(good).has_value());
  EXPECT_EQ(cache.get_render_pipeline(good)->label(), "Solid0x1");
  // A refused description fails with its label; asking again gives the same id.
  EXPECT_EQ(cache.state(bad), PipelineState::failed);
  ASSERT_TRUE(cache.error(bad).has_value());
  EXPECT_NE(cache.error(bad)->message.find("Solid1x3"), std::string::npos) << cache.error(bad)->message;
  EXPECT_FALSE(cache.block_on(bad).ok());
  EXPECT_EQ(pipelines.specialize(cache, kind, {3, 1}), bad);
  EXPECT_EQ(specialized.load(), 2);
}

TEST_F(SpecializedPipelinesTest, BlockingForAQueuedPipelineCompilesItOnTheCallersThread) {
  kd::app::TaskPool pool("compile", 1);
  PipelineCache cache = make_cache(pool);
  SpecializedRenderPipelines<SolidPipeline> pipelines;
  Gate gate;
  pool.spawn_detached(0, [&] { gate.wait(); });

  const CachedPipelineId id = pipelines.specialize(cache, kind, {1, 0});
  ASSERT_EQ(cache.state(id), PipelineState::queued);
  auto pipeline = cache.block_on(id);  // the pool is still held: this thread compiles
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().message;
  EXPECT_TRUE(pipeline->is_ready());
  EXPECT_EQ(cache.state(id), PipelineState::ready);

  gate.open();
  drain(pool);
  EXPECT_EQ(wake_ups.get(), 0) << "the queued job compiled the pipeline a second time";
  EXPECT_EQ(cache.state(id), PipelineState::ready);
}

TEST_F(SpecializedPipelinesTest, AnEndingCacheDropsQueuedCompilationsWithoutWaiting) {
  kd::app::TaskPool pool("compile", 1);
  PipelineCache cache = make_cache(pool);
  SpecializedRenderPipelines<SolidPipeline> pipelines;
  Gate gate;
  pool.spawn_detached(0, [&] { gate.wait(); });

  std::vector<CachedPipelineId> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(pipelines.specialize(cache, kind, {1, i}));
  // The pool is still held: a shutdown that waited for the queue would never return.
  cache.shutdown();
  for (CachedPipelineId id : ids) {
    EXPECT_EQ(cache.state(id), PipelineState::dropped);
    auto blocked = cache.block_on(id);
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().message.find("ended before"), std::string::npos) << blocked.error().message;
  }
  const CachedPipelineId late = pipelines.specialize(cache, kind, {1, 64});
  EXPECT_EQ(cache.state(late), PipelineState::dropped);

  gate.open();
  drain(pool);
  EXPECT_EQ(wake_ups.get(), 0);
  for (CachedPipelineId id : ids) EXPECT_EQ(cache.state(id), PipelineState::dropped);
}

}  // namespace
