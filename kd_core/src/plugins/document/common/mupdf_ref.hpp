/*
 * One handle template owns at most one MuPDF reference, and the aliases at the end bind it to a
 * type through small keep and drop wrappers. A borrowed pointer enters through keep(), an already
 * owned one through adopt(); mixing them up leaks a reference or drops one too many. After that,
 * copies, moves and destruction keep the count balanced.
 */
#pragma once
// Counted references on MuPDF objects: copying keeps, destroying drops, each on
// the calling thread's context.
#include <utility>

#include "kd_mupdf/context.hpp"

namespace kd_core::plugins::document {

// Keep and Drop are template arguments, so a handle stores nothing but its pointer.
template <class T, T* (*Keep)(fz_context*, T*), void (*Drop)(fz_context*, T*)>
class MuRef {
 public:
  MuRef() = default;
  /// Takes a new reference on `p`.
  static MuRef keep(T* p) { return MuRef(p ? Keep(kd_mupdf::thread_context(), p) : nullptr); }
  /// Adopts a reference the caller already owns.
  static MuRef adopt(T* p) { return MuRef(p); }
  MuRef(const MuRef& o) : p_(o.p_ ? Keep(kd_mupdf::thread_context(), o.p_) : nullptr) {}
  // The source is left null, so its destructor drops nothing and the count does not change.
  MuRef(MuRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The by-value parameter has already copied or moved the new reference; after the swap it
  // carries the old one and drops it on return. Self-assignment works too: the count goes 1, 2, 1.
  MuRef& operator=(MuRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~MuRef() { reset(); }
  void reset() {
    // The pointer is cleared before Drop runs, so a second reset() does nothing.
    if (p_) Drop(kd_mupdf::thread_context(), std::exchange(p_, nullptr));
  }
  // Lent, not handed over: the caller must keep it to hold it beyond this handle.
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit MuRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

namespace detail {
inline fz_path* keep_path(fz_context* c, fz_path* p) { return fz_keep_path(c, p); }
inline void drop_path(fz_context* c, fz_path* p) { fz_drop_path(c, p); }
inline fz_text* keep_text(fz_context* c, fz_text* p) { return fz_keep_text(c, p); }
inline void drop_text(fz_context* c, fz_text* p) { fz_drop_text(c, p); }
inline fz_stroke_state* keep_stroke(fz_context* c, fz_stroke_state* p) { return fz_keep_stroke_state(c, p); }
inline void drop_stroke(fz_context* c, fz_stroke_state* p) { fz_drop_stroke_state(c, p); }
inline fz_image* keep_image(fz_context* c, fz_image* p) { return fz_keep_image(c, p); }
inline void drop_image(fz_context* c, fz_image* p) { fz_drop_image(c, p); }
inline fz_colorspace* keep_cs(fz_context* c, fz_colorspace* p) { return fz_keep_colorspace(c, p); }
inline void drop_cs(fz_context* c, fz_colorspace* p) { fz_drop_colorspace(c, p); }
inline fz_font* keep_font(fz_context* c, fz_font* p) { return fz_keep_font(c, p); }
inline void drop_font(fz_context* c, fz_font* p) { fz_drop_font(c, p); }
inline fz_link* keep_link(fz_context* c, fz_link* p) { return fz_keep_link(c, p); }
inline void drop_link(fz_context* c, fz_link* p) { fz_drop_link(c, p); }
}  // namespace detail

using PathRef = MuRef<fz_path, detail::keep_path, detail::drop_path>;
using TextRef = MuRef<fz_text, detail::keep_text, detail::drop_text>;
using StrokeRef = MuRef<fz_stroke_state, detail::keep_stroke, detail::drop_stroke>;
using ImageRef = MuRef<fz_image, detail::keep_image, detail::drop_image>;
using ColorspaceRef = MuRef<fz_colorspace, detail::keep_cs, detail::drop_cs>;
using FontRef = MuRef<fz_font, detail::keep_font, detail::drop_font>;
using LinkRef = MuRef<fz_link, detail::keep_link, detail::drop_link>;  // a link list, from its first link

}  // namespace kd_core::plugins::document
