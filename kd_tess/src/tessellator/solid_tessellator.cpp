#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "kd_tess/sweep_error.hpp"
#include "kd_tess/tessellator/monotone_triangulation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "sweep_steps.hpp"

namespace kd_tess {

namespace {

constexpr kd::log::Target log{"kd_tess::tessellator::solid_tessellator"};
constexpr std::uint8_t kLeftSide = 0;
constexpr std::uint8_t kRightSide = kMonotoneRightSide;
constexpr std::uint8_t kNoSide = 2;
using sweep_steps::kInf;

using sweep_steps::for_each_member;
using sweep_steps::left_of;
using sweep_steps::leftmost;
using sweep_steps::right_of;
using sweep_steps::x_at;

using sweep_steps::rule_inside;

inline bool filled(const SolidSweep& s, std::int32_t content, std::int32_t clip) {
  return content != 0 && clip == s.clip_total;
}

// Step: edges ending at t leave the active list (or hand their place to a
// coincident member of their group, which takes over the boundary's state).
void end_edges(SolidSweep& s, std::size_t& end_cursor, Scalar t) {
  sweep_steps::end_edges(s, end_cursor, t, [&](std::uint64_t e, std::uint64_t m) {
    s.edge_side[m] = s.edge_side[e];
    s.edge_contour[m] = s.edge_contour[e];
    s.edge_winding[m] = s.edge_winding[e];
    s.content_count[m] = s.content_count[e];
    s.clip_count[m] = s.clip_count[e];
  });
}

// Step: edges starting at t are placed into the active list by (x, slope);
// every horizontal edge leaves a span on the line.
void start_edges(SolidSweep& s, std::size_t& start_cursor, Scalar t) {
  sweep_steps::start_edges(s, start_cursor, t, [](std::uint64_t) { return true; });
}

struct Bound {
  std::uint64_t edge;
  Scalar x;
  std::uint8_t side;
};

// Step: windings, counts and boundary sides left to right; the boundaries
// found are written to `bounds` in list order. False when their x positions
// are out of order.
bool fill_pass(SolidSweep& s, std::vector<Bound>& bounds) {
  bounds.clear();
  // Local copies of the columns: stores to the byte columns would otherwise
  // make the compiler reload every column pointer on each edge.
  const std::uint64_t* right = s.active_prev.data();
  const std::uint64_t* group_next = s.group_next.data();
  const std::uint64_t* edge_shape = s.edge_shape.data();
  const std::int8_t* direction = s.edge_direction.data();
  const Scalar* edge_x = s.edge_x.data();
  Shape* shapes = s.shapes.data();
  std::int32_t* winding = s.edge_winding.data();
  std::int32_t* content_count = s.content_count.data();
  std::int32_t* clip_count = s.clip_count.data();
  std::uint8_t* edge_side = s.edge_side.data();
  const std::int32_t clip_total = s.clip_total;
  auto account = [&](std::uint64_t m, std::int32_t& content, std::int32_t& clip) {
    Shape& sh = shapes[edge_shape[m]];
    winding[m] = sh.winding;
    std::uint8_t ans = rule_inside(sh.inside, sh.winding) ? 1 : 0;
    std::int32_t diff = std::int32_t(ans) - std::int32_t(sh.was_inside);
    if (sh.is_clip)
      clip += diff;
    else
      content += diff;
    sh.was_inside = ans;
  };
  std::int32_t content = 0, clip = 0;
  bool filled_left = false, ordered = true;
  for (std::uint64_t e = s.active.tail; e != kNone; e = right[e]) {
    if (group_next[e] == e) {
      shapes[edge_shape[e]].winding += direction[e];
      account(e, content, clip);
    } else {
      std::uint64_t m = e;
      do {
        shapes[edge_shape[m]].winding += direction[m];
        m = group_next[m];
      } while (m != e);
      do {
        account(m, content, clip);
        m = group_next[m];
      } while (m != e);
    }
    content_count[e] = content;
    clip_count[e] = clip;
    bool filled_right = content != 0 && clip == clip_total;
    std::uint8_t side = kNoSide;
    if (filled_right && !filled_left) side = kLeftSide;
    if (filled_left && !filled_right) side = kRightSide;
    edge_side[e] = side;
    if (side != kNoSide) {
      const Scalar x = edge_x[e];
      if (!bounds.empty() && !(bounds.back().x <= x)) ordered = false;
      bounds.push_back({e, x, side});
    }
    filled_left = filled_right;
  }
  return ordered;
}

// Step: boundaries that end, start or continue on the line y = t become
// contour operations. Boundaries are taken in clusters of connected positions
// (equal, or within one horizontal span), and each cluster is handled like a
// vertex: the filled region on its left (if any) continues from the first old
// boundary to the first new one, the region on its right from the last old to
// the last new one; filled wedges between inner old boundaries end there,
// those between inner new boundaries start there. When both outer regions are
// filled and one side has no boundary, the regions were one span below (it
// divides) or become one span above (they join).
struct Cluster {
  std::size_t i0, i, j0, j;
};

// Groups the old and new boundaries into clusters of connected positions.
// False when a cluster does not read as a vertex: left of it, filled below
// when an odd number of old boundaries came before it, above when an odd
// number of new ones did; and both sides must agree across it.
bool find_clusters(const SolidSweep& s, const std::vector<Bound>& olds, const std::vector<Bound>& news,
                   std::vector<Cluster>& out) {
  out.clear();
  bool paired = true;
  auto add = [&](std::size_t i0, std::size_t i, std::size_t j0, std::size_t j) {
    if (((i0 ^ j0) & 1) != 0 || (((i - i0) ^ (j - j0)) & 1) != 0) paired = false;
    out.push_back({i0, i, j0, j});
  };
  const auto& spans = s.horizontal_spans;
  std::size_t i = 0, j = 0, span = 0;
  if (spans.empty()) {
    // No horizontal edge on this line: only equal positions connect.
    const std::size_t no = olds.size(), nn = news.size();
    while (i < no || j < nn) {
      if (i < no && j < nn && olds[i].edge == news[j].edge && olds[i].x == news[j].x &&
          (i + 1 == no || !(olds[i + 1].x == olds[i].x)) && (j + 1 == nn || !(news[j + 1].x == news[j].x))) {
        // One edge alone at its position on both sides of the line.
        add(i, i + 1, j, j + 1);
        ++i;
        ++j;
        continue;
      }
      Scalar x;
      if (i < no && j < nn)
        x = olds[i].x < news[j].x ? olds[i].x : news[j].x;
      else
        x = i < no ? olds[i].x : news[j].x;
      const std::size_t i0 = i, j0 = j;
      while (i < no && olds[i].x == x) ++i;
      while (j < nn && news[j].x == x) ++j;
      if (i == i0 && j == j0) {
        if (i < no) ++i; else ++j;
      }
      add(i0, i, j0, j);
    }
    return paired;
  }
  auto span_of = [&](Scalar x) -> std::size_t {
    while (span < spans.size() && spans[span].right < x) ++span;
    if (span < spans.size() && spans[span].left <= x && x <= spans[span].right) return span;
    return kNone;
  };
  while (i < olds.size() || j < news.size()) {
    Scalar x;
    if (i < olds.size() && j < news.size())
      x = olds[i].x < news[j].x ? olds[i].x : news[j].x;
    else
      x = i < olds.size() ? olds[i].x : news[j].x;
    std::size_t k = span_of(x);
    auto connected = [&](Scalar y) {
      if (k != kNone) return spans[k].left <= y && y <= spans[k].right;
      return y == x;
    };
    const std::size_t i0 = i, j0 = j;
    while (i < olds.size() && connected(olds[i].x)) ++i;
    while (j < news.size() && connected(news[j].x)) ++j;
    if (i == i0 && j == j0) {
      // Only a NaN position connects to nothing, not even itself.
      if (i < olds.size()) ++i; else ++j;
    }
    add(i0, i, j0, j);
  }
  return paired;
}

// Rounding left the boundaries on this line out of step with the contours:
// every span below ends here and every span above starts afresh, which keeps
// all contours y-monotone and covers the same region.
void restart_pass(SolidSweep& s, const std::vector<Bound>& olds, const std::vector<Bound>& news, Scalar t) {
  ContourList& cs = s.contours;
  for (std::size_t k = 0; k < olds.size(); ++k) {
    if (olds[k].side != kLeftSide) continue;
    std::uint64_t c = s.prev_edge_contour[olds[k].edge];
    if (c >= cs.size()) continue;
    Scalar rx = k + 1 < olds.size() && olds[k + 1].side == kRightSide ? olds[k + 1].x : olds[k].x;
    close_contour(cs, c, olds[k].x, rx, t);
    // Links left behind would tie the old contours to the new ones.
    for (std::uint64_t d = c, steps = 0; d != kNone && steps <= cs.size(); ++steps) {
      std::uint64_t nx = cs[d].right;
      cs[d].left = cs[d].right = kNone;
      d = nx;
    }
  }
  for (std::size_t k = 0; k + 1 < news.size(); k += 2) {
    std::uint64_t c = new_chain(cs, news[k].x, news[k + 1].x, t);
    s.edge_contour[news[k].edge] = c;
    s.edge_contour[news[k + 1].edge] = c;
  }
}

// `in_step`: the old and new boundaries each alternate and stand in x order,
// the old ones start with a left side, and every old left side has its contour.
void contour_pass(SolidSweep& s, const std::vector<Bound>& olds, const std::vector<Bound>& news,
                  bool in_step, Scalar t) {
  ContourList& cs = s.contours;
  thread_local std::vector<Cluster> clusters;
  const bool paired = find_clusters(s, olds, news, clusters);
  if (s.restart || !in_step || !paired) {
    s.restart = false;
    restart_pass(s, olds, news, t);
    return;
  }
  std::uint64_t last_left = kNone;  // the newest new left boundary passed
  auto continue_left = [&](const Bound& o, const Bound& nb) {
    std::uint64_t c = s.prev_edge_contour[o.edge];
    const bool straight = o.x == nb.x && s.edge_slope[o.edge] == s.edge_slope[nb.edge];
    if (o.edge != nb.edge && !straight) {
      c = append_along_chain(cs, c, o.x, t);
      if (nb.x != o.x) c = append_along_chain(cs, c, nb.x, t);
    }
    s.edge_contour[nb.edge] = c;
    last_left = nb.edge;
  };
  auto continue_right = [&](const Bound& o, const Bound& nb, std::uint64_t left) {
    KD_SWEEP_ASSERT(left != kNone, "a right boundary continues with no span on its left");
    std::uint64_t c = s.edge_contour[left];
    const bool straight = o.x == nb.x && s.edge_slope[o.edge] == s.edge_slope[nb.edge];
    if (o.edge != nb.edge && !straight) {
      append_to_chain_and_close(cs, c, o.x, t);
      if (nb.x != o.x) append_to_chain_and_close(cs, c, nb.x, t);
    }
    s.edge_contour[nb.edge] = c;
  };
  for (const Cluster& cl : clusters) {
    const std::size_t i0 = cl.i0, i = cl.i, j0 = cl.j0, j = cl.j;
    const std::size_t p = i - i0, q = j - j0;
    if (p == 1 && q == 1 && olds[i0].edge == news[j0].edge) {
      // The common case: one boundary goes on through the line untouched.
      const std::uint64_t e = news[j0].edge;
      if (olds[i0].side == kRightSide) {
        KD_SWEEP_ASSERT(last_left != kNone, "a right boundary continues with no span on its left");
        s.edge_contour[e] = s.edge_contour[last_left];
      } else {
        s.edge_contour[e] = s.prev_edge_contour[e];
        last_left = e;
      }
      continue;
    }
    // The filled state left and right of the cluster, seen from either side.
    const bool f = p > 0 ? olds[i0].side == kRightSide : (q > 0 && news[j0].side == kRightSide);
    const bool g = p > 0 ? olds[i - 1].side == kLeftSide : (q > 0 && news[j - 1].side == kLeftSide);
    KD_SWEEP_ASSERT(p >= std::size_t(f) + std::size_t(g) || p == 0, "sweep boundaries out of order");
    KD_SWEEP_ASSERT(q >= std::size_t(f) + std::size_t(g) || q == 0, "sweep boundaries out of order");
    const std::uint64_t left_before = last_left;
    std::size_t oi = i0, oe = i, ni = j0, ne = j;  // inner ranges
    std::uint64_t right_region = kNone;          // contour continuing on the right, when decided here
    if (f && g && p == 0 && q > 0) {
      // One span below becomes two (or more) above.
      KD_SWEEP_ASSERT(left_before != kNone, "a gap opens with no span on its left");
      Scalar xa = news[j0].x, xb = news[j - 1].x;
      if (scalar_cmp(xb, xa) < 0) std::swap(xa, xb);
      auto [first, second] = divide_contour(cs, s.edge_contour[left_before], xa, xb, t);
      s.edge_contour[left_before] = first;
      s.edge_contour[news[j0].edge] = first;
      right_region = second;
      ++ni;
      --ne;
    } else if (f && g && q == 0 && p > 0) {
      // Two spans below meet and go on as one.
      KD_SWEEP_ASSERT(left_before != kNone, "a gap ends with no span on its left");
      join_contours(cs, s.edge_contour[left_before], s.prev_edge_contour[olds[i - 1].edge],
                    olds[i0].x, olds[i - 1].x, t);
      ++oi;
      --oe;
    } else {
      if (f && p > 0 && q > 0) {
        continue_right(olds[i0], news[j0], left_before);
        ++oi;
        ++ni;
      }
      if (g && p > 0 && q > 0) {
        --oe;
        --ne;
      }
    }
    // Inner wedges: filled spans that end or start within the cluster.
    KD_SWEEP_ASSERT((oe - oi) % 2 == 0 && (ne - ni) % 2 == 0, "sweep boundaries do not pair up");
    for (std::size_t u = oi; u + 1 < oe; u += 2)
      close_contour(cs, s.prev_edge_contour[olds[u].edge], olds[u].x, olds[u + 1].x, t);
    for (std::size_t u = ni; u + 1 < ne; u += 2) {
      std::uint64_t c = new_chain(cs, news[u].x, news[u + 1].x, t);
      s.edge_contour[news[u].edge] = c;
      s.edge_contour[news[u + 1].edge] = c;
      last_left = news[u].edge;
    }
    // The region on the right.
    if (right_region != kNone) {
      s.edge_contour[news[j - 1].edge] = right_region;
      last_left = news[j - 1].edge;
    } else if (g && p > 0 && q > 0) {
      continue_left(olds[i - 1], news[j - 1]);
    }
  }
}

// The contour of the span that right boundary e closes: its left boundary's.
std::uint64_t span_contour(const SolidSweep& s, std::uint64_t e) {
  for (std::uint64_t a = left_of(s, e); a != kNone; a = left_of(s, a)) {
    if (s.edge_side[a] == kLeftSide) return s.edge_contour[a];
    if (s.edge_side[a] == kRightSide) break;
  }
  return kNone;  // out of step: the caller gives the event up
}

// Per shape, gathers the directions of a group's members in the winding field.
void gather(SolidSweep& s, std::uint64_t e, int sign) {
  for_each_member(s, e, [&](std::uint64_t m) { s.shapes[s.edge_shape[m]].winding += sign * s.edge_direction[m]; });
}
void clear_pending(SolidSweep& s, std::uint64_t e) {
  for_each_member(s, e, [&](std::uint64_t m) { s.shapes[s.edge_shape[m]].winding = 0; });
}

// Step: one crossing event between neighbours L (left) and R.
void handle_crossing(SolidSweep& s, std::uint64_t l, std::uint64_t r, Scalar x, Scalar y) {
  ContourList& cs = s.contours;
  const bool old_filled = filled(s, s.content_count[l], s.clip_count[l]);
  // A span's contour is the one its left boundary holds; a right boundary
  // reads it from there, so joins and resolved links never leave it stale.
  if (s.edge_side[l] == kRightSide) s.edge_contour[l] = span_contour(s, l);
  if (s.edge_side[r] == kRightSide) s.edge_contour[r] = span_contour(s, r);
  s.active.swap(l, r);

  // Windings of the region right of each edge after the exchange.
  gather(s, r, 1);
  for_each_member(s, l, [&](std::uint64_t m) { s.edge_winding[m] += s.shapes[s.edge_shape[m]].winding; });
  clear_pending(s, r);
  gather(s, l, 1);
  for_each_member(s, r, [&](std::uint64_t m) { s.edge_winding[m] -= s.shapes[s.edge_shape[m]].winding; });
  // L now describes the region right of both: R's old counts.
  std::int32_t content = s.content_count[r], clip = s.clip_count[r];
  s.content_count[l] = content;
  s.clip_count[l] = clip;
  // R describes the new middle: the region right of both, less L's members.
  for_each_member(s, l, [&](std::uint64_t m) {
    Shape& sh = s.shapes[s.edge_shape[m]];
    if (sh.winding == 0) return;
    std::int32_t w_right = s.edge_winding[m];
    std::int32_t diff =
        std::int32_t(rule_inside(sh.inside, w_right - sh.winding)) - std::int32_t(rule_inside(sh.inside, w_right));
    if (sh.is_clip)
      clip += diff;
    else
      content += diff;
    sh.winding = 0;
  });
  clear_pending(s, l);
  s.content_count[r] = content;
  s.clip_count[r] = clip;
  const bool new_filled = filled(s, content, clip);

  std::uint8_t& ls = s.edge_side[l];
  std::uint8_t& rs = s.edge_side[r];
  std::uint64_t& lc = s.edge_contour[l];
  std::uint64_t& rc = s.edge_contour[r];
  const std::uint8_t lw = ls, rw = rs;
  // Sides that do not alternate, or a boundary without its contour, come only
  // from rounding of nearly coincident input; the contours are then rebuilt
  // at the next height instead of ending the program.
  const bool needs_l = lw != kNoSide, needs_r = rw != kNoSide;
  if ((lw == rw && lw != kNoSide) || (needs_l && lc >= cs.size()) || (needs_r && rc >= cs.size())) {
    s.restart = true;
    return;
  }
  if (lw == kLeftSide && rw == kRightSide) {
    close_contour(cs, lc, x, x, y);
    if (new_filled) {
      std::uint64_t c = new_chain(cs, x, x, y);
      ls = kRightSide;
      rs = kLeftSide;
      lc = rc = c;
    } else {
      ls = rs = kNoSide;
      lc = rc = kNone;
    }
  } else if (lw == kLeftSide && rw == kNoSide) {
    if (new_filled) {
      std::uint64_t c = append_along_chain(cs, lc, x, y);
      ls = kNoSide;
      rs = kLeftSide;
      lc = rc = c;
    } else {
      rc = kNone;
    }
  } else if (lw == kRightSide && rw == kNoSide) {
    if (new_filled) {
      rc = lc;
    } else {
      std::uint64_t c = append_vertex_to_chain(cs, lc, x, y);
      ls = kNoSide;
      rs = kRightSide;
      lc = kNone;
      rc = c;
    }
  } else if (lw == kRightSide && rw == kLeftSide) {
    if (new_filled) {
      join_contours(cs, lc, rc, x, x, y);
      ls = rs = kNoSide;
      rc = lc;
    } else {
      std::uint64_t first = append_vertex_to_chain(cs, lc, x, y);
      std::uint64_t second = append_along_chain(cs, rc, x, y);
      ls = kLeftSide;
      rs = kRightSide;
      lc = second;
      rc = first;
    }
  } else if (lw == kNoSide && rw == kLeftSide) {
    if (new_filled) {
      lc = rc;
    } else {
      std::uint64_t c = append_along_chain(cs, rc, x, y);
      ls = kLeftSide;
      lc = c;
      rs = kNoSide;
      rc = kNone;
    }
  } else if (lw == kNoSide && rw == kRightSide) {
    if (new_filled) {
      std::uint64_t c = append_vertex_to_chain(cs, rc, x, y);
      ls = kRightSide;
      rs = kNoSide;
      lc = rc = c;
    } else {
      lc = kNone;
    }
  } else if (lw == kNoSide && rw == kNoSide) {
    if (new_filled && !old_filled) {
      std::uint64_t c = new_chain(cs, x, x, y);
      ls = kRightSide;
      rs = kLeftSide;
      lc = rc = c;
    } else if (!new_filled && old_filled) {
      // A gap opens inside a filled span.
      std::uint64_t pl = left_of(s, r);
      while (pl != kNone && s.edge_side[pl] == kNoSide) pl = left_of(s, pl);
      std::uint64_t qr = right_of(s, l);
      while (qr != kNone && s.edge_side[qr] == kNoSide) qr = right_of(s, qr);
      if (pl == kNone || qr == kNone || s.edge_contour[pl] >= cs.size()) {
        s.restart = true;
        return;
      }
      auto [first, second] = divide_contour(cs, s.edge_contour[pl], x, x, y);
      rs = kRightSide;
      ls = kLeftSide;
      rc = first;
      s.edge_contour[pl] = first;
      lc = second;
      s.edge_contour[qr] = second;
    }
  }
}

// Step: every pair that changes order in the beam; x at h is stored on the
// way. True when two edges meet at the same x at h.
bool find_crossings(SolidSweep& s, Scalar t, Scalar h) {
  return sweep_steps::find_crossings(s, t, h, [&](std::uint64_t m) { return s.edge_x_next[m] = x_at(s, m, h); });
}

// The nearest boundary left (or right) of e in the active list, or kNone.
std::uint64_t boundary_left_of(const SolidSweep& s, std::uint64_t e) {
  for (std::uint64_t a = left_of(s, e); a != kNone; a = left_of(s, a))
    if (s.edge_side[a] != kNoSide) return a;
  return kNone;
}
std::uint64_t boundary_right_of(const SolidSweep& s, std::uint64_t e) {
  for (std::uint64_t a = right_of(s, e); a != kNone; a = right_of(s, a))
    if (s.edge_side[a] != kNoSide) return a;
  return kNone;
}

// A height where every edge that ends is continued by one that starts at
// the same point, of the same shape and direction (the vertices of a chain),
// after a beam with no crossings and no two edges at the same x. The list
// order, the windings, counts and sides are then those of the beam below
// with each continuing edge in the place of the one it continues, and the
// contour pass reduces to appending each vertex on its boundary's side; the
// steps below do exactly that. False, with nothing changed, when the height
// is not of that kind.
bool continue_vertices(SolidSweep& s, std::size_t& start_cursor, std::size_t& end_cursor, Scalar t) {
  constexpr std::size_t kMostPairs = 8;
  const std::size_t n = s.edge_top.size();
  std::size_t k = 0;
  while (end_cursor + k < n && s.edge_bottom[s.end_order[end_cursor + k]].y == t) {
    if (++k > kMostPairs) return false;
  }
  if (k == 0 || start_cursor + k > n) return false;
  if (start_cursor + k < n && s.edge_top[start_cursor + k].y == t) return false;
  const std::size_t n_contours = s.contours.size();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t e = s.end_order[end_cursor + i], f = start_cursor + i;
    if (s.edge_top[f].y != t || s.edge_slope[f] == kInf || s.edge_slope[e] == kInf) return false;
    if (!(s.edge_bottom[e].x == s.edge_top[f].x) || s.edge_shape[e] != s.edge_shape[f] ||
        s.edge_direction[e] != s.edge_direction[f])
      return false;
    if (!s.in_active_list[e] || s.group_next[e] != e) return false;
    const std::uint8_t side = s.edge_side[e];
    if (side == kLeftSide && s.edge_contour[e] >= n_contours) return false;
    if (side == kRightSide) {
      const std::uint64_t lb = boundary_left_of(s, e);
      if (lb == kNone || s.edge_side[lb] != kLeftSide || s.edge_contour[lb] >= n_contours) return false;
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t e = s.end_order[end_cursor + i], f = start_cursor + i;
    s.active.replace(e, f);
    s.in_active_list[f] = 1;
    s.in_active_list[e] = 0;
    s.edge_winding[f] = s.edge_winding[e];
    s.content_count[f] = s.content_count[e];
    s.clip_count[f] = s.clip_count[e];
    s.edge_side[f] = s.edge_side[e];
  }
  ContourList& cs = s.contours;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t e = s.end_order[end_cursor + i], f = start_cursor + i;
    const std::uint8_t side = s.edge_side[f];
    if (side == kNoSide) continue;
    const Scalar x = s.edge_top[f].x;
    const bool straight = s.edge_slope[e] == s.edge_slope[f];
    if (side == kLeftSide) {
      const std::uint64_t before = s.edge_contour[e];
      const std::uint64_t c = straight ? before : append_along_chain(cs, before, x, t);
      s.edge_contour[f] = c;
      if (c != before) {
        // The span's right boundary names the span's contour too.
        const std::uint64_t rb = boundary_right_of(s, f);
        if (rb != kNone) s.edge_contour[rb] = c;
      }
    } else {
      const std::uint64_t c = s.edge_contour[boundary_left_of(s, f)];
      if (!straight) append_to_chain_and_close(cs, c, x, t);
      s.edge_contour[f] = c;
    }
  }
  end_cursor += k;
  start_cursor += k;
  return true;
}

void handle_crossings(SolidSweep& s, Scalar h) {
  sort_sweep_records(s.crossings);
  std::size_t& cursor = s.crossing_cursor;
  cursor = 0;
  // Rounded crossing points of nearly concurrent edges can come out of the
  // order in which the edges actually pass each other; the events are then
  // written at non-decreasing heights, so every contour stays y-monotone.
  Scalar last_y = -kInf;
  while (cursor < s.crossings.size() && s.crossings[cursor].y < h) {
    const Crossing& rec = s.crossings[cursor];
    if (!s.in_active_list[rec.left] || !s.in_active_list[rec.right]) {
      ++cursor;
      continue;
    }
    if (!sweep_steps::repair_adjacency(s, cursor)) break;
    {
      const Crossing c = s.crossings[cursor];
      std::uint64_t l = c.left, r = c.right;
      if (right_of(s, r) == l) std::swap(l, r);
      Scalar y = c.y < last_y ? last_y : c.y;
      last_y = y;
      handle_crossing(s, l, r, c.x, y);
    }
    ++cursor;
  }
}

}  // namespace

void alloc_sweep_arrays(SolidSweep& s, std::size_t n) {
  alloc_sweep_columns(s, n);
  s.content_count.assign(n, 0);
  s.clip_count.assign(n, 0);
  s.edge_side.assign(n, 0);
  s.edge_contour.assign(n, kNone);
  s.prev_edge_contour.assign(n, kNone);
  s.restart = false;
  recycle_contours(s.contours);
}

void prepare_solid_sweep(SolidSweep& s, const std::vector<Shape>& shapes, std::vector<Edge>& edges) {
  thread_local std::vector<Edge> kept;
  std::span<Edge> swept;
  const std::size_t dropped = sweep_steps::drop_containing_rects(
      shapes, edges, [&](const Edge& e) { return e.shape < shapes.size() && !shapes[e.shape].is_clip; },
      [&](std::size_t k) { return shapes[k].is_clip != 0; }, kept, swept);
  sort_edges(swept);
  alloc_sweep_arrays(s, swept.size());
  fill_sweep_columns(s, shapes, swept);
  s.clip_total = 0;
  for (const Shape& sh : s.shapes) s.clip_total += sh.is_clip ? 1 : 0;
  s.clip_total -= std::int32_t(dropped);
  // A huge input does not keep its copy's memory on the worker.
  if (kept.capacity() > (std::size_t{1} << 16)) std::vector<Edge>().swap(kept);
}

void sweep_solid(SolidSweep& s) {
  const std::size_t n = s.edge_top.size();
  // Every pass takes the least height left among the edges' tops and bottoms
  // and consumes every event at it, so the loop makes at most 2n passes; the
  // crossings of a pass are bounded by the sweep's budget.
  std::size_t passes = 0;
  std::size_t start_cursor = 0, end_cursor = 0;
  auto next_height = [&](Scalar& h) {
    bool has_start = start_cursor < n, has_end = end_cursor < n;
    if (!has_start && !has_end) return false;
    if (has_start && has_end) {
      Scalar a = s.edge_top[start_cursor].y, b = s.edge_bottom[s.end_order[end_cursor]].y;
      h = scalar_cmp(a, b) <= 0 ? a : b;
    } else {
      h = has_start ? s.edge_top[start_cursor].y : s.edge_bottom[s.end_order[end_cursor]].y;
    }
    return true;
  };
  Scalar h;
  if (!next_height(h)) return;
  // Reused from sweep to sweep: a page runs thousands of small sweeps.
  thread_local std::vector<Bound> olds, news;
  bool plain_beam = false;  // the beam below had no crossing and no meeting at its top
  for (;;) {
    KD_SWEEP_ASSERT(++passes <= 2 * n, "the sweep made more passes than its edges have ends");
    const Scalar t = h;
    s.horizontal_spans.clear();
    std::swap(s.edge_x, s.edge_x_next);
    if (!(plain_beam && !s.restart && continue_vertices(s, start_cursor, end_cursor, t))) {
      // The boundaries as the beam below left them; nothing before the contour
      // pass moves the x of an edge already in the list.
      olds.clear();
      bool olds_in_step = true;
      {
        const std::uint64_t* right = s.active_prev.data();
        const std::uint64_t* contour = s.edge_contour.data();
        std::uint64_t* prev_contour = s.prev_edge_contour.data();
        const std::uint8_t* side = s.edge_side.data();
        const Scalar* edge_x = s.edge_x.data();
        const std::size_t n_contours = s.contours.size();
        for (std::uint64_t e = s.active.tail; e != kNone; e = right[e]) {
          prev_contour[e] = contour[e];
          const std::uint8_t sd = side[e];
          if (sd == kNoSide) continue;
          const Scalar x = edge_x[e];
          if (olds.empty() ? sd != kLeftSide : (sd == olds.back().side || !(olds.back().x <= x)))
            olds_in_step = false;
          if (sd == kLeftSide && contour[e] >= n_contours) olds_in_step = false;
          olds.push_back({e, x, sd});
        }
        if (olds.size() % 2) olds_in_step = false;
      }
      end_edges(s, end_cursor, t);
      // Edges that meet exactly at this height, crossings left over from the
      // beam below, and members that took the place of an ended group edge:
      // the list is put back in (x, slope) order before new edges are placed.
      sweep_steps::order_active_list(s);
      start_edges(s, start_cursor, t);
      sweep_steps::merge_spans(s);
      const bool news_in_order = fill_pass(s, news);
      contour_pass(s, olds, news, olds_in_step && news_in_order, t);
    }

    if (!next_height(h)) return;
    s.crossings.clear();
    s.crossing_cursor = 0;
    plain_beam = false;
    if (s.active.tail == kNone) continue;
    const bool ties = find_crossings(s, t, h);
    if (!s.gave_up && !s.crossings.empty()) handle_crossings(s, h);
    if (s.gave_up) {
      // Half a region is worse than none: nothing is filled.
      recycle_contours(s.contours);
      return;
    }
    plain_beam = !ties && s.crossings.empty();
  }
}

namespace {

decltype(auto) with_sweep(std::size_t n, auto&& f) { return sweep_steps::with_sweep<SolidSweep>(n, f); }

}  // namespace

bool clip_rects_hold(const std::vector<Shape>& shapes, const std::vector<Edge>& edges, Scalar x0, Scalar y0,
                     Scalar x1, Scalar y1) {
  if (!(x0 <= x1 && y0 <= y1)) return false;
  // Only the common few page and box clips; anything else takes the sweep.
  constexpr std::size_t kMost = 8;
  const std::size_t ns = shapes.size();
  if (ns > kMost || edges.size() != 4 * ns) return false;
  sweep_steps::ClipRect rects[kMost];
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].shape >= ns) return false;
    sweep_steps::ClipRect& r = rects[edges[i].shape];
    if (r.edges == 4) return false;
    r.index[r.edges++] = std::uint32_t(i);
  }
  for (std::size_t k = 0; k < ns; ++k) {
    Scalar rx0, ry0, rx1, ry1;
    if (!shapes[k].is_clip || !sweep_steps::rect_of(shapes[k], edges, rects[k], rx0, ry0, rx1, ry1)) return false;
    if (!(rx0 < x0 && x1 < rx1 && ry0 < y0 && y1 < ry1)) return false;
  }
  return true;
}

kd::Result<ContourList, SweepError> sweep_contours(const std::vector<Shape>& shapes, std::vector<Edge>& edges) {
  return catch_sweep_failure([&] {
    return with_sweep(edges.size(), [&](SolidSweep& s) {
      prepare_solid_sweep(s, shapes, edges);
      sweep_solid(s);
      return std::move(s.contours);
    });
  });
}

// ---- vertex map -------------------------------------------------------------

std::uint32_t VertexMap::hash(Scalar x, Scalar y) {
  std::uint32_t bx = std::bit_cast<std::uint32_t>(x), by = std::bit_cast<std::uint32_t>(y);
  // Bit 0 becomes bit 31: the bytes swap, then the bits inside each byte.
  std::uint32_t rev = __builtin_bswap32(by);
  rev = ((rev >> 1) & 0x55555555u) | ((rev & 0x55555555u) << 1);
  rev = ((rev >> 2) & 0x33333333u) | ((rev & 0x33333333u) << 2);
  rev = ((rev >> 4) & 0x0F0F0F0Fu) | ((rev & 0x0F0F0F0Fu) << 4);
  std::uint32_t h = rev ^ bx;
  if (by & 0x80000000u) h |= 0x80000000u;
  return h;
}

namespace {
std::size_t vertex_map_capacity(std::size_t room) {
  std::size_t cap = 16;
  while (cap < room * 2) cap <<= 1;
  KD_ASSERT(cap != 0, "vertex map capacity overflow");
  return cap;
}
}  // namespace

VertexMap::VertexMap(std::size_t room) {
  const std::size_t cap = vertex_map_capacity(room);
  slots_.assign(cap, Slot{0, 0, 0, 0});
  mask_ = cap - 1;
}

void VertexMap::reset(std::size_t room) {
  const std::size_t cap = vertex_map_capacity(room);
  count_ = 0;
  mask_ = cap - 1;
  if (slots_.size() < cap) {
    slots_.assign(cap, Slot{0, 0, 0, 0});
    stamp_ = 1;
    return;
  }
  next_stamp();
}

void VertexMap::next_stamp() {
  if (++stamp_ != 0) return;
  // After 2^32 resets every slot is marked free again once.
  for (Slot& sl : slots_) sl.stamp = 0;
  stamp_ = 1;
}

std::uint64_t VertexMap::find(Scalar x, Scalar y) const {
  // Spread the point hash over the table; its low bits alone cluster.
  for (std::size_t i = (hash(x, y) * 0x9E3779B1u) & mask_;; i = (i + 1) & mask_) {
    const Slot& sl = slots_[i];
    if (sl.stamp != stamp_) return kNone;
    if (sl.x == x && sl.y == y) return sl.value;
  }
}

void VertexMap::insert(Scalar x, Scalar y, std::uint32_t value) {
  if ((count_ + 1) * 2 > mask_ + 1) grow();
  for (std::size_t i = (hash(x, y) * 0x9E3779B1u) & mask_;; i = (i + 1) & mask_) {
    Slot& sl = slots_[i];
    if (sl.stamp != stamp_) {
      sl = Slot{x, y, value, stamp_};
      ++count_;
      return;
    }
    if (sl.x == x && sl.y == y) {
      sl.value = value;
      return;
    }
  }
}

std::uint32_t VertexMap::find_or_insert(Scalar x, Scalar y, std::uint32_t value) {
  for (std::size_t i = (hash(x, y) * 0x9E3779B1u) & mask_;; i = (i + 1) & mask_) {
    Slot& sl = slots_[i];
    if (sl.stamp != stamp_) {
      // The table grows exactly when insert would grow it.
      if ((count_ + 1) * 2 > mask_ + 1) {
        insert(x, y, value);
        return value;
      }
      sl = Slot{x, y, value, stamp_};
      ++count_;
      return value;
    }
    if (sl.x == x && sl.y == y) return sl.value;
  }
}

void VertexMap::grow() {
  const std::size_t cap = mask_ + 1;
  KD_ASSERT(cap < (std::size_t{1} << 40), "vertex map capacity overflow");
  std::vector<Slot> old;
  old.reserve(count_);
  for (std::size_t i = 0; i < cap; ++i)
    if (slots_[i].stamp == stamp_) old.push_back(slots_[i]);
  if (slots_.size() < cap * 2) slots_.resize(cap * 2, Slot{0, 0, 0, 0});
  next_stamp();
  mask_ = cap * 2 - 1;
  count_ = 0;
  for (const Slot& sl : old) insert(sl.x, sl.y, sl.value);
}

std::uint32_t ColorEmitter::emit(Scalar x, Scalar y) {
  std::uint64_t found = map.find(x, y);
  if (found != kNone) return static_cast<std::uint32_t>(found);
  std::uint32_t idx = static_cast<std::uint32_t>(vertices->size());
  map.insert(x, y, idx);
  bbox.add(x, y);
  vertices->push_back(make_color_vertex(x, y, paint));
  return idx;
}

// ---- triangulation ----------------------------------------------------------

void triangulate_contours(const ContourList& contours, const PointIndexFn& emit,
                          std::vector<std::uint32_t>& indices) {
  triangulate_monotone(contours, emit, indices);
}

void triangulate_contours(const ContourList& contours, ColorEmitter& em,
                          std::vector<std::uint32_t>& indices) {
  triangulate_monotone(contours, [&](Scalar x, Scalar y) { return em.emit(x, y); }, indices);
}

namespace {

// The colour mesh's vertex emitter: the colour bytes are converted once.
struct MeshEmitter {
  VertexMap& map;
  std::vector<ColorVertex>& vertices;
  ColorVertex proto;
  BBox bbox;
  std::uint32_t operator()(Scalar x, Scalar y) {
    const std::uint32_t idx = static_cast<std::uint32_t>(vertices.size());
    const std::uint32_t found = map.find_or_insert(x, y, idx);
    if (found != idx) return found;
    bbox.add(x, y);
    ColorVertex v = proto;
    v.x = x;
    v.y = y;
    vertices.push_back(v);
    return idx;
  }
};

// Scratch that outlives one build: sized by the largest small mesh so far.
constexpr std::size_t kReusedPoints = std::size_t{1} << 17;

template <class T>
void release_if_huge(std::vector<T>& v) {
  if (v.capacity() > kReusedPoints) std::vector<T>().swap(v);
}

}  // namespace

namespace {

// The content of `tess` as one closed ring of points in path order, when it is
// a single shape after an unchanged copy of `clip` and its edges chain up.
bool lone_content_ring(const SolidTessellator& tess, const SolidTessellator& clip, std::vector<Point>& ring) {
  const std::size_t k = clip.shapes.size(), ce = clip.edges.size();
  if (tess.shapes.size() != k + 1 || tess.shapes[k].is_clip || tess.edges.size() < ce + 3) return false;
  constexpr std::size_t kMostPoints = 512;
  const std::size_t m = tess.edges.size() - ce;
  if (m > kMostPoints) return false;
  for (std::size_t i = 0; i < ce; ++i)
    if (tess.edges[i].shape >= k) return false;
  ring.clear();
  Point end{};
  for (std::size_t i = ce; i < tess.edges.size(); ++i) {
    const Edge& e = tess.edges[i];
    if (e.shape != k) return false;
    const Point top{e.x_top, e.y_top}, bottom{e.x_bottom, e.y_bottom};
    const Point from = e.direction > 0 ? top : bottom, to = e.direction > 0 ? bottom : top;
    if (i > ce && !(from.x == end.x && from.y == end.y)) return false;
    ring.push_back(from);
    end = to;
  }
  return end.x == ring[0].x && end.y == ring[0].y;
}

// True when the ring is a convex polygon winding once: every turn the same
// way, and the path's vertical direction reversing exactly twice (a star
// turns one way too, but winds more than once).
bool convex_ring(std::span<const Point> ring) {
  const std::size_t m = ring.size();
  int turn = 0, reversals = 0, last_dy = 0;
  int first_dy = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const Point &a = ring[i], &b = ring[(i + 1) % m], &c = ring[(i + 2) % m];
    if (!std::isfinite(a.x) || !std::isfinite(a.y)) return false;
    const double cross = (double(b.x) - a.x) * (double(c.y) - b.y) - (double(b.y) - a.y) * (double(c.x) - b.x);
    const int t = cross > 0 ? 1 : cross < 0 ? -1 : 0;
    if (t == 0 || (turn != 0 && t != turn)) return false;
    turn = t;
    const int dy = b.y > a.y ? 1 : b.y < a.y ? -1 : 0;
    if (dy == 0) continue;
    if (first_dy == 0) first_dy = dy;
    if (last_dy != 0 && dy != last_dy) ++reversals;
    last_dy = dy;
  }
  if (last_dy != first_dy) ++reversals;
  return reversals == 2;
}

// A rule that fills a polygon winding once, whichever way it runs.
bool lone_fill_rule(WindingRule rule) {
  return sweep_steps::rule_inside(rule, 1) && sweep_steps::rule_inside(rule, -1) && !sweep_steps::rule_inside(rule, 0);
}

// The colour mesh of a sweep's contours for `n` input edges.
std::optional<ColorMesh> mesh_of_contours(const ContourList& contours, std::size_t n, const MeshPaint& paint) {
  thread_local VertexMap reused_map;
  thread_local std::vector<ColorVertex> vertices;
  thread_local std::vector<std::uint32_t> indices;
  VertexMap own_map(0);
  VertexMap& map = 2 * n > kReusedPoints ? own_map : reused_map;
  map.reset(2 * n);
  vertices.clear();
  indices.clear();
  vertices.reserve(2 * n);
  indices.reserve(3 * n);
  MeshEmitter em{map, vertices, make_color_vertex(0, 0, paint), BBox{}};
  triangulate_monotone(contours, em, indices);
  std::optional<ColorMesh> out;
  if (!indices.empty() && !vertices.empty()) {
    out.emplace();
    ColorMesh& mesh = *out;
    mesh.vertices.assign(vertices.begin(), vertices.end());
    mesh.indices.assign(indices.begin(), indices.end());
    mesh.layer = paint.layer;
    mesh.z = paint.z;
    mesh.bbox = em.bbox.to_array();
    mesh.color = {paint.r, paint.g, paint.b};
    mesh.alpha = paint.alpha;
  }
  release_if_huge(vertices);
  release_if_huge(indices);
  return out;
}

}  // namespace

bool convex_contour(std::span<const Point> ring, Contour& out) {
  const std::size_t m = ring.size();
  if (m < 3 || !convex_ring(ring)) return false;
  // The top and bottom vertices in the sweep's point order, y then x.
  auto above = [](const Point& a, const Point& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); };
  std::size_t top = 0, bottom = 0;
  for (std::size_t i = 1; i < m; ++i) {
    if (above(ring[i], ring[top])) top = i;
    if (above(ring[bottom], ring[i])) bottom = i;
  }
  const std::size_t next = (top + 1) % m, prev = (top + m - 1) % m;
  // Which way round the left chain runs from the top: along the top's
  // horizontal edge is the right chain, else the lesser slope is the left.
  int left_step;
  if (ring[next].y == ring[top].y) {
    left_step = -1;
  } else if (ring[prev].y == ring[top].y) {
    left_step = 1;
  } else {
    const double sn = (double(ring[next].x) - ring[top].x) / (double(ring[next].y) - ring[top].y);
    const double sp = (double(ring[prev].x) - ring[top].x) / (double(ring[prev].y) - ring[top].y);
    left_step = sn < sp ? 1 : -1;
  }
  auto step = [&](std::size_t i, int d) { return (i + m + std::size_t(d)) % m; };
  const Scalar y_top = ring[top].y, y_bottom = ring[bottom].y;
  // The right chain starts at the top edge's other end when the top is flat.
  std::size_t right_start = top;
  if (ring[step(top, -left_step)].y == y_top) right_start = step(top, -left_step);
  out.vertices.clear();
  out.left = out.right = kNone;
  out.vertices.push_back({ring[top].x, y_top, 0});
  if (right_start != top) out.vertices.push_back({ring[right_start].x, y_top, 1});
  // The inner vertices of both chains by height, the left one first at a tie.
  std::size_t l = step(top, left_step), r = step(right_start, -left_step);
  auto inner = [&](std::size_t i) { return ring[i].y != y_top && ring[i].y != y_bottom; };
  while (inner(l) || inner(r)) {
    if (inner(l) && (!inner(r) || ring[l].y <= ring[r].y)) {
      out.vertices.push_back({ring[l].x, ring[l].y, 0});
      l = step(l, left_step);
    } else {
      out.vertices.push_back({ring[r].x, ring[r].y, 1});
      r = step(r, -left_step);
    }
  }
  // The bottom span, as the sweep closes it.
  Scalar lx = ring[bottom].x, rx = ring[bottom].x;
  for (std::size_t i : {step(bottom, 1), step(bottom, -1)})
    if (ring[i].y == y_bottom) {
      lx = std::min(lx, ring[i].x);
      rx = std::max(rx, ring[i].x);
    }
  for (auto [x, side] : {std::pair{lx, std::uint8_t{0}}, std::pair{rx, std::uint8_t{1}}}) {
    const ContourVertex& last = out.vertices.back();
    if (!(last.x == x && last.y == y_bottom)) out.vertices.push_back({x, y_bottom, side});
  }
  return true;
}

bool unclipped_convex_contour(const Tessellator& clip, std::span<const Point> ring, Contour& out) {
  if (!convex_contour(ring, out)) return false;
  BBox box;
  for (const Point& p : ring) box.add(p.x, p.y);
  const std::array<float, 4> b = box.to_array();
  return clip_rects_hold(clip.shapes, clip.edges, b[0], b[1], b[2], b[3]);
}

std::optional<ColorMesh> build_solid_mesh(SolidTessellator& tess, const SolidTessellator& clip,
                                          const MeshPaint& paint) {
  sweep_steps::RestartFromClip<SolidTessellator> restart{tess, clip};
  if (tess.only_clip_shapes()) return std::nullopt;
  const std::size_t n = tess.edges.size();
  // A lone convex polygon that rectangular clips hold is its own region, and
  // its contour is known without a sweep. Most fills of documents are such
  // rectangles and dots, each built on its own.
  thread_local std::vector<Point> ring;
  thread_local ContourList lone(1);
  if (lone_content_ring(tess, clip, ring) && lone_fill_rule(tess.shapes.back().inside) &&
      unclipped_convex_contour(clip, ring, lone[0]))
    return mesh_of_contours(lone, n, paint);
  auto built = catch_sweep_failure([&] {
    return with_sweep(n, [&](SolidSweep& s) -> std::optional<ColorMesh> {
      prepare_solid_sweep(s, tess.shapes, tess.edges);
      sweep_solid(s);
      if (s.gave_up) {
        log.warn("Gave up a fill of {} edges: {}", n, give_up_reason(s));
        return std::nullopt;
      }
      return mesh_of_contours(s.contours, n, paint);
    });
  });
  if (!built) {
    log.warn("Dropped a fill of {} edges: {}", n, built.error().message);
    return std::nullopt;
  }
  return std::move(built).value();
}

}  // namespace kd_tess
