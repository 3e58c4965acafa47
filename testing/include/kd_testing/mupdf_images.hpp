#pragma once
// MuPDF images built in memory for tests of the image steps: any colour space,
// alpha, soft masks, and images whose decode fails.
#include <mupdf/fitz.h>

#include <cstdint>
#include <span>

namespace kd_testing {

/// An image of w × h pixels from raw samples (the colour space's components,
/// then alpha when `alpha`; no colour space: alpha only), with an optional soft
/// mask image (a new reference is taken). Null on failure; the caller owns the
/// returned reference.
fz_image* new_test_image(fz_context* ctx, fz_colorspace* cs, int w, int h, bool alpha,
                         std::span<const std::uint8_t> samples, fz_image* mask = nullptr);

/// An RGB image of w × h whose every decode raises a MuPDF error. Null on failure.
fz_image* new_failing_image(fz_context* ctx, int w, int h);

/// The image's reference count (0 for null).
int image_refs(const fz_image* image);

}  // namespace kd_testing
