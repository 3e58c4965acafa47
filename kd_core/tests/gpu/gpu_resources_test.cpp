// Meshes, storage buffers and textures reach the GPU from their assets, through
// the real render root on the machine's Vulkan (lavapipe in CI): what arrives is
// read back and compared with the source, removals release it, uploads stay
// within the per-frame budget, and failures keep what was drawn before.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_render/buffer_utils.hpp"
#include "plugins/telvo_render/image_plugin.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/rate_limit.hpp"
#include "plugins/telvo_render/sampler_cache.hpp"
#include "plugins/telvo_render/size_limits.hpp"
#include "plugins/telvo_render/storage_buffer_plugin.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"
#include "support/wait_until.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using image::TelvoImage;
using image_plugin::RenderTelvoImages;
using kd::app::App;
using kd::app::Assets;
using kd::app::Handle;
using mesh::TelvoMesh;
using mesh_plugin::RenderTelvoMeshes;
using rate_limit::TelvoGpuUploadRateLimiter;
using storage_buffer::TelvoStorageBuffer;
using storage_buffer_plugin::RenderTelvoStorageBuffers;
using vertex::ColorVertex;
using vertex::HighlightVertex;
using vertex::ImageVertex;

// The raw bytes of the elements in order, for comparison with a buffer read back. T must be
// trivially copyable. An empty vector gives an empty result.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& v) {
  std::vector<std::byte> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// The program's render root and mesh plugins on a real device, with a budget
// whose wake-ups are counted and whose grants are recorded per frame.
class GpuResources : public ::testing::Test {
 protected:
  // Runs once before the suite's first test: the pools are shared by the whole process, while each
  // test builds its own app.
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }

  // Every test calls this first, as the accessors below need the plugins' resources. A smaller
  // budget forces uploads to spread over several frames.
  void build(std::uint64_t frame_budget = rate_limit::FRAME_UPLOAD_BUDGET) {
    app.insert_resource(kd::window::EventLoopProxy{});
    kd::render::RenderSettings settings;
    // Pipelines are compiled in place, so no compile task runs beside the uploads being measured.
    settings.synchronous_pipeline_compilation = true;
    app.add_plugin(kd::render::RenderPlugin{settings, {}});
    app.add_plugin(TelvoRenderPlugin{});
    app.add_plugin(mesh_plugin::TelvoMeshPlugin<ColorVertex>{});
    app.add_plugin(mesh_plugin::TelvoMeshPlugin<ImageVertex>{});
    app.add_plugin(mesh_plugin::TelvoMeshPlugin<HighlightVertex>{});
    // An upload task may still post a wake-up after the test has ended, so the
    // callback holds the counter it bumps.
    render().insert_resource(TelvoGpuUploadRateLimiter(
        [wake = wake] {
          std::lock_guard lock(wake->mutex);
          ++wake->count;
          wake->changed.notify_all();
        },
        frame_budget));
    render().add_systems(kd::app::RenderSchedule,
                         kd::app::system("record_grants", [this](kd::app::SystemContext& ctx) {
                           // Placed after the frame's uploads and before the limiter is reset; a
                           // later reading would find the counts back at zero. One entry is added
                           // per update().
                           frames.push_back(ctx.resource<TelvoGpuUploadRateLimiter>().stats());
                         }).in_set(RenderStepSet::PostRender).before(kd::app::SystemSet{"reset_limiter"}));
    // The tests call update() themselves and not the app's runner, so the plugins' set-up is
    // completed here.
    app.finish();
    app.cleanup();
  }

  kd::app::SubApp& render() { return app.render_app(); }
  const kd::gpu::Device& device() { return app.world().resource<kd::render::RenderDevice>().device; }
  template <class A>
  Assets<A>& store() {
    // The main world's store. A change made through it reaches the render world with the next
    // update(), not at once.
    return app.world().resource_mut<Assets<A>>();
  }

  // Runs frames until `done` holds (the uploads run on the pool in between);
  // false when it never does.
  bool run_until(const std::function<bool()>& done) {
    // At least one frame, then until `done` holds.
    app.update();
    // The frame run just before carries the test's latest change across, so the condition is not
    // judged on the state from before that change.
    return kd_test::update_until(app, done);
  }
  // Runs frames as the reactive frame loop does: the next frame only once
  // something posted a wake-up. False when the uploads stall without one.
  bool run_reactively_until(const std::function<bool()>& done) {
    // The loop has an upper bound so that uploads which keep waking it without getting anywhere
    // still end in a failure.
    for (int i = 0; i < 10000; ++i) {
      int before;
      {
        // The count is read before the frame runs. A wake-up posted during update() then already
        // exceeds it and the wait below returns at once; read afterwards, that wake-up would be
        // missed and the wait would time out.
        std::lock_guard lock(wake->mutex);
        before = wake->count;
      }
      app.update();
      // Checked before waiting, because the frame that completes the work need not post another
      // wake-up.
      if (done()) return true;
      std::unique_lock lock(wake->mutex);
      // The predicate guards against spurious returns. A timeout means that no task asked for a
      // frame although work remains, which is the stall this function looks for.
      if (!wake->changed.wait_for(lock, kd_test::wait_limit(), [&] { return wake->count > before; })) return false;
    }
    return false;
  }
  int wake_count() {
    std::lock_guard lock(wake->mutex);
    return wake->count;
  }
  // For tests that expect something not to happen and so have no condition to wait for. The pause
  // gives the pool's tasks time to act between frames.
  void run_frames(int n) {
    for (int i = 0; i < n; ++i) {
      app.update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Looked up in the render world on each call, so conditions passed to run_until() see the state
  // after the latest frame.
  const RenderTelvoMeshes& meshes() { return render().world().resource<RenderTelvoMeshes>(); }
  const RenderTelvoImages& images() { return render().world().resource<RenderTelvoImages>(); }
  const RenderTelvoStorageBuffers& storage_buffers() {
    return render().world().resource<RenderTelvoStorageBuffers>();
  }

  // Reads the whole buffer, padding included. On failure the test is marked failed and an empty
  // vector makes the caller's comparison fail too.
  std::vector<std::byte> read(const kd::gpu::Buffer& b) {
    auto r = kd::gpu::read_buffer(device(), b);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::vector<std::byte>{};
  }

  template <class V>
  void expect_mesh_on_gpu(kd::app::AssetId<TelvoMesh<V>> id, const std::vector<V>& v,
                          const std::vector<std::uint32_t>& i) {
    // The assertion ends this helper, not the calling test; it keeps the lines below from using a
    // null mesh.
    const mesh_plugin::GpuMesh* m = meshes().get(id);
    ASSERT_NE(m, nullptr);
    // Sizes must match exactly: 16, 28 or 8 bytes for a vertex of the three kinds and 4 for an
    // index.
    EXPECT_EQ(m->vertex_buffer.size(), v.size() * sizeof(V));
    EXPECT_EQ(m->index_buffer.size(), i.size() * 4);
    EXPECT_EQ(m->vertex_buffer.label(), "TelvoMeshVertexBuffer");
    EXPECT_EQ(m->index_buffer.label(), "TelvoMeshIndexBuffer");
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of bytes.
    EXPECT_TRUE(read(m->vertex_buffer) == bytes_of(v));
    EXPECT_TRUE(read(m->index_buffer) == bytes_of(i));
  }

  // Compares each mip level with its part of the source. The source holds the levels back to back
  // from the largest to the smallest, so a running offset finds each one. The image needs COPY_SRC
  // in its usage, which the tests add before storing it.
  void expect_image_on_gpu(const image_plugin::PreparedTelvoImage* p, const TelvoImage& img) {
    ASSERT_NE(p, nullptr);
    const kd::gpu::Texture tex = p->texture_view.texture();
    std::uint64_t at = 0;
    for (std::uint32_t l = 0; l < img.texture_descriptor.mip_level_count; ++l) {
      auto got = kd::gpu::read_texture(device(), tex, l);
      ASSERT_TRUE(got.ok()) << got.error().message;
      // Keeps the comparison below from reading past the end of the source bytes.
      ASSERT_LE(at + got->size(), img.data->size());
      EXPECT_EQ(std::memcmp(got->data(), img.data->data() + at, got->size()), 0) << "level " << l;
      at += got->size();
    }
    // The levels read must add up to the whole chain, so a texture with too few or too small
    // levels cannot pass.
    EXPECT_EQ(at, image::mip_chain_bytes(img.width(), img.height(), img.texture_descriptor.mip_level_count));
  }

  // Shared by the test thread and the upload tasks. The condition variable lets the reactive loop
  // sleep until count grows.
  struct Wakes {
    std::mutex mutex;  // guards count
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<Wakes> wake = std::make_shared<Wakes>();
  App app;
  std::vector<rate_limit::GrantStats> frames;
};

// Sixteen bytes per vertex as four words. They are bit patterns to compare, not sensible
// positions: most words depend on i, so vertices that are shifted or exchanged show up. Vertex 2
// holds 2, 15, 0x5557 and the constant.
std::vector<ColorVertex> color_vertices(std::size_t n) {
  std::vector<ColorVertex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t words[4] = {std::uint32_t(i), std::uint32_t(i * 7 + 1), std::uint32_t(i ^ 0x5555),
                                    0xFF00FF00u};
    std::memcpy(&v[i], words, sizeof(words));
  }
  return v;
}
std::vector<ImageVertex> image_vertices(std::size_t n) {
  std::vector<ImageVertex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Seven words, 28 bytes, numbered on from vertex to vertex: vertex 1 holds 7 to 13. No word
    // value repeats within the list.
    std::uint32_t words[7];
    for (std::uint32_t k = 0; k < 7; ++k) words[k] = std::uint32_t(i * 7 + k);
    std::memcpy(&v[i], words, sizeof(words));
  }
  return v;
}
std::vector<HighlightVertex> highlight_vertices(std::size_t n) {
  std::vector<HighlightVertex> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = {float(i), float(i) * 0.5f};
  return v;
}
// m indices, each below n, so they stay inside a list of n vertices; n must not be 0. With n =
// 1000 they run 0, 31, 62 and so on.
std::vector<std::uint32_t> indices(std::size_t m, std::size_t n) {
  std::vector<std::uint32_t> out(m);
  for (std::size_t i = 0; i < m; ++i) out[i] = std::uint32_t((i * 31) % n);
  return out;
}

// A 100 x 60 image with 7 levels, each texel naming its level and position.
TelvoImage mip_mapped_image(const char* sampler_label) {
  // Seven levels halve 100 x 60 down to 1 x 1. Sides are rounded down but kept at 1 or more: the
  // widths are 100, 50, 25, 12, 6, 3, 1 and the heights 60, 30, 15, 7, 3, 1, 1.
  const std::uint32_t w = 100, h = 60, levels = 7;
  std::vector<std::uint8_t> texels;
  for (std::uint32_t l = 0; l < levels; ++l)
    for (std::uint32_t y = 0; y < std::max(1u, h >> l); ++y)
      for (std::uint32_t x = 0; x < std::max(1u, w >> l); ++x)
        texels.insert(texels.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(l * 30), 255});
  // The levels have 6000 + 1500 + 375 + 84 + 18 + 3 + 1 = 7981 texels of four bytes.
  EXPECT_EQ(texels.size(), 31924u);
  TelvoImage img = image::image_atlas_image(w, h, std::move(texels));
  img.texture_descriptor.mip_level_count = levels;
  img.texture_descriptor.usage |= kd::gpu::TextureUsage::COPY_SRC;  // to read it back
  img.sampler_descriptor.label = sampler_label;
  return img;
}

TEST(GpuSizeLimits, TakeTheDeviceLimitUpToTheCapAndRefuseTooSmallDevices) {
  // Device limits going in, published limits or a refusal coming out.
  struct Case {
    std::uint32_t texture_2d;
    std::uint64_t buffer;
    std::uint32_t binding;
    std::uint32_t texture, mesh, storage;  // expected, when accepted
    const char* refused;                   // a part of the message, when refused
  };
  // The second row shows the caps: 16384 for a texture side, 1 GiB for a mesh buffer and 256 MiB
  // for a storage buffer. The fourth row lies exactly on the floors and is still accepted. In the
  // first row the binding limit, not the larger buffer limit, decides the storage size.
  const Case cases[] = {
      {8192, 268435456, 134217728, 8192, 268435456, 134217728, nullptr},
      {32768, std::uint64_t{1} << 40, 2147483648u, 16384, 1073741824, 268435456, nullptr},
      // 8 GiB saturates to 32 bits before the comparison: no wrap to 0.
      {16384, std::uint64_t{8} << 30, 2147483648u, 16384, 1073741824, 268435456, nullptr},
      {1024, 16777216, 16777216, 1024, 16777216, 16777216, nullptr},
      {512, 268435456, 134217728, 0, 0, 0, "the largest texture side is 512, at least 1024 is needed"},
      {8192, 8388608, 134217728, 0, 0, 0, "the largest buffer is 8388608"},
      {8192, 268435456, 8388608, 0, 0, 0, "the largest storage buffer is 8388608"},
  };
  for (const Case& c : cases) {
    kd::gpu::Limits l;
    l.max_texture_dimension_2d = c.texture_2d;
    l.max_buffer_size = c.buffer;
    l.max_storage_buffer_binding_size = c.binding;
    auto got = size_limits_from(l);
    SCOPED_TRACE(testing::Message() << c.texture_2d << " " << c.buffer << " " << c.binding);
    // A refused row has no value to look at, so the loop moves on before the result is read.
    if (c.refused != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message.find(c.refused), std::string::npos) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->texture.value, c.texture);
    EXPECT_EQ(got->mesh_buffer.value, c.mesh);
    EXPECT_EQ(got->storage_buffer.value, c.storage);
    // Never above what the device itself allows.
    EXPECT_LE(got->texture.value, c.texture_2d);
    EXPECT_LE(got->storage_buffer.value, c.binding);
  }
}

// Publishing limits below a floor ends the process, so this has to be a death test. The log goes
// to stderr because that is the output EXPECT_DEATH searches for the message. The other two limits
// are large enough, so the texture side alone is the reason.
TEST(GpuSizeLimitsDeathTest, ADeviceBelowAFloorStopsStartUpWithTheReason) {
  EXPECT_DEATH(
      {
        kd::log::use_stderr();
        kd::app::World w;
        kd::gpu::Limits l;
        l.max_texture_dimension_2d = 512;
        l.max_buffer_size = 268435456;
        l.max_storage_buffer_binding_size = 134217728;
        publish_size_limits(w, l);
      },
      "The GPU device is too small for page textures and buffers: the largest texture side is 512");
}

TEST_F(GpuResources, SizeLimitsComeFromTheDeviceAndReachTheDocumentSide) {
  build();
  const kd::gpu::Limits& l = device().limits();
  const GpuSizeLimits got = gpu_size_limits(app.world());
  ASSERT_NE(app.world().get_resource<MaxTextureSize>(), nullptr);
  ASSERT_NE(app.world().get_resource<MaxMeshBufferSize>(), nullptr);
  ASSERT_NE(app.world().get_resource<MaxStorageBufferSize>(), nullptr);
  EXPECT_EQ(got.texture.value, std::min(l.max_texture_dimension_2d, 16384u));
  EXPECT_EQ(got.mesh_buffer.value, std::min<std::uint64_t>(l.max_buffer_size, 1073741824));
  // The device's buffer limit has 64 bits and is held to the 32-bit maximum before it is compared;
  // a plain cast could wrap a large limit to a small one. A storage buffer must respect both the
  // buffer and the binding limit.
  EXPECT_EQ(got.storage_buffer.value,
            std::min({std::uint32_t(std::min<std::uint64_t>(l.max_buffer_size, 0xFFFFFFFFu)),
                      l.max_storage_buffer_binding_size, 268435456u}));
  // The document side gets the same three numbers, so the tessellator does not build a page that
  // is too large for the device to take.
  const auto t = document::tessellation_settings(telvo_app::settings::AppSettings{}, got.texture.value,
                                                 got.mesh_buffer.value, got.storage_buffer.value);
  EXPECT_EQ(t.max_texture_size[0], got.texture.value);
  EXPECT_EQ(t.max_mesh_buffer_size, got.mesh_buffer.value);
  EXPECT_EQ(t.max_storage_buffer_size, got.storage_buffer.value);
}

TEST_F(GpuResources, UploadsArePreparedBeforeTheGraphRunsAndTheBudgetResetsAfterIt) {
  build();
  // The order the schedule has worked out from its constraints, checked by name without running a
  // frame.
  const std::vector<std::string> order = render().schedule(kd::app::RenderSchedule).ordered_names();
  auto at = [&](const std::string& prefix) {
    // rfind with position 0 matches only at the start of a name. A prefix is enough, which the
    // mesh systems need because their names go on with the vertex type. The first match counts.
    auto it = std::find_if(order.begin(), order.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    EXPECT_NE(it, order.end()) << prefix;
    return it - order.begin();
  };
  const auto graph = at("run_render_graph");
  for (const char* prepare : {"prepare_telvo_images", "prepare_telvo_storage_buffers", "prepare_telvo_meshes<"})
    EXPECT_LT(at(prepare), graph) << prepare;
  // Reset before the graph, the limiter would hand out a second budget within the same frame.
  EXPECT_GT(at("reset_limiter"), graph);
  // The render world has its own copy of the event-loop proxy.
  EXPECT_TRUE(render().world().contains_resource<kd::window::EventLoopProxy>());
}

TEST_F(GpuResources, MeshesOfEveryVertexKindReachTheGpuAtOnceOrByTaskAndGoWhenRemoved) {
  build();
  const auto cv = color_vertices(1000), cv2 = color_vertices(10);
  const auto iv = image_vertices(1000);
  const auto hv = highlight_vertices(1000);
  const auto ix = indices(3000, 1000), ix2 = indices(30, 10);
  // Three meshes without the immediate flag go by task; the fourth, with true as its last value,
  // must be there after a single frame.
  Handle<TelvoMesh<ColorVertex>> color = store<TelvoMesh<ColorVertex>>().add({cv, ix});
  Handle<TelvoMesh<ImageVertex>> img = store<TelvoMesh<ImageVertex>>().add({iv, ix});
  Handle<TelvoMesh<HighlightVertex>> high = store<TelvoMesh<HighlightVertex>>().add({hv, ix});
  Handle<TelvoMesh<ColorVertex>> now = store<TelvoMesh<ColorVertex>>().add({cv2, ix2, true});

  app.update();
  // The immediate mesh is there in the frame its change was extracted.
  expect_mesh_on_gpu(now.id(), cv2, ix2);
  ASSERT_TRUE(run_until([&] { return meshes().meshes.size() == 4; }));
  expect_mesh_on_gpu(color.id(), cv, ix);  // 16,000 and 12,000 bytes
  expect_mesh_on_gpu(img.id(), iv, ix);    // 28,000 and 12,000
  expect_mesh_on_gpu(high.id(), hv, ix);   // 8,000 and 12,000
  // Equal ids of different vertex kinds are separate entries.
  EXPECT_EQ(img.id().value, color.id().value);

  // A change by task keeps the older buffers until the newer ones are done.
  const auto cv3 = color_vertices(20);
  const auto ix3 = indices(60, 20);
  *store<TelvoMesh<ColorVertex>>().get_mut(color.id()) = TelvoMesh<ColorVertex>(cv3, ix3);
  app.update();
  // Either the old or the new buffers may be present after this frame, but not none: the mesh must
  // not vanish while its change is uploading.
  ASSERT_NE(meshes().get(color.id()), nullptr);
  // The index buffer shrinks from 12,000 to 240 bytes, which tells the new version from the old.
  ASSERT_TRUE(run_until([&] { return meshes().get(color.id())->index_buffer.size() == ix3.size() * 4; }));
  expect_mesh_on_gpu(color.id(), cv3, ix3);

  // Removed from the store, last handle dropped, emptied: all three released.
  (void)store<TelvoMesh<ImageVertex>>().remove(img.id());
  // The id is copied first, since clearing the handle drops the last reference to the asset.
  const auto high_id = high.id();
  high = {};
  *store<TelvoMesh<ColorVertex>>().get_mut(color.id()) = TelvoMesh<ColorVertex>(cv3, {});
  // One frame has to be enough for all three releases; they do not wait for a task or for budget.
  app.update();
  EXPECT_EQ(meshes().get(img.id()), nullptr);
  EXPECT_EQ(meshes().get(high_id), nullptr);
  EXPECT_EQ(meshes().get(color.id()), nullptr);
  expect_mesh_on_gpu(now.id(), cv2, ix2);
  // Further frames give a late task the chance to put a released mesh back, which must not happen.
  run_frames(3);
  EXPECT_EQ(meshes().meshes.size(), 1u);
}

TEST_F(GpuResources, StorageBuffersArePaddedToTheAlignmentAndReadAsTheirWordsThenZeros) {
  build();
  // Sizes also have to be whole 4-byte words, so an alignment below 4 counts as 4.
  const std::uint32_t a = std::max(device().limits().min_storage_buffer_offset_alignment, 4u);
  // The arguments are a word count and an alignment; the result is the word bytes rounded up. 64
  // words fill 256 bytes exactly, and one more word, 260 bytes, needs 512.
  EXPECT_EQ(storage_buffer_plugin::storage_buffer_size(1, 256), 256u);
  EXPECT_EQ(storage_buffer_plugin::storage_buffer_size(64, 256), 256u);
  EXPECT_EQ(storage_buffer_plugin::storage_buffer_size(65, 256), 512u);
  EXPECT_EQ(storage_buffer_plugin::storage_buffer_size(3, 1), 12u);
  EXPECT_EQ(storage_buffer_plugin::storage_buffer_size(3, 2), 12u);

  // One word, and one word more than an aligned block holds. With an alignment of 256 the second
  // has 65 words and must take 512 bytes, so both the smallest size and the step to the next block
  // are covered.
  std::vector<std::vector<std::uint32_t>> contents{{0xDEADBEEF}, std::vector<std::uint32_t>(a / 4 + 1)};
  // Counting from 100 keeps every word different from the zero padding.
  std::iota(contents[1].begin(), contents[1].end(), 100u);
  std::vector<Handle<TelvoStorageBuffer>> handles;
  for (const auto& words : contents) handles.push_back(store<TelvoStorageBuffer>().add(TelvoStorageBuffer(words)));
  ASSERT_TRUE(run_until([&] { return storage_buffers().buffers.size() == contents.size(); }));
  for (std::size_t k = 0; k < contents.size(); ++k) {
    const kd::gpu::Buffer* b = storage_buffers().get(handles[k].id());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size(), storage_buffer_plugin::storage_buffer_size(contents[k].size(), a));
    EXPECT_EQ(b->size() % a, 0u);
    EXPECT_EQ(b->label(), "TelvoStorageBuffer");
    std::vector<std::byte> want = bytes_of(contents[k]);
    want.resize(b->size());  // zeros after the words
    EXPECT_TRUE(read(*b) == want) << k;
  }
  // Emptied and dropped: released.
  *store<TelvoStorageBuffer>().get_mut(handles[0].id()) = TelvoStorageBuffer{};
  // Copied before pop_back() destroys the handle that keeps the asset alive.
  const auto dropped = handles[1].id();
  handles.pop_back();
  app.update();
  EXPECT_EQ(storage_buffers().get(handles[0].id()), nullptr);
  EXPECT_EQ(storage_buffers().get(dropped), nullptr);
}

TEST_F(GpuResources, MipMappedTexturesAreUploadedLevelByLevelAndShareSamplers) {
  build();
  const TelvoImage a = mip_mapped_image("FirstLabel");
  // The label is the one difference between the two samplers, and it must not lead to a second
  // one.
  const TelvoImage b = mip_mapped_image("SecondLabel");  // equal settings, other label
  TelvoImage glyphs = image::glyph_atlas_image(16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 7));
  glyphs.texture_descriptor.usage |= kd::gpu::TextureUsage::COPY_SRC;
  auto ha = store<TelvoImage>().add(a);
  auto hb = store<TelvoImage>().add(b);
  auto hg = store<TelvoImage>().add(glyphs);
  ASSERT_TRUE(run_until([&] { return images().images.size() == 3; }));
  expect_image_on_gpu(images().get(ha.id()), a);
  expect_image_on_gpu(images().get(hb.id()), b);
  expect_image_on_gpu(images().get(hg.id()), glyphs);
  // Equal ids mean one shared sampler object. The glyph atlas has other settings, so it gets its
  // own and the cache ends with two entries for three images.
  EXPECT_EQ(images().get(ha.id())->sampler.id(), images().get(hb.id())->sampler.id());
  EXPECT_NE(images().get(ha.id())->sampler.id(), images().get(hg.id())->sampler.id());
  EXPECT_EQ(render().world().resource<sampler_cache::TelvoSamplersCache>().size(), 2u);

  (void)store<TelvoImage>().remove(ha.id());
  app.update();
  EXPECT_EQ(images().get(ha.id()), nullptr);
  // The second image stays, although it shares its sampler with the one just removed.
  EXPECT_NE(images().get(hb.id()), nullptr);
}

// The two zeros have different bits, and NaN is unequal even to itself. A key compared by raw bits
// or by plain float equality would miss one of these cases and create a sampler again for settings
// already in the cache.
TEST(SamplerKeys, LabelsSignsOfZeroAndNanPayloadsDoNotSplitAKey) {
  kd::gpu::SamplerDescriptor a, b;
  a.label = "A";
  b.label = "B";
  a.lod_min_clamp = 0.0f;
  b.lod_min_clamp = -0.0f;
  a.lod_max_clamp = std::numeric_limits<float>::quiet_NaN();
  b.lod_max_clamp = -std::numeric_limits<float>::signaling_NaN();
  EXPECT_TRUE(sampler_cache::SamplerKey::of(a) == sampler_cache::SamplerKey::of(b));
  // A setting that does change sampling must still split the key.
  b.mag_filter = kd::gpu::FilterMode::linear;
  EXPECT_FALSE(sampler_cache::SamplerKey::of(a) == sampler_cache::SamplerKey::of(b));
}

TEST(UploadBudget, GrantRulesFollowTheBudgetAndWholeRows) {
  using image_plugin::unit_grant;
  // The arguments are the usable bytes, the bytes of one row and the rows that remain. The grant
  // is a whole number of rows, at least one and no more than remain: 1048576 / 12000 is 87.4, so
  // 87 rows go.
  EXPECT_EQ(unit_grant(1048576, 16384, 4096), 1048576u);      // 64 rows of 4096 texels
  EXPECT_EQ(unit_grant(1048576, 12000, 1000), 87u * 12000u);  // whole rows only
  EXPECT_EQ(unit_grant(1048576, 16384, 3), 3u * 16384u);      // no more than remain
  EXPECT_EQ(unit_grant(10000, 16384, 100), 16384u);           // at least one row: waits
  EXPECT_EQ(unit_grant(1048576, 2097152, 4), 2097152u);       // a 2 MiB slice alone
  // With nothing usable the request is still 1 byte, not 0. It exceeds what is usable and
  // therefore waits; a grant of 0 would look like progress and the caller would spin.
  EXPECT_EQ(rate_limit::byte_grant(0, 16), 1u);
  EXPECT_EQ(rate_limit::byte_grant(1048576, 10), 10u);

  // The limiter is driven directly here. Each request passes a function that receives the usable
  // bytes and returns how many it wants.
  int wakes = 0;
  TelvoGpuUploadRateLimiter limiter([&] { ++wakes; });
  // A grant larger than the usable amount goes only as the first of a frame.
  EXPECT_EQ(limiter.try_request_grant([](std::uint64_t) { return 2097152; }).granted, 2097152u);
  // The same request is refused once something has been used in the frame. Letting it through as a
  // first grant is what keeps a unit larger than the usable amount from waiting forever.
  auto waiting = limiter.try_request_grant([](std::uint64_t) { return 2097152; });
  EXPECT_FALSE(waiting.granted);
  ASSERT_TRUE(waiting.wait);
  EXPECT_EQ(wakes, 1);
  // The wait object stays unsignalled until the frame ends with reset(), and the task resumes
  // then.
  EXPECT_FALSE(waiting.wait->notified());
  limiter.reset();
  EXPECT_TRUE(waiting.wait->notified());
  EXPECT_EQ(limiter.stats().used, 0u);
  // Spent: every request waits and wakes the loop once.
  ASSERT_TRUE(limiter.try_request_grant([](std::uint64_t) { return 268435456; }).granted);
  // The request before it took the whole default budget. byte_grant() asks for 1 byte of the 0
  // left, so the request is refused and posts the second wake-up.
  EXPECT_FALSE(limiter.try_request_grant([](std::uint64_t u) { return rate_limit::byte_grant(u, 4); }).granted);
  EXPECT_EQ(wakes, 2);
}

TEST_F(GpuResources, BufferWritesSplitGrantsAtWordsAndWaitForTheNextFrame) {
  build();
  const auto& queue = app.world().resource<kd::render::RenderQueue>().queue;
  // COPY_DST for the writes under test, COPY_SRC for reading the result back.
  auto make = [&](std::uint64_t size) {
    return *device().create_buffer({"Test", size, kd::gpu::BufferUsage::COPY_DST | kd::gpu::BufferUsage::COPY_SRC});
  };
  // Bytes 1 to 16: each is distinct and none is 0, so bytes not yet written can be told from
  // written ones.
  std::vector<std::byte> bytes(16);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i + 1);

  int wakes_here = 0;
  TelvoGpuUploadRateLimiter limiter([&] { ++wakes_here; });
  // Only 6 bytes are left in this frame.
  ASSERT_TRUE(limiter.try_request_grant([](std::uint64_t) { return 268435450; }).granted);
  kd::gpu::Buffer buffer = make(16);
  buffer_utils::RateLimitedBufferWrite write(bytes, buffer);
  // advance() writes as much as the budget allows. It returns a wait object when it has to stop,
  // and nothing when it is through.
  auto wait = write.advance(limiter, queue);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wakes_here, 1);
  std::vector<std::byte> want(16);
  // All 6 bytes arrive although the grant ends inside the second word; the rest of the buffer is
  // still zero.
  std::copy_n(bytes.begin(), 6, want.begin());
  EXPECT_TRUE(read(buffer) == want);
  limiter.reset();
  EXPECT_TRUE(wait->notified());
  // The write resumes at byte 6, in the middle of a word, and must leave the two bytes already in
  // that word as they are.
  EXPECT_FALSE(write.advance(limiter, queue));
  EXPECT_TRUE(write.done());
  EXPECT_FALSE(write.error());
  // The 16 bytes less the 6 of the frame before. Granted bytes are counted, not the words they are
  // padded to.
  EXPECT_EQ(limiter.stats().used, 10u);
  EXPECT_TRUE(read(buffer) == bytes);

  // 10 bytes: 8, then a word padded with zeros.
  kd::gpu::Buffer ten = make(12);
  // The span covers 10 bytes while the buffer has 12, which leaves room for the padded last word.
  buffer_utils::RateLimitedBufferWrite w10(std::span<const std::byte>(bytes).first(10), ten);
  EXPECT_FALSE(w10.advance(limiter, queue));
  want.assign(bytes.begin(), bytes.begin() + 10);
  want.resize(12);
  EXPECT_TRUE(read(ten) == want);

  // 3 MiB: three grants of 1 MiB.
  limiter.reset();
  std::vector<std::byte> big(3 * 1048576);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 13);
  kd::gpu::Buffer large = make(big.size());
  buffer_utils::RateLimitedBufferWrite w3(big, large);
  // A single advance() takes as many grants as it needs while budget remains, each limited to 1
  // MiB, so no single request can claim the frame.
  EXPECT_FALSE(w3.advance(limiter, queue));
  EXPECT_EQ(limiter.stats().used, 3145728u);
  EXPECT_EQ(limiter.stats().grants, 3u);
  EXPECT_EQ(limiter.stats().largest, 1048576u);
  EXPECT_TRUE(read(large) == big);

  // Nothing to write: no grant.
  buffer_utils::RateLimitedBufferWrite none(std::span<const std::byte>{}, large);
  // An empty write is done at once and must not use a grant, so the count stays at 3.
  EXPECT_FALSE(none.advance(limiter, queue));
  EXPECT_EQ(limiter.stats().grants, 3u);
}

TEST_F(GpuResources, LargeMeshesUploadAcrossFramesUnderAReducedBudget) {
  // Three full grants and 4096 bytes over, so a frame's end does not fall on a whole number of the
  // largest grants and some have to be cut.
  const std::uint64_t budget = 3 * 1048576 + 4096;
  build(budget);
  // About 6.7 MB of vertices, indices and texels, over frames of about 3 MiB.
  const auto v = color_vertices(200000);
  const auto i = indices(600000, 200000);
  const auto iv = image_vertices(40000);
  const auto ii = indices(90000, 40000);
  auto a = store<TelvoMesh<ColorVertex>>().add({v, i});
  auto b = store<TelvoMesh<ImageVertex>>().add({iv, ii});
  const TelvoImage picture = mip_mapped_image("Pictures");
  auto c = store<TelvoImage>().add(picture);
  // The reactive loop is the point here: a task that waited for budget without posting a wake-up
  // would leave an idle program with its page half uploaded.
  ASSERT_TRUE(run_reactively_until([&] { return meshes().meshes.size() == 2 && images().images.size() == 1; }))
      << "an upload waited for budget without waking the frame loop";
  expect_mesh_on_gpu(a.id(), v, i);
  expect_mesh_on_gpu(b.id(), iv, ii);
  expect_image_on_gpu(images().get(c.id()), picture);

  std::uint64_t total = 0;
  int busy_frames = 0, full_frames = 0;
  for (const auto& f : frames) {
    EXPECT_LE(f.used, budget);
    EXPECT_LE(f.largest, rate_limit::MAX_UPLOAD_GRANT);
    total += f.used;
    busy_frames += f.used > 0;
    // Counts frames in which less than one largest grant was left over, which means that the
    // budget itself stopped the uploads.
    full_frames += f.used + rate_limit::MAX_UPLOAD_GRANT > budget;
  }
  const std::uint64_t bytes = v.size() * 16 + i.size() * 4 + iv.size() * 28 + ii.size() * 4 + picture.bytes();
  // Equality rules out both bytes uploaded twice and bytes written without being counted.
  EXPECT_EQ(total, bytes);
  // 7,111,924 bytes over a budget of 3,149,824 give 2 in whole numbers, so at least three frames
  // must have carried data.
  EXPECT_GT(std::uint64_t(busy_frames), bytes / budget);
  EXPECT_GE(full_frames, 1);  // the budget, not the tasks' pace, spread the uploads
}

// What a shown page's assets ask for: their buffers and textures in the frame
// their change is seen, from the frame's budget; what the budget left cannot
// hold goes by task, over frames, as if unmarked.
TEST_F(GpuResources, AssetsMarkedImmediateReachTheGpuInTheirFrameWhileTheBudgetHoldsThem) {
  const std::uint64_t budget = 3 * 1048576;
  build(budget);
  TelvoImage picture = mip_mapped_image("Now");
  picture.build_immediately = true;
  // Four words, 16 bytes; the GPU buffer is larger where the alignment asks for it, so the
  // expected bytes are resized below.
  TelvoStorageBuffer masks(std::vector<std::uint32_t>{1, 2, 3, 0xDEADBEEF});
  masks.build_immediately = true;
  const auto v = color_vertices(1000);
  const auto i = indices(3000, 1000);
  // 4 MiB of texels: more than the whole budget.
  TelvoImage large = image::glyph_atlas_image(1024, 1024, std::vector<std::uint8_t>(1024 * 1024 * 4, 9));
  large.texture_descriptor.usage |= kd::gpu::TextureUsage::COPY_SRC;
  large.build_immediately = true;
  auto hp = store<TelvoImage>().add(picture);
  auto hm = store<TelvoStorageBuffer>().add(masks);
  auto hc = store<TelvoMesh<ColorVertex>>().add({v, i, true});
  auto hl = store<TelvoImage>().add(large);

  // One frame and no waiting: whatever is checked next was uploaded within this update().
  app.update();
  expect_image_on_gpu(images().get(hp.id()), picture);
  ASSERT_NE(storage_buffers().get(hm.id()), nullptr);
  std::vector<std::byte> want = bytes_of(*masks.words);
  want.resize(storage_buffers().get(hm.id())->size());
  EXPECT_TRUE(read(*storage_buffers().get(hm.id())) == want);
  expect_mesh_on_gpu(hc.id(), v, i);
  EXPECT_EQ(images().get(hl.id()), nullptr) << "an image larger than the budget was written in one frame";
  ASSERT_FALSE(frames.empty());
  // 31,924 + 16 + 16,000 + 12,000 = 59,940 bytes, far below the budget of 3 MiB.
  const std::uint64_t now = picture.bytes() + masks.bytes() + v.size() * 16 + i.size() * 4;
  // A lower bound and not an equality, because the large image's task may have used budget in the
  // same frame.
  EXPECT_GE(frames.front().used, now) << "immediate uploads are counted in the frame's budget";
  // The large image's task may have started before them, but not after.
  EXPECT_LE(frames.front().used, budget + now);

  ASSERT_TRUE(run_reactively_until([&] { return images().get(hl.id()) != nullptr; }));
  expect_image_on_gpu(images().get(hl.id()), large);
  // Starts at the second frame, as the first has its own wider bound above.
  for (size_t f = 1; f < frames.size(); ++f) EXPECT_LE(frames[f].used, budget) << f;
}

TEST_F(GpuResources, AnImageRemovedWhileItWaitsForBudgetIsNeverStoredAndWritesNoMore) {
  build(65536);
  auto h = store<TelvoImage>().add(
      image::image_atlas_image(256, 256, std::vector<std::uint8_t>(image::mip_chain_bytes(256, 256, 9), 9)));
  // At most 131,072 bytes can have gone by now, so the upload is certain to be unfinished.
  run_frames(2);  // two frames of 64 KiB: far from the 349,524 bytes it needs
  EXPECT_EQ(images().get(h.id()), nullptr);
  const auto id = h.id();
  // Drops the last handle while the task is waiting, which removes the asset and has to cancel the
  // task.
  h = {};
  // Six frames in all offer 393,216 bytes, more than the image needs. A task that went on would
  // have the budget to finish, so the absence below is not just slowness.
  run_frames(4);
  EXPECT_EQ(images().get(id), nullptr);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back().used, 0u);  // the cancelled task writes nothing more
}

TEST_F(GpuResources, AFailedCreationKeepsThePreviousImageAndLogsOnce) {
  build();
  std::string logged;
  // The logger writes into this local string, so it is detached again before the test ends.
  kd::log::capture_into(&logged);
  const TelvoImage first = mip_mapped_image("Pictures");
  auto h = store<TelvoImage>().add(first);
  ASSERT_TRUE(run_until([&] { return images().get(h.id()) != nullptr; }));
  // The id identifies the view made for the good image. It must stay the same through both
  // failures, as a replacement would have another id.
  const uint64_t view = images().get(h.id())->texture_view.id();

  // A texture wider than the device allows, and pixel bytes shorter than the levels need.
  const std::uint32_t too_wide = device().limits().max_texture_dimension_2d + 1;
  const TelvoImage wide = image::glyph_atlas_image(too_wide, 1, std::vector<std::uint8_t>(std::size_t(too_wide) * 4));
  TelvoImage short_data = mip_mapped_image("Pictures");
  // Only the bytes are exchanged; the descriptor still asks for seven levels, 31,924 bytes.
  short_data.data = std::make_shared<const std::vector<std::uint8_t>>(100);
  for (const TelvoImage* bad : std::vector<const TelvoImage*>{&wide, &short_data}) {
    // Emptied for each bad image, so the lines counted belong to that image alone.
    logged.clear();
    *store<TelvoImage>().get_mut(h.id()) = *bad;
    // There is no event to wait for. Eight frames also show that a failed upload is not tried
    // again, with another log line, in each frame.
    run_frames(8);
    ASSERT_NE(images().get(h.id()), nullptr);
    EXPECT_EQ(images().get(h.id())->texture_view.id(), view);
    std::size_t lines = 0;
    // Each find starts one character after the previous match, so every occurrence is counted and
    // the loop ends.
    for (std::size_t at = 0; (at = logged.find("not uploaded", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << logged;
  }
  kd::log::capture_into(nullptr);
  // The string holds the log of the last bad image, the one with too few bytes.
  EXPECT_NE(logged.find("need 31924 bytes, it has 100"), std::string::npos) << logged;
  // The texels are compared as well, since the old view could have survived with its contents
  // overwritten.
  expect_image_on_gpu(images().get(h.id()), first);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
