#pragma once
// Turns many small meshes into a few large ones: a builder that fills buffers
// allocated once at their final size, the chunk rule that keeps every mesh
// within the GPU buffer limit, and the layer runs of a mesh's indices.
//
//   split_into_chunks(items, limit, 28, cancel, [&](uint64_t v, uint64_t i, std::span<Item> run) {
//     MeshBuilder<ImageVertex> b(v, i);
//     std::vector<MeshSegment> segments;
//     push_items_with_segments(b, run, segments);
//     send(b.build(), segments);
//   });
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "plugins/document/common/page_meshes.hpp"
#include "plugins/telvo_render/mesh.hpp"

namespace kd_core::plugins::document {

/// Lists hold records or pointers to them.
template <class T>
T& deref(T& x) {
  return x;
}
template <class T>
T& deref(T* x) {
  return *x;
}

/// An item takes part in a mesh only when it has vertices and indices.
template <class Item>
bool item_draws(const Item& elem) {
  const auto& item = deref(elem);
  return !item.vertices.empty() && !item.indices.empty();
}

/// Fills one mesh of exact size; indices are rebased as they are pushed.
template <class V>
class MeshBuilder {
 public:
  MeshBuilder(uint64_t vertex_capacity, uint64_t index_capacity)
      : vertices_(std::make_shared<std::vector<V>>(vertex_capacity)),
        indices_(std::make_shared<std::vector<uint32_t>>(index_capacity)) {}

  /// Appends both lists, or nothing when either is empty.
  void push(std::span<const V> vertices, std::span<const uint32_t> indices) {
    if (vertices.empty() || indices.empty()) return;
    KD_ASSERT(vertices.size() <= vertices_->size() - vertex_count_,
              "Tried to push too many vertices ({}); capacity left: {}", vertices.size(),
              vertices_->size() - vertex_count_);
    KD_ASSERT(indices.size() <= indices_->size() - index_count_,
              "Tried to push too many indices ({}); capacity left: {}", indices.size(),
              indices_->size() - index_count_);
    std::copy(vertices.begin(), vertices.end(), vertices_->begin() + int64_t(vertex_count_));
    const uint32_t base = uint32_t(vertex_count_);
    uint32_t* out = indices_->data() + index_count_;
    for (size_t k = 0; k < indices.size(); ++k) out[k] = indices[k] + base;
    vertex_count_ += vertices.size();
    index_count_ += indices.size();
  }

  uint64_t vertex_count() const { return vertex_count_; }
  uint64_t index_count() const { return index_count_; }
  uint64_t vertex_capacity() const { return vertices_->size(); }
  uint64_t index_capacity() const { return indices_->size(); }
  bool full() const { return vertex_count_ == vertices_->size() && index_count_ == indices_->size(); }

  /// The mesh, sharing the builder's buffers; only a full builder builds.
  telvo_render::mesh::TelvoMesh<V> build() {
    KD_ASSERT(full(), "Tried to build a `TelvoMesh` from a builder that wasn't full");
    telvo_render::mesh::TelvoMesh<V> mesh;
    mesh.vertices = std::move(vertices_);
    mesh.indices = std::move(indices_);
    mesh.build_immediately = false;
    vertices_ = std::make_shared<std::vector<V>>();
    indices_ = std::make_shared<std::vector<uint32_t>>();
    vertex_count_ = index_count_ = 0;
    return mesh;
  }

 private:
  std::shared_ptr<std::vector<V>> vertices_;
  std::shared_ptr<std::vector<uint32_t>> indices_;
  uint64_t vertex_count_ = 0;
  uint64_t index_count_ = 0;
};

/// Pushes a run of items and appends one segment per run of equal layers
/// that added indices.
template <class V, class Item>
void push_items_with_segments(MeshBuilder<V>& builder, std::span<Item> items, std::vector<MeshSegment>& segments) {
  if (items.empty()) return;
  uint64_t layer = deref(items.front()).layer;
  uint64_t start = builder.index_count();
  for (Item& elem : items) {
    auto& item = deref(elem);
    if (item.layer != layer && builder.index_count() != start) {
      segments.push_back({layer, uint32_t(builder.index_count() - start)});
      start = builder.index_count();
    }
    layer = item.layer;
    builder.push(std::span<const V>(item.vertices.data(), item.vertices.size()),
                 std::span<const uint32_t>(item.indices.data(), item.indices.size()));
  }
  if (builder.index_count() != start) segments.push_back({layer, uint32_t(builder.index_count() - start)});
}

/// Bytes an item adds to a chunk at `vertex_size` bytes a vertex.
template <class Item>
uint64_t item_bytes(const Item& elem, uint64_t vertex_size) {
  if (!item_draws(elem)) return 0;
  const auto& item = deref(elem);
  return uint64_t(item.vertices.size()) * vertex_size + uint64_t(item.indices.size()) * 4;
}

/// Cuts every item larger than `limit` bytes into pieces at primitive
/// boundaries (`per_primitive` indices: 3 triangles, 2 lines), each with only
/// the vertices it uses. Returns how many items could not be cut small enough
/// (a single primitive over the limit); those are dropped with a logged error.
template <class Item>
size_t split_oversize_items(std::vector<Item>& items, uint64_t limit, uint64_t vertex_size, uint32_t per_primitive,
                            const kd::log::Target& log) {
  size_t dropped = 0;
  const uint64_t primitive_bytes = uint64_t(per_primitive) * (vertex_size + 4);
  bool any = false;
  for (const Item& it : items) any = any || item_bytes(it, vertex_size) > limit;
  if (!any) return 0;
  std::vector<Item> out;
  out.reserve(items.size() + 8);
  for (Item& it : items) {
    if (item_bytes(it, vertex_size) <= limit) {
      out.push_back(std::move(it));
      continue;
    }
    if (primitive_bytes > limit) {
      log.error("A mesh of {} indices cannot fit a GPU buffer of {} bytes; it is not drawn", it.indices.size(), limit);
      ++dropped;
      continue;
    }
    const uint64_t per_piece = std::max<uint64_t>(1, limit / primitive_bytes) * per_primitive;
    const size_t whole = it.indices.size() - it.indices.size() % per_primitive;
    std::vector<uint32_t> remap(it.vertices.size(), ~0u);
    for (size_t first = 0; first < whole; first += per_piece) {
      const size_t end = std::min<size_t>(whole, first + per_piece);
      Item piece = it;  // keys, layer and depth; the lists are replaced
      piece.vertices.clear();
      piece.indices.clear();
      std::vector<uint32_t> used;
      for (size_t k = first; k < end; ++k) {
        const uint32_t v = it.indices[k];
        if (v >= it.vertices.size()) continue;
        if (remap[v] == ~0u) {
          remap[v] = uint32_t(piece.vertices.size());
          piece.vertices.push_back(it.vertices[v]);
          used.push_back(v);
        }
        piece.indices.push_back(remap[v]);
      }
      for (uint32_t v : used) remap[v] = ~0u;
      out.push_back(std::move(piece));
    }
  }
  items = std::move(out);
  return dropped;
}

/// Calls `body(vertex_total, index_total, run)` for consecutive runs whose
/// bytes at `vertex_size` a vertex stay within `limit`; stops when `cancelled()`
/// turns true between runs. Items that draw nothing count for nothing.
template <class Item, class Cancelled, class Body>
void split_into_chunks(std::span<Item> items, uint64_t limit, uint64_t vertex_size, Cancelled&& cancelled,
                       Body&& body) {
  uint64_t V = 0, I = 0;
  size_t first = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    const bool draws = item_draws(items[k]);
    const uint64_t v = draws ? deref(items[k]).vertices.size() : 0;
    const uint64_t i = draws ? deref(items[k]).indices.size() : 0;
    if (V + I > 0 && (V + v) * vertex_size + (I + i) * 4 > limit) {
      if (cancelled()) return;
      body(V, I, items.subspan(first, k - first));
      first = k;
      V = v;
      I = i;
    } else {
      V += v;
      I += i;
    }
  }
  if (V + I > 0 && !cancelled()) body(V, I, items.subspan(first));
}

}  // namespace kd_core::plugins::document
