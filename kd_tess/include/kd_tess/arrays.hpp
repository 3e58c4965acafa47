#pragma once
// Index-linked structures of the sweeps: lists threaded through flat arrays.
#include <cstdint>
#include <span>
#include <vector>

#include "kd/assert.hpp"
#include "kd_tess/scalar.hpp"

namespace kd_tess {

/// The index of no node: all 64 bits set.
inline constexpr std::uint64_t kNone = ~std::uint64_t{0};

/// Fatal when `i` does not address a slot of an array of length `len`.
inline void check_index(std::uint64_t i, std::size_t len) {
  KD_ASSERT(i < len, "index out of bounds: the len is {} but the index is {}", len, i);
}

/// A doubly linked list of node indices threaded through two borrowed link
/// arrays. The links of a node outside the list mean nothing.
struct IndexList {
  std::span<std::uint64_t> next;
  std::span<std::uint64_t> prev;
  std::uint64_t tail = kNone;
  std::uint64_t head = kNone;

  /// Links n right behind `after` (kNone: at the front); returns the node that
  /// now follows n, or kNone.
  std::uint64_t insert_after(std::uint64_t n, std::uint64_t after) {
    check_index(n, next.size());
    std::uint64_t s;
    if (after == kNone) {
      s = head;
    } else {
      check_index(after, next.size());
      s = next[after];
    }
    std::uint64_t p;
    if (s == kNone) {
      std::uint64_t t = tail;
      if (t == kNone) {
        head = n;
      } else {
        check_index(t, next.size());
        next[t] = n;
      }
      tail = n;
      p = t;
    } else {
      check_index(s, prev.size());
      p = prev[s];
      prev[s] = n;
      if (p == kNone) {
        head = n;
      } else {
        check_index(p, next.size());
        next[p] = n;
      }
    }
    prev[n] = p;
    next[n] = s;
    return s;
  }

  /// The new node takes the old node's place; the old node's links stay.
  void replace(std::uint64_t old_node, std::uint64_t new_node) {
    check_index(old_node, next.size());
    check_index(new_node, next.size());
    std::uint64_t p = prev[old_node], s = next[old_node];
    next[new_node] = s;
    prev[new_node] = p;
    if (s == kNone) {
      tail = new_node;
    } else {
      check_index(s, prev.size());
      prev[s] = new_node;
    }
    if (p == kNone) {
      head = new_node;
    } else {
      check_index(p, next.size());
      next[p] = new_node;
    }
  }

  /// Unlinks n; its own links stay as they were.
  void remove(std::uint64_t n) {
    check_index(n, next.size());
    std::uint64_t s = next[n], p = prev[n];
    if (s == kNone) {
      tail = p;
      if (p == kNone) {
        head = kNone;
      } else {
        check_index(p, next.size());
        next[p] = kNone;
      }
    } else {
      check_index(s, prev.size());
      prev[s] = p;
      if (p == kNone) {
        head = s;
      } else {
        check_index(p, next.size());
        next[p] = s;
      }
    }
  }

  /// a and b exchange their places (adjacent nodes included).
  void swap(std::uint64_t a, std::uint64_t b) {
    if (a == b) return;
    check_index(a, next.size());
    check_index(b, next.size());
    if (next[b] == a) std::swap(a, b);  // now a directly precedes b, if adjacent
    if (next[a] == b) {
      std::uint64_t p = prev[a], s = next[b];
      link(p, b);
      link(b, a);
      link(a, s);
      return;
    }
    std::uint64_t pa = prev[a], sa = next[a], pb = prev[b], sb = next[b];
    link(pa, b);
    link(b, sa);
    link(pb, a);
    link(a, sb);
  }

 private:
  // Makes `s` follow `p`; kNone on either side updates head or tail.
  void link(std::uint64_t p, std::uint64_t s) {
    if (p == kNone) {
      head = s;
    } else {
      check_index(p, next.size());
      next[p] = s;
    }
    if (s == kNone) {
      tail = p;
    } else {
      check_index(s, prev.size());
      prev[s] = p;
    }
  }
};

/// One vertex of an output contour; side 0 left chain, 1 right chain.
struct ContourVertex {
  Scalar x;
  Scalar y;
  std::uint8_t side;
};

/// A y-monotone output polygon of the solid sweep, linked to its neighbours
/// while a merge is pending.
struct Contour {
  std::vector<ContourVertex> vertices;
  std::uint64_t right = kNone;
  std::uint64_t left = kNone;
};

/// Appends a contour starting at (lx, y) and, when different, (rx, y);
/// returns its index.
std::uint64_t new_chain(std::vector<Contour>& contours, Scalar lx, Scalar rx, Scalar y);

/// Appends a one-index polyline; returns its index.
inline std::uint64_t new_index_list(std::vector<std::vector<std::uint64_t>>& lists,
                                    std::uint64_t v) {
  // Most pieces are short: one allocation holds them.
  std::vector<std::uint64_t> line;
  line.reserve(4);
  line.push_back(v);
  lists.push_back(std::move(line));
  return lists.size() - 1;
}

}  // namespace kd_tess
