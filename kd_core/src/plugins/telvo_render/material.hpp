#pragma once
// The material assets of the page's draw records: what each draw samples and
// how its primitives are assembled. The render side makes bind groups and
// pipelines from them; the document side makes them for the shown page.
#include <array>
#include <cstdint>

#include "kd/app/assets.hpp"
#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/storage_buffer.hpp"

namespace kd_core::plugins::telvo_render::material {

/// How polygons are rasterised (WebGPU's numbering).
enum class PolygonMode : uint8_t { Fill = 0, Line = 1, Point = 2 };
/// How vertices form primitives (WebGPU's numbering).
enum class PrimitiveTopology : uint8_t { PointList = 0, LineList = 1, LineStrip = 2, TriangleList = 3, TriangleStrip = 4 };

using ImageHandle = kd::app::Handle<image::TelvoImage>;
using MaskBufferHandle = kd::app::Handle<storage_buffer::TelvoStorageBuffer>;

/// Opaque fills (triangle list) and stroke lines (line list) in vertex colour.
struct TelvoVertexColorMaterial {
  PolygonMode polygon_mode = PolygonMode::Fill;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
};
/// The same for transparent geometry.
struct TelvoBlendVertexColorMaterial {
  PolygonMode polygon_mode = PolygonMode::Fill;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
};
/// Opaque images: an image atlas and its mask records.
struct TelvoImageMaterial {
  ImageHandle image;
  MaskBufferHandle mask_buffer;
  PolygonMode polygon_mode = PolygonMode::Fill;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
};
/// Transparent images.
struct TelvoBlendImageMaterial {
  ImageHandle image;
  MaskBufferHandle mask_buffer;
  PolygonMode polygon_mode = PolygonMode::Fill;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
};
/// Opaque text: a glyph atlas of distance fields.
struct TelvoMsdfMaterial {
  ImageHandle image;
  PolygonMode polygon_mode = PolygonMode::Fill;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
};
/// Transparent text.
struct TelvoBlendMsdfMaterial {
  ImageHandle image;
  PolygonMode polygon_mode = PolygonMode::Fill;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
};
/// Search and selection highlights in one flat colour (RGBA, R first).
struct TelvoHighlightMaterial {
  std::array<uint8_t, 4> color{};
  PolygonMode polygon_mode = PolygonMode::Fill;
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
};

}  // namespace kd_core::plugins::telvo_render::material
