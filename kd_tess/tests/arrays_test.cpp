// The index-linked list and contour creation.
#include <gtest/gtest.h>

#include "kd/log.hpp"

#include <vector>

#include "kd_tess/arrays.hpp"

using namespace kd_tess;

namespace {
// Checks doubly linked lists kept as index arrays, and the contours that new_chain appends. The
// fixture holds eight unlinked nodes in two arrays that the list writes its links into, so the
// arrays must be declared before the list. Its builder appends nodes one by one, and its reader
// walks from both ends, so a link mended in one direction alone fails the comparison.
struct ListFixture {
  std::vector<std::uint64_t> next = std::vector<std::uint64_t>(8, kNone);
  std::vector<std::uint64_t> prev = std::vector<std::uint64_t>(8, kNone);
  IndexList list{next, prev};
  std::vector<std::uint64_t> read() const {
    std::vector<std::uint64_t> out;
    for (auto n = list.head; n != kNone; n = next[n]) out.push_back(n);
    std::vector<std::uint64_t> back;
    for (auto n = list.tail; n != kNone; n = prev[n]) back.insert(back.begin(), n);
    EXPECT_EQ(out, back) << "forward and backward reading disagree";
    return out;
  }
  void build(std::vector<std::uint64_t> nodes) {
    std::uint64_t after = kNone;
    for (auto n : nodes) {
      if (after == kNone) list.insert_after(n, kNone);
      else list.insert_after(n, after);
      after = n;
    }
  }
};
using V = std::vector<std::uint64_t>;
}  // namespace

TEST(IndexList, InsertAfter) {
  ListFixture f;
  EXPECT_EQ(f.list.insert_after(3, kNone), kNone);
  EXPECT_EQ(f.list.head, 3u);
  EXPECT_EQ(f.list.tail, 3u);
  EXPECT_EQ(f.prev[3], kNone);
  ListFixture g;
  g.build({0, 1});
  // The return value is the node that now follows the inserted one: the former head 0 here, and
  // kNone once 6 goes in behind the tail.
  EXPECT_EQ(g.list.insert_after(5, kNone), 0u);
  EXPECT_EQ(g.read(), (V{5, 0, 1}));
  EXPECT_EQ(g.list.insert_after(6, 1), kNone);
  EXPECT_EQ(g.list.tail, 6u);
  EXPECT_EQ(g.read(), (V{5, 0, 1, 6}));
}

TEST(IndexList, RemoveAndReplaceKeepOwnLinks) {
  ListFixture f;
  f.build({0});
  f.list.remove(0);
  EXPECT_EQ(f.list.head, kNone);
  EXPECT_EQ(f.list.tail, kNone);
  ListFixture g;
  g.build({0, 1, 2});
  g.list.remove(0);
  EXPECT_EQ(g.list.head, 1u);
  EXPECT_EQ(g.prev[1], kNone);
  ListFixture h;
  h.build({0, 1, 2});
  h.list.replace(1, 7);
  EXPECT_EQ(h.read(), (V{0, 7, 2}));
  // A node taken out still holds its old neighbours, 0 and 2, although the list now runs through
  // 7.
  EXPECT_EQ(h.prev[1], 0u);
  EXPECT_EQ(h.next[1], 2u);
}

TEST(IndexList, SwapNeighboursEndsAndSelf) {
  struct Case {
    std::uint64_t a, b;
    V expect;
  } cases[] = {{1, 2, {0, 2, 1, 3}}, {2, 1, {0, 2, 1, 3}}, {0, 3, {3, 1, 2, 0}},
               {1, 1, {0, 1, 2, 3}}, {0, 1, {1, 0, 2, 3}}, {3, 2, {0, 1, 3, 2}},
               {0, 2, {2, 1, 0, 3}}};
  for (const Case& c : cases) {
    ListFixture f;
    f.build({0, 1, 2, 3});
    f.list.swap(c.a, c.b);
    EXPECT_EQ(f.read(), c.expect) << c.a << "<->" << c.b;
    EXPECT_EQ(f.list.head, c.expect.front());
    EXPECT_EQ(f.list.tail, c.expect.back());
  }
}

TEST(IndexListDeathTest, IndexBeyondTheLinksIsFatal) {
  ListFixture f;
  // The comma expression sends the log to stderr inside the dying process, where the death test
  // looks for the message.
  EXPECT_DEATH((kd::log::use_stderr(), f.list.insert_after(9, kNone)), "len is 8 but the index is 9");
}

TEST(NewChain, OneOrTwoVertices) {
  std::vector<Contour> cs;
  // Equal vertices 1 and 1 collapse into one; the result is the new contour's index in cs.
  EXPECT_EQ(new_chain(cs, 1, 1, 2), 0u);
  EXPECT_EQ(new_chain(cs, 1, 3, 2), 1u);
  ASSERT_EQ(cs[0].vertices.size(), 1u);
  EXPECT_EQ(cs[0].vertices[0].side, 0);
  ASSERT_EQ(cs[1].vertices.size(), 2u);
  EXPECT_EQ(cs[1].vertices[1].side, 1);
  EXPECT_EQ(cs[1].left, kNone);
  EXPECT_EQ(cs[1].right, kNone);
}
