#pragma once
// Glyph outlines of FreeType fonts without MuPDF's FreeType lock.
//
// MuPDF outlines every glyph under one process-wide lock, the one its font
// loads take too. The outliner gives the same path, point for point, from
// FreeType faces of its own: one library, and per font as many faces of the
// font's data as threads outline it at once, so builders outline side by side
// and never wait for a page's font loads.
//
//   kd_mupdf::GlyphOutliner outliner;
//   if (auto got = outliner.outline(ctx, font, gid)) {
//     // got->path: what fz_outline_glyph(ctx, font, gid, fz_identity) gives
//   } else {
//     // not a face the outliner can make (a Type 3 font, ...): ask MuPDF
//   }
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
  GlyphOutliner();
  ~GlyphOutliner();
  GlyphOutliner(const GlyphOutliner&) = delete;
  GlyphOutliner& operator=(const GlyphOutliner&) = delete;

  /// Whether `outline` can answer for `font`: MuPDF made its FreeType face
  /// from the font's own data, with the FreeType the outliner uses.
  bool handles(fz_font* font) const;
  /// Glyph `gid` of `font`, or none when `handles(font)` is false or no face
  /// of the font's data can be made here (then MuPDF's outline is the one).
  std::optional<FreeOutline> outline(fz_context* ctx, fz_font* font, int gid);

  /// Faces kept for reuse at most; more are closed once used.
  static constexpr size_t kIdleFaces = 48;
  /// Faces made so far (tests read it).
  size_t faces_made() const;

 private:
  /// A face is a function of the font's data and its index in it.
  using Source = std::pair<const fz_buffer*, long>;
  struct Idle {
    Source source;
    void* face;
  };
  /// A face of `source` taken out of the idle list, or a new one; null when
  /// FreeType cannot make one.
  void* take_face(fz_context* ctx, fz_font* font, const Source& source);
  void give_back(const Source& source, void* face);
  void close_face(void* face);

  void* library_ = nullptr;  // FT_Library
  int version_[3] = {0, 0, 0};
  std::mutex library_lock_;  // guards making and closing faces of library_
  mutable std::mutex faces_lock_;  // guards sources_, idle_, faces_made_
  /// Each source's buffer, kept, and whether faces of it can be made.
  std::map<Source, std::pair<fz_buffer*, bool>> sources_;
  std::list<Idle> idle_;  // the most recently used first
  size_t faces_made_ = 0;
};

}  // namespace kd_mupdf
