#pragma once
// A MuPDF path built in tests with MuPDF's own path calls; dropped at scope end.
#include <mupdf/fitz.h>

namespace kd_test {

struct Path {
  fz_context* ctx;
  fz_path* p;
  explicit Path(fz_context* c) : ctx(c), p(fz_new_path(c)) {}
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  ~Path() { fz_drop_path(ctx, p); }
  Path& move(float x, float y) { fz_moveto(ctx, p, x, y); return *this; }
  Path& line(float x, float y) { fz_lineto(ctx, p, x, y); return *this; }
  Path& quad(float x1, float y1, float x2, float y2) { fz_quadto(ctx, p, x1, y1, x2, y2); return *this; }
  Path& cubic(float x1, float y1, float x2, float y2, float x3, float y3) {
    fz_curveto(ctx, p, x1, y1, x2, y2, x3, y3);
    return *this;
  }
  Path& close() { fz_closepath(ctx, p); return *this; }
  Path& rect(float x0, float y0, float x1, float y1) { fz_rectto(ctx, p, x0, y0, x1, y1); return *this; }
};

}  // namespace kd_test
