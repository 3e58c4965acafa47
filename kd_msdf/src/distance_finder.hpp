#pragma once
// Signed pseudo-distances from a point to a shape, per colour channel, with the
// overlapping-contour rule that lets contours of one shape overlap.
#include <array>
#include <cstdint>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "segment_distance.hpp"

namespace kd_msdf::detail {

/// What the listing of edges in reach reads of every edge, one array per
/// field, so that a pass over them tests several edges at once. Each array has
/// kPad more entries past the last edge, so that a group of lanes starting at
/// any edge can be loaded.
struct EdgeLanes {
  static constexpr std::size_t kPad = 3;
  std::vector<double> l, b, r, t;  // control-point hull, holds the whole edge
  // The hull's distance at some earlier query plus the path travelled up to
  // it: less the path travelled since, a lower bound of the hull's distance.
  std::vector<double> hull_key;
  std::vector<std::uint64_t> visit;  // the last query that looked at the edge
  // Per colour channel, all bits set where the edge feeds it. Every edge feeds
  // the all-edges channel.
  std::vector<std::uint64_t> feeds[3];
  void resize(std::size_t edges);
};

/// One query of list_in_reach.
struct ReachQuery {
  // Rounding margin on a hull distance carried along the queries' path.
  static constexpr double kTravelSlack = 1 + 1e-9;
  Vector2 p;
  // Per channel (red, green, blue, all edges), how near an edge must come to
  // count: the nearest edge's distance so far, 0 for a channel not asked for.
  // An edge must come within the largest of its channels'.
  double reach[4];
  double travelled;  // the path's length so far, as the hull keys count it
  std::uint64_t query;
};

/// Lists, in order, the edges of [begin, end) that the query must measure: not
/// yet visited by it, and neither its hull key nor its hull keeps it out of
/// reach. Writes at most end - begin indices to `out` and returns their count.
/// Uses AVX2 when wide_lanes() does.
std::size_t list_in_reach(const EdgeLanes& edges, std::uint32_t begin, std::uint32_t end,
                          const ReachQuery& query, std::uint32_t* out);

/// Reads a shape once (orienting it, bounding every edge) and then answers
/// distance queries. Not shareable between threads: it keeps per-query scratch.
class DistanceFinder {
 public:
  DistanceFinder(const Shape& shape, bool overlap_support);

  /// The three channels' signed pseudo-distances at p, positive inside.
  void multi(Vector2 p, double out[3]);
  /// multi at each of `count` points in turn, a path of neighbours: an edge
  /// measured at one point is measured at the next few with it, side by side.
  void multi_path(const Vector2* points, std::size_t count, double (*out)[3]);
  /// The single-channel signed pseudo-distance at p, all edges taken together.
  double single(Vector2 p);
  /// True when the shape's contours run against the positive-inside orientation
  /// and were reversed for the queries.
  bool reversed() const { return reversed_; }

  /// Per contour and channel (red, green, blue, all edges): the nearest edge's
  /// true distance and its pseudo-distance.
  struct Selection {
    SignedDistance nearest[4];
    double distance[4];
    void reset();
    void merge(const Selection& other);
  };

 private:
  // What measuring an edge keeps of it, apart from what the listing reads.
  struct PreparedEdge {
    // The last point this edge was measured from and its distance there: by the
    // triangle inequality a lower bound for any later point.
    Vector2 cached_point{};
    double cached_distance = 0;
  };
  // One contour's nearest edges so far in one query.
  struct Pick {
    Selection* sel;
    double nearest_abs[4];  // |sel->nearest[k].distance|
    int edge[4];
    double param[4];
    // The largest nearest_abs over the channels of each colour mask (those a
    // query meets: the colours, and the all-edges channel alone): how near an
    // edge of that colour must come to count.
    double reach_of[9];
  };
  void select(Vector2 p, int channel_mask);
  void measure(std::uint32_t i, Vector2 p, int channel_mask, Pick& pick);
  template <class Resolve>
  const Selection& combine(Resolve resolve);

  std::vector<PreparedEdge> edges_;
  EdgeLanes lanes_;
  // list_in_reach's path, chosen once.
  std::size_t (*list_)(const EdgeLanes&, std::uint32_t, std::uint32_t, const ReachQuery&, std::uint32_t*);
  std::vector<int> channels_;  // per edge, colour bits plus the all-edges bit
  std::vector<SegmentDistance> segments_;  // edge i's geometry
  std::vector<std::uint32_t> contour_begin_;  // contour i: [begin[i], begin[i + 1])
  std::vector<int> winding_;
  std::vector<std::array<int, 4>> last_nearest_;  // per contour and channel, -1 for none
  std::vector<Selection> scratch_;
  std::vector<double> resolved_;  // per contour, its selection's distance in combine
  std::vector<std::uint32_t> in_reach_;  // per query: a contour's edges left to measure
  // Per edge, its distances at the path's points [first, first + count),
  // measured together; valid in the path numbered `path`.
  struct Ahead {
    std::uint64_t path = 0;
    std::size_t first = 0, count = 0;
    SignedDistance distance[SegmentDistance::kLanes];
    double param[SegmentDistance::kLanes];
  };
  std::vector<Ahead> ahead_;
  const Vector2* path_ = nullptr;  // the path multi_path walks, null outside it
  std::size_t path_size_ = 0, path_index_ = 0;
  std::uint64_t path_count_ = 0;
  Selection shape_sel_, inner_sel_, outer_sel_, result_;
  // The length of the path through every query so far, and its last point.
  double travelled_ = 0;
  std::uint64_t query_ = 0;  // counts contours queried, to mark the edges looked at
  Vector2 last_query_{};
  bool overlap_support_ = true;
  bool reversed_ = false;
};

}  // namespace kd_msdf::detail
