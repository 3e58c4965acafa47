#pragma once
// Flattens MuPDF paths into subpaths of points within a tolerance: the fill set
// stores device-space points, the stroke set path-space points (flatness is
// always measured in device space).
#include <mupdf/fitz.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kd/result.hpp"
#include "kd_tess/scalar.hpp"
#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/window.hpp"

namespace kd_core::plugins::document {

/// One subpath: its points end before `end` and start at the previous record's end.
struct SubpathRecord {
  std::uint64_t end = 0;
  std::uint8_t closed = 0;
  std::uint8_t has_segment = 0;
};

/// The points and subpaths of one walked path.
struct PathSampler {
  std::vector<kd_tess::Point> points;
  std::vector<SubpathRecord> subpaths;
  /// Stroke set only, one per point: the exact directions of the curves that
  /// start and end there, for the stroker's joins and caps.
  std::vector<kd_tess::PointTangents> tangents;
  bool keep_tangents = false;

  void clear() {
    points.clear();
    subpaths.clear();
    tangents.clear();
  }
  /// The points of subpath i.
  std::span<const kd_tess::Point> subpath_points(std::size_t i) const {
    std::size_t first = i == 0 ? 0 : subpaths[i - 1].end;
    return std::span<const kd_tess::Point>(points).subspan(first, subpaths[i].end - first);
  }
  /// The tangents of subpath i's points (empty for the fill set).
  std::span<const kd_tess::PointTangents> subpath_tangents(std::size_t i) const {
    if (!keep_tangents) return {};
    std::size_t first = i == 0 ? 0 : subpaths[i - 1].end;
    return std::span<const kd_tess::PointTangents>(tangents).subspan(first, subpaths[i].end - first);
  }

  // The walker's steps, public for the walker callbacks and tests.
  void move_to(kd_tess::Point p);
  void line_to(kd_tess::Point p);
  void close();
  /// Marks the points a curve added since the sampler held `points_before`
  /// points and `subpaths_before` subpaths with the curve's end directions.
  void mark_curve(std::size_t points_before, std::size_t subpaths_before, kd_tess::Point start_dir,
                  kd_tess::Point end_dir);
};

/// Why a path gave no points.
struct PathSampleError {
  enum class Kind { walk, non_finite };
  Kind kind = Kind::walk;
  int code = 0;          // MuPDF's error code for a failed walk
  std::string message;   // MuPDF's message, or what was not finite
};

/// The smallest tolerance curves are flattened to; a smaller, zero, negative
/// or NaN tolerance would never end the subdivision.
inline constexpr float kMinTolerance = 1.0f / 1024.0f;
/// Subdivision levels at most, whatever the tolerance and the scale.
inline constexpr int kMaxSubdivisionDepth = 10;
/// Points of one path at most from subdivision: past them every further curve
/// is its chord, so one path's work stays bounded however it is transformed.
inline constexpr std::size_t kMaxSubdividedPoints = std::size_t{1} << 18;

/// Where a path can be seen: device-space bounds (x0, y0, x1, y1) and how far
/// beyond its points, in path space, what is painted reaches (a stroke's half
/// width with its joins and caps; 0 for a fill). Curves are followed finely
/// only where they can be seen: a part whose control points, widened by the
/// reach, lie wholly outside the bounds stays its chord, which leaves every
/// winding number inside the bounds unchanged.
struct SampleWindow {
  kd_tess::Window bounds;
  float reach = 0;
};

/// How the box (x0, y0, x1, y1), mapped by `m`, meets the device-space
/// `window`, judged by the mapped box's bounds.
kd_tess::Seen seen_box(const fz_matrix& m, std::array<float, 4> box, const kd_tess::Window& window);

/// Walks `path` with the fill set: points mapped by `m`. On failure the
/// sampler is left empty.
kd::Status<PathSampleError> sample_fill_path(fz_context* ctx, const fz_path* path, const fz_matrix& m,
                                             float tolerance, PathSampler& out, const SampleWindow& window = {});

/// Walks `path` with the stroke set: points in path space, flatness measured
/// through `m`. On failure the sampler is left empty.
kd::Status<PathSampleError> sample_stroke_path(fz_context* ctx, const fz_path* path, const fz_matrix& m,
                                               float tolerance, PathSampler& out, const SampleWindow& window = {});

/// Logs the failure of one item once ("Failed to walk path fill: ..." and the
/// like) and reports whether the item can be used.
bool report_sample_failure(const kd::Status<PathSampleError>& status, const char* what);

}  // namespace kd_core::plugins::document
