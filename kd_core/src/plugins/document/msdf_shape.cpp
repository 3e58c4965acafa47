/*
 * Gives MuPDF's path walker its table of outline callbacks and empties shapes of their contours.
 * The table is a single static, so callers share one read-only instance that lives until the
 * program exits.
 */
#include "plugins/document/msdf_shape.hpp"

#include "kd/assert.hpp"

namespace kd_core::plugins::document {

void msdf_path_moveto(fz_context*, void*, float, float) noexcept { KD_ASSERT(false, "not built yet"); }
void msdf_path_lineto(fz_context*, void*, float, float) noexcept { KD_ASSERT(false, "not built yet"); }
void msdf_path_curveto(fz_context*, void*, float, float, float, float, float, float) noexcept {
  KD_ASSERT(false, "not built yet");
}
void msdf_path_closepath(fz_context*, void*) noexcept { KD_ASSERT(false, "not built yet"); }
void msdf_path_quadto(fz_context*, void*, float, float, float, float) noexcept { KD_ASSERT(false, "not built yet"); }
void msdf_path_rectto(fz_context*, void*, float, float, float, float) noexcept { KD_ASSERT(false, "not built yet"); }

const fz_path_walker& msdf_path_walker() {
  // The order is that of MuPDF's struct. The two null slots are the curve shorthands with an
  // implied control point; MuPDF sends those segments to the curveto callback instead.
  static const fz_path_walker walker = {msdf_path_moveto, msdf_path_lineto, msdf_path_curveto,
                                        msdf_path_closepath, msdf_path_quadto, nullptr, nullptr,
                                        msdf_path_rectto};
  return walker;
}

// The shape object itself stays with its owner.
void msdf_shape_destroy(kd_msdf::Shape& shape) { shape.contours.clear(); }

void msdf_generate(const kd_msdf::Shape&, float*, std::uint32_t, std::uint32_t, double, double,
                   double, double, double, double) {
  KD_ASSERT(false, "not built yet");
}

}  // namespace kd_core::plugins::document
