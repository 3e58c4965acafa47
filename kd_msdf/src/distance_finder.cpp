#include "distance_finder.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <immintrin.h>
#include <iterator>
#include <utility>

#include "vector_math.hpp"

namespace kd_msdf::detail {

namespace {

constexpr int kAllEdges = 3;
constexpr int kAllEdgesBit = 1 << kAllEdges;
// The distance of a channel that no edge feeds: as far outside as can be.
constexpr double kFar = -DBL_MAX;
// Rounding margin on the distance an edge's cached bound may shrink by.
constexpr double kCacheSlack = 1.001;
constexpr double kTravelSlack = ReachQuery::kTravelSlack;

EdgeSegment reversed_segment(const EdgeSegment& e) {
  EdgeSegment out = e;
  const int n = static_cast<int>(e.kind) + 1;
  for (int i = 0; i <= n; ++i) out.p[i] = e.p[n - i];
  return out;
}

// Squared lower bound of the distance from p to anything inside the box.
double box_distance_sq(Vector2 p, double l, double b, double r, double t) {
  const double dx = std::max(std::max(l - p.x, p.x - r), 0.0);
  const double dy = std::max(std::max(b - p.y, p.y - t), 0.0);
  return dx * dx + dy * dy;
}

// The listing edge by edge. The reaches are never negative nor NaN, so their
// largest is the same in any order, and a channel not asked for adds nothing.
std::size_t list_portable(const EdgeLanes& edges, std::uint32_t begin, std::uint32_t end,
                          const ReachQuery& q, std::uint32_t* out) {
  std::size_t listed = 0;
  for (std::uint32_t i = begin; i < end; ++i) {
    double reach = q.reach[3];
    for (int k = 0; k < 3; ++k)
      if (edges.feeds[k][i]) reach = std::max(reach, q.reach[k]);
    out[listed] = i;
    listed += (edges.visit[i] != q.query) &
              !(edges.hull_key[i] > (q.travelled + reach) * kTravelSlack) &
              !(box_distance_sq(q.p, edges.l[i], edges.b[i], edges.r[i], edges.t[i]) > reach * reach);
  }
  return listed;
}

__attribute__((target("avx2"))) inline __m256d lanes_at(const double* values) {
  return _mm256_loadu_pd(values);
}
__attribute__((target("avx2"))) inline __m256d lanes_at(const std::uint64_t* values) {
  return _mm256_loadu_pd(reinterpret_cast<const double*>(values));
}

// Four edges at a time, each lane computing what list_portable does.
__attribute__((target("avx2"))) std::size_t list_avx2(const EdgeLanes& edges, std::uint32_t begin,
                                                      std::uint32_t end, const ReachQuery& q,
                                                      std::uint32_t* out) {
  const __m256d zero = _mm256_setzero_pd(), px = _mm256_set1_pd(q.p.x), py = _mm256_set1_pd(q.p.y);
  const __m256d travelled = _mm256_set1_pd(q.travelled), slack = _mm256_set1_pd(kTravelSlack);
  const __m256d reach0 = _mm256_set1_pd(q.reach[0]), reach1 = _mm256_set1_pd(q.reach[1]);
  const __m256d reach2 = _mm256_set1_pd(q.reach[2]), reach3 = _mm256_set1_pd(q.reach[3]);
  const __m256i query = _mm256_set1_epi64x(static_cast<long long>(q.query));
  std::size_t listed = 0;
  for (std::uint32_t i = begin; i < end; i += 4) {
    __m256d reach = _mm256_max_pd(_mm256_and_pd(lanes_at(&edges.feeds[0][i]), reach0), reach3);
    reach = _mm256_max_pd(_mm256_and_pd(lanes_at(&edges.feeds[1][i]), reach1), reach);
    reach = _mm256_max_pd(_mm256_and_pd(lanes_at(&edges.feeds[2][i]), reach2), reach);
    // std::max(a, b) is a < b ? b : a: _mm256_max_pd(b, a), also for NaN.
    const __m256d lx = _mm256_sub_pd(lanes_at(&edges.l[i]), px), rx = _mm256_sub_pd(px, lanes_at(&edges.r[i]));
    const __m256d by = _mm256_sub_pd(lanes_at(&edges.b[i]), py), ty = _mm256_sub_pd(py, lanes_at(&edges.t[i]));
    const __m256d dx = _mm256_max_pd(zero, _mm256_max_pd(rx, lx));
    const __m256d dy = _mm256_max_pd(zero, _mm256_max_pd(ty, by));
    const __m256d box_sq = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
    const __m256d bound = _mm256_mul_pd(_mm256_add_pd(travelled, reach), slack);
    const __m256d far = _mm256_or_pd(_mm256_cmp_pd(lanes_at(&edges.hull_key[i]), bound, _CMP_GT_OQ),
                                     _mm256_cmp_pd(box_sq, _mm256_mul_pd(reach, reach), _CMP_GT_OQ));
    const __m256d visited =
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_castpd_si256(lanes_at(&edges.visit[i])), query));
    unsigned near = ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(far, visited))) & 15;
    if (end - i < 4) near &= (1u << (end - i)) - 1;
    while (near) {
      out[listed++] = i + static_cast<std::uint32_t>(__builtin_ctz(near));
      near &= near - 1;
    }
  }
  return listed;
}

}  // namespace

void EdgeLanes::resize(std::size_t edges) {
  for (std::vector<double>* side : {&l, &b, &r, &t}) side->resize(edges + kPad);
  hull_key.resize(edges + kPad);
  visit.resize(edges + kPad);
  for (std::vector<std::uint64_t>& feed : feeds) feed.resize(edges + kPad);
}

std::size_t list_in_reach(const EdgeLanes& edges, std::uint32_t begin, std::uint32_t end,
                          const ReachQuery& query, std::uint32_t* out) {
  return wide_lanes() ? list_avx2(edges, begin, end, query, out)
                      : list_portable(edges, begin, end, query, out);
}

inline void DistanceFinder::Selection::reset() {
  for (int k = 0; k < 4; ++k) {
    nearest[k] = SignedDistance{};
    distance[k] = kFar;
  }
}

inline void DistanceFinder::Selection::merge(const Selection& other) {
  for (int k = 0; k < 4; ++k) {
    if (other.nearest[k] < nearest[k]) {
      nearest[k] = other.nearest[k];
      distance[k] = other.distance[k];
    }
  }
}

DistanceFinder::DistanceFinder(const Shape& shape, bool overlap_support)
    : overlap_support_(overlap_support) {
  // Inside is positive for contours that turn clockwise (y up). Outlines drawn
  // the other way round (as PostScript fonts are) are reversed, so that the
  // field follows the fill of the shape whichever way its contours run.
  // A contour with a non-finite point has no area and must not decide this.
  double area = 0;
  for (const Contour& contour : shape.contours) {
    const double a = contour_signed_area(contour);
    if (std::isfinite(a)) area += a;
  }
  reversed_ = area < 0;

  contour_begin_.push_back(0);
  for (const Contour& contour : shape.contours) {
    const std::size_t first = segments_.size();
    for (const EdgeSegment& e : contour.edges) {
      channels_.push_back(static_cast<int>(e.color) | kAllEdgesBit);
      segments_.emplace_back(reversed_ ? reversed_segment(e) : e);
      // In the outline's own point order: with a NaN the order decides.
      const int n = static_cast<int>(e.kind) + 1;
      double l = e.p[0].x, r = l, b = e.p[0].y, t = b;
      for (int i = 1; i <= n; ++i) {
        l = std::min(l, e.p[i].x);
        r = std::max(r, e.p[i].x);
        b = std::min(b, e.p[i].y);
        t = std::max(t, e.p[i].y);
      }
      lanes_.l.push_back(l);
      lanes_.b.push_back(b);
      lanes_.r.push_back(r);
      lanes_.t.push_back(t);
    }
    if (reversed_) {
      const auto from = static_cast<std::ptrdiff_t>(first);
      std::reverse(segments_.begin() + from, segments_.end());
      for (std::vector<double>* side : {&lanes_.l, &lanes_.b, &lanes_.r, &lanes_.t})
        std::reverse(side->begin() + from, side->end());
      std::reverse(channels_.begin() + from, channels_.end());
    }
    contour_begin_.push_back(static_cast<std::uint32_t>(segments_.size()));
    const int w = contour.winding();
    winding_.push_back(reversed_ ? -w : w);
  }
  const std::size_t edge_count = segments_.size();
  edges_.resize(edge_count);
  lanes_.resize(edge_count);
  for (std::size_t i = 0; i < edge_count; ++i)
    for (int k = 0; k < 3; ++k) lanes_.feeds[k][i] = channels_[i] >> k & 1 ? ~std::uint64_t{0} : 0;
  scratch_.resize(shape.contours.size());
  resolved_.resize(shape.contours.size());
  list_ = wide_lanes() ? list_avx2 : list_portable;
  in_reach_.resize(edge_count);
  ahead_.resize(edge_count);
  last_nearest_.assign(shape.contours.size(), {-1, -1, -1, -1});
}

[[gnu::always_inline]] inline void DistanceFinder::measure(std::uint32_t i, Vector2 p,
                                                           int channel_mask, Pick& pick) {
  PreparedEdge& e = edges_[i];
  lanes_.visit[i] = query_;
  const int bits = channels_[i] & channel_mask;
  if (!bits) return;
  // Skip the edge when it cannot be nearer than every channel's nearest so
  // far: neither its hull nor its last measured distance allows it.
  // Squared comparisons spare the roots.
  const double reach = pick.reach_of[bits];
  // Before a channel of the edge has a nearest edge, no hull is out of reach.
  if (reach < DBL_MAX) {
    // The hull's distance shrinks no faster than the queries travel.
    if (lanes_.hull_key[i] > (travelled_ + reach) * kTravelSlack) return;
    const double box_sq = box_distance_sq(p, lanes_.l[i], lanes_.b[i], lanes_.r[i], lanes_.t[i]);
    if (box_sq > reach * reach) {
      lanes_.hull_key[i] = std::sqrt(box_sq) + travelled_;
      return;
    }
  }
  const double excess = e.cached_distance - reach;
  if (excess > 0) {
    const double mx = p.x - e.cached_point.x, my = p.y - e.cached_point.y;
    if (excess * excess > kCacheSlack * kCacheSlack * (mx * mx + my * my)) return;
  }
  double param = 0;
  SignedDistance d;
  const SegmentDistance& segment = segments_[i];
  if (path_ && segment.segment().kind == SegmentKind::Cubic) {
    // On a path, the next points will likely want this edge too.
    Ahead& a = ahead_[i];
    const std::size_t j = path_index_;
    if (a.path != path_count_ || j - a.first >= a.count) {
      const int count = static_cast<int>(std::min<std::size_t>(SegmentDistance::kLanes, path_size_ - j));
      segment.signed_distance_lanes(path_ + j, count, a.distance, a.param);
      a.path = path_count_;
      a.first = j;
      a.count = static_cast<std::size_t>(count);
    }
    d = a.distance[j - a.first];
    param = a.param[j - a.first];
  } else {
    d = segment.signed_distance(p, param);
  }
  const double d_abs = std::fabs(d.distance);
  e.cached_point = p;
  e.cached_distance = d_abs;
  bool nearer = false;
  Selection& sel = *pick.sel;
  for (int k = 0; k < 4; ++k) {
    // As d < sel.nearest[k].
    const double n_abs = pick.nearest_abs[k];
    if ((bits >> k & 1) && (d_abs < n_abs || (d_abs == n_abs && d.dot < sel.nearest[k].dot))) {
      sel.nearest[k] = d;
      pick.nearest_abs[k] = d_abs;
      pick.edge[k] = static_cast<int>(i);
      pick.param[k] = param;
      nearer = true;
    }
  }
  if (nearer) {
    const double* r = pick.nearest_abs;
    double* reach_of = pick.reach_of;
    reach_of[1] = std::max(0.0, r[0]);
    reach_of[2] = std::max(0.0, r[1]);
    reach_of[3] = std::max(reach_of[2], r[0]);
    reach_of[4] = std::max(0.0, r[2]);
    reach_of[5] = std::max(reach_of[4], r[0]);
    reach_of[6] = std::max(reach_of[4], r[1]);
    reach_of[7] = std::max(reach_of[6], r[0]);
    reach_of[8] = std::max(0.0, r[3]);
  }
}

void DistanceFinder::select(Vector2 p, int channel_mask) {
  travelled_ += length(p - last_query_);
  last_query_ = p;
  const std::size_t contour_count = winding_.size();
  for (std::size_t c = 0; c < contour_count; ++c) {
    Selection& sel = scratch_[c];
    sel.reset();
    Pick pick;
    pick.sel = &sel;
    for (int k = 0; k < 4; ++k) {
      pick.nearest_abs[k] = std::fabs(sel.nearest[k].distance);
      pick.edge[k] = -1;
    }
    std::fill(std::begin(pick.reach_of), std::end(pick.reach_of), DBL_MAX);
    pick.reach_of[0] = 0;
    // The previous query's nearest edges first: they are likely nearest again,
    // and then most other edges are skipped.
    ++query_;
    const std::array<int, 4>& last = last_nearest_[c];
    for (int k = 0; k < 4; ++k) {
      if (last[k] >= 0 && lanes_.visit[static_cast<std::size_t>(last[k])] != query_)
        measure(static_cast<std::uint32_t>(last[k]), p, channel_mask, pick);
    }
    // The edges still in reach, their hulls included, measured in order as
    // they come: listed side by side, without a branch per edge.
    ReachQuery query{p, {}, travelled_, query_};
    for (int k = 0; k < 4; ++k) query.reach[k] = channel_mask >> k & 1 ? pick.nearest_abs[k] : 0;
    const std::size_t listed =
        list_(lanes_, contour_begin_[c], contour_begin_[c + 1], query, in_reach_.data());
    for (std::size_t k = 0; k < listed; ++k) measure(in_reach_[k], p, channel_mask, pick);
    for (int k = 0; k < 4; ++k) {
      if (!(channel_mask >> k & 1)) continue;
      last_nearest_[c][k] = pick.edge[k];
      if (pick.edge[k] < 0) continue;
      // Channels with the same nearest edge share its pseudo-distance.
      int same = 0;
      while (same < k && !((channel_mask >> same & 1) && pick.edge[same] == pick.edge[k])) ++same;
      if (same < k) {
        sel.distance[k] = sel.distance[same];
        continue;
      }
      SignedDistance pseudo = sel.nearest[k];
      segments_[static_cast<std::size_t>(pick.edge[k])].distance_to_pseudo_distance(pseudo, p,
                                                                                    pick.param[k]);
      sel.distance[k] = pseudo.distance;
    }
  }
}

template <class Resolve>
const DistanceFinder::Selection& DistanceFinder::combine(Resolve resolve) {
  const std::size_t n = winding_.size();
  // One contour decides alone: the rules below then keep its selection,
  // unless its distance is infinite.
  if (n == 1 && (!overlap_support_ || std::isfinite(resolve(scratch_[0])))) return scratch_[0];
  shape_sel_.reset();
  for (std::size_t c = 0; c < n; ++c) shape_sel_.merge(scratch_[c]);
  if (!overlap_support_) return shape_sel_;

  // Overlapping contours: a point inside one filled contour is inside the shape
  // even when another contour's edge is nearer; the distance to the nearest
  // contour that decides the point's side wins. Each selection is resolved
  // once.
  double* resolved = resolved_.data();
  inner_sel_.reset();
  outer_sel_.reset();
  for (std::size_t c = 0; c < n; ++c) {
    const double d = resolved[c] = resolve(scratch_[c]);
    if (winding_[c] > 0 && d >= 0) inner_sel_.merge(scratch_[c]);
    if (winding_[c] < 0 && d <= 0) outer_sel_.merge(scratch_[c]);
  }
  const double inner = resolve(inner_sel_);
  const double outer = resolve(outer_sel_);
  const Selection* best = nullptr;
  double best_d = 0;
  int winding = 0;
  if (inner >= 0 && std::fabs(inner) <= std::fabs(outer)) {
    best = &inner_sel_;
    best_d = inner;
    winding = 1;
    for (std::size_t c = 0; c < n; ++c) {
      if (winding_[c] <= 0) continue;
      const double d = resolved[c];
      if (std::fabs(d) < std::fabs(outer) && d > best_d) {
        best = &scratch_[c];
        best_d = d;
      }
    }
  } else if (outer <= 0 && std::fabs(outer) < std::fabs(inner)) {
    best = &outer_sel_;
    best_d = outer;
    winding = -1;
    for (std::size_t c = 0; c < n; ++c) {
      if (winding_[c] >= 0) continue;
      const double d = resolved[c];
      if (std::fabs(d) < std::fabs(inner) && d < best_d) {
        best = &scratch_[c];
        best_d = d;
      }
    }
  } else {
    return shape_sel_;
  }
  for (std::size_t c = 0; c < n; ++c) {
    if (winding_[c] == winding) continue;
    const double d = resolved[c];
    if (d * best_d >= 0 && std::fabs(d) < std::fabs(best_d)) {
      best = &scratch_[c];
      best_d = d;
    }
  }
  if (best_d == resolve(shape_sel_)) return shape_sel_;
  return *best;
}

void DistanceFinder::multi(Vector2 p, double out[3]) {
  select(p, 7);
  const Selection& s = combine([](const Selection& sel) {
    const double a = sel.distance[0], b = sel.distance[1], c = sel.distance[2];
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  });
  out[0] = s.distance[0];
  out[1] = s.distance[1];
  out[2] = s.distance[2];
}

void DistanceFinder::multi_path(const Vector2* points, std::size_t count, double (*out)[3]) {
  ++path_count_;
  path_ = points;
  path_size_ = count;
  for (std::size_t j = 0; j < count; ++j) {
    path_index_ = j;
    multi(points[j], out[j]);
  }
  path_ = nullptr;
}

double DistanceFinder::single(Vector2 p) {
  select(p, kAllEdgesBit);
  return combine([](const Selection& sel) { return sel.distance[kAllEdges]; }).distance[kAllEdges];
}

}  // namespace kd_msdf::detail
