#pragma once
// Bump arenas for the short-lived vectors of a tessellation task, pooled so the
// next task starts with memory already the right size.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kd_core::plugins::document {

/// A chain of heap chunks; memory goes back all at once.
class Arena {
 public:
  static constexpr size_t kHeader = 24;     // previous start, cursor, end
  static constexpr size_t kFirstChunk = 4096;

  Arena() = default;
  Arena(Arena&& o) noexcept;
  Arena& operator=(Arena&& o) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { free_chunks(); }

  /// A fresh arena with one chunk of 4096 bytes.
  static Arena fresh();

  /// `size` bytes aligned to `align` (a power of two).
  void* allocate(size_t size, size_t align);
  /// Grows the block `old` of `old_size` bytes to `new_size`, in place when it
  /// is the last block of the newest chunk and there is room.
  void* grow(void* old, size_t old_size, size_t new_size, size_t align);
  /// Keeps only the newest chunk, emptied.
  void reset();
  /// Frees every chunk.
  void free_chunks();

  size_t free_bytes() const { return size_t(end_ - cursor_); }
  size_t chunk_count() const;
  size_t newest_chunk_size() const { return size_t(end_ - start_); }

 private:
  unsigned char* start_ = nullptr;
  unsigned char* cursor_ = nullptr;
  unsigned char* end_ = nullptr;
};

/// Idle arenas, last in first out.
class ArenaPool {
 public:
  /// The most recently returned arena, reset, or a fresh one.
  Arena take_arena();
  void return_arena(Arena arena);
  size_t idle_count() const;

 private:
  mutable std::mutex pool_mutex;  // guards idle_
  std::vector<Arena> idle_;
};

/// A vector whose storage comes from an arena; never freed on its own.
template <class T>
class ArenaVec {
 public:
  explicit ArenaVec(Arena& arena) : arena_(&arena) {}
  void push_back(const T& v) {
    if (len_ == cap_) grow_to(cap_ < 3 ? 4 : cap_ * 2);
    data_[len_++] = v;
  }
  void clear() { len_ = 0; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + len_; }

 private:
  void grow_to(size_t n) {
    data_ = static_cast<T*>(arena_->grow(data_, cap_ * sizeof(T), n * sizeof(T), alignof(T)));
    cap_ = n;
  }
  Arena* arena_;
  T* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace kd_core::plugins::document
