#pragma once
// The searchable text of a page or of the whole document.
//
// Post-processing joins a page's batch pieces into one builder
// (`join_page_spans`), freezes it into a `TextIndex` (text, byte-to-cluster
// map, boxes, clusters, one segment, one R-tree, and an ASCII-lowered copy
// with its suffix table) and sends it. Each page's joined builder also goes
// into the load's `PageTextCollection`; the page that completes the
// collection joins all of them, in page order and without separators, into
// the document's index:
//
//   page 0 "Hello "   page 1 "world"   ->  text "Hello world",
//   segments {0, 0..6, boxes 0..5}, {1, 6..11, boxes 5..10}
//
// A search for "o w" finds byte 4 in the lowered copy; it spans two segments
// and is therefore not reported (an occurrence never runs across pages).
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "plugins/document/common/loader_message.hpp"
#include "plugins/document/common/text_index_builder.hpp"

namespace kd_core::plugins::document {

/// One page's share of an index.
struct TextSegment {
  uint64_t page = 0;
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t box_start = 0;
  uint32_t box_end = 0;
  bool operator==(const TextSegment&) const = default;
};

namespace text_geometry {
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using Point = bg::model::point<float, 2, bg::cs::cartesian>;
using Box = bg::model::box<Point>;
}  // namespace text_geometry

/// An R-tree entry: a box's envelope and its position in its segment's boxes
/// (add the segment's `box_start` for the index's box list, whose entry has
/// the box itself: a tree keeps no second copy of it). Segment-relative, so a
/// page's tree serves the document's index as it is.
struct ClusterBoxEntry {
  text_geometry::Box envelope;
  uint32_t box = 0;
};

/// The axis-aligned rectangle around a box's four corners.
text_geometry::Box envelope(TextVec origin, TextVec advance, TextVec up);

struct ClusterBoxIndexable {
  using result_type = text_geometry::Box;
  result_type operator()(const ClusterBoxEntry& e) const { return e.envelope; }
};
struct ClusterBoxEqual {
  bool operator()(const ClusterBoxEntry& a, const ClusterBoxEntry& b) const { return a.box == b.box; }
};
/// The boxes of one segment, queried by rectangle or nearness.
using ClusterBoxTree =
    text_geometry::bgi::rtree<ClusterBoxEntry, text_geometry::bgi::rstar<16>, ClusterBoxIndexable, ClusterBoxEqual>;
using SharedClusterBoxTree = std::shared_ptr<const ClusterBoxTree>;

/// A finished index; immutable and shared between the document, the search
/// and the selection.
struct TextIndex {
  std::string search;               // `text` with A-Z lowered to a-z
  std::vector<uint32_t> suffixes;   // suffix start positions of `search`, in byte order
  std::string text;                 // as drawn
  std::vector<uint32_t> byte_clusters;  // one per text byte
  std::vector<ClusterBox> boxes;
  std::vector<TextCluster> clusters;
  std::vector<TextSegment> segments;  // in page order
  std::vector<SharedClusterBoxTree> trees;  // one per segment; null where building failed

  /// The suffix-table entries whose suffixes start with `lowered`: every
  /// start position of it in `search`, in suffix order. Empty for an empty query.
  std::span<const uint32_t> occurrences(std::string_view lowered) const;
  /// The segment holding byte `b`; asserts when no segment holds it.
  size_t segment_of(uint32_t b) const;
};
using SharedTextIndex = std::shared_ptr<const TextIndex>;

/// What a search runs over: a slot per page while the pages arrive, then the
/// document's index in place of all of them.
struct TextSource {
  std::vector<SharedTextIndex> pages;  // one slot per page; empty until its text arrives
  SharedTextIndex document;            // set once every page has given its text
  bool is_document() const { return document != nullptr; }
  /// The index holding a page's text, or null.
  const TextIndex* index_of(uint64_t page) const;
};

/// Bytes 0x41..0x5A become 0x61..0x7A; every other byte stays.
void lower_ascii(std::string& s);

/// The start positions of every suffix of `text`, in ascending byte order.
/// `text` holds at most 2^32 - 1 bytes.
std::vector<uint32_t> suffix_table(std::string_view text);

/// The boxes of a tree whose envelopes overlap `rect` with positive area:
/// boxes that only touch its edge are left out. rect: min x, min y, max x, max y.
std::vector<ClusterBoxEntry> boxes_overlapping(const ClusterBoxTree& tree, const std::array<float, 4>& rect);

/// Sorts a page's pieces by batch number and joins them with the separators
/// their geometry implies. The pieces are consumed.
TextIndexBuilder join_page_spans(std::vector<PageTextPiece> spans);

/// The index of one page from its joined builder (copied, or moved from an
/// rvalue).
TextIndex page_text_index(uint64_t page, const TextIndexBuilder& builder);
TextIndex page_text_index(uint64_t page, TextIndexBuilder&& builder);

/// Whether texts, boxes and clusters of these totals fit an index's 32-bit
/// positions.
bool fits_text_index(uint64_t text_bytes, uint64_t boxes, uint64_t clusters);

/// The document's index from every page's joined builder (key = page index);
/// none, with a warning, when the totals do not fit 32-bit positions.
std::optional<TextIndex> document_text_index(std::vector<PageTextPiece> pages);

/// One page's text as the document's index is joined from it: the page's
/// own index, which the document searches meanwhile and so holds anyway, or
/// a builder.
struct CollectedPageText {
  uint64_t page = 0;
  SharedTextIndex index;     // when set, the builder is empty
  TextIndexBuilder builder;
};

/// The page texts of one load, until every page has given its own.
class PageTextCollection {
 public:
  explicit PageTextCollection(uint64_t expected) : expected_(expected) {}
  /// Adds a page's text; returns every page's when this one completed the
  /// collection (once per load), else nothing.
  std::optional<std::vector<CollectedPageText>> add(uint64_t page, TextIndexBuilder builder);
  std::optional<std::vector<CollectedPageText>> add(uint64_t page, SharedTextIndex index);

 private:
  std::optional<std::vector<CollectedPageText>> add(CollectedPageText text);
  std::mutex mutex_;  // guards the two below
  std::vector<CollectedPageText> pages_;
  uint64_t expected_;
};

/// Builds and sends the page's index and collects the page for the document
/// text; the page that completes the collection builds and sends that too.
/// Nothing is sent or collected once the load is cancelled.
void build_page_text(uint64_t page, std::vector<PageTextPiece> spans, const kd_mupdf::CookieHolder& cookie,
                     PageTextCollection& collection, const LoaderSender& sender);

/// A page that could not be loaded adds no text but still counts, so the
/// document text arrives.
void contribute_empty_page_text(uint64_t page, const kd_mupdf::CookieHolder& cookie,
                                PageTextCollection& collection, const LoaderSender& sender);

}  // namespace kd_core::plugins::document
