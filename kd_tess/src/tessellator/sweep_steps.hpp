#pragma once
// Steps shared by the solid and the line scanbeam sweeps. Each is a template
// over the sweep's state, which brings the same per-edge columns; where the
// two sweeps differ the caller passes a small hook.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "kd_tess/sweep_error.hpp"

#include "kd/assert.hpp"
#include "kd_tess/tessellator/shapes.hpp"

namespace kd_tess::sweep_steps {

inline constexpr Scalar kInf = std::numeric_limits<Scalar>::infinity();

// The two common rules tested inline; any other through its pointer.
inline bool rule_inside(WindingRule rule, std::int32_t w) {
  if (rule == inside_nonzero) return w != 0;
  if (rule == inside_even_odd) return (w & 1) != 0;
  return rule(w);
}

// The columns keep their room between the many small sweeps of a page; a
// huge sweep gets its own, so a worker does not hold its memory afterwards.
inline constexpr std::size_t kReusedEdges = std::size_t{1} << 16;

// Runs `f` with this thread's reused sweep state, or a state of its own for
// more than kReusedEdges edges.
template <class Sweep, class F>
decltype(auto) with_sweep(std::size_t n, F&& f) {
  if (n > kReusedEdges) {
    Sweep own;
    return f(own);
  }
  thread_local Sweep reused;
  return f(reused);
}

// On leaving a mesh build, whatever happened, the tessellator starts again
// from a copy of the clip in its own storage.
template <class T>
struct RestartFromClip {
  T& tess;
  const T& clip;
  ~RestartFromClip() {
    if (&tess == &clip) return;
    tess.shapes.assign(clip.shapes.begin(), clip.shapes.end());
    tess.edges.assign(clip.edges.begin(), clip.edges.end());
  }
};

// Up to four edges of one clip shape, and whether it had more.
struct ClipRect {
  std::uint32_t edges = 0;
  std::uint32_t index[4];
};

// True when the four edges of `r` bound one axis-aligned rectangle that the
// shape's rule fills: inside at the winding right of its left edge, outside
// at 0. Its bounds go to x0, y0, x1, y1.
inline bool rect_of(const Shape& sh, const std::vector<Edge>& edges, const ClipRect& r, Scalar& x0, Scalar& y0,
                    Scalar& x1, Scalar& y1) {
  if (r.edges != 4) return false;
  const Edge* v[2];
  const Edge* h[2];
  std::size_t nv = 0, nh = 0;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const Edge& e = edges[r.index[k]];
    if (e.slope == kInf && e.y_top == e.y_bottom) {
      if (nh == 2) return false;
      h[nh++] = &e;
    } else if (e.slope == 0 && e.x_top == e.x_bottom) {
      if (nv == 2) return false;
      v[nv++] = &e;
    } else {
      return false;
    }
  }
  if (v[1]->x_top < v[0]->x_top) std::swap(v[0], v[1]);
  if (h[1]->y_top < h[0]->y_top) std::swap(h[0], h[1]);
  x0 = v[0]->x_top;
  x1 = v[1]->x_top;
  y0 = v[0]->y_top;
  y1 = v[0]->y_bottom;
  if (!(x0 < x1 && y0 < y1) || v[1]->y_top != y0 || v[1]->y_bottom != y1) return false;
  if (h[0]->y_top != y0 || h[1]->y_top != y1) return false;
  for (const Edge* e : h)
    if (e->x_top != x0 || e->x_bottom != x1) return false;
  if (v[0]->direction + v[1]->direction != 0) return false;
  return rule_inside(sh.inside, v[0]->direction) && !rule_inside(sh.inside, 0);
}

// Clip shapes that are axis-aligned rectangles holding every content edge
// strictly inside are met wherever content is, so a sweep may leave their
// edges out and count them as met: the same output comes with fewer edges
// and heights (the page-bounds clip of every paint is such a rectangle).
// `is_content(edge)` tells content edges, `is_clip(shape index)` clip
// shapes. Returns the number of clip shapes left out; `swept` then views the
// other edges in their order: in place when the left-out edges lead the list
// (a clip's copy comes first in a tessellator), else copied into `kept`. A
// coordinate that is not a number keeps every shape.
template <class IsContent, class IsClip>
std::size_t drop_containing_rects(const std::vector<Shape>& shapes, std::vector<Edge>& edges, IsContent&& is_content,
                                  IsClip&& is_clip, std::vector<Edge>& kept, std::span<Edge>& swept) {
  swept = edges;
  const std::size_t ns = shapes.size();
  if (ns == 0 || edges.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
  std::size_t clips = 0;
  for (std::size_t k = 0; k < ns; ++k) clips += is_clip(k) ? 1 : 0;
  if (clips == 0) return 0;
  thread_local std::vector<ClipRect> rects;
  rects.assign(ns, ClipRect{});
  Scalar cx0 = kInf, cy0 = kInf, cx1 = -kInf, cy1 = -kInf;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    if (is_content(e)) {
      if (!(e.x_top == e.x_top && e.x_bottom == e.x_bottom && e.y_top == e.y_top && e.y_bottom == e.y_bottom))
        return 0;
      cx0 = std::min({cx0, e.x_top, e.x_bottom});
      cx1 = std::max({cx1, e.x_top, e.x_bottom});
      cy0 = std::min(cy0, e.y_top);
      cy1 = std::max(cy1, e.y_bottom);
      continue;
    }
    if (e.shape >= ns) return 0;
    ClipRect& r = rects[e.shape];
    if (r.edges < 4) r.index[r.edges] = std::uint32_t(i);
    if (r.edges < 5) ++r.edges;
  }
  std::size_t dropped = 0;
  for (std::size_t k = 0; k < ns; ++k) {
    ClipRect& r = rects[k];
    Scalar x0, y0, x1, y1;
    const bool drop = is_clip(k) && rect_of(shapes[k], edges, r, x0, y0, x1, y1) && x0 < cx0 && cx1 < x1 &&
                      y0 < cy0 && cy1 < y1;
    r.edges = drop ? 1 : 0;  // from here on: whether the shape is left out
    dropped += drop ? 1 : 0;
  }
  if (dropped == 0) return 0;
  auto left_out = [&](const Edge& e) { return !is_content(e) && rects[e.shape].edges != 0; };
  std::size_t lead = 0;
  while (lead < edges.size() && left_out(edges[lead])) ++lead;
  if (std::none_of(edges.begin() + std::ptrdiff_t(lead), edges.end(), left_out)) {
    swept = std::span<Edge>(edges).subspan(lead);
    return dropped;
  }
  kept.clear();
  for (const Edge& e : edges)
    if (!left_out(e)) kept.push_back(e);
  swept = kept;
  return dropped;
}

// The active list reads left to right from its tail along the prev links.
template <class S>
inline std::uint64_t leftmost(const S& s) {
  return s.active.tail;
}
template <class S>
inline std::uint64_t right_of(const S& s, std::uint64_t e) {
  return s.active_prev[e];
}
template <class S>
inline std::uint64_t left_of(const S& s, std::uint64_t e) {
  return s.active_next[e];
}

// x of an edge at height y, exact at its ends.
template <class S>
inline Scalar x_at(const S& s, std::uint64_t e, Scalar y) {
  if (s.edge_bottom[e].y == y) return s.edge_bottom[e].x;
  if (s.edge_top[e].y == y) return s.edge_top[e].x;
  return s.edge_top[e].x + (y - s.edge_top[e].y) * s.edge_slope[e];
}

template <class S, class F>
inline void for_each_member(const S& s, std::uint64_t e, F&& f) {
  std::uint64_t m = e;
  do {
    f(m);
    m = s.group_next[m];
  } while (m != e);
}

template <class S>
inline void unlink_from_group(S& s, std::uint64_t e) {
  std::uint64_t gp = s.group_prev[e], gn = s.group_next[e];
  s.group_next[gp] = gn;
  s.group_prev[gn] = gp;
  s.group_next[e] = e;
  s.group_prev[e] = e;
}

// Edges ending at t leave the active list, or hand their place to the next
// member of their group; `hand_over(e, m)` copies the sweep's own state of
// the edge e to its successor m.
template <class S, class HandOver>
inline void end_edges(S& s, std::size_t& end_cursor, Scalar t, HandOver&& hand_over) {
  const std::size_t n = s.end_order.size();
  while (end_cursor < n && s.edge_bottom[s.end_order[end_cursor]].y == t) {
    std::uint64_t e = s.end_order[end_cursor++];
    if (s.edge_slope[e] == kInf) continue;
    if (s.in_active_list[e]) {
      if (s.group_next[e] == e) {
        s.active.remove(e);
      } else {
        std::uint64_t m = s.group_next[e];
        s.active.replace(e, m);
        s.edge_x[m] = s.edge_x[e];
        hand_over(e, m);
        s.in_active_list[m] = 1;
      }
      s.in_active_list[e] = 0;
    }
    unlink_from_group(s, e);
  }
}

// Takes one unit of the sweep's crossing budget; false, with `gave_up` set,
// when none is left.
template <class S>
inline bool spend_crossing(S& s) {
  if (s.crossing_budget == 0) {
    s.gave_up = true;
    return false;
  }
  --s.crossing_budget;
  return true;
}

template <class S>
inline bool adjacent(const S& s, std::uint64_t a, std::uint64_t b) {
  return right_of(s, a) == b || right_of(s, b) == a;
}

template <class S>
inline bool listed(const S& s, const Crossing& c) {
  return s.in_active_list[c.left] && s.in_active_list[c.right];
}

// Makes the crossing at `cursor` (both of whose edges are listed) one between
// neighbours, moving the first later crossing of neighbours in front when
// needed. False when rounding left no such crossing: the rest of the beam's
// crossings are then given up, and the next height puts the list in order.
// Each crossing looked through costs one unit of the sweep's budget; false
// with `gave_up` set when it runs out.
template <class S>
inline bool repair_adjacency(S& s, std::size_t cursor) {
  if (adjacent(s, s.crossings[cursor].left, s.crossings[cursor].right)) return true;
  for (std::size_t k = cursor + 1; k < s.crossings.size(); ++k) {
    if (!spend_crossing(s)) return false;
    const Crossing& d = s.crossings[k];
    if (listed(s, d) && adjacent(s, d.left, d.right)) {
      std::swap(s.crossings[cursor], s.crossings[k]);
      return true;
    }
  }
  return false;
}

// Edges starting at t are placed into the active list by (x, slope). A
// horizontal edge never is; it leaves a span on the line when `keeps_span(e)`.
template <class S, class KeepsSpan>
inline void start_edges(S& s, std::size_t& start_cursor, Scalar t, KeepsSpan&& keeps_span) {
  const std::size_t n = s.edge_top.size();
  std::uint64_t walk = leftmost(s);
  while (start_cursor < n && s.edge_top[start_cursor].y == t) {
    std::uint64_t e = start_cursor++;
    if (s.edge_slope[e] == kInf) {
      if (keeps_span(e)) s.horizontal_spans.push_back({s.edge_top[e].x, s.edge_bottom[e].x});
      continue;
    }
    const Scalar x = s.edge_x[e], slope = s.edge_slope[e];
    std::uint64_t a = walk;
    bool placed = false;
    while (a != kNone) {
      int cx = scalar_cmp(s.edge_x[a], x);
      int cs = cx == 0 ? scalar_cmp(s.edge_slope[a], slope) : 0;
      if (cx > 0 || (cx == 0 && cs > 0)) {
        s.active.insert_after(e, a);  // immediately left of a
        s.in_active_list[e] = 1;
        walk = e;
        placed = true;
        break;
      }
      if (cx == 0 && cs == 0) {
        // Coincident with an active edge: joins its group, met last from it.
        std::uint64_t gp = s.group_prev[a];
        s.group_next[gp] = e;
        s.group_prev[e] = gp;
        s.group_next[e] = a;
        s.group_prev[a] = e;
        walk = a;
        placed = true;
        break;
      }
      a = right_of(s, a);
    }
    if (!placed) {
      s.active.insert_after(e, kNone);  // the right end
      s.in_active_list[e] = 1;
      walk = e;
    }
  }
}

// Puts the active list back in (x, slope) order by insertion, which costs a
// linear pass when nothing is out of place.
template <class S>
inline void order_active_list(S& s) {
  auto less = [&](std::uint64_t a, std::uint64_t b) {
    const int c = scalar_cmp(s.edge_x[a], s.edge_x[b]);
    return c < 0 || (c == 0 && scalar_cmp(s.edge_slope[a], s.edge_slope[b]) < 0);
  };
  std::uint64_t e = leftmost(s);
  while (e != kNone) {
    const std::uint64_t next = right_of(s, e);
    std::uint64_t a = left_of(s, e);
    if (a != kNone && less(e, a)) {
      // Walk left past every edge that orders after e, then relink e there.
      while (left_of(s, a) != kNone && less(e, left_of(s, a))) a = left_of(s, a);
      s.active.remove(e);
      s.active.insert_after(e, a);  // immediately left of a
    }
    e = next;
  }
}

// Sorts the horizontal spans of the line and merges those that touch.
template <class S>
inline void merge_spans(S& s) {
  auto& sp = s.horizontal_spans;
  if (sp.empty()) return;
  sort_horizontal_spans(sp);
  std::size_t out = 0;
  for (std::size_t i = 1; i < sp.size(); ++i) {
    if (sp[i].left <= sp[out].right) {
      sp[out].right = std::max(sp[out].right, sp[i].right);
    } else {
      sp[++out] = sp[i];
    }
  }
  sp.resize(out + 1);
}

inline Scalar below(Scalar h) {
  if (std::isnan(h) || h == -kInf) return h;
  return std::nextafter(h, -kInf);
}

// The crossing of a (left at t) and m inside the beam [t, h).
template <class S>
inline Crossing crossing_point(const S& s, std::uint64_t a, std::uint64_t m, Scalar t, Scalar h) {
  std::uint64_t r = a, o = m;
  if (std::fabs(s.edge_slope[m]) > std::fabs(s.edge_slope[a])) std::swap(r, o);
  const Point tr = s.edge_top[r], to = s.edge_top[o];
  Scalar d = ((tr.y - to.y) * s.edge_slope[o] + to.x - tr.x) / (s.edge_slope[r] - s.edge_slope[o]);
  Scalar y = tr.y + d, x;
  if (y >= h) {
    y = below(h);
    x = x_at(s, o, y);
  } else if (y < t) {
    y = t;
    x = x_at(s, o, t);
  } else {
    x = tr.x + s.edge_slope[r] * d;
  }
  KD_SWEEP_ASSERT(y != h, "assertion failed: vertex.y != scanbeam_high_y");
  return Crossing{x, y, a, m};
}

// An insertion sort by x at h finds every pair that changes order in the
// beam. `x_next(m)` gives the x of m at h; only edges left of m are compared
// with it, so a value it stores is ready in time. True when two edges meet
// at the same x at h (whether they cross there or not). Every crossing found
// costs one unit of the sweep's crossing budget and every edge looked at one
// of its work budget; when either runs out the search stops with `gave_up` set.
template <class S, class XNext>
inline bool find_crossings(S& s, Scalar t, Scalar h, XNext&& x_next) {
  bool ties = false;
  std::uint64_t head = kNone;
  for (std::uint64_t m = leftmost(s); m != kNone; m = right_of(s, m)) {
    if (s.work_budget == 0) {
      s.gave_up = true;
      return ties;
    }
    --s.work_budget;
    const Scalar xm = x_next(m);
    std::uint64_t before = kNone, a = head;
    while (a != kNone) {
      int c = scalar_cmp(s.edge_x_next[a], xm);
      if (c > 0) {
        if (!spend_crossing(s)) return ties;
        s.crossings.push_back(crossing_point(s, a, m, t, h));
      } else if (c == 0) {
        ties = true;
        if (s.edge_bottom[a].y > h && s.edge_bottom[m].y > h &&
            scalar_cmp(s.edge_slope[a], s.edge_slope[m]) > 0) {
          if (!spend_crossing(s)) return ties;
          s.crossings.push_back(Crossing{xm, h, a, m});
        }
      } else {
        break;
      }
      before = a;
      a = s.next_boundary[a];
    }
    s.next_boundary[m] = a;
    if (before == kNone)
      head = m;
    else
      s.next_boundary[before] = m;
  }
  return ties;
}

}  // namespace kd_tess::sweep_steps
