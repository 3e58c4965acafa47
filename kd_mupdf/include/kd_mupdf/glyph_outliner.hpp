#pragma once
// Glyph outlines of FreeType fonts without MuPDF's FreeType lock.
//
// MuPDF outlines every glyph under one process-wide lock, the one its font
// loads take too. The outliner gives the same path, point for point, from
// FreeType faces of its own, opened from each font's data: a few per font,
// each used by one thread at a time, so builders outline side by side and
// never wait for a page's font loads.
//
//   kd_mupdf::GlyphOutliner outliner;
//   if (auto got = outliner.outline(ctx, font, gid)) {
//     // got->path: what fz_outline_glyph(ctx, font, gid, fz_identity) gives
//   } else {
//     // not a face the outliner can make (a Type 3 font, ...): ask MuPDF
//   }
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "kd_mupdf/error.hpp"
#include "kd_mupdf/wrappers.h"

namespace kd_mupdf {

/// An outline made by `GlyphOutliner`: the caller owns `path`, which is null
/// where MuPDF's would be (with `error` when building the path failed).
struct FreeOutline {
  fz_path* path = nullptr;
  std::optional<MuPdfError> error;
};

/// Outlines glyphs of FreeType-backed fonts as `fz_outline_glyph` does with
/// the identity matrix, on any threads at once. Fonts handed to it are kept
/// alive by the caller while it outlines them; their data is kept by the
/// outliner until it is destroyed.
class GlyphOutliner {
 public:
  /// `faces_per_font`: how many threads outline one font at once; more wait
  /// for a face, which costs less than opening one (tens of glyphs' worth).
  /// `idle_faces`: faces kept open for reuse at most, the least recently
  /// used closed first.
  explicit GlyphOutliner(size_t faces_per_font = kFacesPerFont, size_t idle_faces = kIdleFaces);
  ~GlyphOutliner();
  GlyphOutliner(const GlyphOutliner&) = delete;
  GlyphOutliner& operator=(const GlyphOutliner&) = delete;

  /// Whether `outline` can answer for `font`: MuPDF made its FreeType face
  /// from the font's own data, with the FreeType the outliner uses.
  bool handles(fz_font* font) const;
  /// Glyph `gid` of `font`, or none when `handles(font)` is false or no face
  /// of the font's data can be made here (then MuPDF's outline is the one).
  std::optional<FreeOutline> outline(fz_context* ctx, fz_font* font, int gid);

  static constexpr size_t kFacesPerFont = 3;
  static constexpr size_t kIdleFaces = 48;
  /// Faces opened so far (tests read it).
  size_t faces_made() const;

 private:
  /// A face is a function of the font's data and its index in it.
  using Source = std::pair<const fz_buffer*, long>;
  /// A face with a FreeType library of its own, so that faces open and close
  /// on any thread without a lock.
  struct Face {
    void* library = nullptr;  // FT_Library
    void* face = nullptr;     // FT_Face
  };
  struct Idle {
    Source source;
    Face face;
  };
  struct SourceState {
    fz_buffer* buffer = nullptr;  // kept
    bool usable = true;           // false once FreeType failed to open it
    size_t open = 0;              // faces open, idle or in use
    size_t waiting = 0;           // threads waiting for one
    bool opening = false;         // a thread is opening one
    std::condition_variable returned;  // a face of it is idle, or may be opened
  };
  /// A face of `source` from the idle ones, or a new one, or, when as many
  /// are in use as allowed, the next one given back; none when FreeType
  /// cannot open the source.
  std::optional<Face> take_face(fz_context* ctx, fz_font* font, const Source& source);
  void give_back(const Source& source, Face face);
  static void close_face(Face face);

  size_t faces_per_font_;
  size_t idle_faces_;
  int version_[3] = {0, 0, 0};  // FreeType's, as this outliner links it
  mutable std::mutex faces_lock_;  // guards sources_, idle_, faces_made_
  std::map<Source, SourceState> sources_;
  std::list<Idle> idle_;  // the most recently used first
  size_t faces_made_ = 0;
};

}  // namespace kd_mupdf
