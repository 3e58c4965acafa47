#pragma once
// Back and forward through the views the user jumped away from. A location is
// the whole view: page, camera rotation and translation, projection scale.
// The history lives in the open document, so every document starts empty.
//
//   entries A, B, C with cursor 3 (live end, view C'): back pushes C' and
//   shows B (cursor 1); forward from there refreshes B and shows C' again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace kd_core::plugins::document {

/// The view as the document camera shows it.
struct Location {
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};  ///< quaternion x, y, z, w
  uint64_t page = 0;
  float projection_scale = 0.0f;  ///< 0 until the camera has been read: never stored
  std::array<float, 3> translation{0.0f, 0.0f, 0.0f};
  /// Ordinary float equality: a NaN never matches, +0 matches -0.
  bool operator==(const Location&) const = default;
};

/// True when `l` can be shown again: a positive, finite scale and finite pose.
bool is_restorable(const Location& l);

/// Saved locations, oldest first, at most `kCapacity`.
class LocationHistory {
 public:
  static constexpr size_t kCapacity = 1024;

  /// The view at the start of the current frame.
  Location current_location{};

  /// Appends `l`, dropping the forward entries; a location equal to the entry
  /// before the cursor only drops them. A location that could not be shown
  /// again (scale not positive and finite) is refused with a logged warning.
  void push(const Location& l);
  /// The target of a step back from `current` (the view shown now), if any.
  std::optional<Location> back(const Location& current);
  /// The target of a step forward, if any.
  std::optional<Location> forward(const Location& current);
  /// Empty again, at the live end.
  void clear();

  const std::deque<Location>& entries() const { return entries_; }
  size_t cursor() const { return cursor_; }

 private:
  Location& at(size_t index);

  std::deque<Location> entries_;
  size_t cursor_ = 0;
};

}  // namespace kd_core::plugins::document
