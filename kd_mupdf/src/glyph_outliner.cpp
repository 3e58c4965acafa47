#include "kd_mupdf/glyph_outliner.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <cstdlib>

#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"

namespace kd_mupdf {
namespace {

constexpr kd::log::Target log{"kd_mupdf::glyph_outliner"};

void* ft_alloc(FT_Memory, long size) { return std::malloc(size_t(size)); }
void ft_free(FT_Memory, void* block) { std::free(block); }
void* ft_realloc(FT_Memory, long, long size, void* block) { return std::realloc(block, size_t(size)); }
FT_MemoryRec_ ft_memory{nullptr, ft_alloc, ft_free, ft_realloc};

FT_Library library_of(void* handle) { return static_cast<FT_Library>(handle); }

}  // namespace

GlyphOutliner::GlyphOutliner() {
  // Made as MuPDF makes its library: the default modules and their default
  // properties, whatever the environment asks of FreeType.
  FT_Library lib = nullptr;
  if (FT_New_Library(&ft_memory, &lib)) {
    log.warn("FreeType cannot make a library; glyphs are outlined by MuPDF");
    return;
  }
  FT_Add_Default_Modules(lib);
  FT_Library_Version(lib, &version_[0], &version_[1], &version_[2]);
  library_ = lib;
}

GlyphOutliner::~GlyphOutliner() {
  // No face is in use any more: every outline has returned its face.
  for (const Idle& i : idle_) close_face(i.face);
  idle_.clear();
  fz_context* ctx = thread_context();
  for (auto& [source, kept] : sources_) fz_drop_buffer(ctx, kept.first);
  if (library_) FT_Done_Library(library_of(library_));
}

bool GlyphOutliner::handles(fz_font* font) const {
  if (!library_ || !font || !font->ft_face || !font->buffer) return false;
  const auto* face = static_cast<const FT_FaceRec_*>(font->ft_face);
  const fz_buffer* buffer = font->buffer;
  // Only a face of the font's own bytes can be made again from them.
  if (!buffer->data || buffer->len == 0 || !face->stream || face->stream->base != buffer->data ||
      face->stream->size != buffer->len)
    return false;
  if (!face->glyph || !face->glyph->library) return false;
  int theirs[3] = {0, 0, 0};
  FT_Library_Version(face->glyph->library, &theirs[0], &theirs[1], &theirs[2]);
  return theirs[0] == version_[0] && theirs[1] == version_[1] && theirs[2] == version_[2];
}

std::optional<FreeOutline> GlyphOutliner::outline(fz_context* ctx, fz_font* font, int gid) {
  if (gid < 0 || !handles(font)) return std::nullopt;
  const Source source{font->buffer, static_cast<const FT_FaceRec_*>(font->ft_face)->face_index};
  void* face = take_face(ctx, font, source);
  if (!face) return std::nullopt;
  FreeOutline out;
  ErrorSlot slot;
  out.path = try_outline_face_glyph(ctx, font, face, gid, &fz_identity, slot.out());
  out.error = slot.take();
  give_back(source, face);
  return out;
}

size_t GlyphOutliner::faces_made() const {
  std::lock_guard guard(faces_lock_);
  return faces_made_;
}

void* GlyphOutliner::take_face(fz_context* ctx, fz_font* font, const Source& source) {
  fz_buffer* buffer = nullptr;
  {
    std::lock_guard guard(faces_lock_);
    auto [it, fresh] = sources_.try_emplace(source, nullptr, true);
    // Kept: a face reads its font's bytes as long as it lives.
    if (fresh) it->second.first = fz_keep_buffer(ctx, font->buffer);
    if (!it->second.second) return nullptr;
    for (auto i = idle_.begin(); i != idle_.end(); ++i) {
      if (i->source != source) continue;
      void* face = i->face;
      idle_.erase(i);
      return face;
    }
    buffer = it->second.first;
  }
  FT_Face face = nullptr;
  FT_Error error;
  {
    std::lock_guard guard(library_lock_);
    error = FT_New_Memory_Face(library_of(library_), buffer->data, FT_Long(buffer->len), source.second, &face);
  }
  std::lock_guard guard(faces_lock_);
  if (error) {
    if (sources_[source].second)
      log.warn("FreeType cannot open font '{}' (error {}); MuPDF outlines its glyphs", font->name, error);
    sources_[source].second = false;
    return nullptr;
  }
  ++faces_made_;
  return face;
}

void GlyphOutliner::give_back(const Source& source, void* face) {
  void* surplus = nullptr;
  {
    std::lock_guard guard(faces_lock_);
    idle_.push_front(Idle{source, face});
    if (idle_.size() > kIdleFaces) {
      surplus = idle_.back().face;
      idle_.pop_back();
    }
  }
  if (surplus) close_face(surplus);
}

void GlyphOutliner::close_face(void* face) {
  std::lock_guard guard(library_lock_);
  FT_Done_Face(static_cast<FT_Face>(face));
}

}  // namespace kd_mupdf
