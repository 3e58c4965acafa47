#pragma once
// Writes fixture PDFs for tests: raw PDF text with a correct cross-reference
// table. Pages share these resources: font /F1 (Helvetica), image /Im1 (2x2
// RGB), graphics state /GS1 (fill and stroke alpha 0.5), optional-content
// groups /OC1 ("Layer A") and /OC2 ("Layer B") unless `set_layers` names
// others, and, only on pages whose content names them, transparency-group form
// /Fm1 and soft-mask state /SM1.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kd_testing {

/// A link annotation: an internal target page or an external URI.
struct PdfLink {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // PDF user space (y up)
  std::optional<int> page;                // 0-based target page
  std::string uri;                        // used when `page` is empty
  std::string name;                       // with `page`: a named destination in the catalog's name tree
  std::string view;                       // with `page`: the view after the page, e.g. "/XYZ 0 792 null"
};

/// A graphics state of a page's own, e.g. {"Bm3", "/BM /Overlay /ca 0.6"}.
struct PdfExtGState {
  std::string name;
  std::string entries;  // dictionary entries without << >>
};
/// A form XObject of a page's own, drawn with "/name Do"; it sees the page's
/// states and its other forms. `group` holds the entries of a transparency
/// group dictionary after /S /Transparency (e.g. "/I true /K true"), or is
/// empty for a form without a group.
struct PdfForm {
  std::string name;
  std::string content;
  std::optional<std::string> group;
  double x0 = 0, y0 = 0, x1 = 1000, y1 = 1000;  // bounding box
};

/// An RGB image of a page's own, drawn with "/name Do" (8 bits a sample, rows
/// top to bottom), stored as a JPEG (DCTDecode) as photographs are.
struct PdfImage {
  std::string name;
  int width = 0, height = 0;
  std::string rgb;  // width * height * 3 bytes
  int quality = 85;  // the JPEG encoder's, 1..100
};

struct PdfPage {
  double width = 612, height = 792;
  std::string content;  // the page's content stream, uncompressed
  std::vector<PdfLink> links;
  bool page_group = false;  // an isolated transparency group around the whole page
  std::vector<PdfExtGState> states;
  std::vector<PdfForm> forms;
  std::vector<PdfImage> images;
};

/// A font embedded once and named by every page's resources, as typesetting
/// programs embed theirs: one of MuPDF's built-in fonts by its standard name
/// ("Times-Roman", "Courier-Bold"), written as a compact Type 1 program with
/// the widths of codes 32..126 and a font descriptor. Symbol and ZapfDingbats
/// keep their own encodings ("\"" is ZapfDingbats' scissors, a2).
struct PdfEmbeddedFont {
  std::string resource;  // the name pages use with Tf, e.g. "F8" (F1 is taken)
  std::string base14;    // the font's standard name
  std::string program;   // a bare CFF program embedded instead, named `base14`; symbolic
};

/// A bare CFF font whose "!" is an ornament of four concentric rings
/// `thickness` units thick (1000 to the em), centred 500 across and 350 up, the
/// largest 460 in radius; every other code is blank.
std::string ring_ornament_cff(double thickness);

/// How the glyph procedures of a Type 3 font paint.
enum class PdfType3Paint {
  Fill,    // uncoloured (d1): the outline filled, as plotting programs write their text
  Stroke,  // uncoloured (d1): the outline stroked
  Color,   // coloured (d0): the outline filled in one colour of its own and stroked in another
  Bitmap,  // uncoloured (d1): an image mask of the glyph, as the bitmap fonts of typesetting programs
};

/// A Type 3 font whose glyph procedures draw the printable ASCII glyphs of one
/// of MuPDF's built-in fonts in 1000 units to the em. Its encoding names every
/// glyph by its standard name and it has no ToUnicode map, so a reader takes
/// the text from the names. The space's procedure paints nothing.
struct PdfType3Font {
  std::string resource;  // the name pages use with Tf, e.g. "T1"
  std::string base14 = "Helvetica";
  PdfType3Paint paint = PdfType3Paint::Fill;
};

struct PdfOutlineItem {
  std::string title;             // raw bytes (may be invalid UTF-8 on purpose)
  std::optional<int> page;       // 0-based target page
  std::string uri;               // external target when set
  bool no_title = false;         // leave out /Title entirely
  std::vector<PdfOutlineItem> children;
  std::string name = {};         // with `page`: a named destination, reached by a GoTo action
  std::string view = {};         // with `page`: the view after the page, e.g. "/XYZ 0 792 0"
};

class PdfWriter {
 public:
  int add_page(PdfPage page);
  void add_outline(PdfOutlineItem item) { outline_.push_back(std::move(item)); }
  void add_font(PdfEmbeddedFont font) { fonts_.push_back(std::move(font)); }
  /// A standard 14 font by its name ("Times-Italic"), not embedded, in
  /// WinAnsiEncoding: readers draw it from their own copy, at no bytes.
  void add_standard_font(std::string resource, std::string base14) {
    standard_fonts_.push_back({std::move(resource), std::move(base14)});
  }
  /// The document's optional-content groups, named /OC1, /OC2, ... in page
  /// resources, all on.
  void set_layers(std::vector<std::string> names) { layers_ = std::move(names); }
  /// Flate-compresses page contents and forms (fixtures stay readable without).
  void compress_streams(bool on) { compress_ = on; }
  void add_type3_font(PdfType3Font font) { type3_fonts_.push_back(std::move(font)); }
  /// The whole file.
  std::string build() const;
  size_t page_count() const { return pages_.size(); }

 private:
  std::vector<PdfPage> pages_;
  std::vector<PdfOutlineItem> outline_;
  std::vector<PdfEmbeddedFont> fonts_;
  std::vector<PdfEmbeddedFont> standard_fonts_;
  std::vector<std::string> layers_{"Layer A", "Layer B"};
  bool compress_ = false;
  std::vector<PdfType3Font> type3_fonts_;
};

/// The advance of `text` in a standard 14 font at size 1, in text space units;
/// `text` is UTF-8 and is measured as `winansi` encodes it.
double standard_text_width(const std::string& base14, const std::string& text);
/// A number as page content writes it: at most four decimals, no trailing zeros.
std::string pdf_number(double v);
/// UTF-8 text as WinAnsiEncoding bytes; characters it lacks become '?'.
std::string winansi(const std::string& utf8);
/// A PDF literal string of raw bytes: parentheses and backslashes escaped,
/// bytes outside printable ASCII as octal escapes.
std::string pdf_literal(const std::string& bytes);

/// Content pieces for page streams.
namespace content {
std::string fill_rect(double x, double y, double w, double h, double r, double g, double b);
std::string stroke_rect(double x, double y, double w, double h, double width);
std::string dashed_line(double x0, double y0, double x1, double y1, double width);
std::string curve_fill(double cx, double cy, double radius);
/// An ellipse with upright axes, and a circle, as closed paths of four Bézier
/// curves, to be filled or stroked.
std::string ellipse_path(double cx, double cy, double rx, double ry);
std::string circle_path(double cx, double cy, double radius);
std::string clipped_fill(double x, double y, double w, double h);
std::string text(double x, double y, double size, const std::string& ascii);
/// Black text turned `degrees` counter-clockwise about its origin (x, y).
std::string turned_text(double x, double y, double size, double degrees, const std::string& ascii);
std::string image(double x, double y, double w, double h);
/// Draws one of the extra images, which a page's resources hold only when its
/// content names them: "ImGray" (4x4 gray), "ImCmyk" (2x2 CMYK), "ImSmA" (4x6
/// RGB with a 2x2 soft mask), "ImSmB" (5x6 RGB, the same mask), "ImSmL" (5x6
/// RGB, a 2x2 mask that differs from its transpose) and "ImBig" (260x180 RGB
/// gradient).
std::string named_image(const std::string& name, double x, double y, double w, double h);
/// Fills the 16x16 ring stencil "ImStencil" with an RGB colour.
std::string stencil(double x, double y, double w, double h, double r, double g, double b);
std::string transparent_fill(double x, double y, double w, double h);
std::string group(double x, double y);
std::string layered_fill(int layer, double x, double y, double w, double h);
std::string soft_masked_fill(double x, double y, double w, double h);
std::string gray_fill(double x, double y, double w, double h, double gray);
std::string cmyk_fill(double x, double y, double w, double h);
/// Text in font `resource` with fill colour r, g, b.
std::string font_text(const std::string& resource, double x, double y, double size, const std::string& ascii,
                      double r = 0, double g = 0, double b = 0);
/// What `font_text` in the Type 3 font `font` draws, written instead as its
/// glyph procedures' own paths and images on the page, each under its glyph's
/// matrix: how that text must look.
std::string type3_text_as_paths(const PdfType3Font& font, double x, double y, double size, const std::string& ascii,
                                double r = 0, double g = 0, double b = 0);
/// A dense page of vector art: `n` small filled and stroked shapes.
std::string vector_art(int n, int seed);
}  // namespace content

/// A document of `pages` pages mixing all content kinds, with an outline entry
/// per ten pages and a link on every page.
std::string mixed_document(int pages);

/// A vector-heavy manual: every page a dense diagram of `shapes` fills,
/// strokes, curves and dashes, a heading, body text and a link; one outline
/// entry per chapter of ten pages.
std::string vector_manual(int pages, int shapes);

/// A manual as a typesetting program writes it: six embedded fonts shared by
/// every page, justified lines as kerned TJ arrays broken into short runs by
/// font changes, sub- and superscripts, thin rules and small paths (header,
/// tables, bullets, fraction bars), a page group on every page, a link per
/// page and one outline entry per chapter of ten pages. `seed` varies the words.
std::string typeset_manual(int pages, int seed = 1);

/// The typeset manual with an outline of `entries` entries instead of one a
/// chapter, nested as a long manual's table of contents is (chapters every ten
/// pages, sections and subsections between them, spread evenly over the
/// pages), each reached by a GoTo action to a named destination.
std::string outlined_manual(int pages, int entries, int seed = 1);

/// A plot as plotting programs write it, all its text in Type 3 fonts: a
/// title, tick numbers, axis labels and a legend in filled glyphs (d1), then
/// lines of filled, stroked (d1), coloured (d0) and bitmap glyphs, each font's
/// glyphs repeated many times. The resources "T1" (Helvetica, filled), "T2"
/// (Helvetica-Bold, stroked), "T3" (Times-Bold, coloured) and "T4"
/// (Times-Roman, bitmap) are the fonts of `type3_fonts`. Every page holds the
/// same plot and its number.
std::string type3_document(int pages = 1);
/// The four Type 3 fonts of `type3_document`, in the order T1 to T4.
std::vector<PdfType3Font> type3_fonts();
/// Adds them to a writer.
void add_type3_fonts(PdfWriter& w);

/// One page of `lines` lines of Helvetica text (/F1, 12 pt, 14 pt apart) in
/// text render mode `render_mode` with a 0.5 pt line: 1 strokes the glyphs, 2
/// fills and strokes them, as a fake bold. Every line repeats the same words,
/// so each glyph's outline is shared by many strokes.
std::string stroked_text_page(int lines, int render_mode);

/// The project's sample document: a typeset first page, then a page each for
/// vector art, a generated photograph, translucent and blended content, links,
/// the outline and an optional-content layer.
std::string sample_document();

/// Writes bytes to a file; false on failure.
bool write_file(const std::filesystem::path& path, const std::string& bytes);

/// Re-saves a PDF with RC4-128 encryption through MuPDF's PDF writer.
std::string encrypt_pdf(const std::string& pdf, const std::string& user_password,
                        const std::string& owner_password);

/// MuPDF's own raster of one page: RGB bytes, row after row, no alpha.
struct PageRaster {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};
/// Renders page `page` of a PDF at `scale` pixels per point on white; empty
/// on failure.
PageRaster render_with_mupdf(const std::string& pdf, int page, float scale);

}  // namespace kd_testing
