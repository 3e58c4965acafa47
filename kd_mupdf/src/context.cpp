#include "kd_mupdf/context.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "kd/assert.hpp"
#include "kd_mupdf/word_lock.hpp"

namespace kd_mupdf {
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kLimit = (size_t(1) << 63) - 8;

using Hook = void (*)(const char* message, size_t length);

struct CallbackBlock {
  Hook error_hook = nullptr;
  Hook warning_hook = nullptr;
  std::array<WordLock, FZ_LOCK_MAX> locks;
};

void lock_cb(void* user, int n) {
  KD_ASSERT(n >= 0 && n < FZ_LOCK_MAX, "MuPDF asked for lock {}", n);
  static_cast<CallbackBlock*>(user)->locks[n].lock();
}
void unlock_cb(void* user, int n) {
  KD_ASSERT(n >= 0 && n < FZ_LOCK_MAX, "MuPDF released lock {}", n);
  static_cast<CallbackBlock*>(user)->locks[n].unlock();
}

void print_cb(void* user, const char* message) {
  Hook hook = *static_cast<Hook*>(user);
  if (!hook) return;
  hook(message, std::strlen(message) + 1);
}

std::atomic<int> g_creations{0};

struct GlobalContext {
  CallbackBlock* block = nullptr;
  fz_context* ctx = nullptr;
  std::mutex clone_mutex;  // held only around fz_clone_context

  GlobalContext() {
    block = new CallbackBlock();
    static const fz_alloc_context alloc{nullptr, kd_mupdf_malloc, kd_mupdf_realloc, kd_mupdf_free};
    fz_locks_context locks{block, lock_cb, unlock_cb};
    ctx = try_new_context(&alloc, &locks);
    if (!ctx) {
      delete block;
      kd::panic("Failed to create the global MuPDF context");
    }
    fz_set_error_callback(ctx, print_cb, &block->error_hook);
    fz_set_warning_callback(ctx, print_cb, &block->warning_hook);
    g_creations.fetch_add(1);
  }
  // Lives until the process ends: clones on exiting threads still use its locks.
};

GlobalContext& global_context() {
  static GlobalContext* g = new GlobalContext();
  return *g;
}

// The clone itself sits in a plain pointer: a thread-local with a destructor
// is reached through a wrapper call on every use, and references on MuPDF
// objects ask for the context all the time. The slot only drops the clone
// when the thread ends.
thread_local fz_context* t_ctx = nullptr;
struct ThreadSlot {
  bool armed = false;
  ~ThreadSlot() {
    if (t_ctx) fz_drop_context(std::exchange(t_ctx, nullptr));
  }
};
thread_local ThreadSlot t_slot;

}  // namespace

void* kd_mupdf_malloc(void*, size_t size) {
  // Compare against the limit less the header so the sum cannot wrap.
  if (size > kLimit - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) return nullptr;
  uint64_t header[2] = {8, uint64_t(size + kHeader)};
  std::memcpy(block, header, sizeof header);
  return block + kHeader;
}

void* kd_mupdf_realloc(void* user, void* old, size_t size) {
  if (!old) return kd_mupdf_malloc(user, size);
  auto* block = static_cast<unsigned char*>(old) - kHeader;
  uint64_t header[2];
  std::memcpy(header, block, sizeof header);
  uint64_t align = header[0];
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  if (align > (size_t(1) << 63) || size > (size_t(1) << 63) - align - kHeader) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
  if (!grown) return nullptr;
  header[1] = uint64_t(size + kHeader);
  std::memcpy(grown, header, sizeof header);
  return grown + kHeader;
}

void kd_mupdf_free(void*, void* block) {
  if (!block) return;
  std::free(static_cast<unsigned char*>(block) - kHeader);
}

size_t allocation_total_size(const void* block) {
  uint64_t header[2];
  std::memcpy(header, static_cast<const unsigned char*>(block) - kHeader, sizeof header);
  return size_t(header[1]);
}

int global_context_creations() { return g_creations.load(); }

namespace {

[[gnu::noinline]] fz_context* new_thread_context() {
  GlobalContext& g = global_context();
  fz_context* clone = nullptr;
  {
    std::lock_guard guard(g.clone_mutex);
    clone = fz_clone_context(g.ctx);
  }
  if (!clone) kd::panic("Failed to clone the global MuPDF context");
  t_slot.armed = true;  // first use of the slot: its destructor runs at thread exit
  t_ctx = clone;
  return clone;
}

}  // namespace

fz_context* thread_context() {
  if (t_ctx) [[likely]] return t_ctx;
  return new_thread_context();
}

SharedDocument share_document(fz_document* doc) {
  return SharedDocument(doc, [](fz_document* d) {
    if (d) fz_drop_document(thread_context(), d);
  });
}

}  // namespace kd_mupdf
