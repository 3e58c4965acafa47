/*
 * Turns a PDF into the loader's mesh messages and those messages into an RGBA picture. build_pages
 * starts a load and drains its channel into a BuiltPages, sorted by message type; BuiltPageDrawer
 * then paints that on white, first the opaque primitives in order of depth, then the transparent
 * commands in the order they were recorded. Index ranges of atlas pages and transparent commands
 * are found by summing segment counts, and image masks are sampled from their packed records. The
 * picture stays in the drawer, so each picture needs a new drawer.
 */
#pragma once
// A generated page through the real loader and post-processing, its mesh
// messages collected, and a CPU drawing of those meshes and atlases alone
// (not the tessellation results), to compare with MuPDF's raster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd_testing/mesh_raster.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/assets/atlases.hpp"
#include "plugins/document/assets/image_mask.hpp"
#include "plugins/document/loading/loader.hpp"

namespace kd_test {

/// Every mesh message of a load, and the progress the load reported.
struct BuiltPages {
  // Each list keeps its messages in the order they arrived, which the drawer uses to settle equal
  // depths.
  std::vector<kd_core::plugins::document::SolidMeshMessage> solids;
  std::vector<kd_core::plugins::document::LineMeshMessage> lines;
  std::vector<kd_core::plugins::document::ImageMeshesMessage> images;
  std::vector<kd_core::plugins::document::GlyphMeshesMessage> glyphs;
  std::vector<kd_core::plugins::document::TransparentMeshesMessage> transparent;
  // Taken from the PagesMessage; it keeps its default value when a load ends without sending one.
  kd_core::plugins::document::SharedProgress progress;
};

/// Loads the PDF with the loader's own post-processing and waits until every
/// task of the load has ended (the channel closes).
inline BuiltPages build_pages(const std::string& pdf, const kd_core::plugins::document::TessellationSettings& s = {}) {
  using namespace kd_core::plugins::document;
  BuiltPages out;
  fz_document* doc = open_pdf(pdf);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_NE(doc, nullptr);
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  // The sender is moved into the loader and none is kept here. If one were, the channel would
  // never close and the receive loop below would wait for ever.
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), s, std::make_shared<kd_mupdf::CookieHolder>(),
                           {}});
  for (auto m = rx.recv(); m.ok(); m = rx.recv()) {
    LoaderMessage msg = std::move(m).value();
    // A message holds exactly one type, so at most one of these tests matches and moving out of it
    // is harmless to the others.
    if (auto* p = std::get_if<PagesMessage>(&msg)) out.progress = p->progress;
    if (auto* p = std::get_if<SolidMeshMessage>(&msg)) out.solids.push_back(std::move(*p));
    if (auto* p = std::get_if<LineMeshMessage>(&msg)) out.lines.push_back(std::move(*p));
    if (auto* p = std::get_if<ImageMeshesMessage>(&msg)) out.images.push_back(std::move(*p));
    if (auto* p = std::get_if<GlyphMeshesMessage>(&msg)) out.glyphs.push_back(std::move(*p));
    if (auto* p = std::get_if<TransparentMeshesMessage>(&msg)) out.transparent.push_back(std::move(*p));
  }
  return out;
}

/// The sum of a segment range's index counts.
inline uint32_t segment_indices(const std::vector<kd_core::plugins::document::MeshSegment>& segments, uint32_t first,
                                uint32_t end) {
  uint32_t n = 0;
  // The range is half open and also stops at the end of the list, so a range that reaches too far
  // counts only what exists. With counts 6, 3 and 9, the range 1 to 3 gives 12.
  for (uint32_t k = first; k < end && k < segments.size(); ++k) n += segments[k].index_count;
  return n;
}

/// Coverage of a mask record at atlas (u, v), read as the image shaders read it.
inline float sample_mask_record(const std::vector<uint32_t>& buffer, uint32_t offset, double u, double v) {
  using namespace kd_core::plugins::document;
  // The offset counts 32-bit words. No mask, or a header that would run past the buffer, means
  // full coverage, so the image is drawn unmasked.
  if (offset == kd_tess::kNoMask || offset + 8 > buffer.size()) return 1.0f;
  // A record starts with eight words: level count, width, height, a word of flags, then scale and
  // offset for both axes as floats. The samples follow from word 8.
  const uint32_t* r = buffer.data() + offset;
  float us, vs, uo, vo;
  // The floats are stored as raw bits in integer words; memcpy reads them back without breaking
  // the aliasing rules.
  std::memcpy(&us, r + 4, 4);
  std::memcpy(&vs, r + 5, 4);
  std::memcpy(&uo, r + 6, 4);
  std::memcpy(&vo, r + 7, 4);
  double mx = u * us + uo, my = v * vs + vo;
  // Bit 8 marks a mask whose axes are exchanged. The swap comes after scale and offset, which
  // apply to the atlas axes; the low eight bits of the same word are the sample depth.
  if (r[3] & (1u << 8)) std::swap(mx, my);
  MaskBuffer m;
  m.level_count = r[0];
  m.width = r[1];
  m.height = r[2];
  m.bits_per_pixel = r[3] & 0xFF;
  m.words = std::make_shared<const std::vector<uint32_t>>(buffer.begin() + offset + 8, buffer.end());
  m.word_count = m.words->size();
  // Rounded and clamped as a signed number, since a slightly negative position would become huge
  // when made unsigned. At width 10, 0.5 gives column 5, and 1.0 gives 10, which is clamped to 9.
  const uint32_t x = uint32_t(std::clamp<int64_t>(int64_t(std::floor(mx * m.width)), 0, int64_t(m.width) - 1));
  const uint32_t y = uint32_t(std::clamp<int64_t>(int64_t(std::floor(my * m.height)), 0, int64_t(m.height) - 1));
  // Divides by the largest value of the depth, 1 for one bit and 255 for eight, so full coverage
  // is 1 at every depth.
  return float(read_mask_sample(m, 0, x, y)) / float((1u << m.bits_per_pixel) - 1);
}

/// Draws built meshes on the CPU, y flipped to MuPDF's raster.
class BuiltPageDrawer {
 public:
  BuiltPageDrawer(int w, int h) : base_(w, h) { std::fill(base_.rgba.begin(), base_.rgba.end(), 255); }

  // Transparent content goes over the finished opaque picture with no depth test. The result is a
  // copy; base_ keeps what was painted, so a second call draws on top of it.
  kd_testing::RgbaImage draw(const BuiltPages& b) {
    draw_opaque(b);
    for (const auto& t : b.transparent) draw_transparent(t.assets);
    return base_;
  }

 private:
  using ColorVertex = kd_tess::ColorVertex;
  using ImageVertex = kd_tess::ImageVertex;
  enum class Kind { Solid, Line, Image, Glyph };

  /// One primitive of an opaque mesh and what it is drawn with.
  struct Primitive {
    uint32_t depth;
    Kind kind;
    // Points to a ColorMesh for Solid and Line and to an ImageMesh for Image and Glyph; kind
    // decides the cast. The pointers reach into the BuiltPages being drawn, which must stay alive
    // and unchanged until the pass ends.
    const void* mesh;
    // Null for the colour kinds, which have neither atlas nor mask.
    const kd_core::plugins::telvo_render::image::TelvoImage* atlas;
    const std::vector<uint32_t>* mask;
    uint32_t first;  // index of its first index
  };

  void draw_colour(kd_testing::RgbaImage& img, bool lines, const std::vector<ColorVertex>& vertices,
                   std::span<const uint32_t> indices, bool premultiplied) {
    // Runs of one colour: a vertex's alpha byte is the draw's alpha once baked.
    const size_t per = lines ? 2 : 3;
    size_t k = 0;
    // Stops before an incomplete primitive at the end. Each pass consumes at least one primitive,
    // because the first always matches its own colour, so the loop ends.
    while (k + per <= indices.size()) {
      const ColorVertex& c0 = vertices[indices[k]];
      size_t e = k;
      while (e + per <= indices.size() && std::memcmp(&vertices[indices[e]].r, &c0.r, 4) == 0) e += per;
      kd_tess::ColorMesh m;
      std::vector<uint32_t> local;
      // Vertices are copied out one per index, without sharing, so the new indices simply count up
      // and the mesh's own vertices are not changed by the flip.
      for (size_t i = k; i < e; ++i) {
        local.push_back(uint32_t(m.vertices.size()));
        ColorVertex v = vertices[indices[i]];
        v.y = -v.y;  // the page runs y up from 0 to minus its height
        m.vertices.push_back(v);
      }
      m.indices = local;
      m.alpha = 1;
      if (premultiplied) {
        // The drawing helpers take plain colour and a separate alpha, so the multiplication is
        // undone: red 64 with alpha 128 becomes 64 × 255 / 128 = 127, drawn at about 0.5. Alpha 0
        // is left out to avoid dividing by zero.
        m.alpha = c0.a / 255.0f;
        for (auto& v : m.vertices)
          if (c0.a > 0) {
            v.r = uint8_t(std::min(255, v.r * 255 / c0.a));
            v.g = uint8_t(std::min(255, v.g * 255 / c0.a));
            v.b = uint8_t(std::min(255, v.b * 255 / c0.a));
          }
      }
      if (lines)
        kd_testing::draw_lines(img, m, {1, 0, 0});
      else
        kd_testing::draw_triangles(img, m, {1, 0, 0});
      k = e;
    }
  }

  void draw_textured(kd_testing::RgbaImage& img, bool glyph, const std::vector<ImageVertex>& vertices,
                     std::span<const uint32_t> indices, const kd_core::plugins::telvo_render::image::TelvoImage& atlas,
                     const std::vector<uint32_t>* mask, bool premultiplied) {
    size_t k = 0;
    while (k + 3 <= indices.size()) {
      const ImageVertex& c0 = vertices[indices[k]];
      size_t e = k;
      // A run also ends where the mask changes, since one sampler serves the whole run. Only the
      // first vertex of each triangle is compared.
      while (e + 3 <= indices.size() && std::memcmp(&vertices[indices[e]].r, &c0.r, 4) == 0 &&
             vertices[indices[e]].mask == c0.mask)
        e += 3;
      std::vector<ImageVertex> vs;
      std::vector<uint32_t> is;
      for (size_t i = k; i < e; ++i) {
        is.push_back(uint32_t(vs.size()));
        ImageVertex v = vertices[indices[i]];
        v.y = -v.y;  // the page runs y up from 0 to minus its height
        vs.push_back(v);
      }
      float alpha = 1;
      if (premultiplied && c0.a > 0 && c0.a < 255) {
        alpha = c0.a / 255.0f;
        for (auto& v : vs) {
          v.r = uint8_t(std::min(255, v.r * 255 / c0.a));
          v.g = uint8_t(std::min(255, v.g * 255 / c0.a));
          v.b = uint8_t(std::min(255, v.b * 255 / c0.a));
        }
      }
      const int w = int(atlas.width()), h = int(atlas.height());
      // Covers just the first w × h × 4 bytes of the atlas data, four to a texel; anything stored
      // after them is not read.
      std::span<const uint8_t> level0(atlas.data->data(), size_t(w) * size_t(h) * 4);
      if (glyph) {
        kd_testing::draw_msdf_glyph(img, vs, is, {level0, w, h}, alpha, {1, 0, 0});
      } else {
        kd_testing::MaskSampler sampler;
        // Without a mask the sampler stays empty.
        if (mask && c0.mask != kd_tess::kNoMask)
          sampler = [mask, off = c0.mask](double u, double v) { return sample_mask_record(*mask, off, u, v); };
        kd_testing::draw_image_mesh(img, vs, is, {level0, w, h}, alpha, {1, 0, 0}, sampler);
      }
      k = e;
    }
  }

  // The opaque pass keeps the greatest depth, the later of equal depths: in
  // painter's order, ascending depth with the draw order kept.
  void draw_opaque(const BuiltPages& b) {
    std::vector<Primitive> prims;
    auto colour_prims = [&](const auto& list, Kind kind) {
      for (const auto& m : list) {
        const auto& ix = *m.mesh.indices;
        const auto& vx = *m.mesh.vertices;
        const uint32_t per = kind == Kind::Line ? 2 : 3;
        // Splits the mesh into single lines or triangles, since those of one mesh may lie between
        // those of another. The depth comes from the first vertex, low 24 bits only.
        for (uint32_t i = 0; i + per <= ix.size(); i += per)
          prims.push_back({vx[ix[i]].depth & 0xFFFFFFu, kind, &m.mesh, nullptr, nullptr, i});
      }
    };
    colour_prims(b.solids, Kind::Solid);
    colour_prims(b.lines, Kind::Line);
    auto textured_prims = [&](const auto& list, Kind kind, const auto& pages_of) {
      for (const auto& m : list) {
        const auto& ix = *m.mesh.indices;
        const auto& vx = *m.mesh.vertices;
        for (const auto& page : pages_of(m)) {
          // A page does not store its index count; it is the sum over the page's segments, read
          // from index_start onwards.
          const uint32_t n = segment_indices(m.segments, page.segment_range[0], page.segment_range[1]);
          const std::vector<uint32_t>* mask = nullptr;
          // Glyph pages have no mask_buffer member; the compile-time test lets one lambda serve
          // both page types and leaves their mask null.
          if constexpr (requires { page.mask_buffer; }) mask = page.mask_buffer.words.get();
          for (uint32_t i = page.index_start; i + 3 <= page.index_start + n; i += 3)
            prims.push_back({vx[ix[i]].depth & 0xFFFFFFu, kind, &m.mesh, &page.image, mask, i});
        }
      }
    };
    // The accessors must return references: each primitive keeps the address of page.image, which
    // would dangle if the list were returned as a copy.
    textured_prims(b.images, Kind::Image, [](const auto& m) -> const auto& { return m.images; });
    textured_prims(b.glyphs, Kind::Glyph, [](const auto& m) -> const auto& { return m.glyph_images; });
    // Has to be stable. At equal depth the order of collection decides: solids, then lines, images
    // and glyphs, and within each the order of arrival.
    std::stable_sort(prims.begin(), prims.end(), [](const Primitive& a, const Primitive& c) {
      return a.depth < c.depth;
    });
    for (const Primitive& p : prims) {
      if (p.kind == Kind::Solid || p.kind == Kind::Line) {
        const auto* mesh = static_cast<const kd_core::plugins::telvo_render::mesh::ColorMesh*>(p.mesh);
        const uint32_t per = p.kind == Kind::Line ? 2 : 3;
        draw_colour(base_, p.kind == Kind::Line, *mesh->vertices, std::span(*mesh->indices).subspan(p.first, per),
                    false);
      } else {
        const auto* mesh = static_cast<const kd_core::plugins::telvo_render::mesh::ImageMesh*>(p.mesh);
        draw_textured(base_, p.kind == Kind::Glyph, *mesh->vertices, std::span(*mesh->indices).subspan(p.first, 3),
                      *p.atlas, p.mask, false);
      }
    }
  }

  void draw_transparent(const kd_core::plugins::document::TransparentPageAssets& a) {
    using K = kd_core::plugins::document::TransparentCommand::Kind;
    // The open groups, innermost last, with their alphas in a second list that grows and shrinks
    // in step. A group still open when the commands end is never blended into the picture.
    std::vector<kd_testing::RgbaImage> layers;
    std::vector<float> alphas;
    // Looked up anew for each use, because opening a group may move the layers in memory and a
    // kept reference would then be invalid.
    auto target = [&]() -> kd_testing::RgbaImage& { return layers.empty() ? base_ : layers.back(); };
    for (const auto& c : a.commands) {
      switch (c.kind) {
        case K::Solid:
        case K::Line: {
          const auto& mesh = c.kind == K::Solid ? a.solid_meshes.at(c.mesh) : a.line_meshes.at(c.mesh);
          const uint32_t n = segment_indices(a.segments, c.first_segment, c.end_segment);
          // Vertex colours here are already multiplied by their alpha, hence the last argument;
          // the opaque pass gives false.
          draw_colour(target(), c.kind == K::Line, *mesh.vertices, std::span(*mesh.indices).subspan(c.index_start, n),
                      true);
          break;
        }
        case K::Image:
        case K::Glyph: {
          const bool glyph = c.kind == K::Glyph;
          const auto& mesh = glyph ? a.glyph_meshes.at(c.mesh) : a.image_meshes.at(c.mesh);
          // The command names a half-open range of atlas pages, and each page brings its own
          // image, index start and segment range.
          for (uint64_t p = c.first_page; p < c.end_page; ++p) {
            const auto& range = glyph ? a.glyph_atlas_pages.at(p).segment_range : a.image_atlas_pages.at(p).segment_range;
            const uint32_t start = glyph ? a.glyph_atlas_pages.at(p).index_start : a.image_atlas_pages.at(p).index_start;
            const auto& atlas = glyph ? a.glyph_atlas_pages.at(p).image : a.image_atlas_pages.at(p).image;
            const std::vector<uint32_t>* mask = glyph ? nullptr : a.image_atlas_pages.at(p).mask_buffer.words.get();
            const uint32_t n = segment_indices(a.segments, range[0], range[1]);
            draw_textured(target(), glyph, *mesh.vertices, std::span(*mesh.indices).subspan(start, n), atlas, mask,
                          true);
          }
          break;
        }
        case K::BeginGroup:
          layers.emplace_back(base_.width, base_.height);  // transparent black
          alphas.push_back(c.alpha);
          break;
        case K::EndGroup: {
          // The layer is moved out and popped first, so that target() below names the layer or
          // picture the group is drawn into. Every EndGroup needs an open group, as back() on an
          // empty list is undefined.
          kd_testing::RgbaImage layer = std::move(layers.back());
          layers.pop_back();
          const float ga = alphas.back();
          alphas.pop_back();
          kd_testing::RgbaImage& dst = target();
          for (size_t i = 0; i < dst.rgba.size(); i += 4) {
            // Source over with premultiplied layer colours, alpha channel included. Layer value
            // 200 with alpha 255 in a group of alpha 0.5 over 100 gives 200 × 0.5 + 100 × (1 -
            // 0.5) = 150.
            const float la = layer.rgba[i + 3] / 255.0f * ga;
            for (int k = 0; k < 4; ++k)
              dst.rgba[i + k] = uint8_t(std::clamp(
                  std::lround(layer.rgba[i + k] * ga + dst.rgba[i + k] * (1 - la)), 0L, 255L));
          }
          break;
        }
      }
    }
  }

  kd_testing::RgbaImage base_;
};

}  // namespace kd_test
