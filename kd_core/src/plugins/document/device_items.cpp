/*
 * Keeps packed MuPDF paths back to back in one word buffer, addressed by word offset. pack_path
 * records each start in packed_, and clear uses that list to drop the paths before their storage
 * goes.
 */
#include "plugins/document/device_items.hpp"

namespace kd_core::plugins::document {

// Clears first, while this batch's own buffer still holds its paths. Emptying `o` leaves each
// moved path with one owner to drop it.
DeviceBatch& DeviceBatch::operator=(DeviceBatch&& o) noexcept {
  if (this != &o) {
    clear();
    initial_state = std::move(o.initial_state);
    items = std::move(o.items);
    paths = std::move(o.paths);
    packed_ = std::move(o.packed_);
    o.items.clear();
    o.paths.clear();
    o.packed_.clear();
  }
  return *this;
}

bool DeviceBatch::pack_path(const fz_path* path, uint64_t& index) {
  return pack_path(kd_mupdf::thread_context(), path, index);
}

bool DeviceBatch::pack_path(fz_context* ctx, const fz_path* path, uint64_t& index) {
  size_t bytes = size_t(fz_packed_path_size(path));
  uint64_t words = packed_words(bytes);
  uint64_t start = paths.size();
  // Growing may move the buffer, so pointers from path_at do not outlast this call.
  paths.resize(start + words);
  kd_mupdf::ErrorSlot slot;
  (void)try_pack_path(ctx, reinterpret_cast<uint8_t*>(paths.data() + start), words * 8, path, slot.out());
  if (slot.take()) {
    paths.resize(start);
    return false;
  }
  packed_.push_back(start);
  index = start;
  return true;
}

const fz_path* DeviceBatch::path_at(uint64_t index) const {
  if (index >= paths.size()) return nullptr;
  return reinterpret_cast<const fz_path*>(paths.data() + index);
}

void DeviceBatch::clear() {
  items.clear();
  if (!packed_.empty()) {
    fz_context* ctx = kd_mupdf::thread_context();
    for (uint64_t w : packed_) fz_drop_path(ctx, reinterpret_cast<fz_path*>(paths.data() + w));
    packed_.clear();
  }
  paths.clear();
}

}  // namespace kd_core::plugins::document
