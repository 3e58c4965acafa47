#include "plugins/document/common/text_index.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <divsufsort.h>
#include <divsufsort64.h>
#include <exception>
#include <limits>
#include <stdexcept>

#include "kd/app/global_task_pools.hpp"
#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "plugins/document/common/task_priority.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::text::text_index"};
constexpr uint64_t kMaxPosition = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kSmallText = 1024;  // bytes sorted by comparison

template <class T>
std::vector<T> exact_copy(const std::vector<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}

void sort_by_key(std::vector<PageTextPiece>& pieces) {
  std::sort(pieces.begin(), pieces.end(),
            [](const PageTextPiece& a, const PageTextPiece& b) { return a.batch_number < b.batch_number; });
}

SharedClusterBoxTree tree_of(std::span<const ClusterBox> boxes) {
  std::vector<ClusterBoxEntry> entries;
  entries.reserve(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i)
    entries.push_back({envelope(boxes[i].origin, boxes[i].advance, boxes[i].up), uint32_t(i)});
  return std::make_shared<const ClusterBoxTree>(entries.begin(), entries.end());  // packed bulk load
}

void search_table(TextIndex& index) {
  index.search = index.text;
  lower_ascii(index.search);
  index.suffixes = suffix_table(index.search);
}

}  // namespace

text_geometry::Box envelope(TextVec o, TextVec a, TextVec u) {
  const float xs[4] = {o.x, o.x + a.x, o.x + a.x + u.x, o.x + u.x};
  const float ys[4] = {o.y, o.y + a.y, o.y + a.y + u.y, o.y + u.y};
  auto [x0, x1] = std::minmax_element(xs, xs + 4);
  auto [y0, y1] = std::minmax_element(ys, ys + 4);
  return {{*x0, *y0}, {*x1, *y1}};
}

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

std::vector<uint32_t> suffix_table(std::string_view text) {
  const uint64_t n = text.size();
  KD_ASSERT(n <= kMaxPosition, "a text of {} bytes is too long for 32-bit suffix positions", n);
  std::vector<uint32_t> out(n);
  if (n == 0) return out;
  if (n <= kSmallText) {
    // The suffix sorter sets up 256 KiB of buckets per call, more than a
    // page's few hundred bytes cost to sort by comparison.
    for (uint32_t i = 0; i < n; ++i) out[i] = i;
    std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) { return text.substr(a) < text.substr(b); });
    return out;
  }
  const auto* t = reinterpret_cast<const sauchar_t*>(text.data());
  if (n <= uint64_t(std::numeric_limits<saidx_t>::max())) {
    // Signed and unsigned forms of one width may alias.
    const saint_t rc = divsufsort(t, reinterpret_cast<saidx_t*>(out.data()), saidx_t(n));
    KD_ASSERT(rc == 0, "suffix sorting failed with {}", rc);
    return out;
  }
  std::vector<saidx64_t> wide(n);
  const saint_t rc = divsufsort64(t, wide.data(), saidx64_t(n));
  KD_ASSERT(rc == 0, "suffix sorting failed with {}", rc);
  std::transform(wide.begin(), wide.end(), out.begin(), [](saidx64_t p) { return uint32_t(p); });
  return out;
}

std::span<const uint32_t> TextIndex::occurrences(std::string_view q) const {
  if (q.empty() || search.empty()) return {};
  const std::string_view s(search);
  // First suffix not less than q, then the first after it not starting with q.
  auto first = std::lower_bound(suffixes.begin(), suffixes.end(), q,
                                [&](uint32_t p, std::string_view v) { return s.substr(p) < v; });
  auto last = std::upper_bound(first, suffixes.end(), q, [&](std::string_view v, uint32_t p) {
    return v < s.substr(p, v.size());
  });
  return {suffixes.data() + (first - suffixes.begin()), size_t(last - first)};
}

const TextIndex* TextSource::index_of(uint64_t page) const {
  if (document) return document.get();
  return page < pages.size() ? pages[page].get() : nullptr;
}

size_t TextIndex::segment_of(uint32_t b) const {
  auto it = std::upper_bound(segments.begin(), segments.end(), b,
                             [](uint32_t v, const TextSegment& s) { return v < s.byte_start; });
  KD_ASSERT(it != segments.begin() && b < std::prev(it)->byte_end,
            "The character byte index was not found in the segments");
  return size_t(std::prev(it) - segments.begin());
}

std::vector<ClusterBoxEntry> boxes_overlapping(const ClusterBoxTree& tree, const std::array<float, 4>& r) {
  namespace bgi = text_geometry::bgi;
  const text_geometry::Box query{{r[0], r[1]}, {r[2], r[3]}};
  std::vector<ClusterBoxEntry> out;
  // The tree's intersects counts shared edges; keep only overlaps with area.
  tree.query(bgi::intersects(query) && bgi::satisfies([&](const ClusterBoxEntry& e) {
               const text_geometry::Box b = ClusterBoxIndexable{}(e);
               return b.min_corner().get<0>() < r[2] && r[0] < b.max_corner().get<0>() &&
                      b.min_corner().get<1>() < r[3] && r[1] < b.max_corner().get<1>();
             }),
             std::back_inserter(out));
  return out;
}

TextIndexBuilder join_page_spans(std::vector<PageTextPiece> spans) {
  sort_by_key(spans);
  size_t bytes = 0, boxes = 0, clusters = 0;
  for (const PageTextPiece& s : spans) {
    bytes += s.builder.text.size() + 1;
    boxes += s.builder.boxes.size() + 1;
    clusters += s.builder.clusters.size() + 1;
  }
  TextIndexBuilder page = TextIndexBuilder::with_capacity(bytes, boxes, clusters);
  for (PageTextPiece& s : spans) {
    TextIndexBuilder& b = s.builder;
    if (!b.clusters.empty() && b.clusters.front().box_start < b.boxes.size()) {
      ClusterBox& first = b.boxes[b.clusters.front().box_start];
      const SeparatorChoice choice = choose_separator(page, GlyphBox{first.origin, first.advance, first.up}, b.size);
      first.joins = choice.joins;
      page.push_separator(choice.separator, b.clusters.front().layer);
    }
    page.append_span(std::move(b));
  }
  return page;
}

TextIndex page_text_index(uint64_t page, const TextIndexBuilder& b) {
  TextIndexBuilder copy;
  copy.text = b.text;
  copy.byte_clusters = exact_copy(b.byte_clusters);
  copy.boxes = exact_copy(b.boxes);
  copy.clusters = exact_copy(b.clusters);
  return page_text_index(page, std::move(copy));
}

TextIndex page_text_index(uint64_t page, TextIndexBuilder&& b) {
  TextIndex index;
  index.text = std::move(b.text);
  index.text.shrink_to_fit();
  search_table(index);
  // A builder grows by doubling: the index keeps no room it will not use.
  index.byte_clusters = std::move(b.byte_clusters);
  index.byte_clusters.shrink_to_fit();
  index.boxes = std::move(b.boxes);
  index.boxes.shrink_to_fit();
  index.clusters = std::move(b.clusters);
  index.clusters.shrink_to_fit();
  index.segments.push_back({page, 0, uint32_t(index.text.size()), 0, uint32_t(index.boxes.size())});
  index.trees.push_back(tree_of(index.boxes));
  return index;
}

bool fits_text_index(uint64_t text_bytes, uint64_t boxes, uint64_t clusters) {
  return text_bytes <= kMaxPosition && boxes <= kMaxPosition && clusters <= kMaxPosition;
}

namespace {

/// Where a page's share starts in the document's lists.
struct PagePlacement {
  uint32_t byte = 0, box = 0, cluster = 0;
};

/// A collected page's lists, from its index or its builder.
struct PageLists {
  const std::string& text;
  const std::vector<uint32_t>& byte_clusters;
  const std::vector<ClusterBox>& boxes;
  const std::vector<TextCluster>& clusters;
};
PageLists lists_of(const CollectedPageText& p) {
  if (p.index) return {p.index->text, p.index->byte_clusters, p.index->boxes, p.index->clusters};
  return {p.builder.text, p.builder.byte_clusters, p.builder.boxes, p.builder.clusters};
}

/// Whether a page's clusters cover its bytes and its boxes in order, one
/// after the other, as a joined page's do: its lists can then be placed in
/// the document's whole, each page apart from the others.
bool covers_in_order(const PageLists& b) {
  uint32_t byte = 0, box = 0;
  for (const TextCluster& c : b.clusters) {
    if (c.byte_start != byte || c.box_start != box || c.byte_end < c.byte_start || c.box_end < c.box_start)
      return false;
    byte = c.byte_end, box = c.box_end;
  }
  return byte == b.text.size() && box == b.boxes.size() && b.byte_clusters.size() == b.text.size();
}

/// The document's index being joined: its text and segments are in place;
/// `size_lists` makes room for the other lists and `place_pages` fills them
/// page by page.
struct DocumentJoin {
  TextIndex index;
  std::vector<CollectedPageText> pages;  // in page order; empty once joined
  std::vector<PagePlacement> at;     // one per page
  uint64_t boxes = 0, clusters = 0;  // what `size_lists` makes room for
};

/// Whether the lists `place_pages` fills have their size (or were filled
/// while joining).
bool lists_sized(const DocumentJoin& join) {
  const TextIndex& x = join.index;
  return join.pages.empty() || (x.byte_clusters.size() == x.text.size() && x.boxes.size() == join.boxes &&
                                x.clusters.size() == join.clusters);
}

/// Sizes the lists `place_pages` fills: zeroing them takes a while, so the
/// suffix table, which needs only the text, can start first.
void size_lists(DocumentJoin& join) {
  if (join.pages.empty()) return;  // joined cluster by cluster already
  join.index.byte_clusters.resize(join.index.text.size());
  join.index.boxes.resize(join.boxes);
  join.index.clusters.resize(join.clusters);
}

/// The pages' texts joined in page order, a segment each, with room for the
/// segments' trees and no suffix table yet; none when the totals do not fit.
/// The other lists are left to `size_lists` and `place_pages`.
/// Pages whose clusters do not cover them in order are joined here cluster
/// by cluster, dropping what no cluster covers.
std::optional<DocumentJoin> join_document_text(std::vector<CollectedPageText> pages) {
  std::sort(pages.begin(), pages.end(),
            [](const CollectedPageText& a, const CollectedPageText& b) { return a.page < b.page; });
  uint64_t bytes = 0, boxes = 0, clusters = 0;
  bool in_order = true;
  for (const CollectedPageText& p : pages) {
    const PageLists b = lists_of(p);
    bytes += b.text.size();
    boxes += b.boxes.size();
    clusters += b.clusters.size();
    in_order = in_order && covers_in_order(b);
  }
  if (!fits_text_index(bytes, boxes, clusters)) {
    log.warn("The document's text ({} bytes, {} boxes, {} clusters) is too large for one index; "
             "searching page by page",
             bytes, boxes, clusters);
    return std::nullopt;
  }
  DocumentJoin join;
  TextIndex& index = join.index;
  index.segments.reserve(pages.size());
  if (in_order) {
    index.text.reserve(bytes);
    join.at.reserve(pages.size());
    PagePlacement next;
    for (const CollectedPageText& p : pages) {
      const PageLists b = lists_of(p);
      index.text.append(b.text);
      join.at.push_back(next);
      index.segments.push_back({p.page, next.byte, uint32_t(next.byte + b.text.size()), next.box,
                                uint32_t(next.box + b.boxes.size())});
      next = {uint32_t(next.byte + b.text.size()), uint32_t(next.box + b.boxes.size()),
              uint32_t(next.cluster + b.clusters.size())};
    }
    join.boxes = boxes;
    join.clusters = clusters;
    join.pages = std::move(pages);
  } else {
    TextIndexBuilder doc = TextIndexBuilder::with_capacity(bytes, boxes, clusters);
    for (CollectedPageText& p : pages) {
      const auto first_box = uint32_t(doc.boxes.size());
      const auto first_byte = uint32_t(doc.text.size());
      if (p.index) {
        // Rare: a page whose clusters skip some of its bytes. Its index stays the page's.
        p.builder.text = p.index->text;
        p.builder.byte_clusters = p.index->byte_clusters;
        p.builder.boxes = p.index->boxes;
        p.builder.clusters = p.index->clusters;
        p.index.reset();
      }
      doc.append_span(std::move(p.builder));
      index.segments.push_back({p.page, first_byte, uint32_t(doc.text.size()), first_box,
                                uint32_t(doc.boxes.size())});
    }
    index.text = std::move(doc.text);
    index.byte_clusters = std::move(doc.byte_clusters);
    index.boxes = std::move(doc.boxes);
    index.clusters = std::move(doc.clusters);
    index.text.shrink_to_fit();
  }
  index.trees.resize(index.segments.size());
  return join;
}

/// Places the lists of pages [first, end) in the document's, as appending
/// them cluster by cluster would, and lets go of the pages; pages write
/// disjoint parts.
void place_pages(DocumentJoin& join, size_t first, size_t end) {
  TextIndex& index = join.index;
  if (first < std::min(end, join.pages.size()) && !lists_sized(join))
    throw std::runtime_error("the document's lists could not be made");
  for (size_t k = first; k < end && k < join.pages.size(); ++k) {
    const PageLists b = lists_of(join.pages[k]);
    const PagePlacement& at = join.at[k];
    for (size_t i = 0; i < b.clusters.size(); ++i) {
      const TextCluster& c = b.clusters[i];
      const auto d = uint32_t(at.cluster + i);
      std::fill(index.byte_clusters.begin() + (at.byte + c.byte_start),
                index.byte_clusters.begin() + (at.byte + c.byte_end), d);
      for (uint32_t j = c.box_start; j < c.box_end; ++j) {
        ClusterBox& box = index.boxes[at.box + j];
        box = b.boxes[j];
        box.cluster = d;
      }
      index.clusters[d] = {at.byte + c.byte_start, at.byte + c.byte_end, at.box + c.box_start, at.box + c.box_end,
                           c.layer};
    }
    // Its boxes were placed unchanged and in order, so its tree serves as it
    // is: the document builds no second one beside it.
    if (join.pages[k].index && join.pages[k].index->trees.size() == 1) index.trees[k] = join.pages[k].index->trees[0];
    // Placed: its memory goes back now, not with the last page's (a page's
    // own index once the document lets go of it too).
    join.pages[k] = CollectedPageText{};
  }
}

/// Builds the trees of segments [first, end) that have none yet, over the
/// index's own boxes.
void build_segment_trees(TextIndex& index, size_t first, size_t end) {
  const std::span<const ClusterBox> boxes(index.boxes);
  for (size_t s = first; s < end; ++s) {
    if (index.trees[s]) continue;
    const TextSegment& g = index.segments[s];
    index.trees[s] = tree_of(boxes.subspan(g.box_start, g.box_end - g.box_start));
  }
}

/// Segments a tree task takes at least: fewer cost more to spawn than to build.
constexpr size_t kSegmentsPerTask = 16;

/// The document index's last steps on the pool: the suffix table in one task
/// (it needs only the text, joined first) and the other lists with the
/// segments' trees in a few others, each over its own pages, which write
/// disjoint parts of the index; whichever finishes last sends it.
struct DocumentTextJob {
  DocumentJoin join;
  LoaderSender sender;
  std::atomic<size_t> left{0};
  std::atomic<bool> failed{false};

  template <class F>
  void run(const char* step, F&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      log.error("Failed to build the document text's {}: {}", step, e.what());
      failed.store(true);
    }
    if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Without its lists no match may be looked up in them.
    if (!lists_sized(join)) join.index.suffixes.clear();
    join.pages.clear();
    // Sent even when a step failed: the rest of the index still serves.
    report(sender, DocumentTextMessage{std::make_shared<const TextIndex>(std::move(join.index))});
  }
};

/// The whole index on this thread.
void finish_document_text(DocumentJoin& join) {
  size_lists(join);
  place_pages(join, 0, join.pages.size());
  join.pages.clear();
  build_segment_trees(join.index, 0, join.index.segments.size());
  search_table(join.index);
}

void send_document_text(std::vector<CollectedPageText> pages, int64_t priority, const LoaderSender& sender) {
  // The load's meshes are built and packed by now: what they held goes back to
  // the system before the document's lists take their room beside the pages'.
  malloc_trim(0);
  std::optional<DocumentJoin> joined = join_document_text(std::move(pages));
  if (!joined) return;
  kd::app::TaskPool* pool = kd::app::AsyncComputeTaskPool::try_get();
  const size_t segments = joined->index.segments.size();
  const size_t parts = pool ? std::min(pool->thread_count(), segments / kSegmentsPerTask) : 0;
  if (parts < 2) {
    finish_document_text(*joined);
    report(sender, DocumentTextMessage{std::make_shared<const TextIndex>(std::move(joined->index))});
    return;
  }
  auto job = std::make_shared<DocumentTextJob>();
  job->join = std::move(*joined);
  job->sender = sender;
  job->left.store(parts + 2, std::memory_order_relaxed);
  pool->spawn_detached(priority, [job] { job->run("suffix table", [&] { search_table(job->join.index); }); });
  // The suffix table reads only the text: the other lists are sized meanwhile.
  job->run("lists", [&] { size_lists(job->join); });
  for (size_t k = 0; k < parts; ++k) {
    const size_t first = segments * k / parts, end = segments * (k + 1) / parts;
    pool->spawn_detached(priority, [job, first, end] {
      job->run("box trees", [&] {
        place_pages(job->join, first, end);
        build_segment_trees(job->join.index, first, end);
      });
    });
  }
}

}  // namespace

std::optional<TextIndex> document_text_index(std::vector<PageTextPiece> pages) {
  std::vector<CollectedPageText> collected;
  collected.reserve(pages.size());
  for (PageTextPiece& p : pages) collected.push_back({p.batch_number, nullptr, std::move(p.builder)});
  std::optional<DocumentJoin> join = join_document_text(std::move(collected));
  if (!join) return std::nullopt;
  finish_document_text(*join);
  return std::move(join->index);
}

std::optional<std::vector<CollectedPageText>> PageTextCollection::add(uint64_t page, TextIndexBuilder builder) {
  return add(CollectedPageText{page, nullptr, std::move(builder)});
}

std::optional<std::vector<CollectedPageText>> PageTextCollection::add(uint64_t page, SharedTextIndex index) {
  return add(CollectedPageText{page, std::move(index), {}});
}

std::optional<std::vector<CollectedPageText>> PageTextCollection::add(CollectedPageText text) {
  std::lock_guard guard(mutex_);
  if (expected_ == 0) return std::nullopt;  // already taken
  pages_.push_back(std::move(text));
  if (pages_.size() < expected_) return std::nullopt;
  expected_ = 0;
  return std::move(pages_);
}

namespace {

template <class Text>
void collect(uint64_t page, Text text, PageTextCollection& collection, const LoaderSender& sender) {
  auto all = collection.add(page, std::move(text));
  if (!all) return;
  send_document_text(std::move(*all), page_task_priority(page), sender);
}

}  // namespace

void build_page_text(uint64_t page, std::vector<PageTextPiece> spans, const kd_mupdf::CookieHolder& cookie,
                     PageTextCollection& collection, const LoaderSender& sender) {
  TextIndexBuilder joined = join_page_spans(std::move(spans));
  if (cookie.aborted()) return;
  // The document's index is joined from the page's own, not from a second copy of its lists.
  auto index = std::make_shared<const TextIndex>(page_text_index(page, std::move(joined)));
  report(sender, PageTextMessage{index, page});
  collect(page, std::move(index), collection, sender);
}

void contribute_empty_page_text(uint64_t page, const kd_mupdf::CookieHolder& cookie,
                                PageTextCollection& collection, const LoaderSender& sender) {
  if (cookie.aborted()) return;
  collect(page, TextIndexBuilder{}, collection, sender);
}

}  // namespace kd_core::plugins::document
