#include "kd_tess/tessellator/contours.hpp"
#include "kd_tess/sweep_error.hpp"

#include "kd/assert.hpp"

namespace kd_tess {

namespace {

// Vertex lists of earlier sweeps on this thread, handed to new contours so
// that the many small sweeps of a page do not allocate them afresh.
constexpr std::size_t kMostSpareLists = 256;
constexpr std::size_t kMostKeptVertices = 1024;

std::vector<std::vector<ContourVertex>>& spare_lists() {
  thread_local std::vector<std::vector<ContourVertex>> spare;
  return spare;
}

std::vector<ContourVertex> fresh_list() {
  auto& spare = spare_lists();
  if (spare.empty()) {
    std::vector<ContourVertex> v;
    v.reserve(4);
    return v;
  }
  std::vector<ContourVertex> v = std::move(spare.back());
  spare.pop_back();
  v.clear();
  return v;
}

}  // namespace

void recycle_contours(ContourList& cs) {
  auto& spare = spare_lists();
  for (Contour& c : cs) {
    if (spare.size() >= kMostSpareLists) break;
    if (c.vertices.capacity() != 0 && c.vertices.capacity() <= kMostKeptVertices)
      spare.push_back(std::move(c.vertices));
  }
  cs.clear();
}

std::uint64_t new_chain(std::vector<Contour>& contours, Scalar lx, Scalar rx, Scalar y) {
  Contour c;
  c.vertices = fresh_list();
  c.vertices.push_back({lx, y, 0});
  // A NaN makes the points differ, as plain equality says.
  if (!(lx == rx && y == y)) c.vertices.push_back({rx, y, 1});
  contours.push_back(std::move(c));
  return contours.size() - 1;
}

namespace {

constexpr std::uint8_t kLeft = 0;
constexpr std::uint8_t kRight = 1;

Contour& at(ContourList& cs, std::uint64_t i) {
  check_index(i, cs.size());
  return cs[i];
}

// Repeated points never reach the triangulation. A point already on the other
// chain is kept: where both chains pass through one point (a pinch), the
// chain that lost its entry would cut straight past the point.
void push_unless_equal(Contour& c, Scalar x, Scalar y, std::uint8_t side, bool any_side = false) {
  if (!c.vertices.empty()) {
    const ContourVertex& last = c.vertices.back();
    if (last.x == x && last.y == y && (any_side || last.side == side)) return;
  }
  c.vertices.push_back({x, y, side});
}

const ContourVertex* last_on_side(const Contour& c, std::uint8_t side) {
  for (auto it = c.vertices.rbegin(); it != c.vertices.rend(); ++it)
    if (it->side == side) return &*it;
  return nullptr;
}

std::uint64_t find_left_contour_index(ContourList& cs, std::uint64_t c) {
  std::size_t steps = 0;
  while (at(cs, c).left != kNone) {
    c = cs[c].left;
    KD_SWEEP_ASSERT(++steps < cs.size(), "Infinite loop detected in `find_left_contour_index`");
  }
  return c;
}

}  // namespace

void close_contour(ContourList& cs, std::uint64_t c, Scalar lx, Scalar rx, Scalar y) {
  // The contour ends here: one entry per point is enough.
  push_unless_equal(at(cs, c), lx, y, kLeft, true);
  push_unless_equal(cs[c], rx, y, kRight, true);
  std::size_t steps = 0;
  for (std::uint64_t d = cs[c].right; d != kNone; d = at(cs, d).right) {
    KD_SWEEP_ASSERT(++steps < cs.size() + 1, "Infinite loop detected in `close_contour`");
    push_unless_equal(at(cs, d), rx, y, kLeft, true);
  }
}

void append_to_chain_and_close(ContourList& cs, std::uint64_t c, Scalar x, Scalar y) {
  push_unless_equal(at(cs, c), x, y, kRight);
  std::size_t steps = 0;
  while (cs[c].right != kNone) {
    KD_SWEEP_ASSERT(++steps < cs.size() + 1, "Infinite loop detected in `close_contour`");
    std::uint64_t d = cs[c].right;
    cs[c].right = kNone;
    close_contour(cs, d, x, x, y);
    cs[d].left = kNone;
    c = d;
  }
}

std::uint64_t append_along_chain(ContourList& cs, std::uint64_t c, Scalar x, Scalar y) {
  std::size_t steps = 0;
  while (at(cs, c).right != kNone) {
    KD_SWEEP_ASSERT(++steps < cs.size() + 1, "Infinite loop detected in `close_contour`");
    push_unless_equal(cs[c], x, y, kLeft);
    std::uint64_t d = cs[c].right;
    cs[c].right = kNone;
    at(cs, d).left = kNone;
    c = d;
  }
  push_unless_equal(cs[c], x, y, kLeft);
  return c;
}

std::uint64_t append_vertex_to_chain(ContourList& cs, std::uint64_t c, Scalar x, Scalar y) {
  std::size_t steps = 0;
  while (at(cs, c).left != kNone) {
    KD_SWEEP_ASSERT(++steps < cs.size() + 1, "Infinite loop detected in `close_contour`");
    push_unless_equal(cs[c], x, y, kLeft);
    std::uint64_t d = cs[c].left;
    cs[c].left = kNone;
    at(cs, d).right = kNone;
    c = d;
  }
  // The span's right boundary is held by the left contour of a pending join;
  // its vertex must also end the contours linked on the right, or their
  // triangles would cut across this vertex.
  append_to_chain_and_close(cs, c, x, y);
  return c;
}

std::uint64_t join_contours(ContourList& cs, std::uint64_t a, std::uint64_t b, Scalar xa,
                            Scalar xb, Scalar y) {
  append_to_chain_and_close(cs, a, xa, y);
  if (xa != xb) push_unless_equal(cs[a], xb, y, kRight);
  std::uint64_t r = append_along_chain(cs, b, xb, y);
  cs[a].right = r;
  cs[r].left = a;
  return r;
}

std::pair<std::uint64_t, std::uint64_t> divide_contour(ContourList& cs, std::uint64_t c, Scalar xa,
                                                       Scalar xb, Scalar y) {
  std::uint64_t m = find_left_contour_index(cs, c);
  if (cs[m].right != kNone) {
    // A join is pending: the gap ends the left contour and the linked ones.
    std::uint64_t d = cs[m].right;
    cs[m].right = kNone;
    cs[m].left = kNone;
    push_unless_equal(cs[m], xa, y, kRight);
    std::size_t steps = 0;
    while (at(cs, d).right != kNone) {
      KD_SWEEP_ASSERT(++steps < cs.size() + 1, "Infinite loop detected in `find_left_contour_index`");
      std::uint64_t nxt = cs[d].right;
      cs[d].left = kNone;
      cs[d].right = kNone;
      push_unless_equal(cs[d], xa, y, kLeft);
      d = nxt;
    }
    cs[d].left = kNone;
    cs[d].right = kNone;
    const ContourVertex* f = last_on_side(cs[d], kLeft);
    KD_SWEEP_ASSERT(f != nullptr, "the contour should not be empty");
    if (xa != xb && y > f->y) push_unless_equal(cs[d], xa, y, kLeft);
    push_unless_equal(cs[d], xb, y, kLeft);
    return {m, d};
  }
  KD_SWEEP_ASSERT(!cs[m].vertices.empty(), "the contour should not be empty");
  const ContourVertex* rl = last_on_side(cs[m], kLeft);
  const ContourVertex* pr = last_on_side(cs[m], kRight);
  ContourVertex r = rl ? *rl : cs[m].vertices.front();
  ContourVertex p = pr ? *pr : cs[m].vertices.front();
  Contour fresh;
  fresh.vertices = fresh_list();
  if (p.y >= r.y) {
    // The right chain holds the most recent vertex: the diagonal runs from it.
    fresh.vertices.push_back({p.x, p.y, kRight});
    if (p.x != p.x || p.y != p.y) fresh.vertices.push_back({p.x, p.y, kLeft});
    if (xa != xb && y > p.y) push_unless_equal(fresh, xa, y, kLeft);
    push_unless_equal(fresh, xb, y, kLeft);
    push_unless_equal(cs[m], xa, y, kRight);
    cs.push_back(std::move(fresh));
    return {m, cs.size() - 1};
  }
  fresh.vertices.push_back({r.x, r.y, kLeft});
  if (r.x != r.x || r.y != r.y) fresh.vertices.push_back({r.x, r.y, kRight});
  if (xa != xb && y > r.y) push_unless_equal(fresh, xb, y, kRight);
  push_unless_equal(fresh, xa, y, kRight);
  push_unless_equal(cs[m], xb, y, kLeft);
  cs.push_back(std::move(fresh));
  return {cs.size() - 1, m};
}

}  // namespace kd_tess
