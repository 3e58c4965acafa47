// Buffers and textures: zero initialisation, tight-row and chunked texture
// writes over mip levels, queue writes from worker threads during rendering,
// and release of objects still used by submitted work.
#include <set>
#include <thread>

#include "gpu_fixture.hpp"
#include "internal.hpp"

namespace kd::gpu::testing {
namespace {

class ResourcesTest : public GpuTest {};

TEST_F(ResourcesTest, NewBuffersAndTexturesReadBackAsZeros) {
  // Dirty some memory first, so that a fresh allocation is not zero by luck alone.
  {
    // The fill is 1 << 14 words, 64 KiB, with the size and usage of the first buffer tested below,
    // so its memory may be reused once the block drops the handle. Reading it back first proves
    // that the pattern reached the memory.
    std::vector<uint32_t> junk(1 << 14, 0xDEADBEEF);
    auto dirty = device.create_buffer_init("Dirty", BufferUsage::STORAGE | BufferUsage::COPY_SRC, bytes(junk));
    ASSERT_TRUE(dirty.ok());
    auto back = read_buffer(device, *dirty);
    ASSERT_TRUE(back.ok());
    uint32_t first = 0;
    std::memcpy(&first, back->data(), 4);
    ASSERT_EQ(first, 0xDEADBEEFu);
  }
  struct Case {
    const char* label;
    uint32_t usage;
  };
  for (const Case& c : {Case{"DeviceLocal", BufferUsage::STORAGE | BufferUsage::COPY_SRC},
                        Case{"Vertex", BufferUsage::VERTEX | BufferUsage::COPY_SRC}}) {
    auto b = device.create_buffer({c.label, 1 << 16, c.usage});
    ASSERT_TRUE(b.ok()) << c.label;
    auto back = read_buffer(device, *b);
    ASSERT_TRUE(back.ok()) << c.label;
    ASSERT_EQ(back->size(), size_t(1) << 16);
    EXPECT_TRUE(std::all_of(back->begin(), back->end(), [](std::byte v) { return v == std::byte{0}; })) << c.label;
  }
  auto mappable = device.create_buffer({"Mappable", 256, BufferUsage::MAP_READ | BufferUsage::COPY_DST});
  ASSERT_TRUE(mappable.ok());
  bool mapped = false;
  // The callback sets mapped and has to run no later than poll(true): the assert after it depends
  // on that, and so does the use of get_mapped_range().
  mappable->map_async(MapMode::read, 0, 256, [&](GpuStatus s) { mapped = s.ok(); });
  device.poll(true);
  ASSERT_TRUE(mapped);
  auto range = mappable->get_mapped_range();
  EXPECT_TRUE(std::all_of(range.begin(), range.end(), [](std::byte v) { return v == std::byte{0}; }));
  mappable->unmap();

  // No usage here lets the test write the texture, so what comes back is what creation left. Level
  // 1 of 13 by 7 is 6 by 3, so the copies meet rows of 52 and 24 bytes.
  auto tex = device.create_texture({"FreshTexture", {13, 7, 1}, 2, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                    TextureUsage::COPY_SRC | TextureUsage::TEXTURE_BINDING, {}});
  ASSERT_TRUE(tex.ok());
  for (uint32_t mip : {0u, 1u}) {
    auto texels = read_texture(device, *tex, mip);
    ASSERT_TRUE(texels.ok());
    EXPECT_TRUE(std::all_of(texels->begin(), texels->end(), [](std::byte v) { return v == std::byte{0}; }));
  }
}

// Each byte mixes its index with the level, so shifted rows or the wrong level show up. The i / 5
// term breaks the 256-byte cycle of i * 7. At level 1, byte 10 is 70 + 31 + 2 = 103; larger sums
// wrap at 256.
std::vector<std::byte> level_pattern(uint32_t w, uint32_t h, uint32_t level) {
  std::vector<std::byte> v(size_t(w) * h * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::byte(uint8_t(i * 7 + level * 31 + i / 5));
  return v;
}

TEST_F(ResourcesTest, TextureWrittenWithTightRowsPerMipLevelReadsBackEqual) {
  // An odd size: rows of 148 bytes, nowhere near any copy alignment.
  const uint32_t w = 37, h = 19, levels = 6;
  auto tex = device.create_texture({"MipTexture", {w, h, 1}, levels, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                    TextureUsage::COPY_DST | TextureUsage::COPY_SRC | TextureUsage::TEXTURE_BINDING, {}});
  ASSERT_TRUE(tex.ok()) << tex.error().message;
  std::vector<std::vector<std::byte>> expected;
  for (uint32_t l = 0; l < levels; ++l) {
    // Each level halves both sides, rounding down, but never below 1: 37x19, 18x9, 9x4, 4x2, 2x1,
    // 1x1. Without the max the last height would be 0.
    const uint32_t lw = std::max(1u, w >> l), lh = std::max(1u, h >> l);
    expected.push_back(level_pattern(lw, lh, l));
    const auto& data = expected.back();
    if (l % 2 == 0) {
      // One write of the whole level.
      ASSERT_TRUE(queue.write_texture({*tex, l}, data, {0, lw * 4, std::nullopt}, {lw, lh, 1}).ok());
    } else {
      // Whole rows in separate writes, each taking its rows from an offset into
      // the level's bytes, as a budgeted upload does.
      for (uint32_t row = 0; row < lh; row += 2) {
        // The last write may have a single row: level 1 has 9 rows, written at 0, 2, 4, 6 and 8.
        // The write at row 8 reads its one row from byte 8 * 18 * 4 = 576.
        const uint32_t n = std::min(2u, lh - row);
        ASSERT_TRUE(queue.write_texture({*tex, l, {0, row, 0}}, data, {uint64_t(row) * lw * 4, lw * 4, std::nullopt},
                                        {lw, n, 1})
                        .ok());
      }
    }
  }
  // Padded source rows are accepted too.
  {
    // Level 1 again, from rows of 18 * 4 + 12 = 84 bytes. The texels are the same as before, so
    // expected stays valid; padding taken for texels would show as 0x55.
    const uint32_t lw = w >> 1, lh = h >> 1;
    std::vector<std::byte> padded(size_t(lw * 4 + 12) * lh, std::byte{0x55});
    for (uint32_t y = 0; y < lh; ++y)
      std::memcpy(padded.data() + y * (lw * 4 + 12), expected[1].data() + y * lw * 4, lw * 4);
    ASSERT_TRUE(queue.write_texture({*tex, 1}, padded, {0, lw * 4 + 12, std::nullopt}, {lw, lh, 1}).ok());
  }
  for (uint32_t l = 0; l < levels; ++l) {
    auto back = read_texture(device, *tex, l);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, expected[l]) << "level " << l;
  }
}

TEST_F(ResourcesTest, OverlappingQueueWritesLandInOrder) {
  // A word written with trailing zeros and then rewritten in full by the next
  // write, as a write split inside a word does.
  auto b = device.create_buffer({"Overlaps", 16, BufferUsage::COPY_DST | BufferUsage::COPY_SRC});
  ASSERT_TRUE(b.ok());
  std::vector<uint8_t> first{1, 2, 3, 4, 5, 6, 0, 0};
  std::vector<uint8_t> second{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The writes share bytes 4 to 7. The first leaves 5, 6, 0, 0 there and the second 5, 6, 7, 8, so
  // in the wrong order bytes 6 and 7 would read 0.
  ASSERT_TRUE(queue.write_buffer(*b, 0, bytes(first)).ok());
  ASSERT_TRUE(queue.write_buffer(*b, 4, bytes(second)).ok());
  auto back = read_buffer(device, *b);
  ASSERT_TRUE(back.ok());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(uint8_t((*back)[i]), i + 1) << i;
}

TEST_F(ResourcesTest, QueueWritesFromWorkerThreadsWhileFramesRender) {
  constexpr int kThreads = 8, kWritesPerThread = 64, kWords = 256;
  auto b = device.create_buffer({"Shared", kThreads * kWritesPerThread * kWords * 4,
                                 BufferUsage::STORAGE | BufferUsage::COPY_DST | BufferUsage::COPY_SRC});
  ASSERT_TRUE(b.ok());
  auto target = OffscreenTarget::create(device, 16, 16);
  ASSERT_TRUE(target.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<uint32_t> words(kWords);
      for (int i = 0; i < kWritesPerThread; ++i) {
        // A slot belongs to one write of one thread, so no two writes overlap: thread 2 at i = 3
        // gets slot 2 * 64 + 3 = 131, which starts at byte 131 * 1024. Its word 5 holds 131005; k
        // stays below 1000, so the value names both slot and word.
        const uint32_t slot = uint32_t(t * kWritesPerThread + i);
        for (int k = 0; k < kWords; ++k) words[k] = slot * 1000 + k;
        if (!queue.write_buffer(*b, uint64_t(slot) * kWords * 4, bytes(words)).ok()) ++failures;
      }
    });
  }
  // Frames keep being submitted while the workers write.
  for (int frame = 0; frame < 50; ++frame) {
    CommandEncoder enc = device.create_command_encoder("Frame");
    enc.begin_render_pass({"Clear", {RenderPassColorAttachment{target->view(), {}, LoadOp::clear, {0, 1, 0, 1}}}, {}}).end();
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok());
    ASSERT_TRUE(queue.submit({*cb}).ok());
    device.poll(false);
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto back = read_buffer(device, *b);
  ASSERT_TRUE(back.ok());
  std::vector<uint32_t> words(back->size() / 4);
  std::memcpy(words.data(), back->data(), back->size());
  int wrong = 0;
  for (uint32_t slot = 0; slot < kThreads * kWritesPerThread; ++slot)
    for (uint32_t k = 0; k < kWords; ++k) wrong += words[slot * kWords + k] != slot * 1000 + k;
  EXPECT_EQ(wrong, 0);
}

TEST_F(ResourcesTest, ObjectsDroppedWhileTheGpuUsesThemAreReleasedAfterwards) {
  // A weak pointer watches the buffer without keeping it alive; it expires when the last owner,
  // here the submitted copy, lets go.
  std::weak_ptr<detail::BufferImpl> weak;
  {
    auto b = device.create_buffer({"ShortLived", 1 << 20, BufferUsage::COPY_DST | BufferUsage::COPY_SRC});
    ASSERT_TRUE(b.ok());
    weak = detail::Access::impl(*b);
    auto dst = device.create_buffer({"Sink", 1 << 20, BufferUsage::COPY_DST});
    ASSERT_TRUE(dst.ok());
    CommandEncoder enc = device.create_command_encoder("Copy");
    enc.copy_buffer_to_buffer(*b, 0, *dst, 0, 1 << 20);
    auto cb = enc.finish();
    ASSERT_TRUE(cb.ok());
    ASSERT_TRUE(queue.submit({*cb}).ok());
  }
  // The handles are gone; the submitted work still holds the buffer.
  device.poll(true);
  EXPECT_TRUE(weak.expired());
}

TEST_F(ResourcesTest, BuffersSharingMemoryBlocksNeverOverlap) {
  // Many small buffers live in shared blocks; freeing some and making more must
  // never hand out a range that a live buffer still uses.
  struct Live {
    Buffer buffer;
    uint32_t tag;
  };
  std::vector<Live> live;
  // Starts at 1 so that no tag equals the zeros of a fresh buffer.
  uint32_t next_tag = 1;
  auto make = [&](uint32_t words) {
    std::vector<uint32_t> data(words, next_tag);
    auto b = device.create_buffer_init("Shared" + std::to_string(next_tag), BufferUsage::STORAGE | BufferUsage::COPY_SRC,
                                       bytes(data));
    ASSERT_TRUE(b.ok());
    live.push_back({*b, next_tag++});
  };
  // Seven sizes from 1024 to 25618 words, so the ranges freed next are uneven.
  for (int i = 0; i < 120; ++i) make(1024 + (i % 7) * 4099);
  // Drops the 60 buffers at even positions; the emptied entries are then erased, since they have
  // nothing to read back.
  for (size_t i = 0; i < live.size(); i += 2) live[i].buffer = {};
  std::erase_if(live, [](const Live& l) { return !l.buffer; });
  // Lets finished work give up its hold on the dropped buffers, so that their ranges can be handed
  // out to the next 80.
  device.poll(true);
  for (int i = 0; i < 80; ++i) make(3000 + (i % 5) * 8191);
  // Checks old and new buffers alike, 60 + 80 = 140: an overlap would put a later tag into an
  // earlier buffer.
  for (const Live& l : live) {
    auto back = read_buffer(device, l.buffer);
    ASSERT_TRUE(back.ok());
    std::vector<uint32_t> words(back->size() / 4);
    std::memcpy(words.data(), back->data(), back->size());
    EXPECT_TRUE(std::all_of(words.begin(), words.end(), [&](uint32_t w) { return w == l.tag; })) << l.tag;
  }
}

TEST_F(ResourcesTest, LimitsHaveWebGpuNamesAndSaneValues) {
  const Limits& l = device.limits();
  EXPECT_GE(l.max_texture_dimension_2d, 4096u);
  EXPECT_GE(l.max_buffer_size, uint64_t(1) << 28);
  EXPECT_GE(l.max_storage_buffer_binding_size, 1u << 27);
  EXPECT_GE(l.min_storage_buffer_offset_alignment, 32u);
  EXPECT_TRUE(l.supports_sample_count(1));
  EXPECT_TRUE(l.supports_sample_count(4));
  // The depth-only render test counts fragments in a storage buffer, which needs this feature.
  EXPECT_TRUE(device.features().fragment_stores_and_atomics);
}

}  // namespace
}  // namespace kd::gpu::testing

namespace kd::gpu::testing {
namespace {

class ObjectIdTest : public GpuTest {};

// Two objects that live one after the other often share an address; an id
// says they differ, so a tracked pass never skips binding the newer one.
TEST_F(ObjectIdTest, IdsAreNeverReusedWhereAddressesAre) {
  // One set for the six kinds of object, so an id may not repeat across kinds either: 64 rounds of
  // 6 give 384 different ids. The handles go at the end of each round, which lets the next round
  // take their addresses.
  std::set<uint64_t> ids;
  for (int i = 0; i < 64; ++i) {
    auto b = device.create_buffer({"Short", 16, BufferUsage::UNIFORM});
    ASSERT_TRUE(b.ok());
    auto t = device.create_texture({"Short", {1, 1, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                    TextureUsage::TEXTURE_BINDING, {}});
    ASSERT_TRUE(t.ok());
    auto v = t->create_view();
    auto s = device.create_sampler({"Short"});
    auto l = device.create_bind_group_layout({"Short", {BindGroupLayoutEntry::make_buffer(0, ShaderStage::VERTEX, BufferBindingType::uniform)}});
    ASSERT_TRUE(v.ok() && s.ok() && l.ok());
    auto g = device.create_bind_group({"Short", *l, {{0, BufferBinding{*b}}}});
    ASSERT_TRUE(g.ok());
    for (uint64_t id : {b->id(), t->id(), v->id(), s->id(), l->id(), g->id()}) {
      // Zero is kept for empty handles, as the last two checks show, so a live object must not
      // have it.
      EXPECT_NE(id, 0u);
      EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
    }
  }
  EXPECT_EQ(Buffer{}.id(), 0u);
  EXPECT_EQ(BindGroup{}.id(), 0u);
}

}  // namespace
}  // namespace kd::gpu::testing
