/*
 * Looks a query up in text indexes and turns the occurrences into matches and highlight quads.
 * `spawn_search` moves its inputs into a pool task, where `run_search` feeds the document index,
 * or else the page indexes in turn, to one SearchWork. Its vertex, index and range lists hold a
 * single page at a time and are emptied into that page's mesh when the page changes. The results
 * come back through a channel, and `TextSearch::set_results` swaps them in with a binary search
 * that relies on matches sorted by page, then by byte.
 */
#include "plugins/document/text/text_search.hpp"

#include <algorithm>
#include <limits>

#include "kd/app/global_task_pools.hpp"
#include "kd/assert.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

/// The lists one search fills, page after page.
class SearchWork {
 public:
  SearchWork(std::string query, const std::atomic<bool>& cancel, const HiddenLayers& hidden)
      : query_(std::move(query)), cancel_(cancel), hidden_(hidden) {
    lower_ascii(query_);
  }

  // Acquire pairs with the release store in `SearchHandle::stop`.
  bool cancelled() const { return cancel_.load(std::memory_order_acquire); }

  void search_page(const TextIndex& index) {
    if (cancelled() || query_.empty() || index.search.empty()) return;
    const std::span<const uint32_t> found = index.occurrences(query_);
    if (found.empty()) return;
    // Occurrences come in suffix order, not text order. Sorting a copy lets the segment walk run
    // forward and keeps the matches in byte order.
    std::vector<uint32_t> positions(found.begin(), found.end());
    std::sort(positions.begin(), positions.end());
    matches_.reserve(matches_.size() + positions.size());

    size_t segment = index.segment_of(positions.front());
    collect_match(index, positions.front(), segment);
    uint64_t page = index.segments[segment].page;
    for (size_t i = 1; i < positions.size(); ++i) {
      // Leaves half-filled lists behind; `run_search` tests the flag again before it uses them.
      if (cancelled()) return;
      const uint32_t p = positions[i];
      // Positions ascend, so the segment only moves forward.
      while (!(index.segments[segment].byte_start <= p && p < index.segments[segment].byte_end)) {
        ++segment;
        KD_ASSERT(segment < index.segments.size(), "The character byte index was not found in the segments");
      }
      // The old page's quads must be flushed before the first match of the new page is collected,
      // or both would share a mesh. With 3 matches on the first page, `first_` goes from 0 to 3.
      if (index.segments[segment].page != page) {
        flush_page_highlights(page);
        first_ = matches_.size();
      }
      collect_match(index, p, segment);
      page = index.segments[segment].page;
    }
    // No page change follows the last match, so the last page is flushed here. `first_` is then
    // ready for the next index.
    flush_page_highlights(page);
    first_ = matches_.size();
  }

  SearchResults finish(TextSource source) {
    return SearchResults{std::move(matches_), std::move(source), std::move(highlights_)};
  }

 private:
  void collect_match(const TextIndex& index, uint32_t p, size_t s) {
    const TextSegment& segment = index.segments[s];
    const uint64_t n = query_.size();
    // In 64 bits: p + n must not wrap past a page's end.
    if (uint64_t(segment.byte_end) < uint64_t(p) + n) return;  // runs into the next page
    const uint32_t c0 = index.byte_clusters[p];
    // The cluster of the last matched byte, inclusive. `n` is at least 1 because `search_page`
    // turns an empty query away.
    const uint32_t c1 = index.byte_clusters[p + n - 1];
    KD_ASSERT(c0 < index.clusters.size() && c1 < index.clusters.size(), "cluster {} or {} outside {} clusters", c0,
              c1, index.clusters.size());
    if (!hidden_.empty())
      for (uint32_t c = c0; c <= c1; ++c)
        if (hidden_.count(index.clusters[c].layer)) return;
    // Clusters count whole: a match that starts or ends inside one covers all of its boxes.
    const uint32_t box_start = index.clusters[c0].box_start, box_end = index.clusters[c1].box_end;
    KD_ASSERT(box_start <= box_end && box_end <= index.boxes.size(), "boxes {}..{} outside {} boxes", box_start,
              box_end, index.boxes.size());

    // Inverted bounds, so the first corner sets both ends. A match without boxes keeps them
    // inverted.
    std::array<float, 2> lo{kInf, kInf}, hi{-kInf, -kInf};
    auto widen = [&](TextVec v) {
      lo = {std::min(lo[0], v.x), std::min(lo[1], v.y)};
      hi = {std::max(hi[0], v.x), std::max(hi[1], v.y)};
    };
    // Corners go round the outline, so the triangles 0-1-2 and 0-2-3 in `emit` fill the quad.
    auto corners = [](TextVec o, TextVec a, TextVec u) {
      return std::array<TextVec, 4>{o, TextVec{o.x + a.x, o.y + a.y}, TextVec{o.x + a.x + u.x, o.y + a.y + u.y},
                                    TextVec{o.x + u.x, o.y + u.y}};
    };
    const auto first_index = uint32_t(indices_.size());
    std::optional<ClusterBox> run;
    auto emit = [&] {
      const auto v = uint32_t(vertices_.size());
      for (TextVec c : corners(run->origin, run->advance, run->up)) {
        vertices_.push_back({c.x, c.y});
        widen(c);
      }
      indices_.insert(indices_.end(), {v, v + 1, v + 2, v, v + 2, v + 3});
    };
    for (uint32_t b = box_start; b < box_end; ++b) {
      const ClusterBox& box = index.boxes[b];
      if (is_degenerate(box)) {
        // Widens the rectangle only; it adds no quad and does not end the run.
        for (TextVec c : corners(box.origin, box.advance, box.up)) widen(c);
      } else if (run && box.joins) {
        // Measured from the run's origin to the far end of this box, which also covers gaps
        // between boxes. A run from x = 10 and a box at 30 with advance 8 give 30 + 8 - 10 = 28.
        run->advance = {box.origin.x + box.advance.x - run->origin.x, box.origin.y + box.advance.y - run->origin.y};
        // Squared lengths are enough to find the taller box.
        if (box.up.x * box.up.x + box.up.y * box.up.y > run->up.x * run->up.x + run->up.y * run->up.y)
          run->up = box.up;
      } else {
        if (run) emit();
        run = box;
      }
    }
    if (run) emit();
    // Pushed even when empty: within a page, range i must belong to match `first_match` + i.
    // Rejected matches returned above, before either list grew.
    ranges_.push_back({first_index, uint32_t(indices_.size())});
    // The cast cannot truncate, since p + n is at most the 32-bit `byte_end`.
    matches_.push_back({lo, hi, s, segment.page, p, uint32_t(p + n)});
  }

  void flush_page_highlights(uint64_t page) {
    // A page whose matches drew nothing gets no highlight entry, but its empty ranges must not
    // leak into the next page.
    if (vertices_.empty()) {
      ranges_.clear();
      return;
    }
    PageHighlights h{std::move(ranges_), AssetStorage<HighlightMesh>(new_highlight_mesh(vertices_, indices_)),
                     first_};
    // Vertex numbers start from 0 again for each mesh. Clearing also gives the moved-from
    // `ranges_` a known state.
    vertices_.clear();
    indices_.clear();
    ranges_.clear();
    highlights_.insert_or_assign(page, std::move(h));
  }

  std::string query_;
  // Held by reference, as is `hidden_`: both must outlive this object.
  const std::atomic<bool>& cancel_;
  const HiddenLayers& hidden_;
  std::vector<SearchMatch> matches_;
  std::vector<HighlightVertex> vertices_;
  std::vector<uint32_t> indices_;
  std::vector<telvo_render::rend::IndexRange> ranges_;
  std::map<uint64_t, PageHighlights> highlights_;
  // Index in `matches_` of the current page's first match; it runs on across `search_page` calls.
  uint64_t first_ = 0;
};

/// Where a match lies: its page and its offset in that page's own text, the
/// same whether it was found in a page's index or in the document's.
std::pair<uint64_t, uint64_t> match_position(const TextSource& source, const SearchMatch& m) {
  const TextIndex* index = source.index_of(m.page);
  KD_ASSERT(index != nullptr && m.segment < index->segments.size(), "a match of page {} has no index", m.page);
  // If the page's segment starts at byte 500 of the document index, a match at 512 gives 12, as it
  // does in an index where that segment starts at 0.
  return {m.page, uint64_t(m.byte_start - index->segments[m.segment].byte_start)};
}

}  // namespace

HighlightMesh new_highlight_mesh(const std::vector<HighlightVertex>& vertices, const std::vector<uint32_t>& indices) {
  return HighlightMesh(vertices, indices, true);
}

std::optional<SearchResults> run_search(std::string query, TextSource source, const std::atomic<bool>& cancel,
                                        const HiddenLayers& hidden) {
  // The work lowers its own copy; the query as typed goes into the results, where `set_results`
  // compares it.
  SearchWork work(query, cancel, hidden);
  if (source.document) {
    work.search_page(*source.document);
  } else {
    // List order becomes match order, and null entries are skipped.
    for (const SharedTextIndex& page : source.pages)
      if (page) work.search_page(*page);
  }
  if (work.cancelled()) return std::nullopt;
  SearchResults results = work.finish(std::move(source));
  results.query = std::move(query);
  return results;
}

SearchHandle spawn_search(std::string query, TextSource source, HiddenLayers hidden) {
  // Shared by handle and task, so the flag that `run_search` holds by reference survives the
  // handle.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = kd::app::channel<SearchResults>();
  kd::app::AsyncComputeTaskPool::get().spawn_detached(0, [query = std::move(query), source = std::move(source),
                                                          hidden = std::move(hidden), cancel,
                                                          tx = std::move(tx)]() mutable {
        if (auto results = run_search(std::move(query), std::move(source), *cancel, hidden))
          (void)tx.send(std::move(*results));  // a receiver gone means nobody waits
      });
  return SearchHandle(std::move(cancel), std::move(rx));
}

void TextSearch::set_results(SearchResults next) {
  std::optional<std::pair<uint64_t, uint64_t>> remembered;
  // A match of an earlier query would be taken for one of the new list.
  if (active_match && *active_match < results.matches.size() && next.query == results.query)
    remembered = match_position(results.source, results.matches[*active_match]);
  results = std::move(next);
  active_match.reset();
  if (!remembered) return;
  const auto& m = results.matches;
  auto it = std::lower_bound(m.begin(), m.end(), *remembered, [&](const SearchMatch& x, const auto& at) {
    // By now `results` is the new set, so its matches are measured against the new source.
    return match_position(results.source, x) < at;
  });
  // An exact hit, or else the first match after the position.
  if (it != m.end()) active_match = uint64_t(it - m.begin());
}

}  // namespace kd_core::plugins::document
