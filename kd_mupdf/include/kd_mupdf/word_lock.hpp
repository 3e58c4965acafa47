#pragma once
// The lock behind each of MuPDF's lock callbacks (exposed for tests).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace kd_mupdf {

/// A futex lock in one word: 0 free, 1 held, 2 held and a thread may be asleep.
///
/// Only a compare-exchange of 0 to 1 takes the lock without sleeping, so a
/// thread never overwrites a 2 that a sleeper left behind; a thread that goes
/// to sleep always stores 2 first, and keeps 2 when it wakes and takes the
/// lock, so every unlock that may leave a sleeper behind wakes one. An
/// uncontended lock and unlock are one atomic each and no system call.
///
/// Alone on its cache line: the allocation lock is taken on every MuPDF
/// allocation and must not share a line with the glyph and font locks that
/// other threads take, nor with anything else that is written.
class alignas(64) WordLock {
 public:
  void lock() noexcept {
    uint32_t seen = 0;
    if (state().compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // A short spin first: MuPDF holds these locks for a few instructions.
    for (int spin = 0; spin < 64 && seen != 2; ++spin) {
      pause();
      seen = state().load(std::memory_order_relaxed);
      if (seen == 0 &&
          state().compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    while (state().exchange(2, std::memory_order_acquire) != 0) futex(FUTEX_WAIT_PRIVATE, 2);
  }

  void unlock() noexcept {
    if (state().exchange(0, std::memory_order_release) == 2) futex(FUTEX_WAKE_PRIVATE, 1);
  }

 private:
  std::atomic_ref<uint32_t> state() noexcept { return std::atomic_ref<uint32_t>(word_); }

  // FUTEX_WAIT returns at once when the word no longer holds 2, so a wake
  // between the exchange and the wait is not lost.
  void futex(int op, uint32_t value) noexcept {
    syscall(SYS_futex, &word_, op, value, nullptr, nullptr, 0);
  }

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t word_ = 0;
};

static_assert(sizeof(WordLock) == 64, "one lock to a cache line");

}  // namespace kd_mupdf
