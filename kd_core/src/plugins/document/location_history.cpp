/*
 * Keeps a bounded list of views and a cursor into it. A cursor equal to the size is the live end;
 * a smaller one marks the entry being shown. A step from such an entry first overwrites it with
 * the current view if that is restorable, so returning finds it as it was left.
 */
#include "plugins/document/location_history.hpp"

#include <cmath>

#include "kd/assert.hpp"
#include "kd/log.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_app::location_history"};

}  // namespace

bool is_restorable(const Location& l) {
  if (!(std::isfinite(l.projection_scale) && l.projection_scale > 0.0f)) return false;
  for (float v : l.rotation)
    if (!std::isfinite(v)) return false;
  for (float v : l.translation)
    if (!std::isfinite(v)) return false;
  return true;
}

Location& LocationHistory::at(size_t index) {
  KD_ASSERT(index < entries_.size(), "Out of bounds access");
  return entries_[index];
}

void LocationHistory::push(const Location& l) {
  // A blank or broken view would come back as a blank window on Back.
  if (!is_restorable(l)) {
    log.warn("A view with projection scale {} is not kept in the location history", l.projection_scale);
    return;
  }
  if (cursor_ > 0 && at(cursor_ - 1) == l) {
    entries_.resize(cursor_);
    return;
  }
  // Only an append at the live end can exceed the capacity; further back, the resize below frees a
  // slot first.
  if (cursor_ >= entries_.size() && entries_.size() >= kCapacity) {
    entries_.pop_front();
    --cursor_;
  }
  if (cursor_ < entries_.size()) entries_.resize(cursor_);
  entries_.push_back(l);
  cursor_ = entries_.size();
}

std::optional<Location> LocationHistory::back(const Location& current) {
  if (cursor_ == 0) return std::nullopt;
  if (cursor_ == entries_.size()) {
    if (is_restorable(current)) {
      push(current);
      // Entries A, B, C and a new view D: push makes four, and cursor 2 shows C. A view equal to C
      // is not appended, so cursor 1 shows B.
      cursor_ = cursor_ < 2 ? 0 : cursor_ - 2;
    } else {
      // Nothing to come back to here: step onto the last entry.
      cursor_ = entries_.size() - 1;
    }
  } else {
    if (is_restorable(current)) at(cursor_) = current;
    --cursor_;
  }
  return at(cursor_);
}

std::optional<Location> LocationHistory::forward(const Location& current) {
  // Adding to the cursor, not subtracting from the size, keeps an empty history from wrapping.
  if (cursor_ + 1 >= entries_.size()) return std::nullopt;
  if (is_restorable(current)) at(cursor_) = current;
  ++cursor_;
  return at(cursor_);
}

void LocationHistory::clear() {
  entries_.clear();
  cursor_ = 0;
  current_location = Location{};
}

}  // namespace kd_core::plugins::document
