/*
 * Rasterises meshes in plain software by testing sample centres, so that triangle, line, glyph and
 * image meshes become per-pixel coverage or are blended into an RGBA image. The triangle paths
 * share one scheme: a helper walks a grid `samples` times finer than the pixels in both
 * directions, a callback marks the samples it is given, and a second pass gathers the samples *
 * samples marks of a pixel. Marking before gathering makes overlapping triangles of one mesh count
 * once. Lines skip the fine grid and visit pixels directly. compare_coverage and differing_share
 * reduce two results to numbers that a test can check.
 */
#include "kd_testing/mesh_raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kd_testing {

using kd_tess::ColorVertex;

// Adds up in double, so that many small float fractions keep their precision; the result is an
// area in pixels.
double Coverage::total() const {
  double s = 0;
  for (float v : value) s += v;
  return s;
}

namespace {

// Visits every sample centre covered by the triangle (edges included), in
// sample-grid coordinates of a grid `samples` times finer than the pixels.
template <class F>
void for_each_sample(const ColorVertex& a, const ColorVertex& b, const ColorVertex& c,
                     RasterTransform t, int samples, int grid_w, int grid_h, F&& f) {
  // Vertices go to pixels by scale and offset, then to the sample grid: with scale 1, offset 0 and
  // 4 samples, x = 2.5 lands at 10.
  const double s = samples;
  double ax = (a.x * double(t.scale) + t.dx) * s, ay = (a.y * double(t.scale) + t.dy) * s;
  double bx = (b.x * double(t.scale) + t.dx) * s, by = (b.y * double(t.scale) + t.dy) * s;
  double cx = (c.x * double(t.scale) + t.dx) * s, cy = (c.y * double(t.scale) + t.dy) * s;
  double area = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
  // A triangle without area has no inside, and non-finite coordinates have to stop here, before
  // they are converted to int below.
  if (area == 0 || !std::isfinite(area)) return;
  // Multiplying the edge values by the sign of the area makes them positive inside for either
  // winding.
  double sign = area > 0 ? 1 : -1;
  // The bounding box is clipped to the grid, which lets the callbacks index their arrays without a
  // check.
  int x0 = std::max(0, int(std::floor(std::min({ax, bx, cx}))));
  int x1 = std::min(grid_w - 1, int(std::ceil(std::max({ax, bx, cx}))));
  int y0 = std::max(0, int(std::floor(std::min({ay, by, cy}))));
  int y1 = std::min(grid_h - 1, int(std::ceil(std::max({ay, by, cy}))));
  for (int y = y0; y <= y1; ++y) {
    double py = y + 0.5;
    for (int x = x0; x <= x1; ++x) {
      double px = x + 0.5;
      double e0 = sign * ((bx - ax) * (py - ay) - (by - ay) * (px - ax));
      double e1 = sign * ((cx - bx) * (py - by) - (cy - by) * (px - bx));
      double e2 = sign * ((ax - cx) * (py - cy) - (ay - cy) * (px - cx));
      // Zero counts as inside, so a centre on an edge shared by two triangles is visited for both.
      // Callbacks must therefore store a mark and not add one.
      if (e0 >= 0 && e1 >= 0 && e2 >= 0) f(x, y);
    }
  }
}

// Visits the pixels a segment passes through, in steps of a quarter pixel.
template <class F>
void for_each_line_pixel(const ColorVertex& a, const ColorVertex& b, RasterTransform t, int w,
                         int h, F&& f) {
  double ax = a.x * double(t.scale) + t.dx, ay = a.y * double(t.scale) + t.dy;
  double bx = b.x * double(t.scale) + t.dx, by = b.y * double(t.scale) + t.dy;
  // One infinite or NaN coordinate makes the sum non-finite, so a single test covers all four.
  if (!std::isfinite(ax + ay + bx + by)) return;
  double len = std::hypot(bx - ax, by - ay);
  // A length of 2.5 pixels gives 10 steps and 11 points. The minimum of one step avoids dividing
  // by zero and lets a segment of no length still visit its pixel. Neighbouring points often share
  // a pixel, so `f` can be called for it more than once.
  int steps = std::max(1, int(std::ceil(len * 4)));
  for (int i = 0; i <= steps; ++i) {
    double u = double(i) / steps;
    int x = int(std::floor(ax + (bx - ax) * u)), y = int(std::floor(ay + (by - ay) * u));
    // The segment is not clipped beforehand, so each point is tested against the image.
    if (x >= 0 && y >= 0 && x < w && y < h) f(x, y);
  }
}

// Source-over blending with an opaque source: at cover 0.5 and alpha 1, a channel of 200 over 100
// becomes 150. The fourth channel moves towards 255 by the same formula. `x` and `y` must lie
// inside the image.
void composite(RgbaImage& image, int x, int y, float cover, const ColorVertex& v, float alpha) {
  float a = cover * alpha;
  // The negated test also turns away a NaN.
  if (!(a > 0)) return;
  std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  const std::uint8_t src[4] = {v.r, v.g, v.b, 255};
  for (int k = 0; k < 4; ++k) {
    float out = src[k] * a + p[k] * (1 - a);
    p[k] = static_cast<std::uint8_t>(std::clamp(std::lround(out), 0L, 255L));
  }
}

}  // namespace

// Computes the share of each pixel that the union of the triangles covers. Indices must be valid
// for `vertices`, as they are not checked, and one or two left over at the end are ignored.
Coverage triangle_coverage(int width, int height, std::span<const ColorVertex> vertices,
                           std::span<const std::uint32_t> indices, RasterTransform t,
                           int samples) {
  const int gw = width * samples, gh = height * samples;
  std::vector<std::uint8_t> hit(static_cast<std::size_t>(gw) * gh, 0);
  for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
    for_each_sample(vertices[indices[i]], vertices[indices[i + 1]], vertices[indices[i + 2]], t,
                    samples, gw, gh,
                    [&](int x, int y) { hit[static_cast<std::size_t>(y) * gw + x] = 1; });
  }
  Coverage out{width, height, std::vector<float>(static_cast<std::size_t>(width) * height, 0)};
  // The weight of one sample: 1/16 with 4 samples a side, so a fully covered pixel adds up to 1.
  const float per = 1.0f / float(samples * samples);
  // Integer division finds the pixel of a sample: with 4 samples a side, column 13 belongs to
  // pixel 3.
  for (int y = 0; y < gh; ++y)
    for (int x = 0; x < gw; ++x)
      if (hit[static_cast<std::size_t>(y) * gw + x])
        out.value[static_cast<std::size_t>(y / samples) * width + x / samples] += per;
  return out;
}

// Pixels touched by a segment are set to 1 and not added to, so repeated visits and crossing lines
// leave the value at 1.
Coverage line_coverage(int width, int height, std::span<const ColorVertex> vertices,
                       std::span<const std::uint32_t> indices, RasterTransform t) {
  Coverage out{width, height, std::vector<float>(static_cast<std::size_t>(width) * height, 0)};
  for (std::size_t i = 0; i + 1 < indices.size(); i += 2) {
    for_each_line_pixel(vertices[indices[i]], vertices[indices[i + 1]], t, width, height,
                        [&](int x, int y) { out.value[static_cast<std::size_t>(y) * width + x] = 1; });
  }
  return out;
}

// Blends the whole mesh at most once into each pixel, so overlapping triangles do not build up
// opacity. The colours are flat, without interpolation between vertices.
void draw_triangles(RgbaImage& image, const kd_tess::ColorMesh& mesh, RasterTransform t,
                    int samples) {
  const int gw = image.width * samples, gh = image.height * samples;
  // Each sample remembers the first vertex of the triangle that covers it.
  std::vector<std::uint32_t> owner(static_cast<std::size_t>(gw) * gh, 0);
  for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
    // The index is stored plus one so that 0 can mean an uncovered sample. A later triangle
    // overwrites an earlier one, as it would when painted on top.
    std::uint32_t first = mesh.indices[i];
    for_each_sample(mesh.vertices[mesh.indices[i]], mesh.vertices[mesh.indices[i + 1]],
                    mesh.vertices[mesh.indices[i + 2]], t, samples, gw, gh,
                    [&](int x, int y) { owner[static_cast<std::size_t>(y) * gw + x] = first + 1; });
  }
  const float per = 1.0f / float(samples * samples);
  for (int py = 0; py < image.height; ++py) {
    for (int px = 0; px < image.width; ++px) {
      float cover = 0;
      std::uint32_t who = 0;
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
          std::uint32_t o = owner[static_cast<std::size_t>(py * samples + sy) * gw + px * samples + sx];
          if (o) {
            cover += per;
            // Where several triangles share a pixel, the last covered sample in row order decides
            // its one colour; the cover still counts the samples of them all.
            who = o;
          }
        }
      if (who) composite(image, px, py, cover, mesh.vertices[who - 1], mesh.alpha);
    }
  }
}

void draw_lines(RgbaImage& image, const kd_tess::ColorMesh& mesh, RasterTransform t) {
  for (std::size_t i = 0; i + 1 < mesh.indices.size(); i += 2) {
    // The first vertex gives the colour of the whole segment.
    const ColorVertex& a = mesh.vertices[mesh.indices[i]];
    for_each_line_pixel(a, mesh.vertices[mesh.indices[i + 1]], t, image.width, image.height,
                        [&](int x, int y) { composite(image, x, y, 1.0f, a, mesh.alpha); });
  }
}

// Compares value by value in row order, so the two rasters should have the same width; entries
// beyond the shorter one are left out. A difference equal to the threshold does not count as over
// it.
CoverageDiff compare_coverage(const Coverage& a, const Coverage& b, double threshold) {
  CoverageDiff d;
  std::size_t n = std::min(a.value.size(), b.value.size());
  for (std::size_t i = 0; i < n; ++i) {
    double diff = std::fabs(double(a.value[i]) - double(b.value[i]));
    d.max = std::max(d.max, diff);
    d.sum += diff;
    if (diff > threshold) ++d.over;
  }
  return d;
}

namespace {

// Coordinates outside the texture repeat its edge texels, which the filter in median_at relies on
// at the borders. The clamp needs a width and height of at least 1.
float texel(const MsdfTexture& t, int x, int y, int c) {
  x = std::clamp(x, 0, t.width - 1);
  y = std::clamp(y, 0, t.height - 1);
  return t.rgba[(static_cast<std::size_t>(y) * t.width + x) * 4 + c] / 255.0f;
}

float median_at(const MsdfTexture& t, double u, double v) {
  // Texel centres lie at half positions: u = 0.5 in a texture 4 wide gives x = 1.5, halfway
  // between texels 1 and 2.
  const double x = u * t.width - 0.5, y = v * t.height - 0.5;
  const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  const float fx = float(x - x0), fy = float(y - y0);
  float ch[3];
  for (int c = 0; c < 3; ++c) {
    float top = texel(t, x0, y0, c) * (1 - fx) + texel(t, x0 + 1, y0, c) * fx;
    float bottom = texel(t, x0, y0 + 1, c) * (1 - fx) + texel(t, x0 + 1, y0 + 1, c) * fx;
    ch[c] = top * (1 - fy) + bottom * fy;
  }
  // The median of the three channels, taken after filtering each by itself: 0.2, 0.9 and 0.6 give
  // max(0.2, min(0.9, 0.6)) = 0.6.
  return std::max(std::min(ch[0], ch[1]), std::min(std::max(ch[0], ch[1]), ch[2]));
}

}  // namespace

namespace {

// Visits every sample centre of an `samples`-times finer grid that a textured
// triangle covers, with the texture coordinates interpolated there.
template <class F>
void for_each_textured_sample(std::span<const kd_tess::ImageVertex> vertices, std::span<const std::uint32_t> indices,
                              RasterTransform t, int samples, int gw, int gh, F&& f) {
  const double s = samples;
  for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
    const kd_tess::ImageVertex* v[3] = {&vertices[indices[i]], &vertices[indices[i + 1]], &vertices[indices[i + 2]]};
    double px[3], py[3];
    for (int k = 0; k < 3; ++k) {
      px[k] = (v[k]->x * double(t.scale) + t.dx) * s;
      py[k] = (v[k]->y * double(t.scale) + t.dy) * s;
    }
    const double area = (px[1] - px[0]) * (py[2] - py[0]) - (py[1] - py[0]) * (px[2] - px[0]);
    // Skips this triangle and goes on with the rest of the mesh.
    if (area == 0 || !std::isfinite(area)) continue;
    const int x0 = std::max(0, int(std::floor(std::min({px[0], px[1], px[2]}))));
    const int x1 = std::min(gw - 1, int(std::ceil(std::max({px[0], px[1], px[2]}))));
    const int y0 = std::max(0, int(std::floor(std::min({py[0], py[1], py[2]}))));
    const int y1 = std::min(gh - 1, int(std::ceil(std::max({py[0], py[1], py[2]}))));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double cx = x + 0.5, cy = y + 0.5;
        // Barycentric weights of the sample centre.
        const double w0 = ((px[1] - cx) * (py[2] - cy) - (py[1] - cy) * (px[2] - cx)) / area;
        const double w1 = ((px[2] - cx) * (py[0] - cy) - (py[2] - cy) * (px[0] - cx)) / area;
        const double w2 = 1 - w0 - w1;
        // Dividing by the signed area makes the weights positive inside for both windings, and
        // zero on an edge still counts as covered.
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        // The callback also gets the first vertex, from which draw_image_mesh takes its flat tint.
        f(x, y, w0 * v[0]->u + w1 * v[1]->u + w2 * v[2]->u, w0 * v[0]->v + w1 * v[1]->v + w2 * v[2]->v, *v[0]);
      }
    }
  }
}

}  // namespace

void draw_msdf_glyph(RgbaImage& image, std::span<const kd_tess::ImageVertex> vertices,
                     std::span<const std::uint32_t> indices, MsdfTexture texture, float alpha,
                     RasterTransform t, int samples) {
  if (texture.width <= 0 || texture.height <= 0 || vertices.empty()) return;
  const int gw = image.width * samples, gh = image.height * samples;
  std::vector<std::uint8_t> hit(static_cast<std::size_t>(gw) * gh, 0);
  for_each_textured_sample(vertices, indices, t, samples, gw, gh,
                           [&](int x, int y, double u, double v, const kd_tess::ImageVertex&) {
                             // A median of one half marks the glyph's outline; samples at or above
                             // it are inside.
                             if (median_at(texture, u, v) >= 0.5f) hit[static_cast<std::size_t>(y) * gw + x] = 1;
                           });
  const kd_tess::ImageVertex& c = vertices[0];
  // composite reads r, g and b from the vertex and takes its opacity from `alpha`, so the position
  // can stay zero.
  const ColorVertex colour{0, 0, 0, c.r, c.g, c.b, 255};
  const float per = 1.0f / float(samples * samples);
  for (int py = 0; py < image.height; ++py) {
    for (int px = 0; px < image.width; ++px) {
      float cover = 0;
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx)
          if (hit[static_cast<std::size_t>(py * samples + sy) * gw + px * samples + sx]) cover += per;
      // An uncovered pixel has cover 0, which composite leaves untouched.
      composite(image, px, py, cover, colour, alpha);
    }
  }
}

void draw_image_mesh(RgbaImage& image, std::span<const kd_tess::ImageVertex> vertices,
                     std::span<const std::uint32_t> indices, ImageTexture texture, float alpha,
                     RasterTransform t, const MaskSampler& mask, int samples) {
  if (texture.width <= 0 || texture.height <= 0 || vertices.empty()) return;
  const int gw = image.width * samples, gh = image.height * samples;
  // Premultiplied colour and alpha of every covered sample; the last triangle wins.
  struct Sample {
    // Colour already multiplied by the mask and alpha, which is why the samples of a pixel can
    // simply be averaged.
    float c[3];
    float a;
    bool hit;
  };
  std::vector<Sample> grid(static_cast<std::size_t>(gw) * gh, Sample{{0, 0, 0}, 0, false});
  for_each_textured_sample(vertices, indices, t, samples, gw, gh,
                           [&](int x, int y, double u, double v, const kd_tess::ImageVertex& v0) {
                             // Nearest texel, without filtering. The clamp keeps u = 1 on the last
                             // column, where the product would be one past it.
                             const int tx = std::clamp(int(std::floor(u * texture.width)), 0, texture.width - 1);
                             const int ty = std::clamp(int(std::floor(v * texture.height)), 0, texture.height - 1);
                             const std::uint8_t* p = &texture.rgba[(static_cast<std::size_t>(ty) * texture.width + tx) * 4];
                             // An empty mask sampler means full cover.
                             const float cover = (mask ? mask(u, v) : 1.0f) * alpha;
                             Sample& out = grid[static_cast<std::size_t>(y) * gw + x];
                             // The colour is scaled by tint and cover but not by the texel's own
                             // alpha, so the texture has to hold premultiplied colours.
                             out.c[0] = p[0] / 255.0f * (v0.r / 255.0f) * cover;
                             out.c[1] = p[1] / 255.0f * (v0.g / 255.0f) * cover;
                             out.c[2] = p[2] / 255.0f * (v0.b / 255.0f) * cover;
                             out.a = p[3] / 255.0f * cover;
                             out.hit = true;
                           });
  const float per = 1.0f / float(samples * samples);
  for (int py = 0; py < image.height; ++py) {
    for (int px = 0; px < image.width; ++px) {
      float c[3] = {0, 0, 0}, a = 0;
      bool any = false;
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
          const Sample& q = grid[static_cast<std::size_t>(py * samples + sy) * gw + px * samples + sx];
          if (!q.hit) continue;
          any = true;
          for (int k = 0; k < 3; ++k) c[k] += q.c[k] * per;
          a += q.a * per;
        }
      // Leaves the destination bytes exactly as they were when no sample was hit.
      if (!any) continue;
      std::uint8_t* d = &image.rgba[(static_cast<std::size_t>(py) * image.width + px) * 4];
      // Premultiplied blending: with 2 of 4 samples hit by opaque red, c and a are 0.5, and a red
      // byte of 100 becomes 127.5 + 50, rounded to 178.
      for (int k = 0; k < 3; ++k)
        d[k] = static_cast<std::uint8_t>(std::clamp(std::lround(c[k] * 255.0f + d[k] * (1 - a)), 0L, 255L));
      d[3] = static_cast<std::uint8_t>(std::clamp(std::lround(a * 255.0f + d[3] * (1 - a)), 0L, 255L));
    }
  }
}

double differing_share(const RgbaImage& ours, const PageRaster& theirs, int tolerance) {
  // The size comes from `theirs`, which needs at least one pixel because n is the divisor; `ours`
  // must have the same width and at least as many rows. Its alpha is ignored.
  std::size_t bad = 0, n = std::size_t(theirs.width) * std::size_t(theirs.height);
  for (std::size_t i = 0; i < n; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(int(ours.rgba[i * 4 + std::size_t(c)]) - int(theirs.rgb[i * 3 + std::size_t(c)])));
    // A pixel counts once, by its worst channel, and a difference equal to the tolerance passes.
    bad += worst > tolerance ? 1 : 0;
  }
  return double(bad) / double(n);
}

}  // namespace kd_testing
