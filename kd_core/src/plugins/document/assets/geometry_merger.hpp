#pragma once
// Sorts a transparency group's items into merge groups that can each be drawn
// at once without changing the picture: an item joins a group only after
// every earlier group it overlaps.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kd_core::plugins::document {

using Rect = std::array<float, 4>;      // min x, min y, max x, max y
using Segment = std::array<float, 4>;   // x0, y0, x1, y1: end points in drawing order

/// One entry of a merge group.
struct MergeEntry {
  std::vector<Segment> segments;  // kind 0 only
  Rect rect{};                    // bounds of a line entry, else the item's rectangle
  uint64_t value = 0;
};

struct MergeGroup {
  uint64_t kind = 0;  // 0 lines, 1 solids, 2 images, 3 glyphs, 4 nested group, 5 never overlaps
  std::vector<MergeEntry> entries;
  Rect bounds{};
  bool all_flag = true;
  bool any_flag = false;
  uint64_t begin_item = 0;  // kind 4: the group's opening item
  uint64_t child = 0;       // kind 4: the group's merger in the group list
};

/// Placed envelopes with the largest merge-group index below every node.
class MergeIndex {
 public:
  struct Entry {
    Rect envelope;
    uint64_t group;
    uint32_t entry;
    uint32_t segment;
  };
  MergeIndex();
  ~MergeIndex();
  MergeIndex(MergeIndex&&) noexcept;
  MergeIndex& operator=(MergeIndex&&) noexcept;

  struct Node;
  /// A node or an entry waiting in the best-first walk, keyed by group index.
  struct HeapItem {
    uint64_t key;
    const Node* node;
    int64_t slot;  // -1: the node itself; else the entry at this slot of a leaf
  };

  void insert(const Entry& e);
  size_t size() const { return count_; }
  /// Visits overlapping entries in decreasing group order until `accept`
  /// returns true; returns that entry's group + 1, or 0. `heap` is working
  /// storage, empty again on return.
  uint64_t first_from_top(const Rect& query, const std::function<bool(const Entry&)>& accept,
                          std::vector<HeapItem>& heap) const;

 private:
  std::unique_ptr<Node> root_;
  size_t count_ = 0;
  friend class GeometryMerger;
};

class GeometryMerger {
 public:
  std::vector<MergeGroup> groups;

  /// 0 when nothing placed overlaps, else the last overlapping group + 1.
  uint64_t first_group_after_overlap(const Rect& query, const Rect& exact);
  void add_solid(const Rect& rect, bool flag_all, bool flag_any, uint64_t value);
  void add_kind2(const Rect& rect, bool flag_all, bool flag_any, uint64_t value);
  void add_kind3(uint64_t start, const Rect& rect, bool flag_all, bool flag_any, uint64_t value);
  void add_lines(const Rect& bounds, std::vector<Segment> segments, bool flag_all, bool flag_any, uint64_t value);
  /// Appends a group of post-processing's own (kinds 4 and 5); kind 4 is
  /// registered in the index with its bounds.
  void append_group(MergeGroup group);

  size_t indexed_entries() const { return index_.size(); }

 private:
  void add_rect_item(uint64_t kind, uint64_t start, const Rect& rect, bool flag_all, bool flag_any, uint64_t value);
  MergeIndex index_;
  std::vector<MergeIndex::HeapItem> heap_;
};

/// Liang-Barsky: does the segment meet the closed rectangle?
bool segment_intersects_rect(const Rect& rect, const Segment& s);
/// Do two segments meet (collinear overlaps included)?
bool segments_intersect(const Segment& a, const Segment& b);

}  // namespace kd_core::plugins::document
