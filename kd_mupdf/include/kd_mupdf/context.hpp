#pragma once
// The process-wide MuPDF context and each thread's clone of it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kd_mupdf/error.hpp"
#include "kd_mupdf/wrappers.h"

namespace kd_mupdf {

/// The calling thread's MuPDF context: created on first use, dropped when the
/// thread ends. Never hand it to another thread.
fz_context* thread_context();

/// The allocator callbacks handed to MuPDF (exposed for tests). Blocks carry a
/// 16-byte header: alignment (8) and total size.
void* kd_mupdf_malloc(void* user, size_t size);
void* kd_mupdf_realloc(void* user, void* old, size_t size);
void kd_mupdf_free(void* user, void* block);
/// Largest request the allocator accepts: 2^63 - 8 - 16 bytes.
inline constexpr size_t kMaxAllocation = (size_t(1) << 63) - 8 - 16;
/// The total size recorded in a block's header.
size_t allocation_total_size(const void* block);

/// Counts global contexts created in this process (tests check it is one).
int global_context_creations();

/// Collects a wrapper's error record: pass `slot.out()` as the wrapper's last
/// argument, then `take()` the error if one was reported. A record never taken
/// is freed when the slot goes out of scope.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (record_) (void)take_mupdf_error(record_);
  }
  KdErr* out() { return &record_; }
  bool failed() const { return record_ != nullptr; }
  /// The error, when the wrapper reported one; the slot is empty afterwards.
  std::optional<MuPdfError> take() {
    if (!record_) return std::nullopt;
    auto e = take_mupdf_error(record_);
    record_ = nullptr;
    return e;
  }

 private:
  KdErr record_ = nullptr;
};

/// Shared ownership of an open document; the last release drops it on the
/// releasing thread's context.
using SharedDocument = std::shared_ptr<fz_document>;
SharedDocument share_document(fz_document* doc);

/// The load's cookie. MuPDF reads `abort` as a plain int while the main thread
/// writes it, so every access here is atomic.
class CookieHolder {
 public:
  CookieHolder() = default;
  CookieHolder(const CookieHolder&) = delete;
  CookieHolder& operator=(const CookieHolder&) = delete;
  fz_cookie* get() { return &cookie_; }
  void abort() {
    aborted_.store(true, std::memory_order_release);
    std::atomic_ref<int>(cookie_.abort).store(1, std::memory_order_release);
  }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

 private:
  // MuPDF counts every operator it runs in the cookie, so the cookie has a
  // cache line of its own: the tasks that poll for cancellation read the flag
  // on the next line and never pull the loader's counter away from it.
  alignas(64) fz_cookie cookie_{};
  alignas(64) std::atomic<bool> aborted_{false};
};
using SharedCookie = std::shared_ptr<CookieHolder>;

}  // namespace kd_mupdf
