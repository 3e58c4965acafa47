#pragma once
// Dash patterns: a cursor into the pattern and a walker that follows a contour
// by length, cutting it into on-pieces and dots.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kd_tess/stroke.hpp"

namespace kd_tess {

/// Lengths within this of an end count as reaching it.
inline constexpr Scalar kDashDeadZone = 4.76837158203125e-7f;  // 2^-21
/// More pieces than this on one contour are drawn undashed.
inline constexpr std::uint64_t kMaxDashPieces = std::uint64_t{1} << 20;

/// The longest dash entry (in output space) that no view can show: a tenth of
/// the length one pixel covers at the largest zoom the camera allows (1e-5
/// world units per pixel). A pattern all of whose entries are shorter is
/// stroked undashed, as a raster at any resolution the views reach draws it.
inline constexpr Scalar kUnseenDashLength = 1e-6f;

/// Whether no entry of the pattern, taken through `t`, is longer than
/// `kUnseenDashLength`.
bool unseen_dash_pattern(std::span<const Scalar> pattern, const Transform& t);

/// An entry's usable length: itself when finite and positive, else 0.
inline Scalar effective_dash(Scalar v) { return (v > 0 && v < 3.4e38f) ? v : 0; }

/// The cursor: the current entry, whether it is on, and the length left in it.
struct DashState {
  std::span<const Scalar> pattern;
  std::uint64_t index = 0;
  bool on = true;
  Scalar remaining = 0;

  /// None when the pattern has no usable entry, or when all of them are so
  /// short that the walk could never advance.
  static std::optional<DashState> make(std::span<const Scalar> pattern, Scalar phase);
  /// Moves to the next entry; returns the on flag it had.
  bool advance();
  /// Walks `distance` through the pattern; returns the rest.
  Scalar skip(Scalar distance);
};

/// Walks a contour's points by length.
struct DashWalker {
  std::span<const Point> points;
  std::uint64_t index = 1;
  Point current{};
  Scalar remaining = 0;
  bool cut = false;
  bool closed = false;
  Point seg_from{}, seg_to{};  // the last segment walked with length
  std::uint64_t vertex = 0;    // the contour point the walk stands on, kNone between points

  DashWalker(std::span<const Point> pts, bool is_closed);
  /// The next point within the remaining length, or false when the walk is over.
  bool step(Point& out);
};

/// Whether the pen is so much wider than the pattern's pieces lie apart that
/// the pieces of two legs would overlap at a joint many times over. Such a
/// pattern is outlined with each joint's overlap drawn undashed (with butt
/// caps), or wholly undashed (with round and square caps, whose ends close
/// the gaps anyway); its centre line stays dashed.
bool fine_dash_pattern(std::span<const Scalar> pattern, Scalar half_width);

/// Strokes one contour (at least two points) dashed; false when the pattern
/// gives no cursor (the caller strokes it undashed). `tangents` is empty or
/// holds one entry per point; the pieces' joins and caps at those points use them.
bool dash_outline(std::span<const Point> pts, bool closed, const DashPattern& dash,
                  const StrokeParams& p, OutlineBuilder& out, std::span<const PointTangents> tangents = {});

/// Appends the output-space edges of the contour's on-dashes as free
/// segments; false when the pattern gives no cursor.
bool dash_centre_line(std::span<const Point> pts, bool closed, const DashPattern& dash,
                      const Transform& t, std::vector<Edge>& out);

}  // namespace kd_tess
