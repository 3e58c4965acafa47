/*
 * Replaces the current selection with a range of glyph boxes on one page. `select_range` makes two
 * passes: one over the clusters to gather the text, one over the boxes to merge neighbours into
 * quads. Both skip hidden layers, and the result is built aside and moved into the caller's
 * selection at the end.
 */
#include "plugins/document/text/text_selection.hpp"

#include "kd/assert.hpp"
#include "plugins/document/text/text_search.hpp"

namespace kd_core::plugins::document::text {

void select_range(const TextSource& texts, std::optional<TextSelection>& selection, uint64_t page, uint64_t start,
                  uint64_t end, const LayerVisibility& layers) {
  if (end <= start) {
    selection.reset();
    return;
  }
  const TextIndex* index = texts.index_of(page);
  if (!index) return;  // not arrived yet
  KD_ASSERT(end <= index->boxes.size(), "selected boxes {}..{} outside {} boxes", start, end, index->boxes.size());
  // `end` is exclusive, so the last box is `end - 1`; the check above makes it at least `start`.
  const uint32_t c0 = index->boxes[start].cluster, c1 = index->boxes[end - 1].cluster;
  KD_ASSERT(c0 <= c1 && c1 < index->clusters.size(), "selected clusters {}..{} outside {} clusters", c0, c1,
            index->clusters.size());

  TextSelection s;
  s.page = page;
  s.start = start;
  s.end = end;
  // Walking clusters instead of boxes adds the text of a cluster with several boxes just once, and
  // whole even if only some of them are selected.
  for (uint32_t c = c0; c <= c1; ++c) {
    const TextCluster& cluster = index->clusters[c];
    if (layers.visible(cluster.layer))
      s.text.append(index->text, cluster.byte_start, cluster.byte_end - cluster.byte_start);
  }

  std::vector<HighlightVertex> vertices;
  std::vector<uint32_t> indices;
  std::optional<ClusterBox> run;
  // Whether the next box may extend `run`. Hidden content clears it but leaves the run pending, so
  // a following visible box starts a new quad even when it is marked as joining.
  bool joined = false;
  auto emit = [&] {
    const auto v = uint32_t(vertices.size());
    const TextVec o = run->origin, a = run->advance, u = run->up;
    vertices.insert(vertices.end(), {{o.x, o.y}, {o.x + a.x, o.y + a.y}, {o.x + a.x + u.x, o.y + a.y + u.y},
                                     {o.x + u.x, o.y + u.y}});
    indices.insert(indices.end(), {v, v + 1, v + 2, v, v + 2, v + 3});
  };
  for (uint64_t b = start; b < end; ++b) {
    const ClusterBox& box = index->boxes[b];
    if (is_degenerate(box)) continue;  // neither drawn nor a break
    if (!layers.visible(index->clusters[box.cluster].layer)) {
      joined = false;
    } else if (run && joined && box.joins) {
      // Reaches from the run's origin to this box's far end, gaps included.
      run->advance = {box.origin.x + box.advance.x - run->origin.x, box.origin.y + box.advance.y - run->origin.y};
      if (box.up.x * box.up.x + box.up.y * box.up.y > run->up.x * run->up.x + run->up.y * run->up.y) run->up = box.up;
    } else {
      if (run) emit();
      run = box;
      joined = true;
    }
  }
  if (run) emit();
  s.index_count = uint32_t(indices.size());
  s.highlight = AssetStorage<telvo_render::mesh::HighlightMesh>(new_highlight_mesh(vertices, indices));
  selection = std::move(s);
}

}  // namespace kd_core::plugins::document::text
