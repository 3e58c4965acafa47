/*
 * Packs a page result's mesh and atlas lists into a single zstd frame and builds them again on
 * demand. park() walks the large lists in a fixed order, writes each one as an 8-byte count and
 * its transposed bytes, and keeps the result itself as a shell with empty lists. restore() walks a
 * copy of that shell in the same order to put the lists back, so for_each_list() alone decides
 * which bytes belong to which list. Glyph atlases with a recipe stay out of the frame and are
 * assembled again from it.
 */
#include "plugins/document/common/parked_assets.hpp"

#include <zstd.h>

#include <cstring>
#include <type_traits>

#include "fmt/format.h"
#include "kd/assert.hpp"
#include "plugins/document/assets/atlases.hpp"

namespace kd_core::plugins::document {
namespace {

// The fastest level: a page's lists pack in about a millisecond and still
// shrink to a fraction once transposed.
constexpr int kPackLevel = 1;

// Indices changes the packing of uint32_t lists only; a list of another element type is written
// plain whatever its layout.
enum class Layout { Plain, Indices };

template <class T>
using Shared = std::shared_ptr<const std::vector<T>>;

/// One empty list for every emptied one of its type.
template <class T>
const Shared<T>& empty_list() {
  // The list is const, so results can share this one object without changing it for each other.
  static const Shared<T> empty = std::make_shared<const std::vector<T>>();
  return empty;
}

/// Calls f(list, layout, part) on every large list of the result in a fixed
/// order; glyph atlases with a recipe are left to the recipe.
template <class F>
void for_each_list(PageResult& result, F&& f) {
  // The third argument names the ResultBytes field that a list counts towards; result_bytes() uses
  // it, while park() and restore() ignore it.
  auto mesh = [&](auto& m) {
    f(m.vertices, Layout::Plain, &ResultBytes::meshes);
    f(m.indices, Layout::Indices, &ResultBytes::meshes);
  };
  auto image_pages = [&](std::vector<ImageAtlasPage>& pages) {
    for (ImageAtlasPage& p : pages) {
      f(p.mask_buffer.words, Layout::Plain, &ResultBytes::mask_buffers);
      f(p.image.data, Layout::Plain, &ResultBytes::image_atlases);
    }
  };
  auto glyph_pages = [&](std::vector<GlyphAtlasPage>& pages) {
    for (GlyphAtlasPage& p : pages)
      if (!p.recipe) f(p.image.data, Layout::Plain, &ResultBytes::glyph_atlases);
  };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, TransparentMeshesMessage>) {
          TransparentPageAssets& a = m.assets;
          for (auto& x : a.solid_meshes) mesh(x);
          for (auto& x : a.line_meshes) mesh(x);
          for (auto& x : a.image_meshes) mesh(x);
          for (auto& x : a.glyph_meshes) mesh(x);
          image_pages(a.image_atlas_pages);
          glyph_pages(a.glyph_atlas_pages);
        } else {
          mesh(m.mesh);
          if constexpr (std::is_same_v<M, ImageMeshesMessage>) image_pages(m.images);
          if constexpr (std::is_same_v<M, GlyphMeshesMessage>) glyph_pages(m.glyph_images);
        }
      },
      result);
}

/// Every glyph atlas of the result, with or without a recipe.
template <class F>
void for_each_glyph_page(PageResult& result, F&& f) {
  if (auto* g = std::get_if<GlyphMeshesMessage>(&result))
    for (GlyphAtlasPage& p : g->glyph_images) f(p);
  if (auto* t = std::get_if<TransparentMeshesMessage>(&result))
    for (GlyphAtlasPage& p : t->assets.glyph_atlas_pages) f(p);
}

/// Writes the elements' bytes plane by plane: byte k of every element, then
/// byte k + 1; index lists go as differences from the index before.
template <class T>
void put_transposed(const std::vector<T>& list, Layout layout, uint8_t* out) {
  // Two 4-byte elements a and b come out as a0 b0 a1 b1 a2 b2 a3 b3, which puts bytes that tend to
  // be alike side by side for the compressor.
  constexpr size_t S = sizeof(T);
  const size_t n = list.size();
  const auto* in = reinterpret_cast<const uint8_t*>(list.data());
  if constexpr (std::is_same_v<T, uint32_t>) {
    if (layout == Layout::Indices) {
      // The differences are unsigned and wrap, so a falling index needs no special case: 5, 6, 4
      // is stored as 5, 1, 0xFFFFFFFE, and 6 + 0xFFFFFFFE gives 4 again when read.
      uint32_t previous = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t d = list[i] - previous;
        previous = list[i];
        for (size_t k = 0; k < 4; ++k) out[k * n + i] = uint8_t(d >> (8 * k));
      }
      return;
    }
  }
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < S; ++k) out[k * n + i] = in[i * S + k];
}

// Undoes put_transposed() for n elements. `in` must hold n * sizeof(T) bytes; restore() checks
// that before the call.
template <class T>
void take_transposed(const uint8_t* in, size_t n, Layout layout, std::vector<T>& list) {
  constexpr size_t S = sizeof(T);
  list.resize(n);
  if constexpr (std::is_same_v<T, uint32_t>) {
    if (layout == Layout::Indices) {
      uint32_t previous = 0;
      for (size_t i = 0; i < n; ++i) {
        uint32_t d = 0;
        for (size_t k = 0; k < 4; ++k) d |= uint32_t(in[k * n + i]) << (8 * k);
        previous += d;
        list[i] = previous;
      }
      return;
    }
  }
  auto* out = reinterpret_cast<uint8_t*>(list.data());
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < S; ++k) out[i * S + k] = in[k * n + i];
}

template <class T>
using Element = typename std::decay_t<T>::element_type::value_type;

struct CompressContext {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ~CompressContext() { ZSTD_freeCCtx(cctx); }
};

}  // namespace

uint64_t page_of(const PageResult& result) {
  return std::visit([](const auto& m) { return m.page; }, result);
}

// Measures the lists as they are now, so park() has to call it before it empties them.
ResultBytes result_bytes(const PageResult& result) {
  ResultBytes bytes;
  PageResult& r = const_cast<PageResult&>(result);  // only read
  for_each_list(r, [&](auto& list, Layout, uint64_t ResultBytes::*part) {
    bytes.*part += list->size() * sizeof(Element<decltype(list)>);
  });
  for_each_glyph_page(r, [&](GlyphAtlasPage& p) {
    // for_each_list() skips an atlas with a recipe, so its size comes from the recipe at 4 bytes a
    // pixel, widened to 64 bits before the multiplication.
    if (p.recipe) bytes.glyph_atlases += uint64_t(p.recipe->width) * p.recipe->height * 4;
  });
  return bytes;
}

ParkedResult park(PageResult result) {
  ParkedResult out;
  out.gpu_bytes = result_bytes(result);
  // This first walk only measures. It must add the same 8 + n * sizeof(T) per list that the next
  // walk writes, or the writes would leave the buffer.
  uint64_t total = 0;
  for_each_list(result, [&](auto& list, Layout, auto) { total += 8 + list->size() * sizeof(Element<decltype(list)>); });
  std::vector<uint8_t> raw(total);
  uint8_t* at = raw.data();
  for_each_list(result, [&](auto& list, Layout layout, auto) {
    using T = Element<decltype(list)>;
    const uint64_t n = list->size();
    std::memcpy(at, &n, 8);
    put_transposed<T>(*list, layout, at + 8);
    at += 8 + n * sizeof(T);
    // Gives up this result's hold on the list; any other owner keeps its data.
    list = empty_list<T>();
  });
  for_each_glyph_page(result, [](GlyphAtlasPage& p) {
    if (p.recipe) p.image.data = empty_list<uint8_t>();
  });
  out.shell = std::move(result);
  out.unpacked_bytes = total;

  // Each thread reuses one context, which saves setting up zstd's work memory for every page.
  thread_local CompressContext context;
  ZSTD_CCtx_setParameter(context.cctx, ZSTD_c_compressionLevel, kPackLevel);
  // The checksum lets the decompression in restore() report altered data as an error rather than
  // hand on changed vertices.
  ZSTD_CCtx_setParameter(context.cctx, ZSTD_c_checksumFlag, 1);
  out.packed.resize(ZSTD_compressBound(total));
  const size_t n = ZSTD_compress2(context.cctx, out.packed.data(), out.packed.size(), raw.data(), raw.size());
  KD_ASSERT(!ZSTD_isError(n), "packing {} bytes of page assets failed: {}", total, ZSTD_getErrorName(n));
  out.packed.resize(n);
  // The bound is larger than the raw bytes, so without this the parked result could hold more
  // memory than the lists it replaces.
  out.packed.shrink_to_fit();
  return out;
}

kd::Result<PageResult, std::string> restore(const ParkedResult& parked) {
  const uint64_t total = parked.unpacked_bytes;
  const unsigned long long content = ZSTD_getFrameContentSize(parked.packed.data(), parked.packed.size());
  if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN)
    return kd::Err(std::string("the packed assets are not a frame"));
  if (content != total) return kd::Err(fmt::format("the packed assets hold {} bytes, not {}", content, total));
  std::vector<uint8_t> raw(total);
  const size_t got = ZSTD_decompress(raw.data(), raw.size(), parked.packed.data(), parked.packed.size());
  if (ZSTD_isError(got)) return kd::Err(fmt::format("the packed assets are damaged: {}", ZSTD_getErrorName(got)));
  if (got != total) return kd::Err(fmt::format("the packed assets hold {} bytes, not {}", got, total));

  // The lists go into a copy, so the parked result stays as it was and can be restored again.
  PageResult result = parked.shell;
  size_t at = 0;
  // The walk cannot be stopped from inside, so after a failed check the remaining calls do nothing
  // and the error is returned once it ends.
  bool fits = true;
  for_each_list(result, [&](auto& list, Layout layout, auto) {
    using T = Element<decltype(list)>;
    uint64_t n = 0;
    if (!fits || total - at < 8) {
      fits = false;
      return;
    }
    std::memcpy(&n, raw.data() + at, 8);
    // Dividing the bytes left avoids an overflow in n * sizeof(T) for a huge count: with 100 bytes
    // left and 4-byte elements, n may be at most 25.
    if (n > (total - at - 8) / sizeof(T)) {
      fits = false;
      return;
    }
    std::vector<T> v;
    take_transposed<T>(raw.data() + at + 8, n, layout, v);
    at += 8 + n * sizeof(T);
    list = std::make_shared<const std::vector<T>>(std::move(v));
  });
  // Bytes left over mean that the shell has other lists than the ones that were packed.
  if (!fits || at != total) return kd::Err(std::string("the packed lists do not match their record"));
  std::string bad_recipe;
  for_each_glyph_page(result, [&](GlyphAtlasPage& p) {
    if (!p.recipe) return;
    // The assembled pixels take the recipe's size, so they would not fit an image that states
    // another one.
    if (p.recipe->width != p.image.width() || p.recipe->height != p.image.height()) {
      bad_recipe = fmt::format("a glyph atlas recipe of {}x{} is for a {}x{} atlas", p.recipe->width,
                               p.recipe->height, p.image.width(), p.image.height());
      return;
    }
    p.image.data = std::make_shared<const std::vector<uint8_t>>(assemble_glyph_atlas(*p.recipe));
  });
  if (!bad_recipe.empty()) return kd::Err(std::move(bad_recipe));
  return result;
}

}  // namespace kd_core::plugins::document
