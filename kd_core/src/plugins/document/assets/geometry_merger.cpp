/*
 * Places rectangles and line sets into an ordered list of groups, using a tree of bounding boxes
 * to find the last group that a new item overlaps. The add calls other than `add_kind3` ask the
 * index for the last overlapping group, start the search just after it, and join the first group
 * of the same kind from there on, or open a new one at the end. Index entries refer to groups and
 * entries by position, so `groups` and the index must grow together and nothing may be reordered
 * or removed.
 */
#include "plugins/document/assets/geometry_merger.hpp"

#include <algorithm>
#include <cmath>

#include "kd/assert.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr size_t kMaxChildren = 16;
// An absolute bound on raw cross products, which scale with the lengths of both segments.
constexpr float kParallel = 1.1920929e-7f;

Rect normalised(const Rect& r) {
  return {std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
}

/// Strict on all four sides: touching rectangles do not overlap.
bool overlaps(const Rect& q, const Rect& n) { return q[2] > n[0] && q[3] > n[1] && q[0] < n[2] && q[1] < n[3]; }

// A NaN coordinate on either side yields to the other side's value: the check handles `x`, and
// `std::min` and `std::max` keep `x` when `y` is NaN. The inverted infinite envelope of an empty
// node is the neutral element.
Rect unite(const Rect& a, const Rect& b) {
  auto lo = [](float x, float y) { return std::isnan(x) ? y : std::min(x, y); };
  auto hi = [](float x, float y) { return std::isnan(x) ? y : std::max(x, y); };
  return {lo(a[0], b[0]), lo(a[1], b[1]), hi(a[2], b[2]), hi(a[3], b[3])};
}

float area(const Rect& r) { return std::max(0.0f, r[2] - r[0]) * std::max(0.0f, r[3] - r[1]); }

float cross(float ax, float ay, float bx, float by) { return ax * by - ay * bx; }

}  // namespace

struct MergeIndex::Node {
  bool leaf = true;
  Rect envelope{INFINITY, INFINITY, -INFINITY, -INFINITY};
  uint64_t max_group = 0;
  std::vector<Entry> entries;                 // leaves
  std::vector<std::unique_ptr<Node>> children;  // inner nodes

  // Rebuilds both summaries from the direct contents only, so children must be up to date first.
  void refresh() {
    envelope = {INFINITY, INFINITY, -INFINITY, -INFINITY};
    max_group = 0;
    if (leaf) {
      for (const Entry& e : entries) {
        envelope = unite(envelope, e.envelope);
        max_group = std::max(max_group, e.group);
      }
    } else {
      for (const auto& c : children) {
        envelope = unite(envelope, c->envelope);
        max_group = std::max(max_group, c->max_group);
      }
    }
  }
  size_t count() const { return leaf ? entries.size() : children.size(); }
};

MergeIndex::MergeIndex() : root_(std::make_unique<Node>()) {}
// These members are defined here because destroying the `unique_ptr` needs `Node` to be complete.
// A moved-from index has a null root and must be assigned to before it is used again.
MergeIndex::~MergeIndex() = default;
MergeIndex::MergeIndex(MergeIndex&&) noexcept = default;
MergeIndex& MergeIndex::operator=(MergeIndex&&) noexcept = default;

namespace {

/// Splits an overfull node in two halves along its longer axis.
std::unique_ptr<MergeIndex::Node> split(MergeIndex::Node& n) {
  auto right = std::make_unique<MergeIndex::Node>();
  right->leaf = n.leaf;
  // Relies on `insert_into` having widened the envelope to take in the new entry. The centres
  // below skip the division by two, which does not affect their order.
  bool by_x = (n.envelope[2] - n.envelope[0]) >= (n.envelope[3] - n.envelope[1]);
  auto centre = [by_x](const Rect& r) { return by_x ? r[0] + r[2] : r[1] + r[3]; };
  if (n.leaf) {
    std::sort(n.entries.begin(), n.entries.end(),
              [&](const auto& a, const auto& b) { return centre(a.envelope) < centre(b.envelope); });
    // An overfull node holds 17 items: 8 stay here and 9 move to the right node.
    size_t half = n.entries.size() / 2;
    right->entries.assign(n.entries.begin() + long(half), n.entries.end());
    n.entries.resize(half);
  } else {
    std::sort(n.children.begin(), n.children.end(),
              [&](const auto& a, const auto& b) { return centre(a->envelope) < centre(b->envelope); });
    size_t half = n.children.size() / 2;
    for (size_t i = half; i < n.children.size(); ++i) right->children.push_back(std::move(n.children[i]));
    n.children.resize(half);
  }
  // After losing half its items the node needs smaller summaries, and `unite` can only widen, so
  // they are recomputed.
  n.refresh();
  right->refresh();
  return right;
}

// Returns the new right sibling when the node had to split, which the caller must adopt, or null.
// The summaries on the path down are widened in place, which suffices because entries are only
// ever added.
std::unique_ptr<MergeIndex::Node> insert_into(MergeIndex::Node& n, const MergeIndex::Entry& e) {
  if (n.leaf) {
    n.entries.push_back(e);
  } else {
    // The child whose envelope grows least.
    size_t best = 0;
    float best_growth = INFINITY, best_area = INFINITY;
    for (size_t i = 0; i < n.children.size(); ++i) {
      float a = area(n.children[i]->envelope);
      float growth = area(unite(n.children[i]->envelope, e.envelope)) - a;
      // Equal growth, such as zero when several children already contain the entry, goes to the
      // smaller child.
      if (growth < best_growth || (growth == best_growth && a < best_area)) {
        best = i, best_growth = growth, best_area = a;
      }
    }
    if (auto extra = insert_into(*n.children[best], e)) n.children.push_back(std::move(extra));
  }
  n.envelope = unite(n.envelope, e.envelope);
  n.max_group = std::max(n.max_group, e.group);
  if (n.count() > kMaxChildren) return split(n);
  return nullptr;
}

void heap_push(std::vector<MergeIndex::HeapItem>& heap, MergeIndex::HeapItem item) {
  heap.push_back(item);
  std::push_heap(heap.begin(), heap.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
}

MergeIndex::HeapItem heap_pop(std::vector<MergeIndex::HeapItem>& heap) {
  std::pop_heap(heap.begin(), heap.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  MergeIndex::HeapItem top = heap.back();
  heap.pop_back();
  return top;
}

}  // namespace

void MergeIndex::insert(const Entry& raw) {
  Entry e = raw;
  e.envelope = normalised(e.envelope);
  if (auto extra = insert_into(*root_, e)) {
    // The tree gains height only here, by putting a new root above the two halves, so all leaves
    // stay at the same depth.
    auto top = std::make_unique<Node>();
    top->leaf = false;
    top->children.push_back(std::move(root_));
    top->children.push_back(std::move(extra));
    top->refresh();
    root_ = std::move(top);
  }
  ++count_;
}

uint64_t MergeIndex::first_from_top(const Rect& raw, const std::function<bool(const Entry&)>& accept,
                                    std::vector<HeapItem>& heap) const {
  heap.clear();
  Rect q = normalised(raw);
  if (count_ == 0 || !overlaps(q, root_->envelope)) return 0;
  // A node's key is the largest group below it, an upper bound for its entries. When an entry
  // reaches the top of the heap, no waiting subtree can hold a higher group, so the first accepted
  // entry is the answer.
  auto push_children = [&](const Node& n) {
    if (n.leaf) {
      for (size_t i = 0; i < n.entries.size(); ++i)
        if (overlaps(q, n.entries[i].envelope)) heap_push(heap, {n.entries[i].group, &n, int64_t(i)});
    } else {
      for (const auto& c : n.children)
        if (overlaps(q, c->envelope)) heap_push(heap, {c->max_group, c.get(), -1});
    }
  };
  push_children(*root_);
  while (!heap.empty()) {
    HeapItem top = heap_pop(heap);
    if (top.slot < 0) {
      push_children(*top.node);
      continue;
    }
    const Entry& e = top.node->entries[size_t(top.slot)];
    if (accept(e)) {
      heap.clear();
      // Adding one makes the result a start position: an overlap with group 4 gives 5, and 0
      // leaves all groups open.
      return e.group + 1;
    }
  }
  return 0;
}

// Needs a normalised rectangle. Each axis narrows the parameter range [t0, t1] still inside: for
// the rectangle 0, 0, 10, 10 and the segment (-10, 5) to (10, 5), x leaves [0.5, 1] and y keeps
// it. Touching an edge counts, unlike in `overlaps`.
bool segment_intersects_rect(const Rect& r, const Segment& s) {
  float t0 = 0, t1 = 1;
  float dx = s[2] - s[0], dy = s[3] - s[1];
  auto clip = [&](float p, float d, float lo, float hi) {
    // A segment that does not move along this axis is wholly inside or outside the slab; this also
    // avoids dividing by zero.
    if (d == 0) return p >= lo && p <= hi;
    float a = (lo - p) / d, b = (hi - p) / d;
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    return t0 <= t1;
  };
  return clip(s[0], dx, r[0], r[2]) && clip(s[1], dy, r[1], r[3]) && t0 <= t1;
}

bool segments_intersect(const Segment& ab, const Segment& cd) {
  float rx = ab[2] - ab[0], ry = ab[3] - ab[1];
  float sx = cd[2] - cd[0], sy = cd[3] - cd[1];
  float qx = cd[0] - ab[0], qy = cd[1] - ab[1];
  float rs = cross(rx, ry, sx, sy);
  if (std::fabs(rs) <= kParallel) {
    if (std::fabs(cross(qx, qy, rx, ry)) > kParallel) return false;
    // Collinear: compare extents along the common line.
    bool along_x = std::fabs(rx) + std::fabs(sx) >= std::fabs(ry) + std::fabs(sy);
    // The axis with the larger extent is used, since on a vertical line the x values would all
    // coincide.
    int k = along_x ? 0 : 1;
    float a0 = std::min(ab[k], ab[k + 2]), a1 = std::max(ab[k], ab[k + 2]);
    float c0 = std::min(cd[k], cd[k + 2]), c1 = std::max(cd[k], cd[k + 2]);
    return a0 <= c1 && c0 <= a1;
  }
  // `t` and `u` are the positions of the crossing along `ab` and `cd`. For (0, 0) to (10, 10) and
  // (0, 10) to (10, 0), `rs` is -200 and both numerators are -100, so both are 0.5.
  float t = cross(qx, qy, sx, sy) / rs;
  float u = cross(qx, qy, rx, ry) / rs;
  return t >= 0 && t <= 1 && u >= 0 && u <= 1;
}

// `query` picks candidates from the index, while `exact` is tested against single line segments,
// whose boxes can overlap a rectangle that the line itself misses.
uint64_t GeometryMerger::first_group_after_overlap(const Rect& query, const Rect& exact) {
  return index_.first_from_top(query, [&](const MergeIndex::Entry& e) {
    const MergeGroup& g = groups[e.group];
    if (g.kind == 5) return false;
    if (g.kind == 0) return segment_intersects_rect(normalised(exact), g.entries[e.entry].segments[e.segment]);
    return true;
  }, heap_);
}

void GeometryMerger::add_rect_item(uint64_t kind, uint64_t start, const Rect& rect, bool flag_all, bool flag_any,
                                   uint64_t value) {
  // With solids in groups 0 and 2, lines in group 1 and an overlap with group 1, `start` is 2 and
  // a solid joins group 2, not group 0.
  for (uint64_t i = start; i < groups.size(); ++i) {
    MergeGroup& g = groups[i];
    if (g.kind != kind) continue;
    // Runs before the push, so `entries.size()` is the position the new entry is about to take.
    index_.insert({rect, i, uint32_t(g.entries.size()), 0});
    g.bounds = unite(g.bounds, rect);
    g.entries.push_back({{}, rect, value});
    g.all_flag = g.all_flag && flag_all;
    g.any_flag = g.any_flag || flag_any;
    return;
  }
  index_.insert({rect, groups.size(), 0, 0});
  MergeGroup g;
  g.kind = kind;
  g.entries.push_back({{}, rect, value});
  g.bounds = rect;
  g.all_flag = flag_all;
  g.any_flag = flag_any;
  groups.push_back(std::move(g));
}

void GeometryMerger::add_solid(const Rect& rect, bool flag_all, bool flag_any, uint64_t value) {
  add_rect_item(1, first_group_after_overlap(rect, rect), rect, flag_all, flag_any, value);
}

void GeometryMerger::add_kind2(const Rect& rect, bool flag_all, bool flag_any, uint64_t value) {
  add_rect_item(2, first_group_after_overlap(rect, rect), rect, flag_all, flag_any, value);
}

// No overlap is looked up here: the caller must pass a `start` beyond the groups this item has to
// follow.
void GeometryMerger::add_kind3(uint64_t start, const Rect& rect, bool flag_all, bool flag_any, uint64_t value) {
  add_rect_item(3, start, rect, flag_all, flag_any, value);
}

void GeometryMerger::add_lines(const Rect& bounds, std::vector<Segment> segments, bool flag_all, bool flag_any,
                               uint64_t value) {
  // The index only compares boxes with `bounds`, so each candidate is checked against the new
  // segments one by one. An empty segment list accepts no candidate and gives 0.
  uint64_t start = index_.first_from_top(bounds, [&](const MergeIndex::Entry& e) {
    const MergeGroup& g = groups[e.group];
    for (const Segment& s : segments) {
      switch (g.kind) {
        case 0:
          if (segments_intersect(g.entries[e.entry].segments[e.segment], s)) return true;
          break;
        case 1:
        case 2:
        case 3:
          if (segment_intersects_rect(normalised(g.entries[e.entry].rect), s)) return true;
          break;
        case 4:
          if (segment_intersects_rect(normalised(g.bounds), s)) return true;
          break;
        default: break;
      }
    }
    return false;
  }, heap_);
  auto bbox = [](const Segment& s) { return Rect{s[0], s[1], s[2], s[3]}; };  // normalised by `insert`
  for (uint64_t i = start; i < groups.size(); ++i) {
    MergeGroup& g = groups[i];
    if (g.kind != 0) continue;
    // One index entry per segment keeps the boxes tight, all naming the same group entry. This
    // must precede the move below, which empties `segments`.
    for (size_t j = 0; j < segments.size(); ++j) index_.insert({bbox(segments[j]), i, uint32_t(g.entries.size()), uint32_t(j)});
    g.bounds = unite(g.bounds, bounds);
    g.entries.push_back({std::move(segments), bounds, value});
    g.all_flag = g.all_flag && flag_all;
    g.any_flag = g.any_flag || flag_any;
    return;
  }
  uint64_t gi = groups.size();
  for (size_t j = 0; j < segments.size(); ++j) index_.insert({bbox(segments[j]), gi, 0, uint32_t(j)});
  MergeGroup g;
  g.kind = 0;
  g.bounds = bounds;
  g.all_flag = flag_all;
  g.any_flag = flag_any;
  g.entries.push_back({std::move(segments), bounds, value});
  groups.push_back(std::move(g));
}

void GeometryMerger::append_group(MergeGroup group) {
  // Later items that overlap these bounds are placed after the nested group. Other kinds appended
  // here get no index entry, so lookups do not find them. The index is taken before the push,
  // while `groups.size()` is still the new group's position.
  if (group.kind == 4) index_.insert({group.bounds, groups.size(), 0, 0});
  groups.push_back(std::move(group));
}

}  // namespace kd_core::plugins::document
