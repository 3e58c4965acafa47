#pragma once
// The mesh asset: shared vertex and index lists of one vertex kind. Copies
// share the lists, so handing a mesh to the render world or an upload task
// copies no geometry.
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/telvo_render/vertex.hpp"

namespace kd_core::plugins::telvo_render::mesh {

/// A triangle or line list of vertex kind `V` with 32-bit indices.
template <class V>
struct TelvoMesh {
  std::shared_ptr<const std::vector<V>> vertices = std::make_shared<const std::vector<V>>();
  std::shared_ptr<const std::vector<std::uint32_t>> indices =
      std::make_shared<const std::vector<std::uint32_t>>();
  /// Create the GPU buffers in the frame the change is seen, not on an upload task.
  bool build_immediately = false;

  TelvoMesh() = default;
  TelvoMesh(std::vector<V> v, std::vector<std::uint32_t> i, bool immediately = false)
      : vertices(std::make_shared<const std::vector<V>>(std::move(v))),
        indices(std::make_shared<const std::vector<std::uint32_t>>(std::move(i))),
        build_immediately(immediately) {}

  /// Bytes of the vertex list as the vertex buffer receives it.
  std::uint64_t vertex_bytes() const { return std::uint64_t(vertices->size()) * sizeof(V); }
  /// Bytes of the index list.
  std::uint64_t index_bytes() const { return std::uint64_t(indices->size()) * 4; }
  /// True when nothing can be drawn from it.
  bool empty() const { return vertices->empty() || indices->empty(); }
};

using ColorMesh = TelvoMesh<vertex::ColorVertex>;
using ImageMesh = TelvoMesh<vertex::ImageVertex>;
using HighlightMesh = TelvoMesh<vertex::HighlightVertex>;

}  // namespace kd_core::plugins::telvo_render::mesh
