/* MuPDF's try blocks live only here, in C. */
#include "kd_mupdf/wrappers.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include <stdlib.h>
#include <string.h>

/* Builds the record without calling MuPDF, so no second error can arise. */
static void report(fz_context* ctx, KdErr* err) {
  /* Plain malloc, not fz_malloc, which could throw while an error is being handled. When either
     allocation fails, *err keeps its former value and the caller sees only the wrapper's fallback
     result. */
  KdMuPdfErrorRecord* rec = (KdMuPdfErrorRecord*)malloc(sizeof(KdMuPdfErrorRecord));
  if (!rec) return;
  rec->code = fz_caught(ctx);
  const char* msg = fz_caught_message(ctx);
  /* The message belongs to the context and is overwritten by later errors, so the record takes its
     own copy. */
  rec->message = strdup(msg ? msg : "");
  if (!rec->message) {
    free(rec);
    return;
  }
  *err = rec;
}

/* Bits 0 to 4 hold ri, bit 5 bp, bit 6 op and bit 7 opm; higher bits are ignored. For example 0xA1
   is 128 + 32 + 1, which gives ri 1, bp 1, op 0 and opm 1. */
fz_color_params kd_unpack_color_params(uint32_t packed) {
  fz_color_params p;
  p.ri = (uint8_t)(packed & 0x1f);
  p.bp = (uint8_t)((packed >> 5) & 1);
  p.op = (uint8_t)((packed >> 6) & 1);
  p.opm = (uint8_t)((packed >> 7) & 1);
  return p;
}

/* The inverse of kd_unpack_color_params, with the same bit layout. Any nonzero flag becomes a
   single 1 bit, and ri keeps only its low five bits, so it cannot spill into the flags: ri 1 with
   bp and opm set gives 0xA1. */
uint32_t kd_pack_color_params(fz_color_params p) {
  return (uint32_t)(p.ri & 0x1f) | ((uint32_t)(p.bp != 0) << 5) | ((uint32_t)(p.op != 0) << 6) |
         ((uint32_t)(p.opm != 0) << 7);
}

/* Returns a context ready to open documents, or NULL on any failure. There is no error record
   here, because a failed fz_new_context leaves no context to read a message from. */
fz_context* try_new_context(const fz_alloc_context* alloc, const fz_locks_context* locks) {
  fz_context* ctx = fz_new_context(alloc, locks, FZ_STORE_UNLIMITED);
  if (!ctx) return NULL;
  volatile int failed = 0;
  /* Without the handlers the context knows no document format, and every open would fail. */
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) { failed = 1; }
  /* The half-built context is dropped only after its own catch block has ended. */
  if (failed) {
    fz_drop_context(ctx);
    return NULL;
  }
  /* With NULL callbacks MuPDF prints nothing to stderr. Errors still reach the callers through
     report(). */
  fz_set_error_callback(ctx, NULL, NULL);
  fz_set_warning_callback(ctx, NULL, NULL);
  return ctx;
}

fz_pixmap* try_convert_pixmap(fz_context* ctx, const fz_pixmap* pix, fz_colorspace* dest,
                              uint32_t color_params, KdErr* err) {
  /* fz_try is built on setjmp and longjmp, so a local that changes inside the block and is read
     after a throw must be volatile, or its value is indeterminate. The other wrappers declare
     their results volatile for the same reason. The return stands after the blocks because leaving
     from inside fz_try would skip the pop of MuPDF's exception stack. */
  fz_pixmap* volatile out = NULL;
  fz_try(ctx) {
    /* No proofing space and no default colour spaces are given; the final 1 asks MuPDF to copy
       spot channels. The caller owns the new pixmap. */
    out = fz_convert_pixmap(ctx, pix, dest, NULL, NULL, kd_unpack_color_params(color_params), 1);
  }
  fz_catch(ctx) {
    report(ctx, err);
    out = NULL;
  }
  return out;
}

/* Returns 0 on failure, which is also a legal advance, so only err tells the two apart. */
float try_advance_glyph(fz_context* ctx, fz_font* font, int glyph, uint8_t wmode, KdErr* err) {
  volatile float adv = 0.0f;
  fz_try(ctx) { adv = fz_advance_glyph(ctx, font, glyph, wmode); }
  fz_catch(ctx) {
    report(ctx, err);
    adv = 0.0f;
  }
  return adv;
}

/* The caller owns the path. NULL can also come back without an error, for a font that has no
   FreeType face, so the caller has to look at err as well. */
fz_path* try_outline_glyph(fz_context* ctx, fz_font* font, int glyph, const fz_matrix* m,
                           KdErr* err) {
  fz_path* volatile p = NULL;
  fz_try(ctx) { p = fz_outline_glyph(ctx, font, glyph, *m); }
  fz_catch(ctx) {
    report(ctx, err);
    p = NULL;
  }
  return p;
}

/* The outline walk: each FreeType point through the glyph matrix, in the
 * single-precision arithmetic of fz_transform_point_xy, into the path. */
typedef struct KdFaceWalk {
  /* The FreeType callbacks receive only a user pointer, so the context travels in it along with
     the path and the matrix. */
  fz_context* ctx;
  fz_path* path;
  fz_matrix m;
} KdFaceWalk;

/* Like the other three callbacks it always returns 0, which tells FreeType to go on. A failing
   path call does not use the return value: it throws to the fz_try block in
   try_outline_face_glyph. */
static int face_move(const FT_Vector* p, void* user) {
  KdFaceWalk* w = (KdFaceWalk*)user;
  const fz_point q = fz_transform_point_xy((float)p->x, (float)p->y, w->m);
  fz_moveto(w->ctx, w->path, q.x, q.y);
  return 0;
}

static int face_line(const FT_Vector* p, void* user) {
  KdFaceWalk* w = (KdFaceWalk*)user;
  const fz_point q = fz_transform_point_xy((float)p->x, (float)p->y, w->m);
  fz_lineto(w->ctx, w->path, q.x, q.y);
  return 0;
}

/* A conic segment has one control point and stays quadratic here; MuPDF's path takes it as it is. */
static int face_conic(const FT_Vector* c, const FT_Vector* p, void* user) {
  KdFaceWalk* w = (KdFaceWalk*)user;
  const fz_point a = fz_transform_point_xy((float)c->x, (float)c->y, w->m);
  const fz_point q = fz_transform_point_xy((float)p->x, (float)p->y, w->m);
  fz_quadto(w->ctx, w->path, a.x, a.y, q.x, q.y);
  return 0;
}

/* Transforming the control points and the end point is enough, because an affine map of a Bezier
   curve is the curve of the mapped points. */
static int face_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* p, void* user) {
  KdFaceWalk* w = (KdFaceWalk*)user;
  const fz_point a = fz_transform_point_xy((float)c1->x, (float)c1->y, w->m);
  const fz_point b = fz_transform_point_xy((float)c2->x, (float)c2->y, w->m);
  const fz_point q = fz_transform_point_xy((float)p->x, (float)p->y, w->m);
  fz_curveto(w->ctx, w->path, a.x, a.y, b.x, b.y, q.x, q.y);
  return 0;
}

/* Builds a glyph's path directly from a FreeType face: it works out the glyph matrix, loads the
   outline at a fixed large size, applies synthetic bold, then lets FreeType walk the contours into
   a new path owned by the caller. It changes the face's size and its glyph slot, so nothing else
   may use the face meanwhile. A glyph that FreeType cannot load gives NULL with err untouched. */
fz_path* try_outline_face_glyph(fz_context* ctx, fz_font* font, void* ft_face, int gid, const fz_matrix* m,
                                KdErr* err) {
  FT_Face face = (FT_Face)ft_face;
  /* 1024 pixels to the em in 26.6 units: 65536 units to the em. */
  const FT_F26Dot6 size = 65536;
  /* Brings loaded coordinates back to an em of 1, which is what the glyph matrix expects: a point
     at 32768 becomes 0.5. */
  const float unit = 1.0f / 65536.0f;
  /* Synthetic bold widens by 2% of the em, centred; synthetic italic slants
   * by tan 20 degrees. */
  const float bolden = 0.02f;
  fz_matrix trm = *m;
  /* Only substitute fonts with a width table are stretched; otherwise the glyph keeps its natural
     width. */
  if (font->flags.ft_stretch && font->width_table) {
    /* A substitute font stretches each glyph to the document's width. */
    FT_Fixed advance = 0;
    (void)FT_Get_Advance(face, (FT_UInt)gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_IGNORE_TRANSFORM,
                         &advance);
    /* FT_LOAD_NO_SCALE gives the advance in font units, brought here to thousandths of an em like
       the table's widths. With 2048 units to the em, an advance of 1024 gives 500; a wanted width
       of 600 then scales x by 1.2. */
    const float real_width = (float)advance * 1000.0f / (float)face->units_per_EM;
    /* Glyphs past the end of the table take the default width. */
    const float wanted = gid < font->width_count ? (float)font->width_table[gid] : (float)font->width_default;
    /* A failed FT_Get_Advance leaves the advance at 0, and this test then also prevents a division
       by zero. */
    if (real_width > 0 && wanted > 0) trm = fz_pre_scale(trm, wanted / real_width, 1);
  }
  /* Prepended after the stretch, so a point is slanted first, then stretched, then put through the
     caller's matrix. */
  if (font->flags.fake_italic) trm = fz_pre_shear(trm, 0.36397f, 0);

  (void)FT_Set_Char_Size(face, size, size, 72, 72);
  /* Hinted, as MuPDF loads outlines. */
  if (FT_Load_Glyph(face, (FT_UInt)gid, FT_LOAD_IGNORE_TRANSFORM)) return NULL;
  if (font->flags.fake_bold) {
    /* Done on the loaded outline, before the walk, in its own units: 0.02 * 65536 truncates to
       1310. */
    FT_Outline_Embolden(&face->glyph->outline, (FT_Pos)(bolden * (float)size));
    /* Embolden grows the outline to the right and upwards, so half the growth, 655 units, is taken
       back on each axis to keep the glyph centred. */
    FT_Outline_Translate(&face->glyph->outline, (FT_Pos)(-bolden * 0.5f * (float)size),
                         (FT_Pos)(-bolden * 0.5f * (float)size));
  }

  /* The two zeros are FreeType's shift and delta: coordinates arrive unchanged, and the walk
     matrix does all the scaling. */
  static const FT_Outline_Funcs funcs = {face_move, face_line, face_conic, face_cubic, 0, 0};
  KdFaceWalk walk;
  walk.ctx = ctx;
  walk.path = NULL;
  /* The unit scale comes first and trm second, so each point is brought to the em before the glyph
     matrix applies. */
  walk.m = fz_concat(fz_scale(unit, unit), trm);
  fz_path* volatile path = NULL;
  fz_try(ctx) {
    /* The path is held both here, for the cleanup in the catch block, and in the walk, for the
       callbacks. */
    path = fz_new_path(ctx);
    walk.path = path;
    /* The path starts at the glyph's origin, as MuPDF's do. */
    fz_moveto(ctx, path, walk.m.e, walk.m.f);
    (void)FT_Outline_Decompose(&face->glyph->outline, &funcs, &walk);
    /* Closes the last contour. A glyph without contours, such as a space, still gives a path
       holding only its origin, not NULL. */
    fz_closepath(ctx, path);
  }
  fz_catch(ctx) {
    report(ctx, err);
    /* Drops whatever was built before the error; path is still NULL when fz_new_path itself
       failed, which fz_drop_path accepts. */
    fz_drop_path(ctx, path);
    path = NULL;
  }
  return path;
}

fz_pixmap* try_get_pixmap_from_image(fz_context* ctx, fz_image* image, KdErr* err) {
  fz_pixmap* volatile p = NULL;
  /* The NULLs ask for the whole image: no subarea, no matrix to choose a smaller size by, and no
     width or height reported back. */
  fz_try(ctx) { p = fz_get_pixmap_from_image(ctx, image, NULL, NULL, NULL, NULL); }
  fz_catch(ctx) {
    report(ctx, err);
    p = NULL;
  }
  return p;
}

fz_path* try_new_path(fz_context* ctx, KdErr* err) {
  fz_path* volatile p = NULL;
  fz_try(ctx) { p = fz_new_path(ctx); }
  fz_catch(ctx) {
    report(ctx, err);
    p = NULL;
  }
  return p;
}

/* Wrappers that return nothing, like this one and the path calls below, tell of a failure only
   through err. */
void try_trim_path(fz_context* ctx, fz_path* path, KdErr* err) {
  fz_try(ctx) { fz_trim_path(ctx, path); }
  fz_catch(ctx) { report(ctx, err); }
}

void try_moveto(fz_context* ctx, fz_path* path, float x, float y, KdErr* err) {
  fz_try(ctx) { fz_moveto(ctx, path, x, y); }
  fz_catch(ctx) { report(ctx, err); }
}

void try_lineto(fz_context* ctx, fz_path* path, float x, float y, KdErr* err) {
  fz_try(ctx) { fz_lineto(ctx, path, x, y); }
  fz_catch(ctx) { report(ctx, err); }
}

void try_curveto(fz_context* ctx, fz_path* path, float x1, float y1, float x2, float y2,
                 float x3, float y3, KdErr* err) {
  fz_try(ctx) { fz_curveto(ctx, path, x1, y1, x2, y2, x3, y3); }
  fz_catch(ctx) { report(ctx, err); }
}

void try_closepath(fz_context* ctx, fz_path* path, KdErr* err) {
  fz_try(ctx) { fz_closepath(ctx, path); }
  fz_catch(ctx) { report(ctx, err); }
}

/* The walker's callbacks run inside this try block, so an error they throw through ctx also ends
   up in err. */
void try_walk_path(fz_context* ctx, const fz_path* path, const fz_path_walker* walker,
                   void* arg, KdErr* err) {
  fz_try(ctx) { fz_walk_path(ctx, path, walker, arg); }
  fz_catch(ctx) { report(ctx, err); }
}

/* A failure gives MuPDF's empty rectangle, because r is assigned only once fz_bound_page has
   returned. */
fz_rect try_bound_page(fz_context* ctx, fz_page* page, KdErr* err) {
  volatile fz_rect r = fz_empty_rect;
  fz_try(ctx) { r = fz_bound_page(ctx, page); }
  fz_catch(ctx) { report(ctx, err); }
  return r;
}

/* Contents, annotations and widgets are run by separate calls, so the caller chooses what is drawn
   and in which order. An error ends that run only, and what already reached the device stays
   there. */
void try_run_page_contents(fz_context* ctx, fz_page* page, fz_device* dev, const fz_matrix* m,
                           fz_cookie* cookie, KdErr* err) {
  fz_try(ctx) { fz_run_page_contents(ctx, page, dev, *m, cookie); }
  fz_catch(ctx) { report(ctx, err); }
}

void try_run_page_annots(fz_context* ctx, fz_page* page, fz_device* dev, const fz_matrix* m,
                         fz_cookie* cookie, KdErr* err) {
  fz_try(ctx) { fz_run_page_annots(ctx, page, dev, *m, cookie); }
  fz_catch(ctx) { report(ctx, err); }
}

void try_run_page_widgets(fz_context* ctx, fz_page* page, fz_device* dev, const fz_matrix* m,
                          fz_cookie* cookie, KdErr* err) {
  fz_try(ctx) { fz_run_page_widgets(ctx, page, dev, *m, cookie); }
  fz_catch(ctx) { report(ctx, err); }
}

/* MuPDF 1.21 hands out a new reference with every page it finds through the
 * forward map, where its tree walk lends one, and the callers never give it
 * back: a loaded page keeps its page object alive past the document. Looking
 * up the first page twice shows which of the two this build does: 1 when it
 * hands them out, 0 when it lends them, -1 when the lookup fails (the map is
 * then set aside). */
static int probe_forward_map(fz_context* ctx, pdf_document* pdf) {
  volatile int gives = -1;
  /* Without a forward map, or without a first page to look up, there is nothing to hand out. */
  if (!pdf->fwd_page_map || pdf->map_page_count < 1) return 0;
  fz_try(ctx) {
    pdf_obj* first = pdf_lookup_page_obj(ctx, pdf, 0);
    /* Both lookups find the same object, so its count shows the answer: going from 3 to 4 means
       the second lookup added a reference, staying at 3 means it lent one. */
    const int before = pdf_obj_refs(ctx, first);
    pdf_obj* again = pdf_lookup_page_obj(ctx, pdf, 0);
    gives = pdf_obj_refs(ctx, again) > before;
    /* Both lookups took a reference when the second did, so both are given back and the probe
       leaves the count as it found it. */
    if (gives) {
      pdf_drop_obj(ctx, again);
      pdf_drop_obj(ctx, first);
    }
  }
  fz_catch(ctx) { gives = -1; }
  return gives;
}

/* The pages the tree below `node` holds, counted as MuPDF's cache fills
 * them; MuPDF has walked the same tree and refused cycles before this. */
static int tree_leaves(fz_context* ctx, pdf_obj* node) {
  pdf_obj* type = pdf_dict_get(ctx, node, PDF_NAME(Type));
  if (pdf_name_eq(ctx, type, PDF_NAME(Page))) return 1;
  /* A node of any other type counts for nothing. That can only lower the sum, and a sum below
     MuPDF's count makes try_load_page_tree refuse the tree. */
  if (!pdf_name_eq(ctx, type, PDF_NAME(Pages))) return 0;
  pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
  int n = 0;
  for (int i = 0; i < pdf_array_len(ctx, kids); ++i) n += tree_leaves(ctx, pdf_array_get(ctx, kids, i));
  return n;
}

/* Loads MuPDF's page cache and records in tree how page lookups treat references; the other
   functions that take a tree act on that record. Returns 1 when the cache is loaded. A document
   that is not a PDF gives 0 without an error, while a failed load gives 0 with err set. A loaded
   tree must later go through try_drop_page_tree. */
int try_load_page_tree(fz_context* ctx, fz_document* doc, KdPageTree* tree, KdErr* err) {
  /* Reset first, so that after a failure the record is still valid and describes a tree that needs
     no special care. */
  tree->loaded = 0;
  tree->gives_references = 0;
  tree->forward = NULL;
  fz_try(ctx) {
    pdf_document* pdf = pdf_specifics(ctx, doc);
    if (pdf) {
      pdf_load_page_tree(ctx, pdf);
      /* The cache has a slot for every page the tree counts, but fills only
       * those it holds: a tree that counts more would have a lookup of a
       * missing page read an unfilled slot, some other page or none. */
      const int held = tree_leaves(ctx, pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages"));
      /* For example, a tree that claims 10 pages but has 8 leaves is refused; equal numbers pass. */
      if (pdf->map_page_count > held) {
        /* Read before the drop, which clears the cache's count. */
        const int counted = pdf->map_page_count;
        /* The throw skips the loaded flag, so try_drop_page_tree would do nothing later; this load
           has to be undone here. */
        pdf_drop_page_tree(ctx, pdf);
        fz_throw(ctx, FZ_ERROR_GENERIC, "the page tree counts %d pages but holds %d", counted, held);
      }
      tree->loaded = 1;
      /* A nesting of 1 means that this load put the maps in place. When another load is already
         outstanding, the maps are neither probed nor taken away. */
      const int gives = pdf->page_map_nesting == 1 ? probe_forward_map(ctx, pdf) : 0;
#if FZ_VERSION_MAJOR == 1 && FZ_VERSION_MINOR == 21
      /* One lookup per page load and what a link target counts: given back. */
      const int known = 1;
#else
      const int known = 0;
#endif
      /* Three outcomes: lookups that hand out references in a known number are balanced later,
         lookups that lend need nothing, and in the remaining cases, a failed probe included, the
         forward map is taken out of use. */
      if (gives == 1 && known) {
        tree->gives_references = 1;
      } else if (gives != 0) {
        /* Unknown how many lookups a call makes: page loads walk the tree. */
        tree->forward = pdf->fwd_page_map;
        /* The pointer now lives only in tree->forward. It has to come back before the cache is
           dropped, or MuPDF would not free it. */
        pdf->fwd_page_map = NULL;
      }
    }
  }
  fz_catch(ctx) { report(ctx, err); }
  return tree->loaded;
}

/* Undoes try_load_page_tree. It has no err because a failure here leaves the caller nothing to do. */
void try_drop_page_tree(fz_context* ctx, fz_document* doc, KdPageTree* tree) {
  /* Makes the call harmless for a tree that never loaded, and for a second call, since the flag is
     cleared before anything can throw. */
  if (!tree->loaded) return;
  tree->loaded = 0;
  fz_try(ctx) {
    pdf_document* pdf = pdf_specifics(ctx, doc);
    if (pdf) {
      /* The map returns to the document first, so that the drop frees it with the rest of the
         cache. A map that has meanwhile appeared in its place is not overwritten. */
      if (tree->forward && !pdf->fwd_page_map) pdf->fwd_page_map = tree->forward;
      pdf_drop_page_tree(ctx, pdf);
    }
  }
  fz_catch(ctx) {}
  tree->forward = NULL;
}

/* Loads a page and, where lookups hand out references, gives back the one its lookup took. Without
   that the page object would outlive the page. */
fz_page* try_load_page_in_tree(fz_context* ctx, fz_document* doc, int32_t number, const KdPageTree* tree,
                               KdErr* err) {
  fz_page* page = try_load_page(ctx, doc, number, err);
  /* A page someone else holds was not looked up again. */
  if (page && tree->gives_references && page->refs == 1) {
    pdf_page* pdf_page = pdf_page_from_fz_page(ctx, page);
    /* The page holds its own reference to the object, so dropping the lookup's extra one does not
       free it. */
    if (pdf_page && pdf_page->obj) pdf_drop_obj(ctx, pdf_page->obj);
  }
  return page;
}

/* Loads the outline with the forward map hidden when lookups through it would leave references
   behind. In other cases pdf is NULL and this is a plain load. */
fz_outline* try_load_outline_in_tree(fz_context* ctx, fz_document* doc, const KdPageTree* tree, KdErr* err) {
  pdf_document* pdf = tree->gives_references ? pdf_specifics(ctx, doc) : NULL;
  /* Reading the outline finds pages in ways whose references cannot be
   * counted: the forward map is set aside, the reverse map still serves. */
  int* forward = pdf ? pdf->fwd_page_map : NULL;
  if (pdf) pdf->fwd_page_map = NULL;
  fz_outline* outline = try_load_outline(ctx, doc, err);
  /* try_load_outline catches its own errors, so this line is reached after a failed load too and
     the map is not lost. */
  if (pdf) pdf->fwd_page_map = forward;
  return outline;
}

/* Resolves a link target and gives back the references that the lookups took on its page object.
   The result is fixed by the first resolve; everything after it only balances counts. */
fz_link_dest try_resolve_link_dest_in_tree(fz_context* ctx, fz_document* doc, const char* uri,
                                           const KdPageTree* tree, KdErr* err) {
  fz_link_dest d = try_resolve_link_dest(ctx, doc, uri, err);
  /* Reads *err to learn whether the resolve failed, so the caller has to pass in an empty slot. */
  if (!tree || !tree->gives_references || *err) return d;
  /* The map is indexed by page number, so the target must lie in chapter 0, the only one a PDF
     has, and within the map. An unresolved target, with a negative page, stops here too. */
  pdf_document* volatile pdf = pdf_specifics(ctx, doc);
  if (!pdf || !pdf->fwd_page_map || d.loc.chapter != 0 || d.loc.page < 0 || d.loc.page >= pdf->map_page_count)
    return d;
  /* A target costs its page object some references; resolving once more
   * shows how many, and both rounds are given back. */
  pdf_obj* volatile target = NULL;
  fz_try(ctx) {
    /* Holds a reference of its own, so the object cannot vanish while the counts are compared. */
    target = pdf_load_object(ctx, pdf, pdf->fwd_page_map[d.loc.page]);
    /* Taken after the load, so that this function's own reference is in both counts and cancels
       out. */
    const int before = pdf_obj_refs(ctx, target);
    (void)fz_resolve_link_dest(ctx, doc, uri);
    const int taken = pdf_obj_refs(ctx, target) - before;
    /* The first round's references were taken before counting began and are assumed equal to the
       second's. If the count goes from 5 to 7, each round took 2, and 4 are dropped. */
    for (int i = 0; i < 2 * taken; ++i) pdf_drop_obj(ctx, target);
  }
  /* Gives back the reference from pdf_load_object, whether or not the second resolve threw. */
  fz_always(ctx) { pdf_drop_obj(ctx, target); }
  /* An error here is left out of err, because d already holds a good result. */
  fz_catch(ctx) {}
  return d;
}

/* Whether a PDF destination (an explicit array, a named one, or a dictionary
 * with /D) is /XYZ with a zoom of 0 or null, which both mean "keep the zoom";
 * MuPDF reports the first as 100. */
static int dest_keeps_zoom(fz_context* ctx, pdf_document* doc, pdf_obj* dest) {
  /* A named destination is looked up first; what it leads to may be an array or a dictionary, so
     the next test follows this one. */
  if (pdf_is_name(ctx, dest) || pdf_is_string(ctx, dest)) dest = pdf_lookup_dest(ctx, doc, dest);
  if (pdf_is_dict(ctx, dest)) dest = pdf_dict_get(ctx, dest, PDF_NAME(D));
  /* The array reads page, /XYZ, left, top, zoom. Other kinds, such as /Fit, set their own scale
     and give 0. */
  if (!pdf_is_array(ctx, dest) || !pdf_name_eq(ctx, pdf_array_get(ctx, dest, 1), PDF_NAME(XYZ))) return 0;
  pdf_obj* zoom = pdf_array_get(ctx, dest, 4);
  /* A missing fifth entry is no number either and counts as null. So [page /XYZ 0 792 0] and [page
     /XYZ 0 792] give 1, and [page /XYZ 0 792 1.5] gives 0. */
  return !pdf_is_number(ctx, zoom) || pdf_to_real(ctx, zoom) == 0.0f;
}

/* The same for a link annotation or an outline item: its /Dest, else the
 * destination of its GoTo action. */
static int item_keeps_zoom(fz_context* ctx, pdf_document* doc, pdf_obj* item) {
  pdf_obj* dest = pdf_dict_get(ctx, item, PDF_NAME(Dest));
  if (!dest) {
    pdf_obj* action = pdf_dict_get(ctx, item, PDF_NAME(A));
    /* Other actions, such as opening a URI, have no destination in this document. */
    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)), PDF_NAME(GoTo))) return 0;
    dest = pdf_dict_get(ctx, action, PDF_NAME(D));
  }
  return dest_keeps_zoom(ctx, doc, dest);
}

/* Fills keep[i] for the i-th link of the list by pairing the links with the page's annotations.
   Entries that find no partner stay 0, as do all of them for a page that is not from a PDF. */
void try_links_keep_zoom(fz_context* ctx, fz_page* page, const fz_link* links, uint8_t* keep, size_t n,
                         KdErr* err) {
  memset(keep, 0, n);
  pdf_page* pdf = pdf_page_from_fz_page(ctx, page);
  if (!pdf || !pdf->obj) return;
  fz_try(ctx) {
    fz_matrix ctm;
    /* The links' rectangles are in page space while /Rect is in PDF space, so each annotation goes
       through the page's matrix before the two are compared. */
    pdf_page_transform(ctx, pdf, NULL, &ctm);
    pdf_obj* annots = pdf_dict_get(ctx, pdf->obj, PDF_NAME(Annots));
    const int count = pdf_array_len(ctx, annots);
    const fz_link* link = links;
    size_t i = 0;
    /* MuPDF lists the link annotations in their order, leaving out those it
     * cannot follow: an annotation whose rectangle is not the next link's is
     * one of those. */
    for (int a = 0; a < count && link && i < n; ++a) {
      pdf_obj* annot = pdf_array_get(ctx, annots, a);
      if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Link))) continue;
      pdf_obj* rect = pdf_dict_get(ctx, annot, PDF_NAME(Rect));
      if (!rect) continue;
      const fz_rect r = fz_transform_rect(pdf_to_rect(ctx, rect), ctm);
      /* The comparison is exact, so both sides must come from the same arithmetic. Only a match
         moves on to the next link: with annotations A, B, C and links for A and C, B is passed
         over and C fills keep[1]. */
      if (r.x0 != link->rect.x0 || r.y0 != link->rect.y0 || r.x1 != link->rect.x1 || r.y1 != link->rect.y1) continue;
      keep[i++] = (uint8_t)item_keeps_zoom(ctx, pdf->doc, annot);
      link = link->next;
    }
  }
  fz_catch(ctx) { report(ctx, err); }
}

/* A missing title counts as empty on both sides, so two untitled items match. */
static int same_title(fz_context* ctx, const fz_outline* item, pdf_obj* dict) {
  const char* title = pdf_to_text_string(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Title)));
  return strcmp(item->title ? item->title : "", title ? title : "") == 0;
}

/* Walks MuPDF's items and the PDF's outline dictionaries side by side; where
 * they part (a title differs), the rest of that list is left unmarked. */
static void mark_outline(fz_context* ctx, pdf_document* doc, const fz_outline* item, pdf_obj* dict, uint8_t* keep,
                         size_t n, size_t* at) {
  for (; item; item = item->next) {
    /* The index advances even when dict is NULL, because convert_items counts every item. For A
       with children B and C, followed by D, the places are 0, 1, 2 and 3. */
    const size_t i = (*at)++;
    /* Once cleared, dict stays NULL for the item's children and later siblings; the level above
       goes on with its own dictionary. */
    if (dict && !same_title(ctx, item, dict)) dict = NULL;
    if (dict && i < n) keep[i] = (uint8_t)item_keeps_zoom(ctx, doc, dict);
    mark_outline(ctx, doc, item->down, dict ? pdf_dict_get(ctx, dict, PDF_NAME(First)) : NULL, keep, n, at);
    dict = dict ? pdf_dict_get(ctx, dict, PDF_NAME(Next)) : NULL;
  }
}

/* Writes one flag per item in pre-order; n should be the number of items in the outline. A
   document that is not a PDF leaves every flag 0 without an error. After an error the flags set so
   far remain, and the caller decides what to do with them. */
void try_outline_keeps_zoom(fz_context* ctx, fz_document* doc, const fz_outline* outline, uint8_t* keep, size_t n,
                            KdErr* err) {
  memset(keep, 0, n);
  pdf_document* pdf = pdf_specifics(ctx, doc);
  if (!pdf) return;
  fz_try(ctx) {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
    pdf_obj* first = pdf_dict_get(ctx, pdf_dict_get(ctx, root, PDF_NAME(Outlines)), PDF_NAME(First));
    size_t at = 0;
    mark_outline(ctx, pdf, outline, first, keep, n, &at);
  }
  fz_catch(ctx) { report(ctx, err); }
}

/* Lends the array of optional content groups. A missing key gives NULL, which the next lookup
   accepts, so a PDF without layers ends as an array of length 0. */
static pdf_obj* layer_groups(fz_context* ctx, pdf_document* pdf) {
  pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
  return pdf_dict_get(ctx, pdf_dict_get(ctx, root, PDF_NAME(OCProperties)), PDF_NAME(OCGs));
}

int try_count_layer_groups(fz_context* ctx, fz_document* doc, KdErr* err) {
  pdf_document* pdf = pdf_specifics(ctx, doc);
  if (!pdf) return 0;
  volatile int n = 0;
  fz_try(ctx) { n = pdf_array_len(ctx, layer_groups(ctx, pdf)); }
  fz_catch(ctx) {
    report(ctx, err);
    n = 0;
  }
  return n;
}

/* Replaces a group's name by tag and returns the former name, in memory the caller releases with
   free(). NULL means that the name was not changed. If writing the tag throws, the former name is
   still returned and err is set as well. */
char* try_tag_layer_group(fz_context* ctx, fz_document* doc, int index, const char* tag, KdErr* err) {
  pdf_document* pdf = pdf_specifics(ctx, doc);
  if (!pdf) return NULL;
  char* volatile former = NULL;
  fz_try(ctx) {
    pdf_obj* group = pdf_array_get(ctx, layer_groups(ctx, pdf), index);
    pdf_obj* name = pdf_dict_get(ctx, group, PDF_NAME(Name));
    /* The run hands begin_layer a group's name only when it is a text
     * string; any other group stays as it is. */
    if (pdf_is_string(ctx, name)) {
      const char* text = pdf_to_text_string(ctx, name);
      /* Copied before the write, because the text belongs to the string object that is about to be
         replaced. */
      former = strdup(text ? text : "");
      /* Without a copy the former name could not be put back, so the group is left alone. */
      if (former) pdf_dict_put_text_string(ctx, group, PDF_NAME(Name), tag);
    }
  }
  fz_catch(ctx) { report(ctx, err); }
  return former;
}

/* A page without links also gives NULL, so err decides whether that is a failure. The caller owns
   the list. */
fz_link* try_load_links(fz_context* ctx, fz_page* page, KdErr* err) {
  fz_link* volatile l = NULL;
  fz_try(ctx) { l = fz_load_links(ctx, page); }
  fz_catch(ctx) {
    report(ctx, err);
    l = NULL;
  }
  return l;
}

fz_cookie* try_new_cookie(fz_context* ctx, KdErr* err) {
  fz_cookie* volatile c = NULL;
  /* Zeroed memory is a cookie in its starting state, with no abort asked for and no progress. It
     comes from MuPDF's allocator and has to go back through fz_free. */
  fz_try(ctx) { c = (fz_cookie*)fz_calloc(ctx, 1, sizeof(fz_cookie)); }
  fz_catch(ctx) {
    report(ctx, err);
    c = NULL;
  }
  return c;
}

void try_append_data(fz_context* ctx, fz_buffer* buf, const void* data, size_t size, KdErr* err) {
  fz_try(ctx) { fz_append_data(ctx, buf, data, size); }
  fz_catch(ctx) { report(ctx, err); }
}

fz_document* try_open_document(fz_context* ctx, const char* filename, KdErr* err) {
  fz_document* volatile d = NULL;
  fz_try(ctx) { d = fz_open_document(ctx, filename); }
  fz_catch(ctx) {
    report(ctx, err);
    d = NULL;
  }
  return d;
}

fz_document* try_open_document_from_buffer(fz_context* ctx, fz_buffer* buf, const char* magic,
                                           KdErr* err) {
  /* A missing magic gives NULL with err untouched. */
  if (!magic) return NULL;
  fz_document* volatile d = NULL;
  fz_stream* volatile stm = NULL;
  fz_try(ctx) {
    stm = fz_open_buffer(ctx, buf);
    d = fz_open_document_with_stream(ctx, magic, stm);
  }
  /* The opened document keeps its own reference to the stream, so this one is dropped on success
     as well as on failure. */
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) {
    report(ctx, err);
    d = NULL;
  }
  return d;
}

int try_needs_password(fz_context* ctx, fz_document* doc, KdErr* err) {
  volatile int r = 0;
  fz_try(ctx) { r = fz_needs_password(ctx, doc) != 0; }
  fz_catch(ctx) {
    report(ctx, err);
    r = 0;
  }
  return r;
}

int try_authenticate_password(fz_context* ctx, fz_document* doc, const char* password,
                              KdErr* err) {
  volatile int r = 0;
  /* MuPDF's nonzero result can tell which password matched; here it is reduced to 0 or 1. */
  fz_try(ctx) { r = fz_authenticate_password(ctx, doc, password) != 0; }
  fz_catch(ctx) {
    report(ctx, err);
    r = 0;
  }
  return r;
}

/* A failure gives 0, so a loop over the chapters simply does not run. */
int32_t try_count_chapters(fz_context* ctx, fz_document* doc, KdErr* err) {
  volatile int32_t n = 0;
  fz_try(ctx) { n = fz_count_chapters(ctx, doc); }
  fz_catch(ctx) {
    report(ctx, err);
    n = 0;
  }
  return n;
}

int32_t try_count_chapter_pages(fz_context* ctx, fz_document* doc, int32_t chapter, KdErr* err) {
  volatile int32_t n = 0;
  fz_try(ctx) { n = fz_count_chapter_pages(ctx, doc, chapter); }
  fz_catch(ctx) {
    report(ctx, err);
    n = 0;
  }
  return n;
}

fz_page* try_load_page(fz_context* ctx, fz_document* doc, int32_t number, KdErr* err) {
  fz_page* volatile p = NULL;
  fz_try(ctx) { p = fz_load_page(ctx, doc, number); }
  fz_catch(ctx) {
    report(ctx, err);
    p = NULL;
  }
  return p;
}

/* NULL means either no outline or a failure; err tells which. */
fz_outline* try_load_outline(fz_context* ctx, fz_document* doc, KdErr* err) {
  fz_outline* volatile o = NULL;
  fz_try(ctx) { o = fz_load_outline(ctx, doc); }
  fz_catch(ctx) {
    report(ctx, err);
    o = NULL;
  }
  return o;
}

int try_is_external_link(fz_context* ctx, const char* uri, KdErr* err) {
  volatile int r = 0;
  fz_try(ctx) { r = fz_is_external_link(ctx, uri); }
  fz_catch(ctx) {
    report(ctx, err);
    r = 0;
  }
  return r;
}

fz_link_dest try_resolve_link_dest(fz_context* ctx, fz_document* doc, const char* uri,
                                   KdErr* err) {
  /* The empty destination has negative chapter and page numbers, so a failed resolve cannot be
     taken for the first page. */
  volatile fz_link_dest d = fz_make_link_dest_none();
  fz_try(ctx) { d = fz_resolve_link_dest(ctx, doc, uri); }
  fz_catch(ctx) {
    report(ctx, err);
    d = fz_make_link_dest_none();
  }
  return d;
}

/* Converts a single colour. For many colours between the same two spaces, try_find_color_converter
   and try_convert_with do the lookup only once. */
void try_convert_color(fz_context* ctx, fz_colorspace* src, const float* sv, fz_colorspace* dst,
                       float* dv, uint32_t color_params, KdErr* err) {
  fz_try(ctx) {
    fz_convert_color(ctx, src, sv, dst, dv, NULL, kd_unpack_color_params(color_params));
  }
  fz_catch(ctx) { report(ctx, err); }
}

#if FZ_VERSION_MAJOR == 1 && FZ_VERSION_MINOR < 22
/* 1.21 declares its converter in a private header (1.22 in fitz/color.h).
 * Only the first field is read here; the rest is the library's, with room
 * for the ICC link an ICC build adds. */
typedef struct fz_color_converter fz_color_converter;
/* The library writes into this struct, so it must be at least as large as the library's own, with
   convert as its first field. */
struct fz_color_converter {
  void (*convert)(fz_context* ctx, fz_color_converter* cc, const float* src, float* dst);
  void* state[6];
};
void fz_find_color_converter(fz_context* ctx, fz_color_converter* cc, fz_colorspace* ss, fz_colorspace* ds,
                             fz_colorspace* is, fz_color_params params);
void fz_drop_color_converter(fz_context* ctx, fz_color_converter* cc);
#endif

/* Wraps the library's struct so that callers hold only a pointer and need not know its layout,
   which differs between versions. */
struct KdColorConverter {
  fz_color_converter cc;
};

/* Returns a converter to be released with kd_drop_color_converter. A failed calloc gives NULL with
   err untouched. */
KdColorConverter* try_find_color_converter(fz_context* ctx, fz_colorspace* src, fz_colorspace* dst,
                                           uint32_t color_params, KdErr* err) {
  KdColorConverter* volatile c = (KdColorConverter*)calloc(1, sizeof(KdColorConverter));
  if (!c) return NULL;
  fz_try(ctx) { fz_find_color_converter(ctx, &c->cc, src, dst, NULL, kd_unpack_color_params(color_params)); }
  fz_catch(ctx) {
    report(ctx, err);
    /* A converter that was never set up holds nothing to drop, so freeing the memory is enough. */
    free(c);
    c = NULL;
  }
  return c;
}

void try_convert_with(fz_context* ctx, KdColorConverter* c, const float* sv, float* dv, KdErr* err) {
  /* The converter is passed to its own function, which finds its state there. sv and dv need as
     many components as the source and destination spaces have. */
  fz_try(ctx) { c->cc.convert(ctx, &c->cc, sv, dv); }
  fz_catch(ctx) { report(ctx, err); }
}

/* The library's part is released before the memory that holds it; NULL is accepted. */
void kd_drop_color_converter(fz_context* ctx, KdColorConverter* c) {
  if (!c) return;
  fz_drop_color_converter(ctx, &c->cc);
  free(c);
}

size_t try_pack_path(fz_context* ctx, uint8_t* pack, size_t max, const fz_path* path,
                     KdErr* err) {
  volatile size_t n = 0;
  fz_try(ctx) { n = fz_pack_path(ctx, pack, max, path); }
  fz_catch(ctx) {
    report(ctx, err);
    n = 0;
  }
  return n;
}

/* size is that of the whole derived struct, which must begin with an fz_device. */
fz_device* try_new_device_of_size(fz_context* ctx, int size, KdErr* err) {
  fz_device* volatile d = NULL;
  fz_try(ctx) { d = fz_new_device_of_size(ctx, size); }
  fz_catch(ctx) {
    report(ctx, err);
    d = NULL;
  }
  return d;
}

/* Has to come before the device is dropped: closing finishes pending work and can throw, dropping
   does not do it. */
void try_close_device(fz_context* ctx, fz_device* dev, KdErr* err) {
  fz_try(ctx) { fz_close_device(ctx, dev); }
  fz_catch(ctx) { report(ctx, err); }
}

/* The bytes are copied, so the caller's memory may go away as soon as this returns. */
fz_buffer* try_new_buffer_from_copied_data(fz_context* ctx, const unsigned char* data,
                                           size_t size, KdErr* err) {
  fz_buffer* volatile b = NULL;
  fz_try(ctx) { b = fz_new_buffer_from_copied_data(ctx, data, size); }
  fz_catch(ctx) {
    report(ctx, err);
    b = NULL;
  }
  return b;
}

int kd_is_type3_font(fz_context* ctx, fz_font* font) { return font && fz_font_t3_procs(ctx, font) != NULL; }

/* A glyph outside 0 to 255, or a font without flags, counts as having neither flag and gives 0.
   Only the colour flag without the mask flag gives 1. */
int kd_type3_glyph_colored(const fz_font* font, int glyph) {
  const unsigned short flags = font->t3flags && glyph >= 0 && glyph <= 255 ? font->t3flags[glyph] : 0;
  /* MuPDF paints a glyph that says neither d0 nor d1, or both, as a mask. */
  return (flags & FZ_DEVFLAG_COLOR) && !(flags & FZ_DEVFLAG_MASK);
}

/* A device that gathers a Type 3 glyph's fills into one path and notes
 * whether anything else is painted. */
typedef struct Type3Sorter {
  /* Must stay first: MuPDF passes an fz_device pointer to the callbacks, which cast it back to the
     whole struct. */
  fz_device super;
  fz_path* outline; /* NULL while nothing is filled, or when not asked for */
  int want_outline;
  int fills;
  int other; /* a paint an outline cannot stand for */
} Type3Sorter;

/* Carries the target path and the fill's matrix to the path callbacks below, which map each point
   before adding it. Fills with different matrices thus land in one common space. */
typedef struct Type3Walk {
  fz_path* out;
  fz_matrix ctm;
} Type3Walk;

static void t3_moveto(fz_context* ctx, void* arg, float x, float y) {
  Type3Walk* w = (Type3Walk*)arg;
  fz_point p = fz_transform_point_xy(x, y, w->ctm);
  fz_moveto(ctx, w->out, p.x, p.y);
}
static void t3_lineto(fz_context* ctx, void* arg, float x, float y) {
  Type3Walk* w = (Type3Walk*)arg;
  fz_point p = fz_transform_point_xy(x, y, w->ctm);
  fz_lineto(ctx, w->out, p.x, p.y);
}
static void t3_curveto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2, float x3, float y3) {
  Type3Walk* w = (Type3Walk*)arg;
  fz_point a = fz_transform_point_xy(x1, y1, w->ctm), b = fz_transform_point_xy(x2, y2, w->ctm),
           c = fz_transform_point_xy(x3, y3, w->ctm);
  fz_curveto(ctx, w->out, a.x, a.y, b.x, b.y, c.x, c.y);
}
static void t3_quadto(fz_context* ctx, void* arg, float x1, float y1, float x2, float y2) {
  Type3Walk* w = (Type3Walk*)arg;
  fz_point a = fz_transform_point_xy(x1, y1, w->ctm), b = fz_transform_point_xy(x2, y2, w->ctm);
  fz_quadto(ctx, w->out, a.x, a.y, b.x, b.y);
}
static void t3_closepath(fz_context* ctx, void* arg) {
  Type3Walk* w = (Type3Walk*)arg;
  fz_closepath(ctx, w->out);
}

/* Counts the fill, decides whether a single nonzero-winding path can still stand for the glyph,
   and adds the fill's path to the outline if one is wanted. One opaque nonzero fill leaves other
   at 0; a second fill sets it. */
static void t3_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                         fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  /* The last three callbacks are optional; for these MuPDF falls back on the first ones, so
     rectangles and shortened curves arrive as lines and full curves. */
  static const fz_path_walker walker = {t3_moveto, t3_lineto, t3_curveto, t3_closepath, t3_quadto, NULL, NULL, NULL};
  Type3Sorter* s = (Type3Sorter*)dev;
  (void)cs, (void)color, (void)params;
  s->fills += 1;
  /* Separate fills may overlap with opposite windings, which one path's
   * winding would cancel; an even-odd fill needs its own rule. */
  if (even_odd || alpha != 1.0f || s->fills > 1) s->other = 1;
  /* The tests above come first, so a caller that wants only the kind of glyph gets the same
     answer. */
  if (!s->want_outline) return;
  /* Made at the first fill, so a glyph that fills nothing leaves the outline NULL. */
  if (!s->outline) s->outline = fz_new_path(ctx);
  Type3Walk w = {s->outline, ctm};
  fz_walk_path(ctx, path, &walker, &w);
}
/* This callback and those that follow ignore their arguments and only set the flag, since a plain
   filled path cannot express strokes, clips, text, shadings, images, masks, groups or tiles. */
static void t3_other_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                          fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  (void)ctx, (void)path, (void)stroke, (void)ctm, (void)cs, (void)color, (void)alpha, (void)params;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                         fz_rect scissor) {
  (void)ctx, (void)path, (void)even_odd, (void)ctm, (void)scissor;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                                fz_matrix ctm, fz_rect scissor) {
  (void)ctx, (void)path, (void)stroke, (void)ctm, (void)scissor;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                         const float* color, float alpha, fz_color_params params) {
  (void)ctx, (void)text, (void)ctm, (void)cs, (void)color, (void)alpha, (void)params;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                           fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  (void)ctx, (void)text, (void)stroke, (void)ctm, (void)cs, (void)color, (void)alpha, (void)params;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  (void)ctx, (void)text, (void)ctm, (void)scissor;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                                fz_matrix ctm, fz_rect scissor) {
  (void)ctx, (void)text, (void)stroke, (void)ctm, (void)scissor;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                          fz_color_params params) {
  (void)ctx, (void)shade, (void)ctm, (void)alpha, (void)params;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
                          fz_color_params params) {
  (void)ctx, (void)image, (void)ctm, (void)alpha, (void)params;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace* cs,
                               const float* color, float alpha, fz_color_params params) {
  (void)ctx, (void)image, (void)ctm, (void)cs, (void)color, (void)alpha, (void)params;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect scissor) {
  (void)ctx, (void)image, (void)ctm, (void)scissor;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity, fz_colorspace* cs,
                          const float* bc, fz_color_params params) {
  (void)ctx, (void)area, (void)luminosity, (void)cs, (void)bc, (void)params;
  ((Type3Sorter*)dev)->other = 1;
}
static void t3_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                           int knockout, int blendmode, float alpha) {
  (void)ctx, (void)area, (void)cs, (void)isolated, (void)knockout, (void)blendmode, (void)alpha;
  ((Type3Sorter*)dev)->other = 1;
}
/* A nonzero result tells MuPDF that the tile is already cached, so it skips the content; the flag
   set here has already settled the answer. */
static int t3_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep,
                         fz_matrix ctm, int id) {
  (void)ctx, (void)area, (void)view, (void)xstep, (void)ystep, (void)ctm, (void)id;
  ((Type3Sorter*)dev)->other = 1;
  return 1; /* its content is not needed */
}

/* Runs a Type 3 glyph through a Type3Sorter and tells whether one filled path can replace it. When
   outline is given, it receives the gathered path, owned by the caller, even when the kind is
   KD_TYPE3_PROCEDURE; it is NULL when nothing was filled. */
KdType3Glyph try_type3_glyph(fz_context* ctx, fz_font* font, int glyph, fz_path** outline, KdErr* err) {
  Type3Sorter* volatile dev = NULL;
  volatile KdType3Glyph kind = KD_TYPE3_NO_PROCEDURE;
  if (outline) *outline = NULL;
  /* The tests go from the font to the single glyph: the range check has to come before glyph is
     used as an index. */
  if (!kd_is_type3_font(ctx, font) || glyph < 0 || glyph > 255 || !font->t3lists || !font->t3lists[glyph])
    return KD_TYPE3_NO_PROCEDURE;
  fz_try(ctx) {
    /* The new device is zeroed, so the outline starts as NULL and both counters at 0. */
    dev = fz_new_derived_device(ctx, Type3Sorter);
    dev->want_outline = outline != NULL;
    /* Callbacks not set here stay NULL, and MuPDF skips them. Invisible text or the end of a clip
       therefore does not count as a paint. */
    dev->super.fill_path = t3_fill_path;
    dev->super.stroke_path = t3_other_path;
    dev->super.clip_path = t3_clip_path;
    dev->super.clip_stroke_path = t3_clip_stroke_path;
    dev->super.fill_text = t3_fill_text;
    dev->super.stroke_text = t3_stroke_text;
    dev->super.clip_text = t3_clip_text;
    dev->super.clip_stroke_text = t3_clip_stroke_text;
    dev->super.fill_shade = t3_fill_shade;
    dev->super.fill_image = t3_fill_image;
    dev->super.fill_image_mask = t3_fill_image_mask;
    dev->super.clip_image_mask = t3_clip_image_mask;
    dev->super.begin_mask = t3_begin_mask;
    dev->super.begin_group = t3_begin_group;
    dev->super.begin_tile = t3_begin_tile;
    /* With the identity, only the font's own matrix applies, so the outline does not depend on
       size or position. */
    fz_run_t3_glyph(ctx, font, glyph, fz_identity, &dev->super);
    fz_close_device(ctx, &dev->super);
    /* A glyph that paints nothing and is not coloured counts as an outline, with a NULL path. A
       coloured glyph needs its procedure even when it is a single fill, since a path cannot carry
       its colour. */
    kind = !dev->other && !kd_type3_glyph_colored(font, glyph) ? KD_TYPE3_OUTLINE : KD_TYPE3_PROCEDURE;
    if (outline) {
      *outline = dev->outline;
      /* Ownership has passed to the caller; clearing the field keeps the cleanup below from
         dropping the path. */
      dev->outline = NULL;
    }
  }
  fz_always(ctx) {
    if (dev) {
      /* Dropping the device does not release the field added here, so a path still held is dropped
         first. */
      fz_drop_path(ctx, dev->outline);
      fz_drop_device(ctx, &dev->super);
    }
  }
  fz_catch(ctx) {
    report(ctx, err);
    if (outline) {
      /* If the error came after the handover, the path is taken back, so a failure never leaves
         one with the caller. */
      fz_drop_path(ctx, *outline);
      *outline = NULL;
    }
    kind = KD_TYPE3_NO_PROCEDURE;
  }
  return kind;
}

/* Draws the glyph on the caller's device, for glyphs that an outline cannot replace. A font that
   is not Type 3 or a glyph outside 0 to 255 draws nothing and sets no error. */
void try_run_type3_glyph(fz_context* ctx, fz_font* font, int glyph, const fz_matrix* trm, fz_device* dev,
                         KdErr* err) {
  if (!kd_is_type3_font(ctx, font) || glyph < 0 || glyph > 255) return;
  fz_try(ctx) { fz_run_t3_glyph(ctx, font, glyph, *trm, dev); }
  fz_catch(ctx) { report(ctx, err); }
}
