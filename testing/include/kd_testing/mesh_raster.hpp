#pragma once
// A CPU rasterizer of colour meshes for tests: triangle lists and line lists
// into coverage or RGBA, so tessellated paths can be compared with MuPDF's raster.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/image_vertex.hpp"
#include "kd_testing/pdf_writer.hpp"

namespace kd_testing {

/// Maps mesh coordinates to pixel coordinates: px = x * scale + dx.
struct RasterTransform {
  float scale = 1;
  float dx = 0;
  float dy = 0;
};

/// Per-pixel coverage in 0..1, row after row.
struct Coverage {
  int width = 0;
  int height = 0;
  std::vector<float> value;
  float at(int x, int y) const { return value[static_cast<std::size_t>(y) * width + x]; }
  /// Sum of all pixel coverages: the covered area in pixels.
  double total() const;
};

/// Premultiplied RGBA bytes, row after row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  RgbaImage(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}
};

/// Coverage of the union of a triangle list, with `samples` × `samples`
/// sample points per pixel (a point counts once however many triangles hold it).
Coverage triangle_coverage(int width, int height, std::span<const kd_tess::ColorVertex> vertices,
                           std::span<const std::uint32_t> indices, RasterTransform t,
                           int samples = 8);

/// Pixels touched by the segments of a line list (1 where a segment passes, else 0).
Coverage line_coverage(int width, int height, std::span<const kd_tess::ColorVertex> vertices,
                       std::span<const std::uint32_t> indices, RasterTransform t);

/// Composites a triangle-list mesh over the image: each pixel gets the colour of
/// the covering vertices, weighted by coverage and the mesh alpha.
void draw_triangles(RgbaImage& image, const kd_tess::ColorMesh& mesh, RasterTransform t,
                    int samples = 8);

/// Composites a line-list mesh over the image, one-pixel lines.
void draw_lines(RgbaImage& image, const kd_tess::ColorMesh& mesh, RasterTransform t);

/// A glyph's distance field: RGBA8 texels, row 0 at v = 0.
struct MsdfTexture {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

/// Composites a textured glyph mesh over the image the way the MSDF shader
/// does: a sample is inside where the median of the bilinearly sampled
/// channels reaches the outline value, one half (the stored range is
/// symmetric about the outline).
void draw_msdf_glyph(RgbaImage& image, std::span<const kd_tess::ImageVertex> vertices,
                     std::span<const std::uint32_t> indices, MsdfTexture texture, float alpha,
                     RasterTransform t, int samples = 8);

/// An image tile's picture: premultiplied RGBA8 texels, row 0 at v = 0.
struct ImageTexture {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

/// A tile mask's coverage (0..1) at texture coordinates (u, v).
using MaskSampler = std::function<float(double u, double v)>;

/// Composites a textured image mesh over the image: every sample takes the
/// nearest texel at its (u, v), tinted by the vertex colour, scaled by the
/// mask's coverage (when given) and `alpha`; each sample counts once.
void draw_image_mesh(RgbaImage& image, std::span<const kd_tess::ImageVertex> vertices,
                     std::span<const std::uint32_t> indices, ImageTexture texture, float alpha,
                     RasterTransform t, const MaskSampler& mask = {}, int samples = 4);

/// Statistics of |a − b| over two coverages of equal size.
struct CoverageDiff {
  double max = 0;        // largest per-pixel difference
  double sum = 0;        // sum of per-pixel differences
  std::size_t over = 0;  // pixels whose difference exceeds the threshold
};
CoverageDiff compare_coverage(const Coverage& a, const Coverage& b, double threshold);

/// Share of pixels whose colour differs from MuPDF's by more than `tolerance`
/// in some channel.
double differing_share(const RgbaImage& ours, const PageRaster& theirs, int tolerance);

}  // namespace kd_testing
