/*
 * Pins the byte arithmetic of arena chunks and the order in which a pool reuses arenas. A chunk
 * loses 24 bytes to bookkeeping, and a request is sized with alignment - 1 spare bytes; the
 * expected numbers follow from these two costs. Arenas go from the pool to a test and back by
 * move, and a vector draws its storage from the arena it was built on.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/document/common/arena.hpp"

using namespace kd_core::plugins::document;

TEST(Arena, FreshArenasHaveOneChunkOf4096Bytes) {
  ArenaPool pool;
  Arena a = pool.take_arena();
  EXPECT_EQ(a.chunk_count(), 1u);
  EXPECT_EQ(a.newest_chunk_size(), 4096u);
  EXPECT_EQ(a.free_bytes(), 4072u);
}

TEST(Arena, AllocationsStartNewChunksWhenTheyDoNotFit) {
  ArenaPool pool;
  Arena a = pool.take_arena();
  // Leave exactly 70 free bytes: 64 bytes at alignment 8 need 71.
  a.allocate(4072 - 70, 1);
  ASSERT_EQ(a.free_bytes(), 70u);
  void* p = a.allocate(64, 8);
  EXPECT_EQ(a.chunk_count(), 2u);
  EXPECT_EQ(a.newest_chunk_size(), 8192u);  // max(2 x 4096, 64 + 24 + 7)
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  // A block larger than twice the chunk gets a chunk of its own size.
  a.allocate(100000, 8);
  EXPECT_EQ(a.newest_chunk_size(), 100000u + 24 + 7);
}

TEST(Arena, ReusedArenasKeepOnlyTheirNewestChunk) {
  ArenaPool pool;
  Arena a = pool.take_arena();
  a.allocate(5000, 8);
  // The 5000 bytes gave a chunk of 8192; 20000 + 24 + 7 = 20031 exceeds 2 x 8192, so the newest
  // chunk is 20031 bytes.
  a.allocate(20000, 8);
  EXPECT_EQ(a.chunk_count(), 3u);
  size_t newest = a.newest_chunk_size();
  pool.return_arena(std::move(a));
  Arena b = pool.take_arena();
  EXPECT_EQ(b.chunk_count(), 1u);
  EXPECT_EQ(b.newest_chunk_size(), newest);
  EXPECT_EQ(b.free_bytes(), newest - 24);
}

TEST(Arena, PoolsHandBackTheLastReturnedFirst) {
  ArenaPool pool;
  Arena a = pool.take_arena();
  Arena b = pool.take_arena();
  a.allocate(10000, 8);  // tell them apart by their newest chunk
  size_t a_size = a.newest_chunk_size(), b_size = b.newest_chunk_size();
  pool.return_arena(std::move(a));
  pool.return_arena(std::move(b));
  EXPECT_EQ(pool.take_arena().newest_chunk_size(), b_size);
  EXPECT_EQ(pool.take_arena().newest_chunk_size(), a_size);
  // Both arenas taken above were temporaries, and their destruction does not put them back in the
  // pool.
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(Arena, VectorsGrowInPlaceAndKeepTheirContents) {
  Arena a = Arena::fresh();
  ArenaVec<uint64_t> v(a);
  v.push_back(1);
  EXPECT_EQ(v.capacity(), 4u);
  const uint64_t* first = v.data();
  for (uint64_t i = 2; i <= 8; ++i) v.push_back(i);
  EXPECT_EQ(v.capacity(), 8u);
  EXPECT_EQ(v.data(), first);  // the last block grew in place
  ArenaVec<uint64_t> w(a);
  // w's block now follows v's in the chunk, so v's ninth element, one past its capacity of 8,
  // cannot extend it in place.
  w.push_back(99);
  v.push_back(9);  // no longer last: moves
  EXPECT_NE(v.data(), first);
  for (uint64_t i = 0; i < 9; ++i) EXPECT_EQ(v[i], i + 1);
  EXPECT_EQ(w[0], 99u);
}
