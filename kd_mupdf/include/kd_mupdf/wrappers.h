#ifndef KD_MUPDF_WRAPPERS_H
#define KD_MUPDF_WRAPPERS_H
/* Every MuPDF call that can raise goes through one of these. Each runs its call
 * inside MuPDF's try block, in C, so no error jump ever crosses a C++ frame.
 * A caught error comes back as a malloc'd record through the last argument;
 * the caller hands it to take_mupdf_error exactly once. */
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A caught MuPDF error: one malloc block, the message a strdup'd block. */
typedef struct KdMuPdfErrorRecord {
  int32_t code;
  char* message;
} KdMuPdfErrorRecord;

typedef KdMuPdfErrorRecord* KdErr;

/** Creates a context (unlimited store) and registers the document handlers. */
fz_context* try_new_context(const fz_alloc_context* alloc, const fz_locks_context* locks);

fz_pixmap* try_convert_pixmap(fz_context* ctx, const fz_pixmap* pix, fz_colorspace* dest,
                              uint32_t color_params, KdErr* err);
float try_advance_glyph(fz_context* ctx, fz_font* font, int glyph, uint8_t wmode, KdErr* err);
fz_path* try_outline_glyph(fz_context* ctx, fz_font* font, int glyph, const fz_matrix* m,
                           KdErr* err);
/** Outlines glyph `gid` of `font` from `ft_face` as fz_outline_glyph outlines it
 * from the font's own face: the same size, load flags, width stretch,
 * synthetic slant and emboldening, and the same path calls. `ft_face` is an
 * FT_Face of the font's data that only the calling thread uses now. NULL where
 * MuPDF's is NULL, and on an error, which comes back through `err`. */
fz_path* try_outline_face_glyph(fz_context* ctx, fz_font* font, void* ft_face, int gid, const fz_matrix* m,
                                KdErr* err);
fz_pixmap* try_get_pixmap_from_image(fz_context* ctx, fz_image* image, KdErr* err);
fz_path* try_new_path(fz_context* ctx, KdErr* err);
void try_moveto(fz_context* ctx, fz_path* path, float x, float y, KdErr* err);
void try_lineto(fz_context* ctx, fz_path* path, float x, float y, KdErr* err);
void try_curveto(fz_context* ctx, fz_path* path, float x1, float y1, float x2, float y2,
                 float x3, float y3, KdErr* err);
void try_closepath(fz_context* ctx, fz_path* path, KdErr* err);
/** Gives back a path's spare room. Done once by the only holder before the
 * path is shared: MuPDF trims a path whenever it is kept while it has one
 * reference, reallocating its arrays under any other thread that reads it,
 * and trimming a trimmed path changes nothing. */
void try_trim_path(fz_context* ctx, fz_path* path, KdErr* err);
void try_walk_path(fz_context* ctx, const fz_path* path, const fz_path_walker* walker,
                   void* arg, KdErr* err);
fz_rect try_bound_page(fz_context* ctx, fz_page* page, KdErr* err);
/** A PDF's cached page tree: page lookups by number and back stop walking
 * the tree. */
typedef struct KdPageTree {
  int loaded;            /* try_drop_page_tree is owed */
  int gives_references;  /* lookups through the cache hand out references, given back here */
  int* forward;          /* the forward map, set aside when its references cannot be given back */
} KdPageTree;

/** Returns 1 when a cache was made (a PDF), 0 otherwise. */
int try_load_page_tree(fz_context* ctx, fz_document* doc, KdPageTree* tree, KdErr* err);
void try_drop_page_tree(fz_context* ctx, fz_document* doc, KdPageTree* tree);
/** try_load_page, try_load_outline and try_resolve_link_dest while `tree`
 * is cached; `tree` may be NULL for the last. */
fz_page* try_load_page_in_tree(fz_context* ctx, fz_document* doc, int32_t number, const KdPageTree* tree,
                               KdErr* err);
fz_outline* try_load_outline_in_tree(fz_context* ctx, fz_document* doc, const KdPageTree* tree, KdErr* err);
fz_link_dest try_resolve_link_dest_in_tree(fz_context* ctx, fz_document* doc, const char* uri,
                                           const KdPageTree* tree, KdErr* err);
/** One byte per link of `links` (MuPDF's list for `page`): 1 where the link's
 * PDF destination is /XYZ with a zoom of 0 or null, "keep the zoom", which
 * MuPDF reports as a zoom of 100 or NaN. All 0 for a page of another kind. */
void try_links_keep_zoom(fz_context* ctx, fz_page* page, const fz_link* links, uint8_t* keep, size_t n,
                         KdErr* err);
/** The same for every item of MuPDF's outline of `doc`, in pre-order. */
void try_outline_keeps_zoom(fz_context* ctx, fz_document* doc, const fz_outline* outline, uint8_t* keep, size_t n,
                            KdErr* err);
/** The optional-content groups the document lists (0 for one that is not a PDF). */
int try_count_layer_groups(fz_context* ctx, fz_document* doc, KdErr* err);
/** Renames listed group `index` to `tag` in memory and returns its former
 * name (a malloc'd block the caller frees), or NULL when it has no text
 * string for a name, and so is left alone. */
char* try_tag_layer_group(fz_context* ctx, fz_document* doc, int index, const char* tag, KdErr* err);
void try_run_page_contents(fz_context* ctx, fz_page* page, fz_device* dev, const fz_matrix* m,
                           fz_cookie* cookie, KdErr* err);
void try_run_page_annots(fz_context* ctx, fz_page* page, fz_device* dev, const fz_matrix* m,
                         fz_cookie* cookie, KdErr* err);
void try_run_page_widgets(fz_context* ctx, fz_page* page, fz_device* dev, const fz_matrix* m,
                          fz_cookie* cookie, KdErr* err);
fz_link* try_load_links(fz_context* ctx, fz_page* page, KdErr* err);
fz_cookie* try_new_cookie(fz_context* ctx, KdErr* err);
void try_append_data(fz_context* ctx, fz_buffer* buf, const void* data, size_t size, KdErr* err);
fz_document* try_open_document(fz_context* ctx, const char* filename, KdErr* err);
fz_document* try_open_document_from_buffer(fz_context* ctx, fz_buffer* buf, const char* magic,
                                           KdErr* err);
int try_needs_password(fz_context* ctx, fz_document* doc, KdErr* err);
int try_authenticate_password(fz_context* ctx, fz_document* doc, const char* password,
                              KdErr* err);
int32_t try_count_chapters(fz_context* ctx, fz_document* doc, KdErr* err);
int32_t try_count_chapter_pages(fz_context* ctx, fz_document* doc, int32_t chapter, KdErr* err);
fz_page* try_load_page(fz_context* ctx, fz_document* doc, int32_t number, KdErr* err);
fz_outline* try_load_outline(fz_context* ctx, fz_document* doc, KdErr* err);

/* Link queries: they can throw inside MuPDF like every other call. */
int try_is_external_link(fz_context* ctx, const char* uri, KdErr* err);
fz_link_dest try_resolve_link_dest(fz_context* ctx, fz_document* doc, const char* uri,
                                   KdErr* err);
/* Colour conversion through MuPDF's own cached ICC links (1.21 keeps its
 * converter objects private). Writes three floats for an RGB target. */
void try_convert_color(fz_context* ctx, fz_colorspace* src, const float* sv, fz_colorspace* dst,
                       float* dv, uint32_t color_params, KdErr* err);
/** MuPDF's converter from one colour space into another, found once and used
 * for many colours. */
typedef struct KdColorConverter KdColorConverter;
/** NULL on an error. The caller releases it with kd_drop_color_converter. */
KdColorConverter* try_find_color_converter(fz_context* ctx, fz_colorspace* src, fz_colorspace* dst,
                                           uint32_t color_params, KdErr* err);
/** Converts one colour; `dv` gets the target's components. */
void try_convert_with(fz_context* ctx, KdColorConverter* cc, const float* sv, float* dv, KdErr* err);
void kd_drop_color_converter(fz_context* ctx, KdColorConverter* cc);
size_t try_pack_path(fz_context* ctx, uint8_t* pack, size_t max, const fz_path* path,
                     KdErr* err);
fz_device* try_new_device_of_size(fz_context* ctx, int size, KdErr* err);
void try_close_device(fz_context* ctx, fz_device* dev, KdErr* err);
fz_buffer* try_new_buffer_from_copied_data(fz_context* ctx, const unsigned char* data,
                                           size_t size, KdErr* err);

/** Whether `font` is a Type 3 font, whose glyphs are content-stream procedures. */
int kd_is_type3_font(fz_context* ctx, fz_font* font);
/** Whether Type 3 glyph `glyph` paints in colours of its own (d0) rather
 * than as a mask in the text's colour (d1). */
int kd_type3_glyph_colored(const fz_font* font, int glyph);
/** What a Type 3 glyph's procedure paints. */
typedef enum KdType3Glyph {
  KD_TYPE3_NO_PROCEDURE = 0, /* the font holds no procedure for the glyph */
  KD_TYPE3_OUTLINE = 1,      /* at most one opaque nonzero fill in the text's colour (d1): its outline draws it */
  KD_TYPE3_PROCEDURE = 2,    /* anything else (colours of its own, strokes, images, clips...): it must be run */
} KdType3Glyph;
/** Runs the procedure of Type 3 glyph `glyph` with the identity text matrix
 * and sorts it. When `outline` is given it receives the glyph's fills as one
 * path in glyph space (the space span matrices map), or NULL when it fills
 * nothing; the caller drops it. An error gives KD_TYPE3_NO_PROCEDURE. */
KdType3Glyph try_type3_glyph(fz_context* ctx, fz_font* font, int glyph, fz_path** outline, KdErr* err);
/** Runs the procedure of Type 3 glyph `glyph` into `dev` under `trm` (the
 * glyph's text matrix on the page). */
void try_run_type3_glyph(fz_context* ctx, fz_font* font, int glyph, const fz_matrix* trm, fz_device* dev,
                         KdErr* err);
/** Unpacks the one-byte colour parameters: ri bits 0-4, bp 5, op 6, opm 7. */
fz_color_params kd_unpack_color_params(uint32_t packed);
uint32_t kd_pack_color_params(fz_color_params params);

#ifdef __cplusplus
}
#endif
#endif
