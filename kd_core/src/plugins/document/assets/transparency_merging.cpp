/*
 * Decides which items of a page's display list must be blended in painting order and which can be
 * drawn opaque. Groups that change nothing are dropped, plain content goes to the opaque lists,
 * and the rest is gathered into bins, where a closing group is folded into its parent if the
 * picture stays the same. A last step keeps bins transparent up to a limit and sends the others to
 * the opaque lists. Items stay in their vector and bins refer to them by index, so the list must
 * be sorted beforehand and kept together with the merged result; an item that has left is tagged
 * Taken.
 */
#include "plugins/document/assets/transparency_merging.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kd/assert.hpp"

namespace kd_core::plugins::document {
namespace {

using Tag = RawTransparentItem::Tag;
constexpr float kInf = std::numeric_limits<float>::infinity();
// Stands for "no group": the root frame has it as its begin, and commit() uses it as the index of
// the root merger.
constexpr uint64_t kNoItem = ~uint64_t{0};

const char* tag_name(Tag t) {
  switch (t) {
    case Tag::Solid: return "Solid";
    case Tag::Line: return "Line";
    case Tag::Image: return "Image";
    case Tag::Glyph: return "Glyph";
    case Tag::BeginGroup: return "BeginGroup";
    default: return "other";
  }
}

// Group and none bins have no item tag and would come out as Glyph, so callers deal with those
// kinds first.
Tag tag_of_bin(uint64_t kind) {
  switch (kind) {
    case kLineBin: return Tag::Line;
    case kSolidBin: return Tag::Solid;
    case kImageBin: return Tag::Image;
    default: return Tag::Glyph;
  }
}

bool translucent(float alpha) { return alpha < 1.0f; }  // NaN is not below 1

// Group markers have no extent and give a zero box, which would stretch a frame's box to the
// origin; call this for geometry only.
Rect box_of(const RawTransparentItem& it) {
  switch (it.tag) {
    case Tag::Solid:
    case Tag::Line: return it.mesh.bbox;
    case Tag::Image: return it.image.bounds;
    case Tag::Glyph: return it.glyph.bbox;
    default: return {0, 0, 0, 0};
  }
}

// Starting from Frame's inverted infinite box, the first call yields exactly b. Growing by the box
// of an empty group changes nothing.
void grow(Rect& r, const Rect& b) {
  r[0] = std::min(r[0], b[0]);
  r[1] = std::min(r[1], b[1]);
  r[2] = std::max(r[2], b[2]);
  r[3] = std::max(r[3], b[3]);
}

// The comparisons are strict, so boxes that only share an edge do not overlap: {0,0,10,10} and
// {10,0,20,10} fail at 10 < 10.
bool boxes_overlap(const Rect& a, const Rect& b) {
  return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
}

/// One segment per index pair of a line list, end points in drawing order.
std::vector<Segment> line_segments(const OpaqueMeshRecord& m) {
  std::vector<Segment> out;
  // An odd last index is ignored, and k + 1 keeps the test valid for an empty list, where size() -
  // 1 would wrap.
  for (size_t k = 0; k + 1 < m.indices.size(); k += 2) {
    const uint32_t a = m.indices[k], b = m.indices[k + 1];
    if (a >= m.vertices.size() || b >= m.vertices.size()) continue;
    out.push_back({m.vertices[a].x, m.vertices[a].y, m.vertices[b].x, m.vertices[b].y});
  }
  return out;
}

// Takes the place of a removed bin. Erasing the bin instead would shift the positions that the
// walks in commit() hold.
MergeGroup none_bin() {
  MergeGroup g;
  g.kind = kNoneBin;
  return g;
}

// One open group while merging: the bins gathered so far, the union of its content's boxes and the
// index of its BeginGroup.
struct Frame {
  GeometryMerger merger;
  Rect box{kInf, kInf, -kInf, -kInf};
  uint64_t begin = kNoItem;
};

// Does a single merge. The phases share the item list and run in the order given by run(), each
// relying on the tags the one before has left.
class Merge {
 public:
  Merge(std::vector<RawTransparentItem>& items, OpaqueLists opaque, uint64_t limit,
        const std::function<bool()>& cancelled)
      : items_(items), opaque_(opaque), limit_(limit), cancelled_(cancelled) {}

  // Returns nothing both when cancelled and when no content stays transparent, so the caller has
  // to ask for cancellation itself to tell the two apart.
  std::optional<MergedTransparency> run() {
    extract_groups();
    if (cancelled_()) return std::nullopt;
    extract_opaque();
    if (cancelled_() || items_.empty()) return std::nullopt;
    reserve_opaque();
    if (!merge()) return std::nullopt;
    commit();
    if (!result_.root.committed) return std::nullopt;
    return std::move(result_);
  }

  /// Items the commit passes sent to the opaque lists because the limit was reached.
  uint64_t past_limit() const { return past_limit_; }

 private:
  RawTransparentItem& item(uint64_t i) {
    KD_ASSERT(i < items_.size(), "index out of bounds: the len is {} but the index is {}", items_.size(), i);
    return items_[i];
  }
  RawTransparentItem& expect(uint64_t i, Tag tag, const char* when) {
    RawTransparentItem& it = item(i);
    KD_ASSERT(it.tag == tag, "internal error: entered unreachable code: Expected raw transparent item to be a {} {}",
              tag_name(tag), when);
    return it;
  }

  // Moves the geometry out and marks the item Taken, so that later phases skip it and expect()
  // catches a bin that still refers to it. The colour and blend mode held beside the mesh are not
  // applied to its vertices here.
  void to_opaque(uint64_t i) {
    RawTransparentItem& it = item(i);
    switch (it.tag) {
      case Tag::Solid: opaque_.solids.push_back(std::move(it.mesh.mesh)); break;
      case Tag::Line: opaque_.lines.push_back(std::move(it.mesh.mesh)); break;
      case Tag::Image: opaque_.images.push_back(std::move(it.image.geometry)); break;
      case Tag::Glyph: opaque_.glyphs.push_back(std::move(it.glyph.mesh)); break;
      default: KD_UNREACHABLE("internal error: entered unreachable code");
    }
    it.tag = Tag::Taken;
  }

  // Phase 1: groups with the normal blend mode, full alpha and their parent's
  // knockout change nothing, unless a blended group inside needs them isolated.
  void extract_groups() {
    // `eliminable` is only settled at the matching EndGroup, since a blended group further inside
    // can still clear it.
    struct Open {
      uint64_t begin;
      bool isolated, knockout, eliminable;
    };
    std::vector<Open> stack;
    for (uint64_t i = 0; i < items_.size(); ++i) {
      RawTransparentItem& it = items_[i];
      if (it.tag == Tag::BeginGroup) {
        const GroupWord& g = it.group;
        if (g.blend_mode != 0) {
          // Only the nearest isolated group around is kept, as it bounds the backdrop the blended
          // group sees. With an isolated group A around a blended group B both stay; if A is not
          // isolated, A can go and B stays.
          for (auto s = stack.rbegin(); s != stack.rend(); ++s)
            if (s->isolated) {
              s->eliminable = false;
              break;
            }
          stack.push_back({i, g.isolated, g.knockout, false});
        } else {
          // Outside all groups the parent counts as not knocking out, so an outermost knockout
          // group is kept.
          const bool parent_knockout = stack.empty() ? false : stack.back().knockout;
          stack.push_back({i, g.isolated, g.knockout, g.alpha == 1.0f && g.knockout == parent_knockout});
        }
      } else if (it.tag == Tag::EndGroup) {
        KD_ASSERT(!stack.empty(), "Found an `EndGroup` without a matching `BeginGroup` when extracting groups");
        const Open top = stack.back();
        stack.pop_back();
        // Both markers go together, which keeps the remaining begin and end markers balanced for
        // the next phases.
        if (top.eliminable) {
          it.tag = Tag::Taken;
          items_[top.begin].tag = Tag::Taken;
        }
      }
    }
  }

  // Phase 2: outside every group, whatever needs no blending is opaque.
  void extract_opaque() {
    // Groups removed in phase 1 are Taken by now, so their content counts as outside and can
    // become opaque here.
    int64_t depth = 0;
    bool any_left = false;
    for (uint64_t i = 0; i < items_.size(); ++i) {
      RawTransparentItem& it = items_[i];
      if (it.tag == Tag::BeginGroup) ++depth;
      if (it.tag == Tag::EndGroup) --depth;
      if (depth == 0) {
        // Glyphs are left out on purpose: merge() decides on them, once it knows which bins were
        // painted before them.
        if ((it.tag == Tag::Solid || it.tag == Tag::Line) && !translucent(it.mesh.color[3]) && it.mesh.blend_mode == 0)
          to_opaque(i);
        else if (it.tag == Tag::Image && !it.image.translucent && it.blend_mode == 0)
          to_opaque(i);
      }
      // Remaining group markers count as left too, so a page with nothing but an empty group still
      // goes through the merge.
      any_left = any_left || it.tag != Tag::Taken;
    }
    if (!any_left) items_.clear();
  }

  // Puts item i into a bin of the frame's merger. Lines bring their segments along, so that later
  // overlap tests can follow the strokes rather than their box.
  void add_geometry(Frame& f, uint64_t i, bool normal, bool is_translucent) {
    RawTransparentItem& it = items_[i];
    const Rect box = box_of(it);
    switch (it.tag) {
      case Tag::Solid: f.merger.add_solid(box, normal, is_translucent, i); break;
      case Tag::Line: f.merger.add_lines(box, line_segments(it.mesh.mesh), normal, is_translucent, i); break;
      case Tag::Image: f.merger.add_kind2(box, normal, is_translucent, i); break;
      case Tag::Glyph: f.merger.add_kind3(f.merger.first_group_after_overlap(box, box), box, normal, is_translucent, i);
        break;
      default: break;
    }
  }

  /// Room in the opaque lists for every item that may go there: a page
  /// drawn in one group sends nearly all, and a list grown one item at a
  /// time moves each glyph's inline vertices again and again.
  void reserve_opaque() {
    // The tag is used as an array index, which needs the four geometry tags to be the first four
    // values of the enum. The counts are upper limits, as some items will stay transparent.
    uint64_t n[4] = {0, 0, 0, 0};
    for (const RawTransparentItem& it : items_)
      if (it.tag <= Tag::Glyph) ++n[uint32_t(it.tag)];
    opaque_.solids.reserve(opaque_.solids.size() + n[uint32_t(Tag::Solid)]);
    opaque_.lines.reserve(opaque_.lines.size() + n[uint32_t(Tag::Line)]);
    opaque_.images.reserve(opaque_.images.size() + n[uint32_t(Tag::Image)]);
    opaque_.glyphs.reserve(opaque_.glyphs.size() + n[uint32_t(Tag::Glyph)]);
  }

  // Phase 3.
  bool merge() {
    // The bottom frame is the page itself; each BeginGroup adds a frame and each EndGroup folds
    // the top one into the frame below.
    std::vector<Frame> stack;
    stack.emplace_back();
    for (uint64_t i = 0; i < items_.size(); ++i) {
      if (cancelled_()) return false;
      RawTransparentItem& it = items_[i];
      Frame& f = stack.back();
      switch (it.tag) {
        case Tag::Solid:
        case Tag::Line:
          grow(f.box, box_of(it));
          add_geometry(f, i, it.mesh.blend_mode == 0, translucent(it.mesh.color[3]));
          break;
        case Tag::Image:
          grow(f.box, box_of(it));
          add_geometry(f, i, it.blend_mode == 0, it.image.translucent || translucent(it.image.alpha));
          break;
        case Tag::Glyph: {
          const bool see_through = translucent(it.glyph.color[3]);
          // A glyph with full alpha outside all groups may still become opaque, but not if it was
          // painted over something that stays in a bin.
          if (stack.size() == 1 && !see_through) {
            const Rect box = box_of(it);
            const uint64_t r = f.merger.first_group_after_overlap(box, box);
            // Zero means that no earlier bin is in the way. Otherwise the glyph joins the bins
            // with its translucent flag off, and r is passed on to save a second search.
            if (r == 0 && it.blend_mode == 0) {
              to_opaque(i);
            } else {
              f.merger.add_kind3(r, box, it.blend_mode == 0, false, i);
              grow(f.box, box);
            }
          } else {
            grow(f.box, box_of(it));
            add_geometry(f, i, it.blend_mode == 0, see_through);
          }
          break;
        }
        case Tag::BeginGroup: {
          Frame child;
          child.begin = i;
          stack.push_back(std::move(child));
          break;
        }
        case Tag::EndGroup: {
          KD_ASSERT(stack.size() > 0, "Found an `EndGroup` without a matching `BeginGroup` when merging transparent items");
          KD_ASSERT(stack.size() > 1, "The merger stack should never be empty when merging transparent items");
          // The frame is moved out before the pop, so that stack.back() is the parent in the
          // close_group() call.
          Frame child = std::move(stack.back());
          stack.pop_back();
          if (!close_group(std::move(child), stack.back(), stack.size() == 1)) return false;
          break;
        }
        default: break;
      }
    }
    result_.root.merger = std::move(stack.front().merger);
    return true;
  }

  /// Does an entry of bin a overlap an entry of bin b?
  bool bins_overlap(const MergeGroup& a, const MergeGroup& b) {
    // Cheap rejection first: bins whose bounds are apart cannot have overlapping entries, and the
    // tests below compare entries pair by pair.
    if (!boxes_overlap(a.bounds, b.bounds)) return false;
    auto rects = [](const MergeGroup& g) {
      std::vector<Rect> out;
      if (g.kind == kGroupBin) out.push_back(g.bounds);
      else
        for (const MergeEntry& e : g.entries) out.push_back(e.rect);
      return out;
    };
    // Tests the strokes themselves, so a diagonal line whose box covers a rectangle but which
    // passes beside it does not count as an overlap.
    auto line_meets = [](const MergeEntry& e, const Rect& r) {
      if (!boxes_overlap(e.rect, r)) return false;
      for (const Segment& s : e.segments)
        if (segment_intersects_rect(r, s)) return true;
      return false;
    };
    if (a.kind == kLineBin && b.kind == kLineBin) {
      for (const MergeEntry& ea : a.entries)
        for (const MergeEntry& eb : b.entries)
          for (const Segment& sa : ea.segments)
            for (const Segment& sb : eb.segments)
              if (segments_intersect(sa, sb)) return true;
      return false;
    }
    if (a.kind == kLineBin || b.kind == kLineBin) {
      const MergeGroup& lines = a.kind == kLineBin ? a : b;
      const MergeGroup& other = a.kind == kLineBin ? b : a;
      for (const MergeEntry& e : lines.entries)
        for (const Rect& r : rects(other))
          if (line_meets(e, r)) return true;
      return false;
    }
    // Boxes can overlap where the shapes inside do not. That errs on the careful side, as the only
    // effect is that a group is kept.
    for (const Rect& ra : rects(a))
      for (const Rect& rb : rects(b))
        if (boxes_overlap(ra, rb)) return true;
    return false;
  }

  // Decides at an EndGroup whether the group must stay a unit. If so it becomes one bin of the
  // parent; if not, its alpha and blend mode pass to its content, which joins the parent's bins.
  // Returns false only when cancelled.
  bool close_group(Frame child, Frame& parent, bool parent_is_root) {
    // Happens before the decision, so the parent's box covers the content whichever way it goes.
    grow(parent.box, child.box);
    auto& bins = child.merger.groups;
    // a. Two bins of one kind: their order matters.
    uint64_t counts[4] = {0, 0, 0, 0};
    bool keep = false;
    for (const MergeGroup& b : bins) {
      KD_ASSERT(b.kind != kNoneBin,
                "internal error: entered unreachable code: There should not be any `None` merger bins while "
                "eliminating single item group");
      // Kinds of 4 and above have no counter here; for them only the overlap test can force the
      // group to stay.
      if (b.kind < 4 && ++counts[b.kind] >= 2) keep = true;
    }
    // b. Overlapping bins: so does theirs.
    for (size_t a = 0; !keep && a < bins.size(); ++a)
      for (size_t b = a + 1; !keep && b < bins.size(); ++b) keep = bins_overlap(bins[a], bins[b]);
    // c. Nothing inside: nothing to draw.
    if (!keep && bins.empty()) return true;
    RawTransparentItem& begin = expect(child.begin, Tag::BeginGroup, "when eliminating single item group");
    const GroupWord g = begin.group;
    // d. A blended group that is not isolated blends its content with the backdrop.
    if (!keep && !g.isolated && g.blend_mode != 0) {
      // An item has room for one blend mode. If the content already has its own, pushing the
      // group's mode down would overwrite it, so such a group is kept.
      bool all_normal = true;
      for (const MergeGroup& b : bins) {
        if (b.kind == kGroupBin)
          all_normal = all_normal && item(b.begin_item).group.blend_mode == 0;
        else
          all_normal = all_normal && b.all_flag;
      }
      keep = !all_normal;
    }
    if (keep) {
      MergeGroup bin;
      bin.kind = kGroupBin;
      bin.bounds = child.box;
      bin.begin_item = child.begin;
      // This is the index the push_back below will fill, so it has to be read before that call.
      // Inner groups close first and therefore have lower indices than the groups around them.
      bin.child = result_.groups.size();
      parent.merger.append_group(std::move(bin));
      result_.groups.push_back(MergedGroup{std::move(child.merger), false});
      return true;
    }
    // Must come before readd(), which reads the bin flags updated here to choose between opaque
    // and transparent.
    eliminate(bins, g);
    for (MergeGroup& b : bins) {
      if (cancelled_()) return false;
      readd(b, parent, parent_is_root);
    }
    return true;
  }

  // e. The group's alpha and blend mode go down into its content.
  void eliminate(std::vector<MergeGroup>& bins, const GroupWord& g) {
    // A group alpha of 1 or more does not make its content translucent, so the bins' translucent
    // flags then stay as they are.
    const bool A_below = translucent(g.alpha);
    for (MergeGroup& b : bins) {
      if (b.kind == kGroupBin) {
        RawTransparentItem& inner = expect(b.begin_item, Tag::BeginGroup, "when eliminating single item group");
        // Inside an isolated group the inner group has no backdrop to blend with, so its own mode
        // has no effect and the outer one replaces it. Without isolation the inner mode still
        // counts and is kept.
        const bool keep_blend = inner.group.blend_mode != 0 && !g.isolated;
        inner.group.isolated = inner.group.isolated || g.isolated;
        inner.group.knockout = inner.group.knockout || g.knockout;
        // Nested alphas multiply: a group at 0.5 inside one at 0.5 ends at 0.25.
        inner.group.alpha *= g.alpha;
        if (!keep_blend) inner.group.blend_mode = g.blend_mode;
        continue;
      }
      const Tag tag = tag_of_bin(b.kind);
      // In an isolated group, or where the whole bin is normal, the items' own modes make no
      // difference, so the group's mode can take their place.
      if (g.isolated || b.all_flag) {
        b.all_flag = g.blend_mode == 0;
        b.any_flag = b.any_flag || A_below;
        for (MergeEntry& e : b.entries) {
          RawTransparentItem& it = expect(e.value, tag, "when eliminating single item group");
          alpha_of(it) *= g.alpha;
          blend_mode_of(it) = g.blend_mode;
        }
      } else if (A_below) {
        // Reached with blended items in a group that is not isolated. close_group() has kept such
        // a group unless its own mode is normal, so only the alpha needs passing down.
        b.any_flag = true;
        for (MergeEntry& e : b.entries) alpha_of(expect(e.value, tag, "when eliminating single item group")) *= g.alpha;
      }
    }
  }

  // Entries are added one at a time, so the parent's merger can place each of them among its own
  // bins; a group bin moves over whole.
  void readd(MergeGroup& b, Frame& parent, bool root) {
    KD_ASSERT(b.kind != kNoneBin,
              "internal error: entered unreachable code: There should not be any `None` merger bins while merging "
              "transparent items");
    if (b.kind == kGroupBin) {
      parent.merger.append_group(std::move(b));
      return;
    }
    const Tag tag = tag_of_bin(b.kind);
    // Opaque only where nothing is blended: a blend mode pushed down from an
    // isolated group still needs the backdrop.
    const bool plain = !b.any_flag && b.all_flag;
    for (MergeEntry& e : b.entries) {
      RawTransparentItem& it = expect(e.value, tag, "when merging transparent items");
      switch (b.kind) {
        case kLineBin:
          if (root && plain) to_opaque(e.value);
          else parent.merger.add_lines(e.rect, std::move(e.segments), b.all_flag, b.any_flag, e.value);
          break;
        case kSolidBin:
          if (root && plain) to_opaque(e.value);
          else parent.merger.add_solid(e.rect, b.all_flag, b.any_flag, e.value);
          break;
        case kImageBin:
          if (root && plain && !it.image.translucent) to_opaque(e.value);
          else parent.merger.add_kind2(e.rect, b.all_flag, b.any_flag, e.value);
          break;
        default: {
          // The same rule as for root glyphs in merge(): opaque only if no earlier bin of the
          // parent is in the way.
          const uint64_t r = parent.merger.first_group_after_overlap(e.rect, e.rect);
          if (root && plain && r == 0) to_opaque(e.value);
          else parent.merger.add_kind3(r, e.rect, b.all_flag, b.any_flag, e.value);
        }
      }
    }
  }

  // Writes an item's alpha, colour and blend mode into its vertices, for content that stays
  // transparent. Colours end up premultiplied by alpha.
  void bake(RawTransparentItem& it) {
    // The blend mode takes the top byte of the depth word and the depth keeps its low 24 bits:
    // mode 3 with depth 0x12 gives 0x03000012.
    const uint32_t blend = uint32_t(blend_mode_of(it)) << 24;
    // Clamping comes before the conversion, so values outside 0 to 1 cannot wrap; 0.5 becomes
    // 127.5 and rounds to 128.
    auto byte = [](float v) { return uint8_t(std::lround(std::clamp(255.0f * v, 0.0f, 255.0f))); };
    if (it.tag == Tag::Image) {
      const uint32_t a = byte(it.image.alpha);
      // Divides by 255 with rounding, using only shifts: c = 200 and a = 128 give 25728, then
      // (25728 + 100) >> 8 = 100. Full alpha leaves c unchanged.
      auto mul = [a](uint8_t c) {
        const uint32_t t = uint32_t(c) * a + 128;
        return uint8_t((t + (t >> 8)) >> 8);
      };
      for (auto& v : it.image.geometry.vertices) {
        v.depth = (v.depth & 0xFFFFFFu) | blend;
        v.r = mul(v.r), v.g = mul(v.g), v.b = mul(v.b), v.a = mul(v.a);
      }
      return;
    }
    const std::array<float, 4>& c = it.tag == Tag::Glyph ? it.glyph.color : it.mesh.color;
    const float a = c[3];
    // For the colour (1, 0.5, 0) at alpha 0.5 this gives the bytes 128, 64, 0 and alpha 128.
    const uint8_t r = byte(a * c[0]), g = byte(a * c[1]), bl = byte(a * c[2]), al = byte(a);
    auto paint = [&](auto& vertices) {
      for (auto& v : vertices) {
        v.depth = (v.depth & 0xFFFFFFu) | blend;
        v.r = r, v.g = g, v.b = bl, v.a = al;
      }
    };
    if (it.tag == Tag::Glyph) paint(it.glyph.mesh.vertices);
    else paint(it.mesh.mesh.vertices);
  }

  // Phase 4: the last-painted bins stay transparent up to the limit, images
  // first, then glyphs, solids and lines; a group with committed content costs two.
  void commit() {
    // Draws used so far, shared by all four passes: one for each kept bin and two for each group
    // that has kept content.
    int64_t counter = 0;
    const uint64_t passes[4] = {kImageBin, kGlyphBin, kSolidBin, kLineBin};
    auto merger_of = [&](uint64_t m) -> MergedGroup& { return m == kNoItem ? result_.root : result_.groups[m]; };
    // One level of the walk through nested groups, done with an explicit stack. `remaining` counts
    // down, so bins are visited from the last painted to the first.
    struct Walk {
      uint64_t merger;
      uint64_t remaining;
      uint64_t parent;
      uint64_t bin_in_parent;
    };
    for (uint64_t pass : passes) {
      std::vector<Walk> stack;
      stack.reserve(8);
      stack.push_back({kNoItem, result_.root.merger.groups.size(), kNoItem, 0});
      while (!stack.empty()) {
        Walk& top = stack.back();
        MergedGroup& mg = merger_of(top.merger);
        if (top.remaining == 0) {
          // Copied because the pop destroys the entry that `top` refers to.
          const Walk done = top;
          stack.pop_back();
          // A group with kept content makes its parent count as kept too, up to the root, where
          // run() checks it. Otherwise the two draws charged on entry are given back.
          if (done.merger != kNoItem) {
            if (mg.committed)
              merger_of(done.parent).committed = true;
            else {
              counter -= 2;
              // Only the last pass may remove an empty-handed group; before that, a later pass
              // could still keep a bin of another kind inside it.
              if (pass == kLineBin) merger_of(done.parent).merger.groups[done.bin_in_parent] = none_bin();
            }
          }
          continue;
        }
        const uint64_t bi = --top.remaining;
        if (cancelled_()) return;
        MergeGroup& bin = mg.merger.groups[bi];
        if (bin.kind == kGroupBin) {
          MergedGroup& child = merger_of(bin.child);
          // Charged on entry so that the limit test inside sees the group's cost. With a limit of
          // 3, a group's first bin is tested at 2 and kept, making 3; with a limit of 2 it goes
          // opaque and the charge returns to 0. A group kept in an earlier pass is not charged
          // again.
          if (!child.committed) counter += 2;
          const uint64_t here = top.merger;
          stack.push_back({bin.child, child.merger.groups.size(), here, bi});
          continue;
        }
        if (bin.kind != pass) continue;
        const Tag tag = tag_of_bin(bin.kind);
        // A bin is kept or given up whole. With a limit of 0 all bins go to the opaque lists and
        // run() returns nothing.
        if (counter >= int64_t(limit_)) {
          for (MergeEntry& e : bin.entries) {
            expect(e.value, tag, "when committing transparent geometry");
            to_opaque(e.value);
          }
          past_limit_ += bin.entries.size();
          bin = none_bin();
          continue;
        }
        for (MergeEntry& e : bin.entries) {
          RawTransparentItem& it = expect(e.value, tag, "when committing transparent geometry");
          // Items with full alpha and the normal mode keep the vertex colours they came with.
          if (translucent(alpha_of(it)) || blend_mode_of(it) != 0) bake(it);
        }
        counter += 1;
        mg.committed = true;
      }
    }
  }

  std::vector<RawTransparentItem>& items_;
  OpaqueLists opaque_;
  uint64_t limit_;
  const std::function<bool()>& cancelled_;
  MergedTransparency result_;
  uint64_t past_limit_ = 0;
};

}  // namespace

// Solids and lines hold their blend mode in the mesh, images and glyphs in the item itself; the
// reference lets eliminate() change it in either place.
uint8_t& blend_mode_of(RawTransparentItem& item) {
  return item.tag == Tag::Solid || item.tag == Tag::Line ? item.mesh.blend_mode : item.blend_mode;
}

// Anything but an image or glyph is taken for a solid or line, so this must not be called on a
// group marker.
float& alpha_of(RawTransparentItem& item) {
  switch (item.tag) {
    case Tag::Image: return item.image.alpha;
    case Tag::Glyph: return item.glyph.color[3];
    default: return item.mesh.color[3];
  }
}

// Sorts by order key and keeps the order of equal keys. For the keys 3, 1, 2 the cycle from
// position 0 holds item 3, moves 1 and then 2 one place forward, and puts 3 last, so each item
// moves about once.
void sort_ordered_items(std::vector<RawTransparentItem>& items) {
  auto by_key = [](const RawTransparentItem& a, const RawTransparentItem& b) { return a.order_key < b.order_key; };
  if (std::is_sorted(items.begin(), items.end(), by_key)) return;
  // Items are large: sort (key, position) pairs, which keeps equal keys in
  // their order, then move the items along the permutation's cycles in place.
  std::vector<std::pair<uint64_t, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(items[i].order_key, i);
  std::sort(keys.begin(), keys.end());
  std::vector<bool> placed(items.size(), false);
  for (size_t start = 0; start < items.size(); ++start) {
    // Skips positions already filled by an earlier cycle and items that are in place; following a
    // finished cycle again would undo the order.
    if (placed[start] || keys[start].second == start) continue;
    RawTransparentItem held = std::move(items[start]);
    size_t at = start;
    while (keys[at].second != start) {
      items[at] = std::move(items[keys[at].second]);
      placed[at] = true;
      at = keys[at].second;
    }
    items[at] = std::move(held);
    placed[at] = true;
  }
}

// Reads the layer from the mesh, so `expected` has to be Solid or Line. A bin with fewer than two
// entries returns before its tag is checked.
void order_bin_by_layer(std::vector<MergeEntry>& entries, std::span<const RawTransparentItem> items,
                        RawTransparentItem::Tag expected) {
  if (entries.size() < 2) return;
  auto layer = [&](const MergeEntry& e) {
    KD_ASSERT(e.value < items.size(), "index out of bounds: the len is {} but the index is {}", items.size(), e.value);
    const RawTransparentItem& it = items[e.value];
    KD_ASSERT(it.tag == expected,
              "internal error: entered unreachable code: Expected raw transparent item to be a {} when building "
              "transparent meshes",
              tag_name(expected));
    return it.mesh.mesh.layer;
  };
  // Stable, so entries of one layer keep their painting order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const MergeEntry& a, const MergeEntry& b) { return layer(a) < layer(b); });
}

// Changes `items` in place: tags, alphas, modes and vertices may differ afterwards, and the list
// is cleared if nothing was left to merge. `past_limit`, when given, is written even if no result
// is returned.
std::optional<MergedTransparency> merge_transparent_items(std::vector<RawTransparentItem>& items, OpaqueLists opaque,
                                                          uint64_t limit, const std::function<bool()>& cancelled,
                                                          uint64_t* past_limit) {
  Merge merge(items, opaque, limit, cancelled);
  std::optional<MergedTransparency> out = merge.run();
  if (past_limit) *past_limit = merge.past_limit();
  return out;
}

}  // namespace kd_core::plugins::document
