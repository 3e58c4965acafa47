/*
 * Hands out memory by moving a cursor through malloc'ed chunks, each linked to the one before by a
 * header at its start. A full chunk is followed by a larger one, and blocks are released only
 * together, by a reset or by freeing the chain. The pool passes used arenas on under a mutex and
 * resets them when they are taken, not when they come back.
 */
#include "plugins/document/common/arena.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kd/assert.hpp"

namespace kd_core::plugins::document {
namespace {

struct ChunkHeader {
  unsigned char* prev_start;
  unsigned char* prev_cursor;
  unsigned char* prev_end;
};
// Cursors start at kHeader, so it must match the struct: three pointers of 8 bytes make 24.
static_assert(sizeof(ChunkHeader) == Arena::kHeader);

ChunkHeader* header(unsigned char* chunk) { return reinterpret_cast<ChunkHeader*>(chunk); }

// Works only for powers of two: 0x1003 aligned to 8 becomes 0x100A, then 0x1008 once the low bits
// are cleared.
uintptr_t align_up(uintptr_t p, size_t a) { return (p + a - 1) & ~uintptr_t(a - 1); }

}  // namespace

Arena::Arena(Arena&& o) noexcept
    : start_(std::exchange(o.start_, nullptr)),
      cursor_(std::exchange(o.cursor_, nullptr)),
      end_(std::exchange(o.end_, nullptr)) {}

Arena& Arena::operator=(Arena&& o) noexcept {
  // Without this check, self-assignment would free the chunks it is about to keep.
  if (this != &o) {
    free_chunks();
    start_ = std::exchange(o.start_, nullptr);
    cursor_ = std::exchange(o.cursor_, nullptr);
    end_ = std::exchange(o.end_, nullptr);
  }
  return *this;
}

Arena Arena::fresh() {
  Arena a;
  auto* chunk = static_cast<unsigned char*>(std::malloc(kFirstChunk));
  KD_ASSERT(chunk != nullptr, "could not allocate the first chunk of a tessellation arena");
  *header(chunk) = ChunkHeader{nullptr, nullptr, nullptr};
  a.start_ = chunk;
  a.cursor_ = chunk + kHeader;
  a.end_ = chunk + kFirstChunk;
  return a;
}

void* Arena::allocate(size_t size, size_t align) {
  // Asks for the worst-case padding: 16 bytes aligned to 8 need 23 free, even if the cursor is
  // already aligned.
  if (start_ && size_t(end_ - cursor_) >= size + align - 1) {
    auto* block = reinterpret_cast<unsigned char*>(align_up(reinterpret_cast<uintptr_t>(cursor_), align));
    cursor_ = block + size;
    return block;
  }
  size_t old_size = start_ ? size_t(end_ - start_) : kFirstChunk / 2;
  size_t need = size + kHeader + align - 1;
  KD_ASSERT(need > size, "capacity overflow");
  // At least doubles, so the newest chunk is the largest. After 4096 comes 8192, but a request of
  // 10000 aligned to 8 gets 10031.
  size_t chunk_size = std::max(2 * old_size, need);
  auto* chunk = static_cast<unsigned char*>(std::malloc(chunk_size));
  if (!chunk) throw std::bad_alloc();
  *header(chunk) = ChunkHeader{start_, cursor_, end_};
  auto* block = reinterpret_cast<unsigned char*>(align_up(reinterpret_cast<uintptr_t>(chunk + kHeader), align));
  start_ = chunk;
  cursor_ = block + size;
  end_ = chunk + chunk_size;
  return block;
}

// A block that cannot grow in place is copied bytewise and its old space stays taken until a
// reset, so elements must be trivially copyable and new_size no smaller than old_size.
void* Arena::grow(void* old, size_t old_size, size_t new_size, size_t align) {
  auto* o = static_cast<unsigned char*>(old);
  if (o && o + old_size == cursor_ && (reinterpret_cast<uintptr_t>(o) & (align - 1)) == 0 &&
      size_t(end_ - o) >= new_size) {
    cursor_ = o + new_size;
    return o;
  }
  void* n = allocate(new_size, align);
  if (o && old_size) std::memcpy(n, o, old_size);
  return n;
}

void Arena::reset() {
  if (!start_) return;
  unsigned char* prev = header(start_)->prev_start;
  while (prev) {
    ChunkHeader* h = header(prev);
    // The link lives inside the chunk, so it is read before the chunk is freed.
    unsigned char* next = h->prev_start;
    std::free(prev);
    prev = next;
  }
  *header(start_) = ChunkHeader{nullptr, nullptr, nullptr};
  cursor_ = start_ + kHeader;
}

void Arena::free_chunks() {
  unsigned char* c = start_;
  while (c) {
    unsigned char* prev = header(c)->prev_start;
    std::free(c);
    c = prev;
  }
  start_ = cursor_ = end_ = nullptr;
}

size_t Arena::chunk_count() const {
  size_t n = 0;
  for (unsigned char* c = start_; c; c = header(c)->prev_start) ++n;
  return n;
}

Arena ArenaPool::take_arena() {
  Arena a;
  {
    std::lock_guard guard(pool_mutex);
    if (!idle_.empty()) {
      a = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // No chunks means the pool was empty or the returned arena was. The reset below runs outside the
  // lock, as it may free many chunks.
  if (a.chunk_count() == 0) return Arena::fresh();
  a.reset();
  return a;
}

void ArenaPool::return_arena(Arena arena) {
  std::lock_guard guard(pool_mutex);
  idle_.push_back(std::move(arena));
}

size_t ArenaPool::idle_count() const {
  std::lock_guard guard(pool_mutex);
  return idle_.size();
}

}  // namespace kd_core::plugins::document
