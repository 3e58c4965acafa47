#pragma once
// Operations that grow, link, split and finish the solid sweep's output contours.
#include <cstdint>
#include <utility>
#include <vector>

#include "kd_tess/arrays.hpp"

namespace kd_tess {

using ContourList = std::vector<Contour>;

/// Empties the list; its vertex lists are kept on the thread for the
/// contours of later sweeps.
void recycle_contours(ContourList& cs);

/// Finishes c at the bottom span [lx, rx]; contours linked on its right end there too.
void close_contour(ContourList& cs, std::uint64_t c, Scalar lx, Scalar rx, Scalar y);
/// Adds a right-chain vertex to c and finishes the contours linked on its right.
void append_to_chain_and_close(ContourList& cs, std::uint64_t c, Scalar x, Scalar y);
/// Adds a left-chain vertex, resolving links to the right; returns the continuing contour.
std::uint64_t append_along_chain(ContourList& cs, std::uint64_t c, Scalar x, Scalar y);
/// Adds a right-chain vertex, resolving links; returns the continuing contour.
std::uint64_t append_vertex_to_chain(ContourList& cs, std::uint64_t c, Scalar x, Scalar y);
/// Links the contours of two spans that meet along [xa, xb]; returns the right one.
std::uint64_t join_contours(ContourList& cs, std::uint64_t a, std::uint64_t b, Scalar xa,
                            Scalar xb, Scalar y);
/// Splits the span of c at the gap [xa, xb]; returns (left part, right part).
std::pair<std::uint64_t, std::uint64_t> divide_contour(ContourList& cs, std::uint64_t c, Scalar xa,
                                                       Scalar xb, Scalar y);

}  // namespace kd_tess
