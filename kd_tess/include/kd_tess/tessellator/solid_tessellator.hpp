#pragma once
// The scanbeam sweep that fills content polygons under their winding rules and
// against clip polygons, and the colour mesh built from its contours.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kd_tess/sweep_error.hpp"
#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/contours.hpp"
#include "kd_tess/tessellator/shapes.hpp"
#include "kd_tess/tessellator/sweep_columns.hpp"

namespace kd_tess {

/// The sweep's working state: per-edge columns addressed by sorted edge index.
struct SolidSweep : SweepColumns {
  std::vector<std::int32_t> content_count;
  std::vector<std::int32_t> clip_count;
  std::vector<std::uint8_t> edge_side;  // 0 left, 1 right, 2 not a boundary
  std::vector<std::uint64_t> edge_contour;
  std::vector<std::uint64_t> prev_edge_contour;
  bool restart = false;  // contours out of step: rebuild them at the next height
  ContourList contours;
};

/// Sizes the per-edge columns for n edges and gives the sweep state its
/// initial values; the input columns are left for `fill_sweep_columns`.
void alloc_sweep_arrays(SolidSweep& sweep, std::size_t n);

/// Prepares a sweep from shapes and unsorted edges: sorts, fills the columns.
void prepare_solid_sweep(SolidSweep& sweep, const std::vector<Shape>& shapes,
                         std::vector<Edge>& edges);

/// Runs the sweep; the filled region is then in `sweep.contours`.
void sweep_solid(SolidSweep& sweep);

/// Sweeps shapes and edges (edges are sorted in place) and returns the
/// contours, or the error of a sweep invariant the input broke.
kd::Result<ContourList, SweepError> sweep_contours(const std::vector<Shape>& shapes, std::vector<Edge>& edges);

/// The contour the sweep gives for a convex polygon that winds once (`ring`
/// in path order, either way round, consecutive edges not collinear): the top,
/// both chains by height and the bottom span. False, with `out` unspecified,
/// for any other ring.
bool convex_contour(std::span<const Point> ring, Contour& out);

/// `convex_contour` of a ring that the clip shapes of `clip` leave whole (only
/// rectangles holding it strictly inside): the contour a sweep of the ring
/// against the clip gives, found without one. False when a sweep is needed.
bool unclipped_convex_contour(const Tessellator& clip, std::span<const Point> ring, Contour& out);

/// True when every shape is a clip shape whose edges bound one axis-aligned
/// rectangle holding the box (x0, y0)-(x1, y1) strictly inside (no shapes at
/// all count as such): a sweep would then leave content within the box whole.
bool clip_rects_hold(const std::vector<Shape>& shapes, const std::vector<Edge>& edges, Scalar x0, Scalar y0,
                     Scalar x1, Scalar y1);

/// Hash map from exact points to vertex indices, one entry per distinct point.
class VertexMap {
 public:
  explicit VertexMap(std::size_t room = 16);
  /// Empties the map and sizes it as a new map for `room` entries would be,
  /// keeping its storage.
  void reset(std::size_t room);
  /// The index stored for (x, y), or kNone.
  std::uint64_t find(Scalar x, Scalar y) const;
  /// Inserts or overwrites the value of (x, y).
  void insert(Scalar x, Scalar y, std::uint32_t value);
  /// The value stored for (x, y); when there is none, stores `value` and
  /// returns it. One probe where find and insert would take two.
  std::uint32_t find_or_insert(Scalar x, Scalar y, std::uint32_t value);
  std::size_t size() const { return count_; }

  static std::uint32_t hash(Scalar x, Scalar y);

 private:
  // A slot is in use when its stamp is the map's: a reset only moves the stamp.
  struct Slot {
    Scalar x, y;
    std::uint32_t value;
    std::uint32_t stamp;
  };
  void grow();
  void next_stamp();
  std::vector<Slot> slots_;  // the first mask_ + 1 make the table
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::uint32_t stamp_ = 1;
};

/// Gives every distinct point of a colour mesh one vertex.
struct ColorEmitter {
  VertexMap map;
  std::vector<ColorVertex>* vertices;
  MeshPaint paint;
  BBox bbox;
  std::uint32_t emit(Scalar x, Scalar y);
};

/// Gives a point its vertex index (glyph and image steps bring their own vertex kinds).
using PointIndexFn = std::function<std::uint32_t(Scalar, Scalar)>;

/// Triangulates y-monotone contours with the stack method into a triangle list.
void triangulate_contours(const ContourList& contours, const PointIndexFn& emit,
                          std::vector<std::uint32_t>& indices);
void triangulate_contours(const ContourList& contours, ColorEmitter& emitter,
                          std::vector<std::uint32_t>& indices);

/// Builds the triangle mesh of everything filled since the last build and
/// leaves `tess` holding a copy of the clip tessellator. None when nothing is
/// filled, or (with a warning) when the sweep gave up or broke an invariant.
std::optional<ColorMesh> build_solid_mesh(SolidTessellator& tess, const SolidTessellator& clip,
                                          const MeshPaint& paint);

}  // namespace kd_tess
