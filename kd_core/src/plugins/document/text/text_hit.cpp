#include "plugins/document/text/text_hit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kd/assert.hpp"

namespace kd_core::plugins::document::text {
namespace {

namespace bgi = boost::geometry::index;
using text_geometry::Point;

float segment_distance(TextVec a, TextVec b, TextVec p) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float len = dx * dx + dy * dy;
  float t = len > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len : 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  const float ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return ex * ex + ey * ey;
}

// Squared distance from `p` to a box envelope: a lower bound of `box_distance`.
float envelope_distance(const ClusterBoxEntry& e, TextVec p) {
  const auto& env = e.envelope;
  const float dx = std::max({env.min_corner().get<0>() - p.x, 0.0f, p.x - env.max_corner().get<0>()});
  const float dy = std::max({env.min_corner().get<1>() - p.y, 0.0f, p.y - env.max_corner().get<1>()});
  return dx * dx + dy * dy;
}

// The trees of the page's segments (one in a page's index, the page's own in a
// document's), each with its segment's first box.
template <class F>
void for_page_trees(const TextIndex& index, uint64_t page, F&& f) {
  for (size_t s = 0; s < index.segments.size() && s < index.trees.size(); ++s)
    if (index.segments[s].page == page && index.trees[s]) f(*index.trees[s], index.segments[s].box_start);
}

}  // namespace

float box_distance(const ClusterBox& box, TextVec p) {
  const TextVec o = box.origin, a = box.advance, b = box.up;
  const float det = a.x * b.y - a.y * b.x;
  const TextVec d{p.x - o.x, p.y - o.y};
  if (std::abs(det) > 1e-12f) {
    const float s = (d.x * b.y - d.y * b.x) / det, t = (a.x * d.y - a.y * d.x) / det;
    if (s >= 0 && s <= 1 && t >= 0 && t <= 1) return 0.0f;
    const TextVec oa{o.x + a.x, o.y + a.y}, ob{o.x + b.x, o.y + b.y}, oab{oa.x + b.x, oa.y + b.y};
    return std::min({segment_distance(o, oa, p), segment_distance(oa, oab, p), segment_distance(oab, ob, p),
                     segment_distance(ob, o, p)});
  }
  // No area: its two edges from the origin cover every flat case.
  return std::min(segment_distance(o, {o.x + a.x, o.y + a.y}, p), segment_distance(o, {o.x + b.x, o.y + b.y}, p));
}

bool is_cluster_visible(const TextIndex& index, uint32_t box, const LayerVisibility& layers) {
  KD_ASSERT(box < index.boxes.size(), "box {} outside {} boxes", box, index.boxes.size());
  const uint32_t cluster = index.boxes[box].cluster;
  KD_ASSERT(cluster < index.clusters.size(), "cluster {} outside {} clusters", cluster, index.clusters.size());
  return layers.visible(index.clusters[cluster].layer);
}

std::optional<uint32_t> visible_box_at(const TextIndex& index, uint64_t page, TextVec p,
                                       const LayerVisibility& layers) {
  std::optional<uint32_t> found;
  for_page_trees(index, page, [&](const ClusterBoxTree& tree, uint32_t first_box) {
    if (found) return;
    for (auto it = tree.qbegin(bgi::intersects(Point(p.x, p.y))); it != tree.qend(); ++it) {
      const uint32_t box = first_box + it->box;
      if (box_distance(index.boxes[box], p) == 0.0f && is_cluster_visible(index, box, layers)) {
        found = box;
        return;
      }
    }
  });
  return found;
}

std::optional<uint32_t> nearest_visible_box(const TextIndex& index, uint64_t page, TextVec p,
                                            const LayerVisibility& layers) {
  std::optional<uint32_t> best;
  float best_distance = std::numeric_limits<float>::infinity();
  for_page_trees(index, page, [&](const ClusterBoxTree& tree, uint32_t first_box) {
    // Envelopes come nearest first and never lie farther than their boxes, so
    // the walk ends once an envelope is farther than the best box so far.
    for (auto it = tree.qbegin(bgi::nearest(Point(p.x, p.y), unsigned(tree.size()))); it != tree.qend(); ++it) {
      if (envelope_distance(*it, p) > best_distance) break;
      const uint32_t box = first_box + it->box;
      if (!is_cluster_visible(index, box, layers)) continue;
      const float d = box_distance(index.boxes[box], p);
      if (d < best_distance || (d == best_distance && best && box < *best)) {
        best_distance = d;
        best = box;
      }
    }
  });
  return best;
}

}  // namespace kd_core::plugins::document::text
