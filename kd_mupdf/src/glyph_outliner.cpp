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

/// A library made as MuPDF makes its own: the default modules with their
/// default properties, whatever the environment asks of FreeType.
FT_Library new_library() {
  FT_Library lib = nullptr;
  if (FT_New_Library(&ft_memory, &lib)) return nullptr;
  FT_Add_Default_Modules(lib);
  return lib;
}

}  // namespace

GlyphOutliner::GlyphOutliner(size_t faces_per_font, size_t idle_faces)
    : faces_per_font_(faces_per_font ? faces_per_font : 1), idle_faces_(idle_faces) {
  if (FT_Library lib = new_library()) {
    FT_Library_Version(lib, &version_[0], &version_[1], &version_[2]);
    FT_Done_Library(lib);
  } else {
    log.warn("FreeType cannot make a library; MuPDF outlines every glyph");
  }
}

GlyphOutliner::~GlyphOutliner() {
  // No face is in use any more: every outline has given its face back.
  for (const Idle& i : idle_) close_face(i.face);
  idle_.clear();
  fz_context* ctx = thread_context();
  for (auto& [source, state] : sources_) fz_drop_buffer(ctx, state.buffer);
}

bool GlyphOutliner::handles(fz_font* font) const {
  if (version_[0] == 0 || !font || !font->ft_face || !font->buffer) return false;
  const auto* face = static_cast<const FT_FaceRec_*>(font->ft_face);
  const fz_buffer* buffer = font->buffer;
  // Only a face of the font's own bytes can be opened again from them.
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
  std::optional<Face> face = take_face(ctx, font, source);
  if (!face) return std::nullopt;
  FreeOutline out;
  ErrorSlot slot;
  out.path = try_outline_face_glyph(ctx, font, face->face, gid, &fz_identity, slot.out());
  out.error = slot.take();
  give_back(source, *face);
  return out;
}

size_t GlyphOutliner::faces_made() const {
  std::lock_guard guard(faces_lock_);
  return faces_made_;
}

std::optional<GlyphOutliner::Face> GlyphOutliner::take_face(fz_context* ctx, fz_font* font, const Source& source) {
  std::unique_lock lock(faces_lock_);
  auto [it, fresh] = sources_.try_emplace(source);
  SourceState& state = it->second;
  // Kept: a face reads its font's bytes as long as it is open.
  if (fresh) state.buffer = fz_keep_buffer(ctx, font->buffer);
  while (true) {
    if (!state.usable) return std::nullopt;
    for (auto i = idle_.begin(); i != idle_.end(); ++i) {
      if (i->source != source) continue;
      const Face face = i->face;
      idle_.erase(i);
      return face;
    }
    // Another face only for a queue, and one at a time: opening one costs
    // tens of glyphs, and the face being opened serves the queue meanwhile.
    if (state.open == 0 || (!state.opening && state.open < faces_per_font_ && state.waiting >= state.open)) break;
    ++state.waiting;
    state.returned.wait(lock);
    --state.waiting;
  }
  ++state.open;
  state.opening = true;
  const fz_buffer* buffer = state.buffer;
  lock.unlock();

  Face face;
  FT_Face opened = nullptr;
  FT_Error error = FT_Err_Out_Of_Memory;
  if (FT_Library lib = new_library()) {
    error = FT_New_Memory_Face(lib, buffer->data, FT_Long(buffer->len), source.second, &opened);
    if (error)
      FT_Done_Library(lib);
    else
      face = Face{lib, opened};
  }

  lock.lock();
  state.opening = false;
  if (error) {
    --state.open;
    if (state.usable) log.warn("FreeType cannot open font '{}' (error {}); MuPDF outlines its glyphs", font->name, error);
    state.usable = false;
    state.returned.notify_all();
    return std::nullopt;
  }
  ++faces_made_;
  return face;
}

void GlyphOutliner::give_back(const Source& source, Face face) {
  std::optional<Face> surplus;
  {
    std::lock_guard guard(faces_lock_);
    idle_.push_front(Idle{source, face});
    sources_[source].returned.notify_one();
    if (idle_.size() > idle_faces_) {
      // Closed: a thread waiting for a face of its font may open one now.
      SourceState& oldest = sources_[idle_.back().source];
      surplus = idle_.back().face;
      idle_.pop_back();
      --oldest.open;
      oldest.returned.notify_one();
    }
  }
  if (surplus) close_face(*surplus);
}

void GlyphOutliner::close_face(Face face) {
  FT_Done_Face(static_cast<FT_Face>(face.face));
  FT_Done_Library(static_cast<FT_Library>(face.library));
}

}  // namespace kd_mupdf
