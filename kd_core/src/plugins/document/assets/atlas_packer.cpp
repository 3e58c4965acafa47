/*
 * Places rectangles one at a time in an atlas that grows from the top left corner, and reports no
 * place when no chosen move fits. The state is a closed area of X by Y with two open strips: a
 * column to its right, filled downwards, and a row below it, filled to the right. Each insertion
 * weighs joining a strip against closing one and opening a new one, then updates the strips for
 * the next call. Earlier placements never move, so the outcome depends on the order of insertion.
 */
#include "plugins/document/assets/atlas_packer.hpp"

#include <algorithm>

namespace kd_core::plugins::document {
namespace {

// Unsigned difference that stops at zero instead of wrapping round.
uint32_t sub0(uint32_t p, uint32_t q) { return p > q ? p - q : 0; }

enum class Move { JoinColumn, JoinRow, NewColumn, NewRow };

}  // namespace

// Works out the move first and changes the state only once one is found, so a failed call leaves
// the packer as it was.
std::optional<AtlasPlacement> AtlasPacker::insert(uint32_t a, uint32_t b) {
  // Only the two side lengths matter from here on: the long side stands upright in a column and
  // lies flat in a row.
  const uint32_t s = std::min(a, b), l = std::max(a, b);
  const uint32_t X = closed_width, Y = closed_height, rw = row_width, rh = row_height, ch = column_height,
                 cw = column_width, W = max_width, H = max_height;
  // Bottom edge of the open row and right edge of the open column, which together give the current
  // extent. Every move keeps ch <= Yb and rw <= Xr, so the subtractions in the cost terms can't
  // wrap.
  const uint32_t Yb = Y + rh, Xr = X + cw;

  const bool fit_jc = ch + l <= H && X + s <= W;
  const bool fit_jr = Y + s <= H && rw + l <= W;
  const bool fit_nc = X + cw + s <= W && l <= H;
  const bool fit_nr = Y + rh + s <= H && l <= W;
  auto cost = [&](Move m) -> uint32_t {
    switch (m) {
      case Move::JoinColumn:
        // Charges for widening the column, for the strip left beside a narrower item, and for
        // growing past the current bottom edge. JoinRow is the same with the axes swapped.
        return (Yb + ch) * sub0(s, cw) + sub0(cw, s) * l + (std::max(cw, s) + X + rw) * sub0(ch + l, Yb);
      case Move::JoinRow:
        return (Xr + rw) * sub0(s, rh) + sub0(rh, s) * l + (std::max(rh, s) + Y + ch) * sub0(rw + l, Xr);
      case Move::NewColumn: {
        // A new column gives up what is left under the old one, down to Y, or down to Yb when the
        // old column already reaches past Y.
        const uint32_t Yc = ch <= Y ? Y : Yb;
        return (Yc - ch) * cw + Yb * s + (Xr + s) * sub0(l, Yb);
      }
      case Move::NewRow: {
        const uint32_t Xc = rw <= X ? X : Xr;
        return (Xc - rw) * rh + Xr * s + (Yb + s) * sub0(l, Xr);
      }
    }
    return 0;
  };
  auto fits = [&](Move m) {
    switch (m) {
      case Move::JoinColumn: return fit_jc;
      case Move::JoinRow: return fit_jr;
      case Move::NewColumn: return fit_nc;
      case Move::NewRow: return fit_nr;
    }
    return false;
  };
  // The smallest cost among the fitting moves; none when no move fits.
  auto best_of = [&](std::initializer_list<Move> moves) -> std::optional<uint32_t> {
    std::optional<uint32_t> best;
    for (Move m : moves)
      if (fits(m)) {
        const uint32_t c = cost(m);
        if (!best || c < *best) best = c;
      }
    return best;
  };
  // With no other move to compare against, any cost is accepted.
  auto not_greater = [](uint32_t c, const std::optional<uint32_t>& best) { return !best || c <= *best; };
  auto equals_best = [&](Move m, const std::optional<uint32_t>& best) { return fits(m) && best && cost(m) == *best; };

  std::optional<Move> move;
  auto tail = [&]() -> std::optional<Move> {
    // Opens the strip that evens out the shape: a column when the used area is taller than wide,
    // otherwise a row.
    if (Yb > Xr && fit_nc) return Move::NewColumn;
    if (fit_nr) return Move::NewRow;
    return std::nullopt;
  };
  // One of the open column and row reaches past the other (the same case
  // mirrored): joining the one that does not comes first when it has room and
  // costs no more than the best other move; then the other join, then a new
  // column or row.
  auto join_first = [&](Move first, bool room, Move other) -> std::optional<Move> {
    const auto best = best_of({other, Move::NewColumn, Move::NewRow});
    if (room && not_greater(cost(first), best)) return first;
    if (equals_best(other, best)) return other;
    return tail();
  };
  if (rh == 0 && cw == 0) {
    // With no open strip, a square area gets a row. An item of 4 by 2 in an empty atlas thus lies
    // at 0, 0 and leaves rw 4, rh 2 and cw 4.
    if (X < Y && fit_nc)
      move = Move::NewColumn;
    else if (fit_nr)
      move = Move::NewRow;
  } else if (rh == 0) {
    const auto best = best_of({Move::JoinColumn, Move::NewRow, Move::NewColumn});
    if (equals_best(Move::JoinColumn, best))
      move = Move::JoinColumn;
    else if (X + cw > Y && fit_nr)
      move = Move::NewRow;
    else if (fit_nc)
      move = Move::NewColumn;
  } else if (cw == 0) {
    const auto best = best_of({Move::JoinRow, Move::NewColumn, Move::NewRow});
    move = equals_best(Move::JoinRow, best) ? std::optional<Move>(Move::JoinRow) : tail();
  } else if (ch > Y) {
    // The column reaches below Y here, so the row may only be joined while it ends at or before X.
    // Going further would run into the column.
    move = join_first(Move::JoinRow, rw + l <= X && Y + s <= H, Move::JoinColumn);
  } else if (rw > X) {
    move = join_first(Move::JoinColumn, ch + l <= Y && X + s <= W, Move::JoinRow);
  } else {
    const auto best = best_of({Move::JoinColumn, Move::JoinRow, Move::NewColumn, Move::NewRow});
    if (equals_best(Move::JoinColumn, best))
      move = Move::JoinColumn;
    else if (equals_best(Move::JoinRow, best))
      move = Move::JoinRow;
    else
      move = tail();
  }
  if (!move) return std::nullopt;

  AtlasPlacement p;
  const bool standing = *move == Move::JoinColumn || *move == Move::NewColumn;
  p.width = standing ? s : l;
  p.height = standing ? l : s;
  // A square counts as not rotated. An item with a 2 and b 5 is rotated in a row, where it is 5
  // wide, but not in a column.
  p.rotated = p.width != a;
  switch (*move) {
    case Move::JoinColumn:
      p.x = X;
      p.y = ch;
      column_height = ch + l;
      column_width = std::max(cw, s);
      // The row strip grows to cover a column that now reaches below Y: with Y 3, ch 2 and l 3 the
      // column ends at 5, so the row is at least 2 high.
      row_height = std::max(rh, sub0(column_height, Y));
      break;
    case Move::JoinRow:
      p.x = rw;
      p.y = Y;
      row_width = rw + l;
      row_height = std::max(rh, s);
      column_width = std::max(cw, sub0(row_width, X));
      break;
    case Move::NewColumn: {
      p.x = X + cw;
      p.y = 0;
      // The closed area deepens to the old column's end if that lay below Y, and the row strip
      // loses the same depth. With Y 3, ch 5 and rh 2, d is 2, Y becomes 5 and no row height is
      // left, unless the new column reaches below 5.
      const uint32_t d = sub0(ch, Y);
      closed_width = X + cw;
      closed_height = Y + d;
      column_height = l;
      column_width = s;
      row_height = std::max(sub0(rh, d), sub0(l, closed_height));
      // A row strip without height is gone, so its fill position restarts at the left edge.
      if (row_height == 0) row_width = 0;
      break;
    }
    case Move::NewRow: {
      p.x = 0;
      p.y = Y + rh;
      // The same step mirrored: the closed area widens to the old row's end, and the column strip
      // keeps only what lies beyond that or beyond the new row's overhang.
      const uint32_t d = sub0(rw, X);
      closed_height = Y + rh;
      closed_width = X + d;
      row_width = l;
      row_height = s;
      column_width = std::max(sub0(cw, d), sub0(l, closed_width));
      if (column_width == 0) column_height = 0;
      break;
    }
  }
  return p;
}

}  // namespace kd_core::plugins::document
