/*
 * Builds PDF files in memory as strings, and encrypts, measures or renders them with MuPDF.
 * PdfWriter gathers pages, fonts, layers and an outline; build() turns them into numbered bodies
 * in Objects, reserving ids first wherever an object must name a later one, and then writes the
 * bodies, the cross-reference table and the trailer. The functions in `content` return page
 * operators that name resources such as /F1, /Im1 or /GS1, so those names must agree with the ones
 * build() defines. The document generators at the end combine both, drawing their variety from
 * seeded number sequences and not from a clock.
 */
#include "kd_testing/pdf_writer.hpp"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

namespace kd_testing {
namespace {

// Uses fixed notation because PDF numbers have no exponent form. Values are rounded to four
// decimals, so anything smaller than that prints as 0.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  // Trim trailing zeros: PDF numbers stay short and exact for the tests.
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point stops the loop above, so 100.0000 becomes "100." and then "100", with the zeros
  // before the point kept.
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.00001 prints as -0.0000 and would otherwise end as "-0".
  if (s == "-0") s = "0";
  return s;
}

// Writes a PDF literal string in plain ASCII. The loop variable is unsigned so that bytes above
// 127 compare and print as positive numbers.
std::string pdf_string(const std::string& raw) {
  std::string out = "(";
  for (unsigned char c : raw) {
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 32 || c > 126) {
      char buf[8];
      // Three octal digits are written each time, so a digit that follows cannot be read as part
      // of the escape: byte 233 before "1" gives \3511.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out + ")";
}

// The indirect objects of one file. reserve() hands out the next id with an empty body, so other
// objects can refer to it before set() fills it; add() does both at once. Each reserved id has to
// be set before the file is written, or its object stays empty.
struct Objects {
  std::vector<std::string> bodies;  // index i holds object i + 1
  int reserve() {
    bodies.emplace_back();
    return int(bodies.size());
  }
  // `id` must come from reserve(): ids start at 1 and the vector at 0.
  void set(int id, std::string body) { bodies[size_t(id - 1)] = std::move(body); }
  int add(std::string body) {
    int id = reserve();
    set(id, std::move(body));
    return id;
  }
};

// /Length counts the data alone; the newline before endstream is not part of it.
std::string stream_obj(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

/// `data` in a zlib stream, as FlateDecode reads it; empty on failure.
std::string deflated(const std::string& data) {
  // Each call uses a context of its own, so the function depends on no shared MuPDF state.
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return {};
  std::string out;
  // Volatile because the pointer changes inside fz_try and is read after a possible error jump.
  unsigned char* volatile z = nullptr;
  fz_try(ctx) {
    size_t len = 0;
    z = fz_new_deflated_data(ctx, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             FZ_DEFLATE_BEST);
    // The copy is made before fz_always frees the MuPDF buffer.
    out.assign(reinterpret_cast<const char*>(z), len);
  }
  fz_always(ctx) { fz_free(ctx, z); }
  fz_catch(ctx) { out.clear(); }
  fz_drop_context(ctx);
  return out;
}

/// A stream object, Flate-compressed when `compress` is set.
std::string stream_obj(const std::string& dict_entries, const std::string& data, bool compress) {
  if (!compress) return stream_obj(dict_entries, data);
  const std::string z = deflated(data);
  // Compressed data is not empty even for short input, so an empty result for real data means
  // failure, and the stream is then written uncompressed.
  if (z.empty() && !data.empty()) return stream_obj(dict_entries, data);
  // The filter entry is added here, so `dict_entries` must not bring a /Filter of its own.
  return stream_obj(dict_entries + (dict_entries.empty() ? "" : " ") + "/Filter /FlateDecode", z);
}

/// libjpeg's failures end in a jump back to the encoder instead of exit().
struct JpegErrors {
  // Has to stay the first member: the error handler gets a pointer to `mgr` and casts it to the
  // whole struct to reach `back`.
  jpeg_error_mgr mgr;
  std::jmp_buf back;
};

/// Only trivially destructible locals, as libjpeg's error jump may leave it:
/// a baseline JPEG of the RGB rows in `*out`, false on failure.
bool jpeg_encode(const unsigned char* rgb, int width, int height, int quality, unsigned char** out,
                 unsigned long* size) {
  jpeg_compress_struct c{};
  JpegErrors errors{};
  // jpeg_std_error fills in every handler, so the replacement for error_exit must come after it.
  c.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->back, 1); };
  // The jump target is set before the first libjpeg call that can fail. A failure later on lands
  // here with a non-zero value, and the compressor is destroyed.
  if (setjmp(errors.back)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  // libjpeg allocates the output and stores it through `out` and `size`; the caller releases it
  // with free().
  jpeg_mem_dest(&c, out, size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space set above, and they would overwrite a quality
  // chosen earlier, so this order matters.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // Rows are packed RGB without padding, three bytes a pixel. libjpeg's row type is not const,
    // hence the cast.
    auto* row = const_cast<JSAMPROW>(rgb + size_t(c.next_scanline) * size_t(width) * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

/// An image of a page's own as an image XObject: a JPEG, or the raw samples
/// should the encoder fail.
std::string image_obj(const PdfImage& im) {
  const std::string dict = "/Type /XObject /Subtype /Image /Width " + std::to_string(im.width) + " /Height " +
                           std::to_string(im.height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8";
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The size test comes first and stops the encoder from reading past the end of a sample string
  // that is too short.
  const bool ok = im.rgb.size() == size_t(im.width) * size_t(im.height) * 3 &&
                  jpeg_encode(reinterpret_cast<const unsigned char*>(im.rgb.data()), im.width, im.height,
                              im.quality, &jpeg, &size);
  std::string obj = ok ? stream_obj(dict + " /Filter /DCTDecode", std::string(reinterpret_cast<char*>(jpeg), size))
                       : stream_obj(dict, im.rgb);
  // Frees the buffer from jpeg_encode; it is still null when the encoder was not run, which free()
  // accepts.
  std::free(jpeg);
  return obj;
}

// One entry of the fixed image table: the resource name without its slash, the dictionary entries,
// and the stream data they describe. A soft mask is written as an object of its own and linked
// from the image's dictionary.
struct ExtraImage {
  std::string name;
  std::string dict;
  std::string data;
  std::string smask_dict;  // empty: no soft mask
  std::string smask_data;
};

// Red rises from left to right and green from top to bottom, so a flipped or turned image is
// noticeable. Both sizes must be at least 2 because of the divisions; for w = 5, column 2 has red
// 2 * 255 / 4 = 127.
std::string rgb_gradient(int w, int h) {
  std::string d;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      d.push_back(char(x * 255 / (w - 1)));
      d.push_back(char(y * 255 / (h - 1)));
      d.push_back(char(96));
    }
  return d;
}

std::string rgb_dict(int w, int h) {
  return "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
         " /ColorSpace /DeviceRGB /BitsPerComponent 8";
}

// Built on first use and shared from then on. build() looks for these names in page content, so a
// name used there has to match an entry exactly.
const std::vector<ExtraImage>& extra_images_table() {
  static const std::vector<ExtraImage> table = [] {
    std::vector<ExtraImage> t;
    const std::string smask_dict =
        "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8";
    // The length is given because the data holds zero bytes, at which a plain C string would end.
    const std::string smask_data("\x00\xff\xff\x00", 4);
    t.push_back({"ImGray", "/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 8",
                 std::string("\x00\x40\x80\xff\x40\x80\xff\x00\x80\xff\x00\x40\xff\x00\x40\x80", 16), "", ""});
    t.push_back({"ImCmyk", "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceCMYK /BitsPerComponent 8",
                 std::string("\xff\x00\x00\x00\x00\xff\x00\x00\x00\x00\xff\x00\x00\x00\x00\x80", 16), "", ""});
    t.push_back({"ImSmA", rgb_dict(4, 6), rgb_gradient(4, 6), smask_dict, smask_data});
    t.push_back({"ImSmB", rgb_dict(5, 6), rgb_gradient(5, 6), smask_dict, smask_data});
    // A mask that differs from its transpose, so a mask read with swapped axes shows.
    t.push_back({"ImSmL", rgb_dict(5, 6), rgb_gradient(5, 6), smask_dict, std::string("\xff\xff\x00\xff", 4)});
    // A ring, 1 bit a sample; 0 paints.
    std::string ring;
    for (int y = 0; y < 16; ++y)
      for (int byte = 0; byte < 2; ++byte) {
        unsigned bits = 0;
        for (int b = 0; b < 8; ++b) {
          // Distances are doubled to stay whole, as the centre lies between samples 7 and 8. The
          // ring keeps r2 from 64 to 225, radii of 4 to 7.5 samples.
          const int x = byte * 8 + b, dx = 2 * x - 15, dy = 2 * y - 15, r2 = dx * dx + dy * dy;
          // A set bit leaves the sample unpainted: at x = 8, y = 7, r2 is 2, so the bit is set and
          // the middle stays open.
          if (r2 < 64 || r2 > 225) bits |= 0x80u >> b;
        }
        ring.push_back(char(bits));
      }
    t.push_back({"ImStencil", "/Type /XObject /Subtype /Image /Width 16 /Height 16 /ImageMask true /BitsPerComponent 1",
                 ring, "", ""});
    t.push_back({"ImBig", rgb_dict(260, 180), rgb_gradient(260, 180), "", ""});
    return t;
  }();
  return table;
}

namespace cff {

/// A Type 2 charstring number: 16.16 fixed.
void fixed(std::string& out, double v) {
  // Rounds to 1/65536 and writes the prefix 255 and four bytes, highest first: 1.5 is 98304 and
  // gives 255, 0, 1, 128, 0. The value must fit a signed 16-bit whole part.
  const int32_t x = int32_t(std::lround(v * 65536.0));
  out += char(255);
  for (int shift = 24; shift >= 0; shift -= 8) out += char((uint32_t(x) >> shift) & 0xff);
}

/// A DICT integer in five bytes, so offsets can be written before they are known.
std::string dict_int(int32_t v) {
  // The length does not depend on the value, which ring_ornament_cff needs when it measures its
  // Top DICT before it knows the offsets.
  std::string out(1, char(29));
  for (int shift = 24; shift >= 0; shift -= 8) out += char((uint32_t(v) >> shift) & 0xff);
  return out;
}

/// An INDEX with 4-byte offsets.
std::string index(const std::vector<std::string>& items) {
  std::string out;
  // An empty INDEX is just its two-byte count, without an offset size or offsets.
  if (items.empty()) return std::string(2, '\0');
  out += char(items.size() >> 8);
  out += char(items.size() & 0xff);
  out += char(4);
  // Offsets count from the byte before the data, so the first is 1, and there is one more of them
  // than items: items of 1 and 2 bytes give 1, 2, 4.
  uint32_t offset = 1;
  auto put = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
  };
  put(offset);
  for (const std::string& item : items) put(offset += uint32_t(item.size()));
  for (const std::string& item : items) out += item;
  return out;
}

/// A circle of four cubics from the current point (x, y), which becomes its
/// start on the right; anticlockwise fills, clockwise cuts a hole.
void circle(std::string& cs, double& x, double& y, double cx, double cy, double r, bool anticlockwise) {
  // `k` is how far control points lie from the quarter points for a cubic to follow a quarter
  // circle. `d` mirrors the points vertically, which reverses the direction.
  const double k = 0.5522847498 * r, d = anticlockwise ? 1 : -1;
  const double pts[12][2] = {{cx + r, cy + d * k}, {cx + k, cy + d * r}, {cx, cy + d * r},
                             {cx - k, cy + d * r}, {cx - r, cy + d * k}, {cx - r, cy},
                             {cx - r, cy - d * k}, {cx - k, cy - d * r}, {cx, cy - d * r},
                             {cx + k, cy - d * r}, {cx + r, cy - d * k}, {cx + r, cy}};
  // Charstring moves are relative, so the position left by the previous contour is subtracted. `x`
  // and `y` belong to the caller and carry that position from circle to circle.
  fixed(cs, cx + r - x);
  fixed(cs, cy - y);
  cs += char(21);  // rmoveto
  x = cx + r;
  y = cy;
  for (const auto& p : pts) {
    fixed(cs, p[0] - x);
    fixed(cs, p[1] - y);
    x = p[0];
    y = p[1];
  }
  // A single rrcurveto takes all 24 numbers, six for each of the four curves; operators follow
  // their operands.
  cs += char(8);  // rrcurveto
}

}  // namespace cff

/// Writes an embedded font's program, descriptor and font dictionary; returns
/// the font dictionary's id, or 0 when MuPDF has no font of that name.
int add_embedded_font(Objects& objs, const PdfEmbeddedFont& f) {
  // The calls that can make MuPDF throw come before the first objs.add, so a failure adds no
  // objects.
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return 0;
  int id = 0;
  fz_font* volatile font = nullptr;
  fz_try(ctx) {
    int len = int(f.program.size());
    const unsigned char* data = reinterpret_cast<const unsigned char*>(f.program.data());
    // A font that brings no program uses MuPDF's built-in data for the name; `len` is then
    // replaced by the length of that data.
    if (f.program.empty()) data = fz_lookup_base14_font(ctx, f.base14.c_str(), &len);
    if (!data) fz_throw(ctx, FZ_ERROR_GENERIC, "no such font");
    font = fz_new_font_from_memory(ctx, f.base14.c_str(), data, len, 0, 0);
    std::string widths;
    for (int c = 32; c <= 126; ++c) {
      const int gid = fz_encode_character(ctx, font, c);
      // Advances are in em units; adding one half before the cut to int rounds them, so 0.2784
      // gives 278. The loop range must match /FirstChar 32 and /LastChar 126 below.
      widths += std::to_string(int(fz_advance_glyph(ctx, font, gid, 0) * 1000.0f + 0.5f)) + " ";
    }
    const fz_rect b = fz_font_bbox(ctx, font);
    const bool italic = f.base14.find("Italic") != std::string::npos || f.base14.find("Oblique") != std::string::npos;
    // rfind from position 0 is a test for a prefix, so Courier-Bold counts as well.
    const bool fixed = f.base14.rfind("Courier", 0) == 0;
    // Symbol and ZapfDingbats are symbolic (4): their codes go through the
    // font's own encoding. The others are non-symbolic (32), their codes going
    // through the named encoding.
    const bool symbolic = f.base14 == "Symbol" || f.base14 == "ZapfDingbats" || !f.program.empty();
    // Courier gets 32 + 1 = 33 and Times-Italic 32 + 64 = 96.
    const int flags = (symbolic ? 4 : 32) | (fixed ? 1 : 0) | (italic ? 64 : 0);
    // A subset tag, as embedded subsets carry.
    const std::string name = "KDAAAA+" + f.base14;
    // The program, the descriptor and the font dictionary are added in this order because each one
    // names the id of the one before it. /Type1C means that the program has to be a bare CFF font.
    const int file = objs.add(stream_obj("/Subtype /Type1C", std::string(reinterpret_cast<const char*>(data), size_t(len))));
    const int descriptor = objs.add(
        "<< /Type /FontDescriptor /FontName /" + name + " /Flags " + std::to_string(flags) + " /FontBBox [" +
        num(std::floor(b.x0 * 1000)) + " " + num(std::floor(b.y0 * 1000)) + " " + num(std::ceil(b.x1 * 1000)) + " " +
        num(std::ceil(b.y1 * 1000)) + "] /ItalicAngle " + (italic ? "-15" : "0") +
        " /Ascent 683 /Descent -217 /CapHeight 662 /XHeight 450 /StemV 84 /FontFile3 " + std::to_string(file) +
        " 0 R >>");
    // A symbolic font gets no /Encoding, so that its codes go through the encoding built into the
    // program.
    id = objs.add("<< /Type /Font /Subtype /Type1 /BaseFont /" + name +
                  " /FirstChar 32 /LastChar 126 /Widths [" + widths + "]" +
                  (symbolic ? "" : " /Encoding /WinAnsiEncoding") + " /FontDescriptor " +
                  std::to_string(descriptor) + " 0 R >>");
  }
  fz_always(ctx) { fz_drop_font(ctx, font); }
  fz_catch(ctx) { id = 0; }
  fz_drop_context(ctx);
  return id;
}

/// The standard names of the glyphs of codes 32..126.
constexpr const char* kAsciiGlyphNames[95] = {
    "space",     "exclam",    "quotedbl",     "numbersign", "dollar",     "percent",    "ampersand", "quotesingle",
    "parenleft", "parenright", "asterisk",    "plus",       "comma",      "hyphen",     "period",    "slash",
    "zero",      "one",       "two",          "three",      "four",       "five",       "six",       "seven",
    "eight",     "nine",      "colon",        "semicolon",  "less",       "equal",      "greater",   "question",
    "at",        "A",         "B",            "C",          "D",          "E",          "F",         "G",
    "H",         "I",         "J",            "K",          "L",          "M",          "N",         "O",
    "P",         "Q",         "R",            "S",          "T",          "U",          "V",         "W",
    "X",         "Y",         "Z",            "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",
    "grave",     "a",         "b",            "c",          "d",          "e",          "f",         "g",
    "h",         "i",         "j",            "k",          "l",          "m",          "n",         "o",
    "p",         "q",         "r",            "s",          "t",          "u",          "v",         "w",
    "x",         "y",         "z",            "braceleft",  "bar",        "braceright", "asciitilde"};

/// Path operators of an outline walked in 1000 units to the em.
struct PathOps {
  // Collects the operators while MuPDF walks a glyph's outline; the callbacks below receive this
  // struct as their untyped argument.
  std::string ops;
  void point(float x, float y) {
    // Turns em units into thousandths, kept to one decimal: 0.12346 becomes 1234.6, rounds to 1235
    // and is written as 123.5.
    ops += num(std::round(x * 10000.0) / 10.0) + " " + num(std::round(y * 10000.0) / 10.0) + " ";
  }
};
// Operands come before the operator in PDF, so the point is written first here and in the
// callbacks that follow.
void ops_moveto(fz_context*, void* a, float x, float y) {
  static_cast<PathOps*>(a)->point(x, y);
  static_cast<PathOps*>(a)->ops += "m ";
}
void ops_lineto(fz_context*, void* a, float x, float y) {
  static_cast<PathOps*>(a)->point(x, y);
  static_cast<PathOps*>(a)->ops += "l ";
}
void ops_curveto(fz_context*, void* a, float x1, float y1, float x2, float y2, float x3, float y3) {
  auto* p = static_cast<PathOps*>(a);
  p->point(x1, y1);
  p->point(x2, y2);
  p->point(x3, y3);
  p->ops += "c ";
}
void ops_closepath(fz_context*, void* a) { static_cast<PathOps*>(a)->ops += "h "; }

/// One glyph of a built-in font as a Type 3 glyph's pieces.
struct Type3Glyph {
  // type3_glyph fills this in, type3_procedure turns it into a glyph stream, and
  // content::type3_text_as_paths draws it directly, so both show the same shapes.
  int width = 0;            // advance, 1000 units to the em
  fz_rect box = fz_empty_rect;  // the outline's bounds in those units
  std::string path;         // its path operators
  // Bitmap glyphs: a 1-bit mask (0 paints), rows top down, at kBitmapPpem.
  int bw = 0, bh = 0, bx = 0, by = 0;
  std::string bits;
};
// Pixels to the em in a bitmap glyph, so that one pixel is 1000 / 48, or about 20.8, glyph units.
constexpr int kBitmapPpem = 48;

// MuPDF's error jump may leave the try block: the C++ objects live outside it.
Type3Glyph type3_glyph(fz_context* ctx, fz_font* font, int c, bool bitmap) {
  Type3Glyph g;
  PathOps ops;
  fz_path* volatile path = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  volatile float advance = 0;
  // These are set inside fz_try and read after it, so they must be volatile to survive an error
  // jump.
  volatile int w = 0, h = 0, x0 = 0, y1 = 0;
  fz_try(ctx) {
    const int gid = fz_encode_character(ctx, font, c);
    advance = fz_advance_glyph(ctx, font, gid, 0);
    // The identity matrix keeps the outline in em units; PathOps and the scaling of the box
    // further down bring it to thousandths.
    path = fz_outline_glyph(ctx, font, gid, fz_identity);
    if (path) {
      static const fz_path_walker walker = {ops_moveto, ops_lineto, ops_curveto, ops_closepath,
                                            nullptr,    nullptr,    nullptr,     nullptr};
      fz_walk_path(ctx, path, &walker, &ops);
      g.box = fz_bound_path(ctx, path, nullptr, fz_identity);
      if (bitmap && !fz_is_empty_rect(g.box)) {
        // The pixel box is rounded outwards so that no edge is cut: x from 0.1 to 0.6 em is 4.8 to
        // 28.8 pixels, giving x0 = 4 and w = 25.
        x0 = int(std::floor(g.box.x0 * kBitmapPpem));
        y1 = int(std::ceil(g.box.y1 * kBitmapPpem));
        w = int(std::ceil(g.box.x1 * kBitmapPpem)) - x0;
        h = y1 - int(std::floor(g.box.y0 * kBitmapPpem));
        pix = fz_new_pixmap(ctx, fz_device_gray(ctx), w, h, nullptr, 0);
        // Starts out white, since the glyph is drawn in black and light samples are later read as
        // unpainted.
        fz_clear_pixmap_with_value(ctx, pix, 255);
        dev = fz_new_draw_device(ctx, fz_identity, pix);
        const float black = 0;
        // Scales em units to pixels and flips y, because glyphs point up while pixmap rows run
        // down; the height y1 lands on row 0.
        fz_fill_path(ctx, dev, path, 0, fz_make_matrix(kBitmapPpem, 0, 0, -kBitmapPpem, float(-x0), float(y1)),
                     fz_device_gray(ctx), &black, 1, fz_default_color_params);
        // Closing the device finishes the drawing before the samples are read.
        fz_close_device(ctx, dev);
      }
    }
  }
  // The pixmap is kept here on purpose: its samples are read below, and it is dropped after that.
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_path(ctx, path);
  }
  // An error is swallowed, and the glyph goes on with whatever was reached; the advance and the
  // path start out empty.
  fz_catch(ctx) {}
  g.width = int(advance * 1000.0f + 0.5f);
  g.path = std::move(ops.ops);
  if (!fz_is_empty_rect(g.box))
    g.box = {g.box.x0 * 1000, g.box.y0 * 1000, g.box.x1 * 1000, g.box.y1 * 1000};
  if (pix) {
    const unsigned char* samples = fz_pixmap_samples(ctx, pix);
    const int stride = fz_pixmap_stride(ctx, pix);
    g.bw = w, g.bh = h, g.bx = x0, g.by = y1 - h;
    for (int y = 0; y < h; ++y)
      for (int byte = 0; byte < (w + 7) / 8; ++byte) {
        unsigned bits = 0;
        for (int b = 0; b < 8; ++b) {
          const int x = byte * 8 + b;
          // Light samples and the padding past the right edge both get a 1, which does not paint.
          // The test on `x` comes first and also keeps the read inside the row.
          if (x >= w || samples[y * stride + x] >= 128) bits |= 0x80u >> b;
        }
        g.bits.push_back(char(bits));
      }
    fz_drop_pixmap(ctx, pix);
  }
  return g;
}

// Appends the ">" that ends ASCIIHex data; there is no opening "<" because the digits directly
// follow the ID operator.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out + ">";
}

/// What a glyph procedure paints after its d0 or d1 line: an uncoloured
/// glyph's paints take the current fill colour.
std::string type3_body(const Type3Glyph& g, PdfType3Paint paint) {
  // Blank glyphs such as the space have no outline and paint nothing, though their advance still
  // counts.
  if (g.path.empty() || fz_is_empty_rect(g.box)) return "";
  switch (paint) {
    case PdfType3Paint::Fill:
      return g.path + "f\n";
    case PdfType3Paint::Stroke:
      // Round joins keep the line within half its width, 30 units, of the outline, which
      // type3_procedure relies on for its box.
      return "60 w 1 j " + g.path + "S\n";
    case PdfType3Paint::Color:
      return "0.8 0.15 0.1 rg " + g.path + "f 0.1 0.2 0.7 RG 40 w 1 j " + g.path + "S\n";
    case PdfType3Paint::Bitmap: {
      // An image fills the unit square, so the matrix stretches it to the bitmap's size in glyph
      // units: 25 pixels become 520.8333 units.
      const double u = 1000.0 / kBitmapPpem;
      return "q " + num(g.bw * u) + " 0 0 " + num(g.bh * u) + " " + num(g.bx * u) + " " + num(g.by * u) +
             " cm BI /W " + std::to_string(g.bw) + " /H " + std::to_string(g.bh) + " /IM true /BPC 1 /F /AHx ID " +
             hex(g.bits) + " EI Q\n";
    }
  }
  return "";
}

/// The glyph procedure that paints `g` as `paint` asks.
std::string type3_procedure(const Type3Glyph& g, PdfType3Paint paint) {
  const std::string w = std::to_string(g.width) + " 0 ";
  // A blank glyph still needs its advance and a d1 line, here with an empty box.
  if (g.path.empty() || fz_is_empty_rect(g.box)) return w + "0 0 0 0 d1\n";
  // d0 declares a glyph that sets its own colours. The d1 used for the others takes the colour of
  // the text and must also state a bounding box.
  if (paint == PdfType3Paint::Color) return w + "d0\n" + type3_body(g, paint);
  // The stroked glyphs' lines reach this far outside their outlines.
  const double grow = paint == PdfType3Paint::Stroke ? 30 : 0;
  return w + num(std::floor(g.box.x0 - grow)) + " " + num(std::floor(g.box.y0 - grow)) + " " +
         num(std::ceil(g.box.x1 + grow)) + " " + num(std::ceil(g.box.y1 + grow)) + " d1\n" + type3_body(g, paint);
}

/// One of MuPDF's built-in fonts, or null.
fz_font* new_base14_font(fz_context* ctx, const std::string& name) {
  // The caller owns the font and must drop it before it drops the context.
  fz_font* volatile font = nullptr;
  fz_try(ctx) {
    int len = 0;
    const unsigned char* data = fz_lookup_base14_font(ctx, name.c_str(), &len);
    if (!data) fz_throw(ctx, FZ_ERROR_GENERIC, "no such font");
    font = fz_new_font_from_memory(ctx, name.c_str(), data, len, 0, 0);
  }
  fz_catch(ctx) { font = nullptr; }
  return font;
}

/// Writes a Type 3 font's glyph procedures and dictionary; returns the font
/// dictionary's id, or 0 when MuPDF has no font of that name.
int write_type3_font(Objects& objs, const PdfType3Font& f) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return 0;
  fz_font* font = new_base14_font(ctx, f.base14);
  if (!font) {
    fz_drop_context(ctx);
    return 0;
  }
  // /Differences opens with the first code, 32, and the names after it take the codes that follow
  // one by one.
  std::string procs, widths, differences = "32";
  fz_rect bbox = fz_empty_rect;
  // The procedure, the width and the name of a code are written in the same pass, so the three
  // lists stay in step with the range 32 to 126.
  for (int c = 32; c <= 126; ++c) {
    const Type3Glyph g = type3_glyph(ctx, font, c, f.paint == PdfType3Paint::Bitmap);
    const char* name = kAsciiGlyphNames[c - 32];
    const int proc = objs.add(stream_obj("", type3_procedure(g, f.paint)));
    procs += " /" + std::string(name) + " " + std::to_string(proc) + " 0 R";
    widths += std::to_string(g.width) + " ";
    differences += " /" + std::string(name);
    bbox = fz_union_rect(bbox, g.box);
  }
  fz_drop_font(ctx, font);
  fz_drop_context(ctx);
  // The font matrix makes 1000 glyph units one em. The margin of 40 leaves room for the outlines'
  // strokes, which reach at most 30 units outside.
  return objs.add("<< /Type /Font /Subtype /Type3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [" +
                  num(std::floor(bbox.x0) - 40) + " " + num(std::floor(bbox.y0) - 40) + " " +
                  num(std::ceil(bbox.x1) + 40) + " " + num(std::ceil(bbox.y1) + 40) + "] /CharProcs <<" + procs +
                  " >> /Encoding << /Type /Encoding /Differences [" + differences +
                  "] >> /FirstChar 32 /LastChar 126 /Widths [" + widths + "] /Resources << >> >>");
}

/// Adds one page of a generated manual with its link to the next page.
void add_manual_page(PdfWriter& w, PdfPage p, int i, int pages, double link_y0, double link_y1) {
  PdfLink link;
  link.x0 = 72, link.y0 = link_y0, link.x1 = 250, link.y1 = link_y1;
  // The last page links back to the first: with 5 pages, page 4 leads to (4 + 1) % 5 = 0.
  link.page = (i + 1) % pages;
  p.links.push_back(link);
  w.add_page(std::move(p));
}

/// A generated manual's outline, one entry per chapter of ten pages, and its file.
std::string finish_manual(PdfWriter& w, int pages) {
  // With 25 pages this gives chapters at pages 0, 10 and 20; titles count from 1 and page indices
  // from 0.
  for (int i = 0; i < pages; i += 10) w.add_outline({"Chapter " + std::to_string(i / 10 + 1), i, "", false, {}});
  return w.build();
}

}  // namespace

std::string ring_ornament_cff(double thickness) {
  // Glyph 2 of the default (ISO Adobe) charset is "exclam", which the
  // standard encoding gives code 33.
  std::string rings;
  // An extra number before the first move is the glyph's width, counted from the nominal width
  // that the Private DICT below sets to 0.
  cff::fixed(rings, 1000);  // the advance
  double x = 0, y = 0;
  // Each ring is an outer circle and a smaller one in the other direction that cuts its hole.
  // `thickness` must stay below 160, or the innermost hole has no radius left.
  for (double r : {460.0, 360.0, 260.0, 160.0}) {
    cff::circle(rings, x, y, 500, 350, r, true);
    cff::circle(rings, x, y, 500, 350, r - thickness, false);
  }
  rings += char(14);  // endchar
  // In a charstring the byte 139 stands for the number 0, so this glyph has width 0 and no
  // outline.
  const std::string blank = std::string(1, char(139 + 0)) + char(14);
  // Glyph order matters: the first is the fallback glyph, the second is the blank one, and the
  // third is the rings reached through code 33.
  const std::string charstrings = cff::index({std::string(1, char(14)), blank, rings});
  const std::string priv = cff::dict_int(0) + char(20) + cff::dict_int(0) + char(21);
  const std::string header("\x01\x00\x04\x01", 4), name = cff::index({"Rings"}), empty = cff::index({});
  // Operator 17 gives the offset of the charstrings; 18 gives the size and offset of the Private
  // DICT, which follows directly after them.
  auto top = [&](int32_t charstrings_at) {
    return cff::index({cff::dict_int(charstrings_at) + char(17) + cff::dict_int(int32_t(priv.size())) +
                       cff::dict_int(charstrings_at + int32_t(charstrings.size())) + char(18)});
  };
  // The charstrings start after everything written before them. top(0) can be measured because its
  // numbers have a fixed length, whatever the offset.
  const int32_t at = int32_t(header.size() + name.size() + top(0).size() + 2 * empty.size());
  // The two empty INDEX structures are the strings and the global subroutines, which the format
  // expects between the Top DICT and the rest.
  return header + name + top(at) + empty + empty + charstrings + priv;
}

// Returns the page's zero-based index, the same number that links and outline items use for their
// target.
int PdfWriter::add_page(PdfPage page) {
  pages_.push_back(std::move(page));
  return int(pages_.size()) - 1;
}

std::string PdfWriter::build() const {
  Objects objs;
  // The catalog and the page tree root take ids 1 and 2 at once, since pages point to the root;
  // their bodies are written once the contents are known.
  const int catalog = objs.reserve();
  const int pages_root = objs.reserve();
  const int font = objs.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string fonts = "/F1 " + std::to_string(font) + " 0 R";
  // A font that could not be made returns id 0 and is left out of the resources, while the rest of
  // the document is still built.
  for (const PdfEmbeddedFont& f : fonts_)
    if (const int id = add_embedded_font(objs, f)) fonts += " /" + f.resource + " " + std::to_string(id) + " 0 R";
  // These fonts are named but not embedded, so the reader supplies its own copy.
  for (const PdfEmbeddedFont& f : standard_fonts_)
    fonts += " /" + f.resource + " " +
             std::to_string(objs.add("<< /Type /Font /Subtype /Type1 /BaseFont /" + f.base14 +
                                     " /Encoding /WinAnsiEncoding >>")) +
             " 0 R";
  for (const PdfType3Font& f : type3_fonts_)
    if (const int id = write_type3_font(objs, f)) fonts += " /" + f.resource + " " + std::to_string(id) + " 0 R";
  // 2x2 RGB image: red, green / blue, white.
  const std::string pixels("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);
  const int image = objs.add(stream_obj(
      "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
      pixels));
  const std::string group_content = "/GS1 gs 0 0 1 rg 0 0 60 60 re f 1 0 0 rg 30 30 60 60 re f";
  const int form = objs.add(stream_obj(
      "/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /I true /K false >>",
      group_content));
  const int gs1 = objs.add("<< /Type /ExtGState /ca 0.5 /CA 0.5 >>");
  std::vector<int> layer_ids;
  std::string layer_refs, layer_properties;
  // The first layer becomes /OC1: property names count from 1, as content::layered_fill expects.
  for (size_t i = 0; i < layers_.size(); ++i) {
    layer_ids.push_back(objs.add("<< /Type /OCG /Name " + pdf_string(layers_[i]) + " >>"));
    layer_refs += (i ? " " : "") + std::to_string(layer_ids.back()) + " 0 R";
    layer_properties += (i ? " /OC" : "/OC") + std::to_string(i + 1) + " " + std::to_string(layer_ids.back()) + " 0 R";
  }
  // The mask form paints its whole box white; a luminosity of 1 leaves whatever it masks at full
  // opacity there.
  const int mask_form = objs.add(stream_obj(
      "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency /CS /DeviceGray >>",
      "1 g 0 0 612 792 re f"));
  const int sm1 = objs.add("<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G " +
                           std::to_string(mask_form) + " 0 R >> >>");
  // The extra images exist only when some page draws them.
  std::vector<std::pair<std::string, int>> extra_images;
  for (const ExtraImage& e : extra_images_table()) {
    // The space after the name keeps one name from matching the start of a longer one, so content
    // must write a space after it, as the content functions do.
    const std::string name = "/" + e.name + " ";
    bool used = false;
    for (const PdfPage& p : pages_) used |= p.content.find(name) != std::string::npos;
    if (!used) continue;
    std::string dict = e.dict;
    if (!e.smask_dict.empty())
      dict += " /SMask " + std::to_string(objs.add(stream_obj(e.smask_dict, e.smask_data))) + " 0 R";
    extra_images.emplace_back(e.name, objs.add(stream_obj(dict, e.data)));
  }
  // Forms with groups and soft masks make MuPDF wrap the page in a group of
  // its own, so a page names them only when its content uses them.
  auto resources_for = [&](const std::string& content, const std::string& own_xobjects = {},
                           const std::string& own_states = {}) {
    // /Im1 and /GS1 are offered to each page without a search, unlike the resources below.
    std::string xobjects = "/Im1 " + std::to_string(image) + " 0 R";
    for (const auto& [name, id] : extra_images)
      if (content.find("/" + name + " ") != std::string::npos) xobjects += " /" + name + " " + std::to_string(id) + " 0 R";
    if (content.find("/Fm1") != std::string::npos) xobjects += " /Fm1 " + std::to_string(form) + " 0 R";
    std::string states = "/GS1 " + std::to_string(gs1) + " 0 R";
    if (content.find("/SM1") != std::string::npos) states += " /SM1 " + std::to_string(sm1) + " 0 R";
    xobjects += own_xobjects;
    states += own_states;
    return "<< /Font << " + fonts + " >> /XObject << " + xobjects +
           " >> /ExtGState << " + states + " >> /Properties << " + layer_properties + " >> >>";
  };
  std::vector<int> page_ids;
  // Page ids are reserved before any page is written, because links may point forward.
  for (size_t i = 0; i < pages_.size(); ++i) page_ids.push_back(objs.reserve());
  std::map<std::string, std::string> named_dests;  // a name tree's leaf is sorted by name
  for (size_t i = 0; i < pages_.size(); ++i) {
    const PdfPage& p = pages_[i];
    std::string own_states, own_xobjects;
    for (const PdfExtGState& g : p.states)
      own_states += " /" + g.name + " " + std::to_string(objs.add("<< /Type /ExtGState " + g.entries + " >>")) + " 0 R";
    // A page's forms get their ids before their bodies are written, so the shared resources can
    // name them and one form can draw another.
    std::vector<int> form_ids;
    for (const PdfForm& f : p.forms) {
      form_ids.push_back(objs.reserve());
      own_xobjects += " /" + f.name + " " + std::to_string(form_ids.back()) + " 0 R";
    }
    for (const PdfImage& im : p.images)
      own_xobjects += " /" + im.name + " " + std::to_string(objs.add(image_obj(im))) + " 0 R";
    // The page and its forms share one resource dictionary, so the search for used names has to
    // cover all of their content.
    std::string all_content = p.content;
    for (const PdfForm& f : p.forms) all_content += " " + f.content;
    const std::string shared = resources_for(all_content, own_xobjects, own_states);
    for (size_t k = 0; k < p.forms.size(); ++k) {
      const PdfForm& f = p.forms[k];
      std::string dict = "/Type /XObject /Subtype /Form /BBox [" + num(f.x0) + " " + num(f.y0) + " " + num(f.x1) + " " +
                         num(f.y1) + "] /Resources " + shared;
      if (f.group) dict += " /Group << /S /Transparency " + *f.group + " >>";
      objs.set(form_ids[k], stream_obj(dict, f.content, compress_));
    }
    int contents = objs.add(stream_obj("", p.content, compress_));
    std::string annots;
    for (const PdfLink& l : p.links) {
      std::string action;
      // A target outside the document is not written as a destination; the link then falls back to
      // its URI.
      if (l.page && *l.page >= 0 && size_t(*l.page) < page_ids.size()) {
        // The default view shows the top left corner of the target page and keeps the zoom: a page
        // 792 high gives "/XYZ 0 792 0".
        const std::string view = l.view.empty() ? "/XYZ 0 " + num(pages_[size_t(*l.page)].height) + " 0" : l.view;
        std::string dest = "[" + std::to_string(page_ids[size_t(*l.page)]) + " 0 R " + view + "]";
        if (l.name.empty()) {
          action = "/Dest " + dest;
        } else {
          action = "/Dest " + pdf_string(l.name);
          // The link holds just the name, and the destination goes into the catalog's name tree. A
          // name used twice keeps its last destination.
          named_dests[l.name] = dest;
        }
      } else {
        action = "/A << /S /URI /URI " + pdf_string(l.uri) + " >>";
      }
      int a = objs.add("<< /Type /Annot /Subtype /Link /Rect [" + num(l.x0) + " " + num(l.y0) + " " +
                       num(l.x1) + " " + num(l.y1) + "] /Border [0 0 0] " + action + " >>");
      annots += std::to_string(a) + " 0 R ";
    }
    std::string body = "<< /Type /Page /Parent " + std::to_string(pages_root) + " 0 R /MediaBox [0 0 " +
                       num(p.width) + " " + num(p.height) + "] /Resources " + shared +
                       " /Contents " + std::to_string(contents) + " 0 R";
    if (!annots.empty()) body += " /Annots [" + annots + "]";
    if (p.page_group) body += " /Group << /S /Transparency /CS /DeviceRGB /I true >>";
    body += " >>";
    objs.set(page_ids[i], body);
  }
  std::string kids;
  for (int id : page_ids) kids += std::to_string(id) + " 0 R ";
  // The page tree is flat: each page is a direct child of the root.
  objs.set(pages_root, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_ids.size()) + " >>");

  // Outline: reserve ids depth-first, then fill in the links between siblings.
  int outline_root = 0;
  if (!outline_.empty()) {
    outline_root = objs.reserve();
    // Shares the id table and the named destinations with build() by reference, so named outline
    // targets end up in the same name tree as those of links.
    struct Builder {
      Objects& objs;
      const std::vector<int>& page_ids;
      const std::vector<PdfPage>& pages;
      std::map<std::string, std::string>& named_dests;
      // Returns first and last ids and the visible count of a sibling list.
      std::pair<int, int> build(const std::vector<PdfOutlineItem>& items, int parent, int& count) {
        std::vector<int> ids;
        // All siblings get their ids before the first one is written, as /Next points to an item
        // that comes later.
        for (size_t i = 0; i < items.size(); ++i) ids.push_back(objs.reserve());
        for (size_t i = 0; i < items.size(); ++i) {
          const PdfOutlineItem& it = items[i];
          ++count;
          std::string body = "<< /Parent " + std::to_string(parent) + " 0 R";
          if (!it.no_title) body += " /Title " + pdf_string(it.title);
          if (i > 0) body += " /Prev " + std::to_string(ids[i - 1]) + " 0 R";
          if (i + 1 < ids.size()) body += " /Next " + std::to_string(ids[i + 1]) + " 0 R";
          // An item with a name goes through a named destination; one without gets a direct one. A
          // page outside the document leaves the item to its URI, or without any target.
          if (it.page && *it.page >= 0 && size_t(*it.page) < page_ids.size() && !it.name.empty()) {
            const std::string view =
                it.view.empty() ? "/XYZ 0 " + num(pages[size_t(*it.page)].height) + " 0" : it.view;
            named_dests[it.name] = "[" + std::to_string(page_ids[size_t(*it.page)]) + " 0 R " + view + "]";
            body += " /A << /S /GoTo /D " + pdf_string(it.name) + " >>";
          } else if (it.page && *it.page >= 0 && size_t(*it.page) < page_ids.size()) {
            body += " /Dest [" + std::to_string(page_ids[size_t(*it.page)]) + " 0 R " +
                    (it.view.empty() ? "/Fit" : it.view) + "]";
          } else if (!it.uri.empty()) {
            body += " /A << /S /URI /URI " + pdf_string(it.uri) + " >>";
          }
          if (!it.children.empty()) {
            // Children are counted separately and have this item as their parent; the recursion
            // returns the ids needed for /First and /Last.
            int sub = 0;
            auto [first, last] = build(it.children, ids[i], sub);
            body += " /First " + std::to_string(first) + " 0 R /Last " + std::to_string(last) +
                    " 0 R /Count " + std::to_string(sub);
          }
          body += " >>";
          objs.set(ids[i], body);
        }
        // `ids` is not empty, because both places that call build() check the list first.
        return {ids.front(), ids.back()};
      }
    } builder{objs, page_ids, pages_, named_dests};
    int count = 0;
    auto [first, last] = builder.build(outline_, outline_root, count);
    objs.set(outline_root, "<< /Type /Outlines /First " + std::to_string(first) + " 0 R /Last " +
                               std::to_string(last) + " 0 R /Count " + std::to_string(count) + " >>");
  }

  std::string cat = "<< /Type /Catalog /Pages " + std::to_string(pages_root) + " 0 R";
  // Ids start at 1, so 0 can stand for a document without an outline.
  if (outline_root) cat += " /Outlines " + std::to_string(outline_root) + " 0 R";
  if (!named_dests.empty()) {
    std::string names;
    // The map iterates in byte order of the raw names, the order in which a reader searches a name
    // tree.
    for (const auto& [name, dest] : named_dests) names += pdf_string(name) + " " + dest + " ";
    cat += " /Names << /Dests << /Names [" + names + "] >> >>";
  }
  if (!layer_ids.empty()) cat += " /OCProperties << /OCGs [" + layer_refs + "] /D << /Order [" + layer_refs + "] >> >>";
  cat += " >>";
  objs.set(catalog, cat);

  // The bytes above 127 in the second line tell other programs to treat the file as binary.
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.bodies.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's number.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs.bodies[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // Entry 0 is the head of the list of free objects, so the table has one entry more than there
  // are objects.
  out += "xref\n0 " + std::to_string(objs.bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    // An entry must be exactly 20 bytes long, so that readers can jump to any of them; the space
    // before the newline is part of that.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.bodies.size() + 1) + " /Root " +
         std::to_string(catalog) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

namespace content {

// Sets the fill colour without saving the graphics state, so it stays in force for whatever
// follows on the page.
std::string fill_rect(double x, double y, double w, double h, double r, double g, double b) {
  return num(r) + " " + num(g) + " " + num(b) + " rg " + num(x) + " " + num(y) + " " + num(w) + " " +
         num(h) + " re f\n";
}

// q and Q keep the colour, width and join from leaking into the content that follows.
std::string stroke_rect(double x, double y, double w, double h, double width) {
  return "q 0 0 0.6 RG " + num(width) + " w 1 j " + num(x) + " " + num(y) + " " + num(w) + " " + num(h) +
         " re S Q\n";
}

// Dashes of 6 with gaps of 3; the round caps extend each dash by half the line width at both ends.
std::string dashed_line(double x0, double y0, double x1, double y1, double width) {
  return "q [6 3] 0 d 1 J " + num(width) + " w " + num(x0) + " " + num(y0) + " m " + num(x1) + " " +
         num(y1) + " l S Q\n";
}

std::string ellipse_path(double cx, double cy, double rx, double ry) {
  // The control points lie 0.5523 of the radius from the quarter points. Four curves run
  // anticlockwise from the right; the path is left unpainted, so the caller appends the operator.
  const double kx = 0.5523 * rx, ky = 0.5523 * ry;
  return num(cx + rx) + " " + num(cy) + " m " + num(cx + rx) + " " + num(cy + ky) + " " + num(cx + kx) + " " +
         num(cy + ry) + " " + num(cx) + " " + num(cy + ry) + " c " + num(cx - kx) + " " + num(cy + ry) + " " +
         num(cx - rx) + " " + num(cy + ky) + " " + num(cx - rx) + " " + num(cy) + " c " + num(cx - rx) + " " +
         num(cy - ky) + " " + num(cx - kx) + " " + num(cy - ry) + " " + num(cx) + " " + num(cy - ry) + " c " +
         num(cx + kx) + " " + num(cy - ry) + " " + num(cx + rx) + " " + num(cy - ky) + " " + num(cx + rx) + " " +
         num(cy) + " c";
}

std::string circle_path(double cx, double cy, double r) { return ellipse_path(cx, cy, r, r); }

std::string curve_fill(double cx, double cy, double r) { return "0.2 0.6 0.2 rg " + circle_path(cx, cy, r) + " f\n"; }

std::string clipped_fill(double x, double y, double w, double h) {
  // "W n" makes the rectangle a clip without painting it. It covers the lower left quarter, so
  // just that part of the full-size fill shows.
  return "q " + num(x) + " " + num(y) + " " + num(w / 2) + " " + num(h / 2) + " re W n 0.8 0.4 0 rg " +
         num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re f Q\n";
}

std::string text(double x, double y, double size, const std::string& ascii) {
  return "BT /F1 " + num(size) + " Tf 0 0 0 rg " + num(x) + " " + num(y) + " Td " + pdf_string(ascii) +
         " Tj ET\n";
}

// `resource` is the name without its slash and must be one that build() defines. The string is
// escaped byte by byte, so it may hold WinAnsi codes too.
std::string font_text(const std::string& resource, double x, double y, double size, const std::string& ascii,
                      double r, double g, double b) {
  return "BT /" + resource + " " + num(size) + " Tf " + num(r) + " " + num(g) + " " + num(b) + " rg " + num(x) + " " +
         num(y) + " Td " + pdf_string(ascii) + " Tj ET\n";
}

std::string type3_text_as_paths(const PdfType3Font& font, double x, double y, double size, const std::string& ascii,
                                double r, double g, double b) {
  // Draws the pieces that write_type3_font would put in the font, placed by hand, so the result
  // can be set against real Type 3 text.
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return "";
  fz_font* base = new_base14_font(ctx, font.base14);
  std::string out;
  // An uncoloured glyph's strokes paint in the text's fill colour too.
  const std::string color = num(r) + " " + num(g) + " " + num(b);
  for (unsigned char c : ascii) {
    // Characters outside 32 to 126 are dropped without moving on, and when the base font is
    // missing the result is empty.
    if (!base || c < 32 || c > 126) continue;
    const Type3Glyph glyph = type3_glyph(ctx, base, c, font.paint == PdfType3Paint::Bitmap);
    const std::string body = type3_body(glyph, font.paint);
    if (!body.empty())
      out += "q " + num(size / 1000) + " 0 0 " + num(size / 1000) + " " + num(x) + " " + num(y) + " cm " +
             (font.paint == PdfType3Paint::Color ? "" : color + " rg " + color + " RG ") + body + "Q\n";
    // Blank glyphs move the position as well; a width of 278 at size 10 adds 2.78.
    x += glyph.width * size / 1000;
  }
  if (base) fz_drop_font(ctx, base);
  fz_drop_context(ctx);
  return out;
}

std::string turned_text(double x, double y, double size, double degrees, const std::string& ascii) {
  // The text matrix is a rotation, anticlockwise as PDF's y axis points up. At 90 degrees num
  // rounds the tiny cosine to 0 and the matrix begins 0 1 -1 0.
  const double a = degrees * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
  return "BT /F1 " + num(size) + " Tf 0 0 0 rg " + num(c) + " " + num(s) + " " + num(-s) + " " + num(c) + " " +
         num(x) + " " + num(y) + " Tm " + pdf_string(ascii) + " Tj ET\n";
}

std::string image(double x, double y, double w, double h) {
  // An image fills the unit square, so the matrix sets its size and its lower left corner.
  return "q " + num(w) + " 0 0 " + num(h) + " " + num(x) + " " + num(y) + " cm /Im1 Do Q\n";
}

std::string named_image(const std::string& name, double x, double y, double w, double h) {
  return "q " + num(w) + " 0 0 " + num(h) + " " + num(x) + " " + num(y) + " cm /" + name + " Do Q\n";
}

// The mask has no colour of its own; its painted samples take the fill colour set here.
std::string stencil(double x, double y, double w, double h, double r, double g, double b) {
  return "q " + num(r) + " " + num(g) + " " + num(b) + " rg " + num(w) + " 0 0 " + num(h) + " " + num(x) + " " +
         num(y) + " cm /ImStencil Do Q\n";
}

std::string transparent_fill(double x, double y, double w, double h) {
  return "q /GS1 gs 0 0 1 rg " + num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re f Q\n";
}

std::string group(double x, double y) {
  return "q /GS1 gs 1 0 0 1 " + num(x) + " " + num(y) + " cm /Fm1 Do Q\n";
}

// `layer` counts from 1, in the order in which the writer's layers were added.
std::string layered_fill(int layer, double x, double y, double w, double h) {
  return "/OC /OC" + std::to_string(layer) + " BDC 0.5 0 0.5 rg " + num(x) + " " + num(y) + " " + num(w) +
         " " + num(h) + " re f EMC\n";
}

std::string soft_masked_fill(double x, double y, double w, double h) {
  return "q /SM1 gs 0 0.5 0.5 rg " + num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re f Q\n";
}

std::string gray_fill(double x, double y, double w, double h, double gray) {
  return num(gray) + " g " + num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re f\n";
}

std::string cmyk_fill(double x, double y, double w, double h) {
  return "0.1 0.7 0.2 0.05 k " + num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re f\n";
}

std::string vector_art(int n, int seed) {
  std::string s;
  // Neighbouring seeds are multiplied far apart, so pages with consecutive seeds do not look
  // alike.
  uint32_t state = uint32_t(seed) * 2654435761u + 1;
  auto next = [&] {
    // A linear congruential step that wraps at 32 bits. The low 8 bits, which repeat soonest, are
    // dropped, leaving a fraction from 0 up to but not including 1.
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1u << 24);
  };
  for (int i = 0; i < n; ++i) {
    double x = 20 + next() * 540, y = 20 + next() * 720, w = 4 + next() * 30, h = 4 + next() * 30;
    // The four shapes take turns, so from four shapes on a page has each kind.
    switch (i % 4) {
      case 0: s += fill_rect(x, y, w, h, next(), next(), next()); break;
      case 1: s += stroke_rect(x, y, w, h, 0.5 + next() * 2); break;
      case 2: s += curve_fill(x, y, w / 2); break;
      default: s += dashed_line(x, y, x + w * 2, y + h, 1); break;
    }
  }
  return s;
}

}  // namespace content

std::string mixed_document(int pages) {
  PdfWriter w;
  for (int i = 0; i < pages; ++i) {
    PdfPage p;
    // Each feature follows its own remainder, so the pages differ in a way that can be predicted.
    // Page index 9 has 12 + 2 * 5 = 22 shapes, an image, a transparent fill and a fill on layer 1
    // + 1 % 2 = 2.
    p.content = content::vector_art(12 + (i % 7) * 5, i);
    p.content += content::text(72, 720, 18, "Page " + std::to_string(i + 1));
    p.content += content::clipped_fill(300, 300, 120, 80);
    if (i % 3 == 0) p.content += content::image(400, 600, 80, 80);
    if (i % 4 == 1) p.content += content::transparent_fill(100, 100, 200, 100);
    if (i % 5 == 2) p.content += content::group(350, 150);
    if (i % 6 == 3) p.content += content::layered_fill(1 + (i / 6) % 2, 50, 400, 80, 80);
    PdfLink link;
    link.x0 = 72, link.y0 = 40, link.x1 = 200, link.y1 = 60;
    // Links alternate between a page, wrapping round at the end, and a URI.
    if (i % 2 == 0) {
      link.page = (i + 1) % pages;
    } else {
      link.uri = "https://example.org/page/" + std::to_string(i);
    }
    p.links.push_back(link);
    w.add_page(std::move(p));
  }
  for (int i = 0; i < pages; i += 10) {
    PdfOutlineItem item;
    item.title = "Chapter " + std::to_string(i / 10 + 1);
    item.page = i;
    // The last page has no page after it, so a chapter that starts there gets no child.
    if (i + 1 < pages) item.children.push_back({"First page after", i + 1, "", false, {}});
    w.add_outline(std::move(item));
  }
  return w.build();
}

std::string vector_manual(int pages, int shapes) {
  PdfWriter w;
  for (int i = 0; i < pages; ++i) {
    PdfPage p;
    // Each page gets its own seed, computed from its index, so its drawing does not depend on how
    // many pages there are.
    p.content = content::vector_art(shapes, i * 31 + 7);
    p.content += content::text(72, 750, 16, "Section " + std::to_string(i + 1));
    for (int line = 0; line < 6; ++line)
      p.content += content::text(72, 120 - line * 14, 10, "The quick brown fox jumps over the lazy dog, line " +
                                                              std::to_string(line + 1) + ".");
    p.content += content::clipped_fill(420, 640, 120, 80);
    // The link area from 745 to 770 lies over the section title at height 750.
    add_manual_page(w, std::move(p), i, pages, 745, 770);
  }
  return finish_manual(w, pages);
}

namespace {

/// Deterministic words, kerns and runs for the typeset manual.
class Typesetter {
 public:
  // The same seed gives the same sequence. Each call that draws a number moves it on, so an added
  // or removed draw changes all the text after it.
  explicit Typesetter(uint32_t seed) : state_(seed * 2654435761u + 1) {}

  // A number from 0 to n - 1; `n` must be greater than 0.
  int below(int n) { return int(next() % uint32_t(n)); }

  std::string word() {
    static const char* const syllables[] = {
        "in",  "ter", "pre", "ta",   "tion", "of",  "the", "page", "con", "tent", "stream", "and", "its",
        "re",  "sour", "ces", "font", "glyph", "wid", "th",  "ker",  "ning", "ma",  "trix",   "text", "line",
        "spa", "ce",  "box", "glue", "pen",  "al",  "ty",  "ver",  "ti",  "cal",  "ho",     "ri",  "zon",
        "mo",  "de",  "par", "a",    "graph", "sec", "chap", "fer", "en",  "ble", "fig",    "ure", "list",
        "em",  "for", "mu",  "la",   "dex",  "wa",  "vo",  "yo",   "Ta",  "We",  "Av",     "To",  "Fo"};
    std::string w;
    const int n = 1 + below(3);
    for (int i = 0; i < n; ++i) w += syllables[below(int(std::size(syllables)))];
    // Some syllables begin with a capital; about half of the words that start with one are made
    // lower case, so that both forms occur.
    if (w[0] >= 'A' && w[0] <= 'Z' && below(2)) w[0] = char(w[0] - 'A' + 'a');
    return w;
  }

  /// The kern a font would carry between two letters, in thousandths of the
  /// size (positive moves the next letter left); 0 for most pairs.
  static int kern(char a, char b) {
    // A hash of the two letters, so a pair has the same kern wherever it appears: "Fo" gives 12611
    // % 97 = 1 and so -28, while "AV" gives 26, above 20, and so 0.
    const unsigned h = (unsigned(uint8_t(a)) * 131u + unsigned(uint8_t(b)) * 31u) % 97u;
    if (std::strchr("AVWTYFPLkvwyfro", a) == nullptr || h > 20) return 0;
    static const int kerns[] = {28, -28, 56, 83, -14, 111, 28};
    return kerns[h % std::size(kerns)];
  }

  /// A word as TJ array elements: strings split where the font kerns.
  static std::string kerned(const std::string& w) {
    // "Fo" becomes (F)-28(o). Nothing is escaped, so the word must not contain parentheses or
    // backslashes; those from word() are letters.
    std::string out = "(";
    for (size_t i = 0; i < w.size(); ++i) {
      if (i > 0)
        if (const int k = kern(w[i - 1], w[i])) out += ")" + std::to_string(k) + "(";
      out.push_back(w[i]);
    }
    return out + ")";
  }

 private:
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  uint32_t state_;
};

// The font names and sizes used inside text blocks. The resources /F8 to /F12 are registered in
// typeset_manual_pages, and the two places must agree.
constexpr const char* kBody = "/F8 9.9626 Tf";
constexpr const char* kBold = "/F9 9.9626 Tf";
constexpr const char* kItalic = "/F10 9.9626 Tf";
constexpr const char* kMono = "/F11 9.9626 Tf";
constexpr const char* kBoldItalic = "/F12 9.9626 Tf";

/// One justified line of body text from inside a BT block: TJ arrays kerned
/// within words, interword glue as one stretched number a line, and short
/// runs wherever a word changes font.
std::string typeset_line(Typesetter& t, int chars) {
  // One gap for the whole line, from -333 to -442 thousandths of the size; negative numbers in a
  // TJ array move the next word to the right.
  const int glue = -(333 + t.below(110));
  std::string out = "[";
  int used = 0;
  bool first = true;
  // Counts each word plus one for its gap and stops at or past `chars`, so a line can run over by
  // part of a word.
  while (used < chars) {
    const std::string w = t.word();
    used += int(w.size()) + 1;
    const int kind = t.below(100);
    // Of 100 values, 7 give italic, 3 monospaced, 2 bold and 1 bold italic. 12 and 13 fall through
    // to null here and are taken by the formula below.
    const char* font = kind < 7    ? kItalic
                       : kind < 10 ? kMono
                       : kind < 12 ? kBold
                       : kind == 14 ? kBoldItalic
                                    : nullptr;
    if (kind >= 12 && kind < 14) {
      // Inline mathematics: an italic letter with a lowered index.
      out += std::string(first ? "" : std::to_string(glue)) + "]TJ " + kItalic + " [(" + char('a' + t.below(26)) +
             ")]TJ /F8 6.9738 Tf -1.494 Ts [(" + std::to_string(t.below(10)) + ")]TJ 0 Ts " + kBody + " [";
      first = false;
      continue;
    }
    if (font) {
      // A change of font cannot happen inside a TJ array, so the array is closed before it and
      // opened again after it.
      out += std::string(first ? "" : std::to_string(glue)) + "]TJ " + font + " [" + Typesetter::kerned(w) + "]TJ " +
             kBody + " [";
      first = false;
      continue;
    }
    if (!first) out += std::to_string(glue);
    out += Typesetter::kerned(w);
    first = false;
  }
  return out + "]TJ\n";
}

/// A filled rule, as TeX draws rules: a thin rectangle.
std::string rule(double x, double y, double w, double h) {
  // Paints with the current fill colour, which typeset_page sets to black at the start.
  return num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re f\n";
}

/// A small round bullet as a path.
std::string bullet(double cx, double cy) { return content::circle_path(cx, cy, 1.8) + " f\n"; }

/// One page of the typeset manual.
std::string typeset_page(Typesetter& t, int page) {
  // A chapter has ten pages, and the page within it gives the section number: index 23 is chapter
  // 3, section 4.
  const int chapter = page / 10 + 1;
  std::string c = "0 g 0 G\n";
  // Running head and its rule.
  c += "BT /F10 8.9664 Tf 72 750 Td [(C)28(H)28(APTER)-333(" + std::to_string(chapter) + ".)-1000" +
       Typesetter::kerned(t.word()) + "-333" + Typesetter::kerned(t.word()) + "]TJ 440 0 Td [(" +
       std::to_string(page + 1) + ")]TJ ET\n";
  c += rule(72, 745.5, 468, 0.398);
  // `y` is the baseline of the next line and moves down as blocks are added.
  double y = 720;
  c += "BT " + std::string(page % 10 == 0 ? "/F9 17.2154 Tf" : "/F9 11.9552 Tf") + " 72 " + num(y) + " Td [(" +
       std::to_string(chapter) + "." + std::to_string(page % 10 + 1) + ")-1000" + Typesetter::kerned(t.word()) +
       "-333" + Typesetter::kerned(t.word()) + "]TJ ET\n";
  y -= 24;
  int line = 0;
  // A budget of lines: 44 of them at 11.955 take about 526 points below 696, which leaves room for
  // the footnote at the bottom.
  const int lines = 44;
  while (line < lines) {
    // Out of ten values, six give a paragraph, two a list, one a formula and one a table.
    const int block = t.below(10);
    if (block < 6) {
      // A paragraph: indented first line, a short last one.
      const int n = std::min(lines - line, 3 + t.below(6));
      c += "BT " + std::string(kBody) + " 86.944 " + num(y) + " Td ";
      for (int i = 0; i < n; ++i) {
        // Td moves from the start of the previous line: the second line goes back by the indent of
        // 14.944 to the margin at 72, and later ones go straight down.
        if (i == 1) c += "-14.944 -11.955 Td ";
        else if (i > 1) c += "0 -11.955 Td ";
        c += typeset_line(t, i + 1 == n ? 20 + t.below(50) : 84);
      }
      c += "ET\n";
      // Td moved the position inside the text block alone, so `y` has to catch up by n lines and a
      // gap of 4.
      y -= 11.955 * n + 4;
      line += n;
    } else if (block < 8) {
      // A list: a bullet path and a short line per item.
      const int n = std::min(lines - line, 2 + t.below(3));
      for (int i = 0; i < n; ++i) {
        // The bullet is a path, and paths may not stand between BT and ET, so each item has a text
        // block of its own.
        c += bullet(82, y + 2.5);
        c += "BT " + std::string(kBody) + " 92 " + num(y) + " Td " + typeset_line(t, 40 + t.below(30)) + "ET\n";
        y -= 11.955;
      }
      line += n;
    } else if (block < 9) {
      // A displayed formula: a fraction bar between small runs.
      c += "BT " + std::string(kItalic) + " 240 " + num(y - 6) + " Td [(" + char('a' + t.below(26)) +
           ")]TJ /F8 9.9626 Tf [-278(=)-278]TJ ET\n";
      c += "BT " + std::string(kItalic) + " 290 " + num(y) + " Td [(" + t.word() + ")]TJ ET\n";
      c += rule(286, y - 3.5, 60, 0.398);
      c += "BT " + std::string(kItalic) + " 292 " + num(y - 13) + " Td [(" + t.word() +
           ")]TJ /F8 6.9738 Tf 3 Ts [(2)]TJ 0 Ts ET\n";
      // The inner parentheses belong to the text; PDF strings allow them unescaped as long as they
      // are balanced.
      c += "BT /F8 9.9626 Tf 500 " + num(y - 6) + " Td [((" + std::to_string(chapter) + "." +
           std::to_string(t.below(40)) + "))]TJ ET\n";
      y -= 30;
      line += 3;
    } else {
      // A ruled table: cells of short runs between rules.
      const int rows = std::min(lines - line, 4 + t.below(3));
      // The top rule's height is kept because `y` moves down with the rows, and the upright rules
      // need both ends.
      const double top = y + 9;
      c += rule(120, top, 372, 0.398);
      for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < 4; ++col)
          c += "BT " + std::string(r == 0 ? kBold : col == 0 ? kMono : kBody) + " " + num(126 + col * 93) + " " +
               num(y) + " Td [" + Typesetter::kerned(t.word()) + "]TJ ET\n";
        if (r == 0) c += rule(120, y - 3.5, 372, 0.398);
        y -= 11.955;
      }
      c += rule(120, y + 8.5, 372, 0.398);
      // Five upright rules bound four columns of 93, which make up the 372 of the horizontal ones.
      // With 4 rows they are 4 * 11.955 + 0.5 = 48.32 high.
      for (int col = 0; col <= 4; ++col) c += rule(120 + col * 93, y + 8.5, 0.398, top - y - 8.5);
      y -= 6;
      // The table's rules and gap are charged as one line more than its rows.
      line += rows + 1;
    }
  }
  // A footnote under its short rule, and the page number.
  c += rule(72, 86, 144, 0.398);
  c += "BT /F8 7.9701 Tf 72 76 Td [(" + std::to_string(page % 9 + 1) + ")-500]TJ " + typeset_line(t, 80) + "ET\n";
  c += "BT /F8 9.9626 Tf 303 48 Td [(" + std::to_string(page + 1) + ")]TJ ET\n";
  return c;
}

/// The typeset manual's fonts and pages, without an outline.
void typeset_manual_pages(PdfWriter& w, int pages, int seed) {
  const char* const fonts[][2] = {{"F8", "Times-Roman"}, {"F9", "Times-Bold"},       {"F10", "Times-Italic"},
                                  {"F11", "Courier"},    {"F12", "Times-BoldItalic"}, {"F13", "Helvetica-Bold"}};
  for (const auto& f : fonts) w.add_font({f[0], f[1]});
  // One generator runs through all the pages, so a page's text depends on the seed and the pages
  // before it, but not on how many follow.
  Typesetter t{uint32_t(seed)};
  for (int i = 0; i < pages; ++i) {
    PdfPage p;
    // Gives the page a transparency group of its own, which build() writes into the page
    // dictionary.
    p.page_group = true;
    p.content = typeset_page(t, i);
    // Every tenth page opens its chapter in the sans-serif face of the titles.
    if (i % 10 == 0)
      p.content += "BT /F13 20.6625 Tf 72 762 Td [(Chapter)-333(" +
                   std::to_string(i / 10 + 1) + ")]TJ ET\n";
    add_manual_page(w, std::move(p), i, pages, 716, 732);
  }
}

}  // namespace

std::string typeset_manual(int pages, int seed) {
  PdfWriter w;
  typeset_manual_pages(w, pages, seed);
  return finish_manual(w, pages);
}

std::string outlined_manual(int pages, int entries, int seed) {
  PdfWriter w;
  typeset_manual_pages(w, pages, seed);
  // Entry k goes to page k * pages / entries; a chapter starts on every
  // tenth page and takes the first entry there, then every fourth entry is
  // a section and the rest its subsections.
  std::vector<PdfOutlineItem> chapters;
  int chapter = 0, section = 0, subsection = 0, last_chapter_page = -1;
  for (int k = 0; k < entries; ++k) {
    // Multiplied in 64 bits so that a large product does not overflow. With 20 pages and 8
    // entries, entry 5 goes to page 5 * 20 / 8 = 12.
    const int page = pages > 0 ? int(int64_t(k) * pages / entries) : 0;
    PdfOutlineItem item;
    item.page = page;
    // A new chapter starts when the entry's page is in another block of ten than the last
    // chapter's. With 20 pages and 8 entries, entries 0 and 4 open chapters and the three after
    // each become x.1, x.1.1 and x.1.2.
    if (chapters.empty() || page / 10 != last_chapter_page / 10) {
      last_chapter_page = page;
      ++chapter, section = 0, subsection = 0;
      item.title = "Chapter " + std::to_string(chapter);
      item.name = "chapter." + std::to_string(chapter);
      chapters.push_back(std::move(item));
    } else if (section == 0 || k % 4 == 0) {
      ++section, subsection = 0;
      item.title = std::to_string(chapter) + "." + std::to_string(section) + " Section on page " +
                   std::to_string(page + 1);
      item.name = "section." + std::to_string(chapter) + "." + std::to_string(section);
      // The names are built from the counters and so differ from each other, as named destinations
      // require.
      chapters.back().children.push_back(std::move(item));
    } else {
      ++subsection;
      const std::string number =
          std::to_string(chapter) + "." + std::to_string(section) + "." + std::to_string(subsection);
      item.title = number + " Subsection on page " + std::to_string(page + 1);
      item.name = "subsection." + number;
      chapters.back().children.back().children.push_back(std::move(item));
    }
  }
  for (PdfOutlineItem& c : chapters) w.add_outline(std::move(c));
  return w.build();
}

std::string winansi(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    int rune = 0;
    // fz_chartorune returns how many bytes it read, so a character of two bytes, such as é,
    // becomes one byte of output.
    i += size_t(fz_chartorune(&rune, utf8.c_str() + i));
    const int code = fz_windows_1252_from_unicode(rune);
    // Characters without a WinAnsi code become "?", which keeps one output byte for each
    // character.
    out.push_back(code > 0 && code < 256 ? char(code) : '?');
  }
  return out;
}

std::string pdf_literal(const std::string& bytes) { return pdf_string(bytes); }

std::string pdf_number(double v) { return num(v); }

double standard_text_width(const std::string& base14, const std::string& text) {
  // One table of advances per font, by WinAnsi code, read once from MuPDF's copy.
  static std::mutex mutex;
  static std::map<std::string, std::array<double, 256>> tables;
  // Held for the whole call, because another thread could be adding a table to the shared map.
  std::lock_guard guard(mutex);
  auto it = tables.find(base14);
  if (it == tables.end()) {
    // Codes that are not filled in keep width 0. A font that MuPDF does not know gets a table of
    // zeros, which is cached like the others.
    std::array<double, 256> widths{};
    if (fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
      if (fz_font* font = new_base14_font(ctx, base14)) {
        fz_try(ctx) {
          for (int c = 32; c < 256; ++c)
            if (const int u = fz_unicode_from_windows_1252[c])
              widths[size_t(c)] = fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, u), 0);
        }
        fz_always(ctx) { fz_drop_font(ctx, font); }
        fz_catch(ctx) {}
      }
      fz_drop_context(ctx);
    }
    it = tables.emplace(base14, widths).first;
  }
  double w = 0;
  // Advances are for size 1, so the caller multiplies by the font size: a sum of 0.5 at size 12 is
  // 6 points. Kerning is not included.
  for (unsigned char c : winansi(text)) w += it->second[c];
  return w;
}

// One font for each way of painting a glyph; type3_document and other users pick them by the names
// T1 to T4.
std::vector<PdfType3Font> type3_fonts() {
  return {{"T1", "Helvetica", PdfType3Paint::Fill},
          {"T2", "Helvetica-Bold", PdfType3Paint::Stroke},
          {"T3", "Times-Bold", PdfType3Paint::Color},
          {"T4", "Times-Roman", PdfType3Paint::Bitmap}};
}

void add_type3_fonts(PdfWriter& w) {
  for (PdfType3Font& f : type3_fonts()) w.add_type3_font(std::move(f));
}

std::string stroked_text_page(int lines, int render_mode) {
  PdfPage p;
  // Grows past the usual height when needed: 100 lines give 1472. The last baseline is then 50
  // above the bottom.
  p.height = std::max(792.0, 14.0 * lines + 72);
  std::string& c = p.content;
  c = "0 0 0 RG 0.5 w\n";
  for (int i = 0; i < lines; ++i) {
    // The render mode is set before the text is shown; mode 1, for example, strokes the outlines
    // with the colour and width set above.
    c += "BT " + std::to_string(render_mode) + " Tr /F1 12 Tf 36 " + num(p.height - 36 - 14.0 * i) + " Td " +
         pdf_string("Stroked text, line " + std::to_string(i + 1) + ": the quick brown fox jumps over the lazy dog") +
         " Tj ET\n";
  }
  PdfWriter w;
  w.add_page(std::move(p));
  return w.build();
}

std::string type3_document(int pages) {
  PdfWriter w;
  add_type3_fonts(w);
  using content::font_text;
  std::string c = font_text("T1", 170, 750, 16, "Frequency response of the filter");
  // The axes, their ticks and tick numbers, as a plotting program lays them out.
  const double x0 = 90, y0 = 470, x1 = 560, y1 = 730;
  // This q is closed by the Q after the curve, so the line width and colours end with the plot.
  c += "q 0.8 w 0 G " + num(x0) + " " + num(y0) + " " + num(x1 - x0) + " " + num(y1 - y0) + " re S\n";
  for (int i = 0; i <= 10; ++i) {
    const double x = x0 + (x1 - x0) * i / 10;
    c += num(x) + " " + num(y0) + " m " + num(x) + " " + num(y0 - 4) + " l S\n";
  }
  for (int i = 0; i <= 6; ++i) {
    const double y = y0 + (y1 - y0) * i / 6;
    c += num(x0) + " " + num(y) + " m " + num(x0 - 4) + " " + num(y) + " l S\n";
  }
  // The measured curve.
  c += "1.5 w 0.12 0.47 0.71 RG " + num(x0) + " " + num(y1 - 20) + " m";
  for (int i = 1; i <= 47; ++i) {
    // The curve falls along 3t² - 2t³ from 710 to 490, staying 20 inside the frame at both ends,
    // in 47 straight pieces.
    const double t = i / 47.0;
    c.append(" ").append(num(x0 + (x1 - x0) * t)).append(" ");
    c.append(num(y1 - 20 - (y1 - y0 - 40) * t * t * (3 - 2 * t))).append(" l");
  }
  c += " S Q\n";
  for (int i = 0; i <= 10; ++i) {
    char label[16];
    std::snprintf(label, sizeof label, "%.1f", i * 0.5);
    c += font_text("T1", x0 + (x1 - x0) * i / 10 - 6, y0 - 14, 8, label);
  }
  for (int i = 0; i <= 6; ++i)
    c += font_text("T1", x0 - 26, y0 + (y1 - y0) * i / 6 - 3, 8, std::to_string(-60 + 10 * i));
  c += font_text("T1", 280, y0 - 30, 10, "Frequency (kHz)");
  // The matrix turns the label by 90 degrees. It is written by hand and not through font_text, so
  // its parentheses are escaped here.
  c += "BT /T1 10 Tf 0 0 0 rg 0 1 -1 0 " + num(x0 - 34) + " 560 Tm (Gain \\(dB\\)) Tj ET\n";
  c += "q 0.5 w 0.5 G 430 690 120 32 re S Q\n";
  c += font_text("T1", 440, 708, 8, "measured", 0.12, 0.47, 0.71);
  c += font_text("T1", 440, 696, 8, "model fit, second order");
  // Lines of each font, every glyph of them many times over.
  const char* const lines[] = {"The quick brown fox jumps over the lazy dog; 0123456789.",
                               "Pack my box with five dozen liquor jugs (3 + 4 = 7).",
                               "Sphinx of black quartz, judge my vow!"};
  // The blocks run down from 410: twelve lines end at 278, the larger fonts start at 254 and 188,
  // and the last line stands at 106, clear of the page number at 40.
  double y = 410;
  for (int i = 0; i < 12; ++i, y -= 12) c += font_text("T1", 60, y, 9, lines[i % 3]);
  y -= 12;
  for (int i = 0; i < 3; ++i, y -= 22) c += font_text("T2", 60, y, 18, lines[i % 3], 0.7, 0.1, 0.1);
  for (int i = 0; i < 3; ++i, y -= 22) c += font_text("T3", 60, y, 18, lines[i % 3], 0, 0.6, 0);
  for (int i = 0; i < 2; ++i, y -= 16) c += font_text("T4", 60, y, 12, lines[i % 3]);
  for (int i = 0; i < pages; ++i) {
    PdfPage p;
    // The pages differ in their number alone; the rest of the content is built once and copied.
    p.content = c + font_text("T1", 540, 40, 9, std::to_string(i + 1));
    w.add_page(std::move(p));
  }
  return w.build();
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode matters: translated line ends would shift the bytes and break the offsets in the
  // cross-reference table.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(f);
}

namespace {
// Only trivially destructible locals live in this function: MuPDF's error jump
// may leave it.
size_t save_encrypted(const char* data, size_t size, const char* upw, const char* opw, unsigned char** out) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return 0;
  fz_stream* volatile stm = nullptr;
  pdf_document* volatile doc = nullptr;
  fz_buffer* volatile buf = nullptr;
  fz_output* volatile outp = nullptr;
  size_t len = 0;
  fz_try(ctx) {
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(data), size);
    doc = pdf_open_document_with_stream(ctx, stm);
    // The initial size is a guess at the result; the buffer grows when more is needed.
    buf = fz_new_buffer(ctx, size + 1024);
    outp = fz_new_output_with_buffer(ctx, buf);
    pdf_write_options opts = pdf_default_write_options;
    opts.do_encrypt = PDF_ENCRYPT_RC4_128;
    opts.permissions = -4;
    // The options hold passwords in fixed arrays, so a longer one is cut to fit and still ends
    // with a zero.
    std::snprintf(opts.upwd_utf8, sizeof opts.upwd_utf8, "%s", upw);
    std::snprintf(opts.opwd_utf8, sizeof opts.opwd_utf8, "%s", opw);
    pdf_write_document(ctx, doc, outp, &opts);
    // Closing writes out what is still pending, so it must come before the buffer is read.
    fz_close_output(ctx, outp);
    unsigned char* p = nullptr;
    // The storage belongs to the buffer, which fz_always drops, so the bytes are copied into
    // memory that the caller releases with free().
    len = fz_buffer_storage(ctx, buf, &p);
    *out = static_cast<unsigned char*>(std::malloc(len));
    std::memcpy(*out, p, len);
  }
  fz_always(ctx) {
    // Dropped in reverse order of use: the output writes into the buffer, and the document reads
    // from the stream.
    fz_drop_output(ctx, outp);
    fz_drop_buffer(ctx, buf);
    pdf_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) { len = 0; }
  fz_drop_context(ctx);
  return len;
}
// Trivially destructible locals only, as above.
bool render(const char* data, size_t size, int page_no, float scale, PageRaster* out) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return false;
  fz_stream* volatile stm = nullptr;
  fz_document* volatile doc = nullptr;
  fz_pixmap* volatile pix = nullptr;
  volatile bool ok = false;
  fz_try(ctx) {
    // Without registered handlers the context would not recognise any document type.
    fz_register_document_handlers(ctx);
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(data), size);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    // A scale of 1 makes one pixel of one point, so a page of 612 by 792 gives that many pixels.
    // The final 0 asks for no alpha, hence three bytes a pixel.
    pix = fz_new_pixmap_from_page_number(ctx, doc, page_no, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
    out->width = fz_pixmap_width(ctx, pix);
    out->height = fz_pixmap_height(ctx, pix);
    const unsigned char* samples = fz_pixmap_samples(ctx, pix);
    int stride = fz_pixmap_stride(ctx, pix);
    out->rgb.resize(size_t(out->width) * size_t(out->height) * 3);
    // The pixmap's rows may be padded, while `rgb` is packed, so each row is copied by itself.
    for (int y = 0; y < out->height; ++y)
      std::memcpy(out->rgb.data() + size_t(y) * size_t(out->width) * 3, samples + size_t(y) * size_t(stride),
                  size_t(out->width) * 3);
    ok = true;
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pix);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) { ok = false; }
  fz_drop_context(ctx);
  return ok;
}

}  // namespace

PageRaster render_with_mupdf(const std::string& pdf, int page, float scale) {
  PageRaster r;
  // A failure may leave `r` partly filled, so a fresh raster is returned in its place.
  if (!render(pdf.data(), pdf.size(), page, scale, &r)) return PageRaster{};
  return r;
}

std::string encrypt_pdf(const std::string& pdf, const std::string& user_password,
                        const std::string& owner_password) {
  unsigned char* out = nullptr;
  size_t len = save_encrypted(pdf.data(), pdf.size(), user_password.c_str(), owner_password.c_str(), &out);
  // On failure the length is 0 and the result is an empty string.
  std::string result(reinterpret_cast<char*>(out), len);
  std::free(out);
  return result;
}

}  // namespace kd_testing
