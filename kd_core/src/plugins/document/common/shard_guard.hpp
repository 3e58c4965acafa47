#pragma once
// A read view of one entry of a sharded cache.
#include <shared_mutex>
#include <utility>

namespace kd_core::plugins::document {

/// Holds its shard's read lock while it lives, so the entry cannot change or go.
template <class Entry>
class ShardGuard {
 public:
  ShardGuard(std::shared_lock<std::shared_mutex> lock, const Entry* entry) : lock_(std::move(lock)), entry_(entry) {}
  const Entry& operator*() const { return *entry_; }
  const Entry* operator->() const { return entry_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const Entry* entry_;
};

}  // namespace kd_core::plugins::document
