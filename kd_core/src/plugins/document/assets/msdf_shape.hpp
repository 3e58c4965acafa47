#pragma once
// Turns MuPDF paths into MSDF shapes through a path walker, and generates a
// glyph's distance field with the program's fixed configuration.
#include <cstdint>

#include <mupdf/fitz.h>

#include "kd_msdf/msdf.hpp"

namespace kd_core::plugins::document {

/// The argument MuPDF hands to every callback while a path is walked into a shape.
/// `contour` always points at the shape's last contour (re-pointed whenever one is
/// added, so the contour vector may grow), or is null before the first one.
struct MsdfWalkState {
  double x = 0, y = 0;
  kd_msdf::Shape* shape = nullptr;
  kd_msdf::Contour* contour = nullptr;
};

void msdf_path_moveto(fz_context* ctx, void* arg, float x, float y) noexcept;
void msdf_path_lineto(fz_context* ctx, void* arg, float x, float y) noexcept;
void msdf_path_curveto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2,
                       float x3, float y3) noexcept;
void msdf_path_closepath(fz_context* ctx, void* arg) noexcept;
void msdf_path_quadto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2) noexcept;
void msdf_path_rectto(fz_context* ctx, void* arg, float x0, float y0, float x1, float y1) noexcept;

/// The walker table for `try_walk_path`, with an `MsdfWalkState*` as argument.
const fz_path_walker& msdf_path_walker();

/// Frees every edge and contour; the shape is left empty.
void msdf_shape_destroy(kd_msdf::Shape& shape);

/// Generates the multi-channel field of `shape` into `pixels` (width x height texels of
/// three floats, row 0 at the smallest y): texel = (p + t) * s, each channel
/// (d - lower) / (upper - lower) with d positive inside, then error correction.
void msdf_generate(const kd_msdf::Shape& shape, float* pixels, std::uint32_t width,
                   std::uint32_t height, double sx, double sy, double tx, double ty, double lower,
                   double upper);

}  // namespace kd_core::plugins::document
