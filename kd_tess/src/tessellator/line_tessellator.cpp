#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/sweep_error.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "sweep_steps.hpp"

namespace kd_tess {

namespace {

constexpr kd::log::Target log{"kd_tess::tessellator::line_tessellator"};
constexpr std::uint8_t kLeftKind = 0;
constexpr std::uint8_t kRightKind = 1;
constexpr std::uint8_t kNeither = 2;
using sweep_steps::kInf;

using sweep_steps::adjacent;
using sweep_steps::for_each_member;
using sweep_steps::leftmost;
using sweep_steps::listed;
using sweep_steps::repair_adjacency;
using sweep_steps::right_of;
using sweep_steps::x_at;

inline bool is_free(const LineSweep& s, std::uint64_t e) { return s.edge_shape[e] == kNone; }

// Edges ending at t leave the active list, or hand their place to the next
// member of their group.
void end_edges(LineSweep& s, std::size_t& end_cursor, Scalar t) {
  sweep_steps::end_edges(s, end_cursor, t, [](std::uint64_t, std::uint64_t) {});
}

// Crossings met exactly at this height in the beam below, and those left
// unhandled there, only exchange places; the classification pass then reads
// the new order.
void deferred_swaps(LineSweep& s) {
  for (; s.crossing_cursor < s.crossings.size(); ++s.crossing_cursor) {
    if (!listed(s, s.crossings[s.crossing_cursor])) continue;
    if (!repair_adjacency(s, s.crossing_cursor)) break;
    const Crossing& c = s.crossings[s.crossing_cursor];
    s.active.swap(c.left, c.right);
  }
  s.crossings.clear();
  s.crossing_cursor = 0;
}


// Edges starting at t are placed into the active list by (x, slope); a
// horizontal edge never is, and only a free one leaves a span to draw.
void start_edges(LineSweep& s, std::size_t& start_cursor, Scalar t) {
  sweep_steps::start_edges(s, start_cursor, t, [&](std::uint64_t e) { return is_free(s, e); });
}

// Adds the member's shape answer to the running inside count.
inline void account(LineSweep& s, std::uint64_t m, std::int32_t& inside) {
  Shape& sh = s.shapes[s.edge_shape[m]];
  s.edge_winding[m] = sh.winding;
  std::uint8_t ans = sh.inside(sh.winding) ? 1 : 0;
  inside += std::int32_t(ans) - std::int32_t(sh.was_inside);
  sh.was_inside = ans;
}

// With no clip shape at all the whole plane is the region, so the region
// already holds left of every edge.
inline bool region_at_far_left(const LineSweep& s) { return s.clip_total == 0; }

// Windings, inside counts and boundary kinds left to right.
void classify(LineSweep& s) {
  std::int32_t inside = 0;
  bool inside_left = region_at_far_left(s);
  for (std::uint64_t e = leftmost(s); e != kNone; e = right_of(s, e)) {
    if (s.group_next[e] == e) {
      if (is_free(s, e)) {
        s.carries_line[e] = 1;
      } else {
        s.shapes[s.edge_shape[e]].winding += s.edge_direction[e];
        account(s, e, inside);
        s.carries_line[e] = 0;
      }
    } else {
      std::uint8_t carries = 0;
      for_each_member(s, e, [&](std::uint64_t m) {
        if (!is_free(s, m)) s.shapes[s.edge_shape[m]].winding += s.edge_direction[m];
      });
      for_each_member(s, e, [&](std::uint64_t m) {
        if (is_free(s, m))
          carries = 1;
        else
          account(s, m, inside);
      });
      s.carries_line[e] = carries;
    }
    s.inside_count[e] = inside;
    const bool inside_right = inside == s.clip_total;
    std::uint8_t kind = kNeither;
    if (inside_right && !inside_left) kind = kLeftKind;
    if (inside_left && !inside_right) kind = kRightKind;
    s.edge_kind[e] = kind;
    inside_left = inside_right;
  }
}

inline void append_index(std::vector<std::uint64_t>& line, std::uint64_t i) {
  if (line.back() != i) line.push_back(i);
}

// Joins the lines of the beam above the line y = t to the edges of the beam
// below it, and writes the pieces of horizontal free segments on it.
void line_walk(LineSweep& s, Scalar t) {
  auto& points = s.out.points;
  auto& lines = s.out.polylines;
  const auto& spans = s.horizontal_spans;
  bool below_left = region_at_far_left(s), below_right = below_left;
  bool above = region_at_far_left(s);
  std::uint64_t open_piece = kNone;
  bool written = false;
  Scalar last_x = 0;
  std::uint64_t last_index = kNone;
  auto write = [&](Scalar x) -> std::uint64_t {
    if (written && last_x == x) return last_index;
    points.push_back({x, t});
    written = true;
    last_x = x;
    last_index = points.size() - 1;
    return last_index;
  };

  std::uint64_t next_active = leftmost(s);
  std::size_t next_scan = 0, span = 0;
  bool span_right_next = false;  // the next span end is the right end of `span`
  const std::size_t scan_count = s.scan_edges.size();
  while (next_active != kNone || next_scan < scan_count || span < spans.size()) {
    std::uint64_t a = kNone, sc = kNone;
    Scalar x = 0;
    if (next_active != kNone && next_scan < scan_count) {
      const Scalar xa = s.edge_x[next_active], xs = s.edge_x[s.scan_edges[next_scan]];
      if (xa == xs) {
        a = next_active;
        sc = s.scan_edges[next_scan];
        x = xa;
      } else if (xs < xa) {
        sc = s.scan_edges[next_scan];
        x = xs;
      } else {
        a = next_active;  // also when a NaN makes the two incomparable
        x = xa;
      }
    } else if (next_active != kNone) {
      a = next_active;
      x = s.edge_x[a];
    } else if (next_scan < scan_count) {
      sc = s.scan_edges[next_scan];
      x = s.edge_x[sc];
    }
    const bool has_edge = a != kNone || sc != kNone;
    bool takes_span_end = false;
    if (span < spans.size()) {
      const Scalar sx = span_right_next ? spans[span].right : spans[span].left;
      if (!has_edge || sx < x) {
        a = sc = kNone;
        x = sx;
        takes_span_end = true;
      } else if (sx == x) {
        takes_span_end = true;
      }
    }
    if (a != kNone) next_active = right_of(s, a);
    if (sc != kNone) ++next_scan;
    const bool on_span = span < spans.size() && !(x < spans[span].left);
    const bool at_right_end = takes_span_end && span_right_next;
    if (takes_span_end) {
      if (span_right_next) ++span;
      span_right_next = !span_right_next;
    }

    below_right = below_left;
    if (a != kNone) {
      if (s.edge_kind[a] == kLeftKind) below_right = true;
      if (s.edge_kind[a] == kRightKind) below_right = false;
    }
    if (sc != kNone) {
      if (s.prev_edge_kind[sc] == kLeftKind) above = true;
      if (s.prev_edge_kind[sc] == kRightKind) above = false;
    }
    const bool in_region = below_left || below_right;
    if (sc != kNone && s.prev_edge_line[sc] != kNone) {
      const std::uint64_t p = s.prev_edge_line[sc];
      if (in_region && a != kNone && s.carries_line[a]) {
        s.edge_line[a] = p;
        // The same edge, or a collinear one going on: the line passes straight.
        if (s.edge_slope[sc] != s.edge_slope[a]) append_index(lines[p], write(x));
      } else {
        append_index(lines[p], write(x));
        if (a != kNone) s.edge_line[a] = kNone;
      }
    } else if (a != kNone) {
      if (in_region && s.carries_line[a])
        s.edge_line[a] = new_index_list(lines, write(x));
      else
        s.edge_line[a] = kNone;
    }
    below_left = below_right;

    if (on_span) {
      const bool cover = below_right || above;
      if (open_piece == kNone) {
        // A piece opened at the span's right end would close on itself.
        if (cover && !at_right_end) open_piece = write(x);
      } else if (!cover || at_right_end) {
        const std::uint64_t end = write(x);
        if (end != open_piece) lines.push_back({open_piece, end});
        open_piece = kNone;
      }
    }
  }
}

// An insertion sort by x at h finds every pair that changes order in the beam.
void find_crossings(LineSweep& s, Scalar t, Scalar h) {
  sweep_steps::find_crossings(s, t, h, [&](std::uint64_t m) { return s.edge_x_next[m]; });
}

// Per shape, gathers the directions of a group's members in the winding field.
void gather(LineSweep& s, std::uint64_t e) {
  for_each_member(s, e, [&](std::uint64_t m) {
    if (!is_free(s, m)) s.shapes[s.edge_shape[m]].winding += s.edge_direction[m];
  });
}
void clear_pending(LineSweep& s, std::uint64_t e) {
  for_each_member(s, e, [&](std::uint64_t m) {
    if (!is_free(s, m)) s.shapes[s.edge_shape[m]].winding = 0;
  });
}

// One crossing event between neighbours L (left) and R at (x, y).
void handle_crossing(LineSweep& s, std::uint64_t l, std::uint64_t r, Scalar x, Scalar y) {
  const bool old_inside = s.inside_count[l] == s.clip_total;
  s.active.swap(l, r);

  // L's members now see the region right of both, R's the new middle.
  gather(s, r);
  for_each_member(s, l, [&](std::uint64_t m) {
    if (!is_free(s, m)) s.edge_winding[m] += s.shapes[s.edge_shape[m]].winding;
  });
  clear_pending(s, r);
  gather(s, l);
  for_each_member(s, r, [&](std::uint64_t m) {
    if (!is_free(s, m)) s.edge_winding[m] -= s.shapes[s.edge_shape[m]].winding;
  });
  std::int32_t inside = s.inside_count[r];
  s.inside_count[l] = inside;
  for_each_member(s, l, [&](std::uint64_t m) {
    if (is_free(s, m)) return;
    Shape& sh = s.shapes[s.edge_shape[m]];
    if (sh.winding == 0) return;  // no pending change, or the shape was met already
    const std::int32_t w_right = s.edge_winding[m];
    inside += std::int32_t(sh.inside(w_right - sh.winding)) - std::int32_t(sh.inside(w_right));
    sh.winding = 0;
  });
  clear_pending(s, l);
  s.inside_count[r] = inside;
  const bool new_inside = inside == s.clip_total;

  auto& points = s.out.points;
  auto& lines = s.out.polylines;
  auto write = [&]() -> std::uint64_t {
    if (!points.empty() && points.back().x == x && points.back().y == y) return points.size() - 1;
    points.push_back({x, y});
    return points.size() - 1;
  };
  auto end_line = [&](std::uint64_t e) {
    if (s.edge_line[e] == kNone) return;
    append_index(lines[s.edge_line[e]], write());
    s.edge_line[e] = kNone;
  };
  auto start_line = [&](std::uint64_t e) {
    if (!s.carries_line[e]) {
      s.edge_line[e] = kNone;
    } else if (s.edge_line[e] == kNone) {
      s.edge_line[e] = new_index_list(lines, write());
    }
  };
  // The boundary moves from `from` to `to`: its line goes on along `to` when
  // `to` carries one, else it ends here.
  auto hand_over = [&](std::uint64_t from, std::uint64_t to) {
    const std::uint64_t p = s.edge_line[from];
    if (p == kNone) {
      start_line(to);
      return;
    }
    append_index(lines[p], write());
    s.edge_line[from] = kNone;
    if (s.carries_line[to] && s.edge_line[to] == kNone) s.edge_line[to] = p;
  };

  std::uint8_t& lk = s.edge_kind[l];
  std::uint8_t& rk = s.edge_kind[r];
  const std::uint8_t lw = lk, rw = rk;
  if (lw == kLeftKind && rw == kLeftKind)
    KD_SWEEP_ASSERT(false, "internal error: entered unreachable code: a left-left intersection should be impossible");
  if (lw == kRightKind && rw == kRightKind)
    KD_SWEEP_ASSERT(false, "internal error: entered unreachable code: a right-right intersection should be impossible");
  if (lw == kLeftKind && rw == kRightKind) {
    if (new_inside) {
      lk = kRightKind;
      rk = kLeftKind;
    } else {
      lk = rk = kNeither;
      end_line(l);
      end_line(r);
    }
  } else if (lw == kLeftKind && rw == kNeither) {
    if (new_inside) {
      lk = kNeither;
      rk = kLeftKind;
    } else {
      end_line(r);
    }
  } else if (lw == kRightKind && rw == kLeftKind) {
    if (new_inside) {
      lk = rk = kNeither;
    } else {
      lk = kLeftKind;
      rk = kRightKind;
    }
  } else if (lw == kRightKind && rw == kNeither) {
    if (new_inside) {
      start_line(r);
    } else {
      lk = kNeither;
      rk = kRightKind;
      hand_over(l, r);
    }
  } else if (lw == kNeither && rw == kLeftKind) {
    if (new_inside) {
      start_line(l);
    } else {
      lk = kLeftKind;
      rk = kNeither;
      hand_over(r, l);
    }
  } else if (lw == kNeither && rw == kRightKind) {
    if (new_inside) {
      lk = kRightKind;
      rk = kNeither;
    } else {
      end_line(l);
    }
  } else if (lw == kNeither && rw == kNeither) {
    if (new_inside && !old_inside) {
      lk = kRightKind;
      rk = kLeftKind;
      start_line(l);
      start_line(r);
    } else if (!new_inside && old_inside) {
      lk = kLeftKind;
      rk = kRightKind;
    }
  }
}

void handle_crossings(LineSweep& s, Scalar h) {
  sort_sweep_records(s.crossings);
  std::size_t& cursor = s.crossing_cursor;
  cursor = 0;
  while (cursor < s.crossings.size() && s.crossings[cursor].y < h) {
    if (!listed(s, s.crossings[cursor])) {
      ++cursor;
      continue;
    }
    if (!repair_adjacency(s, cursor)) return;  // the rest waits for the next height
    const Crossing c = s.crossings[cursor];
    std::uint64_t l = c.left, r = c.right;
    if (right_of(s, r) == l) std::swap(l, r);
    handle_crossing(s, l, r, c.x, c.y);
    ++cursor;
  }
}

}  // namespace

void alloc_line_sweep_arrays(LineSweep& s, std::size_t n) {
  alloc_sweep_columns(s, n);
  s.inside_count.assign(n, 0);
  s.edge_kind.assign(n, 0);
  s.prev_edge_kind.assign(n, 0);
  s.carries_line.assign(n, 0);
  s.edge_line.assign(n, kNone);
  s.prev_edge_line.assign(n, kNone);
  s.scan_edges.clear();
  s.scan_edges.reserve(n);
  s.out.points.clear();
  s.out.polylines.clear();
}

void prepare_line_sweep(LineSweep& s, const std::vector<Shape>& shapes, std::vector<Edge>& edges) {
  // Every shape of the line tessellator is a clip shape.
  thread_local std::vector<Edge> kept;
  std::span<Edge> swept;
  const std::size_t dropped = sweep_steps::drop_containing_rects(
      shapes, edges, [](const Edge& e) { return e.shape == kNone; }, [](std::size_t) { return true; }, kept, swept);
  sort_edges(swept);
  const std::size_t n = swept.size();
  alloc_line_sweep_arrays(s, n);
  fill_sweep_columns(s, shapes, swept);
  s.clip_total = static_cast<std::int32_t>(s.shapes.size() - dropped);
  // A huge input does not keep its copy's memory on the worker.
  if (kept.capacity() > (std::size_t{1} << 16)) std::vector<Edge>().swap(kept);
}

void sweep_lines(LineSweep& s) {
  const std::size_t n = s.edge_top.size();
  std::size_t start_cursor = 0, end_cursor = 0;
  auto next_height = [&](Scalar& h) {
    const bool has_start = start_cursor < n, has_end = end_cursor < n;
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
  // As in the solid sweep: every pass consumes the events at the least
  // height left, so there are at most 2n, and the crossings are budgeted.
  std::size_t passes = 0;
  for (;;) {
    KD_SWEEP_ASSERT(++passes <= 2 * n, "the sweep made more passes than its edges have ends");
    const Scalar t = h;
    s.horizontal_spans.clear();
    s.scan_edges.clear();
    std::swap(s.edge_x, s.edge_x_next);
    for (std::uint64_t e = leftmost(s); e != kNone; e = right_of(s, e)) {
      s.prev_edge_kind[e] = s.edge_kind[e];
      s.prev_edge_line[e] = s.edge_line[e];
      s.scan_edges.push_back(e);
    }
    end_edges(s, end_cursor, t);
    deferred_swaps(s);
    // A group whose list member ended here while another member goes on can
    // meet an edge exactly at this height without that meeting having been
    // found as a crossing, and rounding can leave pairs unswapped; the
    // starting edges are only placed right in an ordered list.
    sweep_steps::order_active_list(s);
    start_edges(s, start_cursor, t);
    sweep_steps::merge_spans(s);
    classify(s);
    line_walk(s, t);

    if (!next_height(h)) return;
    if (s.active.tail == kNone) continue;
    for (std::uint64_t e = leftmost(s); e != kNone; e = right_of(s, e)) s.edge_x_next[e] = x_at(s, e, h);
    find_crossings(s, t, h);
    if (!s.gave_up && !s.crossings.empty()) handle_crossings(s, h);
    if (s.gave_up) {
      // Part of the lines is not what was drawn either: none are kept.
      s.out.points.clear();
      s.out.polylines.clear();
      return;
    }
  }
}

LinePolylines clip_free_segments(const LineTessellator& tess) {
  std::vector<Edge> edges = tess.edges;
  LineSweep s;
  prepare_line_sweep(s, tess.shapes, edges);
  sweep_lines(s);
  return std::move(s.out);
}

// ---- chaining ---------------------------------------------------------------

PolylineRings new_polyline_rings(std::size_t n) {
  PolylineRings r;
  r.pred.resize(n);
  std::iota(r.pred.begin(), r.pred.end(), std::uint64_t{0});
  r.succ = r.pred;
  return r;
}

namespace {

// chain_polylines into storage that is kept from build to build.
void chain_polylines_into(const LinePolylines& in, ChainedPolylines& out) {
  const auto& lines = in.polylines;
  const std::size_t n = lines.size();
  out.rings.pred.resize(n);
  std::iota(out.rings.pred.begin(), out.rings.pred.end(), std::uint64_t{0});
  out.rings.succ.assign(out.rings.pred.begin(), out.rings.pred.end());
  out.head.assign(n, 0);
  out.reversed.assign(n, 0);
  auto& pred = out.rings.pred;
  auto& succ = out.rings.succ;
  auto& head = out.head;
  auto& reversed = out.reversed;

  enum : std::uint8_t { kNoEnd = 0, kStarts = 1, kEnds = 2 };
  struct End {
    std::uint8_t tag;
    std::uint64_t head;
  };
  // Which chained polyline starts or ends at each point.
  thread_local std::vector<End> table;
  table.assign(in.points.size(), End{kNoEnd, kNone});

  auto start_of = [&](std::uint64_t h) { return reversed[h] ? lines[h].back() : lines[h].front(); };
  auto end_of = [&](std::uint64_t h) {
    const std::uint64_t last = pred[h];
    return reversed[last] ? lines[last].front() : lines[last].back();
  };
  // Joins the ring of y behind the ring of x.
  auto join = [&](std::uint64_t x, std::uint64_t y) {
    const std::uint64_t p = pred[x], q = pred[y];
    succ[p] = y;
    succ[q] = x;
    pred[x] = q;
    pred[y] = p;
  };
  auto turn_around = [&](std::uint64_t h) {
    std::uint64_t m = h;
    do {
      const std::uint64_t next = succ[m];
      std::swap(pred[m], succ[m]);
      reversed[m] ^= 1;
      m = next;
    } while (m != h);
  };
  auto mark = [&](std::uint64_t h) {
    const std::uint64_t s = start_of(h), e = end_of(h);
    if (s == e) return;  // closed on itself
    table[s] = {kStarts, h};
    table[e] = {kEnds, h};
  };

  for (std::uint64_t k = 0; k < n; ++k) {
    const auto& line = lines[k];
    const std::uint64_t a = line.front(), z = line.back();
    if (line.size() < 2 || a == z) {
      head[k] = 1;  // a point or a loop: nothing to chain to
      continue;
    }
    const End ea = table[a], ez = table[z];
    table[a] = table[z] = End{kNoEnd, kNone};
    const std::uint64_t q = ea.head, p = ez.head;
    if (ea.tag == kNoEnd && ez.tag == kNoEnd) {
      head[k] = 1;
      mark(k);
    } else if (ea.tag == kNoEnd && ez.tag == kStarts) {
      join(k, p);
      head[k] = 1;
      head[p] = 0;
      mark(k);
    } else if (ea.tag == kNoEnd && ez.tag == kEnds) {
      reversed[k] = 1;
      join(p, k);
      mark(p);
    } else if (ea.tag == kStarts && ez.tag == kNoEnd) {
      reversed[k] = 1;
      join(k, q);
      head[k] = 1;
      head[q] = 0;
      mark(k);
    } else if (ea.tag == kEnds && ez.tag == kNoEnd) {
      join(q, k);
      mark(q);
    } else if (ea.tag == kEnds && ez.tag == kStarts) {
      join(q, k);
      if (p != q) {
        join(q, p);
        head[p] = 0;
        mark(q);
      }
    } else if (ea.tag == kStarts && ez.tag == kEnds) {
      reversed[k] = 1;
      join(p, k);
      if (p != q) {
        join(p, q);
        head[q] = 0;
        mark(p);
      }
    } else if (ea.tag == kStarts && ez.tag == kStarts) {
      if (p == q) {  // one polyline cannot start at two points; keep k apart
        head[k] = 1;
        mark(q);
        continue;
      }
      const std::uint64_t q_last = pred[q];
      turn_around(q);
      join(q_last, k);
      join(q_last, p);
      head[q] = 0;
      head[p] = 0;
      head[q_last] = 1;
      mark(q_last);
    } else {  // ends at both points
      if (p == q) {
        head[k] = 1;
        mark(q);
        continue;
      }
      const std::uint64_t p_last = pred[p];
      turn_around(p);
      join(q, k);
      join(q, p_last);
      head[p] = 0;
      mark(q);
    }
  }
}

}  // namespace

ChainedPolylines chain_polylines(const LinePolylines& in) {
  ChainedPolylines out;
  chain_polylines_into(in, out);
  return out;
}

std::optional<ColorMesh> build_line_mesh(LineTessellator& tess, const LineTessellator& clip,
                                         bool& free_segments, const MeshPaint& paint) {
  sweep_steps::RestartFromClip<LineTessellator> restart{tess, clip};
  if (!free_segments) return std::nullopt;
  free_segments = false;
  auto built = catch_sweep_failure([&] {
  return sweep_steps::with_sweep<LineSweep>(tess.edges.size(), [&](LineSweep& sweep) -> std::optional<ColorMesh> {
    prepare_line_sweep(sweep, tess.shapes, tess.edges);
    sweep_lines(sweep);
    if (sweep.gave_up) {
      log.warn("Gave up a line piece of {} edges: {}", tess.edges.size(), give_up_reason(sweep));
      return std::nullopt;
    }
    const LinePolylines& lines = sweep.out;
    if (lines.polylines.empty()) return std::nullopt;

    ColorMesh mesh;
    thread_local ChainedPolylines chained;
    chain_polylines_into(lines, chained);
    const std::size_t n = lines.polylines.size();
    std::size_t pairs = 0;
    for (const auto& line : lines.polylines) pairs += line.size() - 1;
    mesh.indices.reserve(2 * pairs);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (!chained.head[k]) continue;
      std::uint64_t m = k;
      std::size_t steps = 0;
      do {
        const auto& line = lines.polylines[m];
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
          mesh.indices.push_back(static_cast<std::uint32_t>(line[i]));
          mesh.indices.push_back(static_cast<std::uint32_t>(line[i + 1]));
        }
        m = chained.rings.succ[m];
        KD_SWEEP_ASSERT(++steps <= n, "a chained polyline does not return to its head");
      } while (m != k);
    }
    BBox bbox;
    mesh.vertices.resize(lines.points.size());
    const ColorVertex proto = make_color_vertex(0, 0, paint);
    for (std::size_t i = 0; i < lines.points.size(); ++i) {
      const Point p = lines.points[i];
      ColorVertex& v = mesh.vertices[i];
      v = proto;
      v.x = p.x;
      v.y = p.y;
      bbox.add(p.x, p.y);
    }
    if (mesh.vertices.empty() || mesh.indices.empty()) return std::nullopt;
    mesh.vertices.shrink_to_fit();
    mesh.indices.shrink_to_fit();
    mesh.layer = paint.layer;
    mesh.z = paint.z;
    mesh.bbox = bbox.to_array();
    mesh.color = {paint.r, paint.g, paint.b};
    mesh.alpha = paint.alpha;
    return mesh;
  });
  });
  if (!built) {
    log.warn("Dropped a line piece of {} edges: {}", tess.edges.size(), built.error().message);
    return std::nullopt;
  }
  return std::move(built).value();
}

}  // namespace kd_tess
