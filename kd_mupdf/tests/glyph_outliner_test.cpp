#include "kd_mupdf/glyph_outliner.hpp"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"

using namespace kd_mupdf;

namespace {

/// One step of a path as fz_walk_path hands it over, its numbers by their bits.
struct Step {
  char op = 0;
  std::array<uint32_t, 6> bits{};
  bool operator==(const Step&) const = default;
};
using Steps = std::vector<Step>;

void push(void* arg, char op, std::initializer_list<float> v) {
  Step s;
  s.op = op;
  size_t i = 0;
  for (float x : v) s.bits[i++] = std::bit_cast<uint32_t>(x);
  static_cast<Steps*>(arg)->push_back(s);
}

// Every callback is given, so that no command reaches us converted.
const fz_path_walker& step_walker() {
  static const fz_path_walker w = [] {
    fz_path_walker v{};
    v.moveto = [](fz_context*, void* a, float x, float y) { push(a, 'M', {x, y}); };
    v.lineto = [](fz_context*, void* a, float x, float y) { push(a, 'L', {x, y}); };
    v.curveto = [](fz_context*, void* a, float x1, float y1, float x2, float y2, float x3, float y3) {
      push(a, 'C', {x1, y1, x2, y2, x3, y3});
    };
    v.closepath = [](fz_context*, void* a) { push(a, 'Z', {}); };
    v.quadto = [](fz_context*, void* a, float x1, float y1, float x2, float y2) { push(a, 'Q', {x1, y1, x2, y2}); };
    v.curvetov = [](fz_context*, void* a, float x2, float y2, float x3, float y3) { push(a, 'V', {x2, y2, x3, y3}); };
    v.curvetoy = [](fz_context*, void* a, float x1, float y1, float x3, float y3) { push(a, 'Y', {x1, y1, x3, y3}); };
    v.rectto = [](fz_context*, void* a, float x1, float y1, float x2, float y2) { push(a, 'R', {x1, y1, x2, y2}); };
    return v;
  }();
  return w;
}

/// The steps of a path, or "null" as a single step for a null path.
Steps steps_of(fz_path* path) {
  Steps out;
  if (!path) return {Step{'0', {}}};
  ErrorSlot slot;
  try_walk_path(thread_context(), path, &step_walker(), &out, slot.out());
  EXPECT_FALSE(slot.take().has_value());
  fz_drop_path(thread_context(), path);
  return out;
}

Steps mupdf_steps(fz_font* font, int gid) {
  ErrorSlot slot;
  fz_path* path = try_outline_glyph(thread_context(), font, gid, &fz_identity, slot.out());
  EXPECT_FALSE(slot.take().has_value());
  return steps_of(path);
}

/// The outliner's steps, or none when it declines the font.
std::optional<Steps> free_steps(GlyphOutliner& outliner, fz_font* font, int gid) {
  auto got = outliner.outline(thread_context(), font, gid);
  if (!got) return std::nullopt;
  EXPECT_FALSE(got->error.has_value());
  return steps_of(got->path);
}

int glyph_count(fz_font* font) { return int(static_cast<FT_Face>(font->ft_face)->num_glyphs); }

struct Comparison {
  int glyphs = 0;     // compared
  int drawn = 0;      // with more than the origin's move and the close
  int different = 0;
};

/// Every `stride`-th glyph of the font, and two past its last, compared step
/// for step; the first differences are reported.
Comparison compare_glyphs(GlyphOutliner& outliner, fz_font* font, int stride = 1) {
  Comparison c;
  const int n = glyph_count(font);
  for (int gid = 0; gid < n + 2; gid += (gid + stride < n ? stride : 1)) {
    const Steps want = mupdf_steps(font, gid);
    const std::optional<Steps> got = free_steps(outliner, font, gid);
    if (!got) {
      ADD_FAILURE() << font->name << ": declined";
      return c;
    }
    ++c.glyphs;
    if (want.size() > 2) ++c.drawn;
    if (*got != want && ++c.different <= 3)
      ADD_FAILURE() << font->name << " glyph " << gid << ": " << got->size() << " steps, MuPDF's " << want.size();
  }
  return c;
}

/// A device that keeps every font its text uses.
struct FontDevice {
  fz_device super;
  std::vector<fz_font*>* fonts;
};

void keep_fonts(fz_context* ctx, fz_device* dev, const fz_text* text) {
  auto* fonts = reinterpret_cast<FontDevice*>(dev)->fonts;
  for (const fz_text_span* s = text->head; s; s = s->next)
    if (std::find(fonts->begin(), fonts->end(), s->font) == fonts->end()) fonts->push_back(fz_keep_font(ctx, s->font));
}

// MuPDF's jumps cross only trivially destructible locals here.
bool collect_fonts(const std::string& pdf, std::vector<fz_font*>* fonts) {
  fz_context* ctx = thread_context();
  fz_stream* volatile stm = nullptr;
  fz_document* volatile doc = nullptr;
  fz_page* volatile page = nullptr;
  fz_device* volatile dev = nullptr;
  volatile bool ok = false;
  fz_try(ctx) {
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    for (int i = 0; i < fz_count_pages(ctx, doc); ++i) {
      page = fz_load_page(ctx, doc, i);
      FontDevice* d = fz_new_derived_device(ctx, FontDevice);
      dev = &d->super;
      d->fonts = fonts;
      d->super.fill_text = [](fz_context* c, fz_device* v, const fz_text* t, fz_matrix, fz_colorspace*, const float*,
                              float, fz_color_params) { keep_fonts(c, v, t); };
      d->super.clip_text = [](fz_context* c, fz_device* v, const fz_text* t, fz_matrix, fz_rect) { keep_fonts(c, v, t); };
      d->super.ignore_text = [](fz_context* c, fz_device* v, const fz_text* t, fz_matrix) { keep_fonts(c, v, t); };
      fz_run_page(ctx, page, dev, fz_identity, nullptr);
      fz_close_device(ctx, dev);
      fz_drop_device(ctx, dev);
      dev = nullptr;
      fz_drop_page(ctx, page);
      page = nullptr;
    }
    ok = true;
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) { ok = false; }
  return ok;
}

const char* const kBase14[] = {"Courier",     "Courier-Oblique", "Courier-Bold",         "Courier-BoldOblique",
                               "Helvetica",   "Helvetica-Oblique", "Helvetica-Bold",     "Helvetica-BoldOblique",
                               "Times-Roman", "Times-Italic",    "Times-Bold",           "Times-BoldItalic",
                               "Symbol",      "ZapfDingbats"};

/// A page of text in every standard 14 font, as readers' own copies, and in
/// four of them embedded as compact Type 1 programs.
std::string standard_and_embedded_document() {
  kd_testing::PdfWriter w;
  std::string content;
  double y = 760;
  for (size_t i = 0; i < std::size(kBase14); ++i, y -= 20) {
    const std::string name = "S" + std::to_string(i + 1);
    w.add_standard_font(name, kBase14[i]);
    content += kd_testing::content::font_text(name, 40, y, 12, "Glyphs 0123 &*@");
  }
  const char* const embedded[] = {"Times-Roman", "Helvetica-Bold", "Courier-Oblique", "Symbol"};
  for (size_t i = 0; i < std::size(embedded); ++i, y -= 20) {
    const std::string name = "E" + std::to_string(i + 1);
    w.add_font({name, embedded[i]});
    content += kd_testing::content::font_text(name, 40, y, 12, "Embedded glyphs");
  }
  w.add_page({612, 792, content, {}});
  return w.build();
}

/// Its own instance of built-in font data, free to be given synthetic flags.
fz_font* font_from_memory(const unsigned char* data, int len, int index) {
  fz_context* ctx = thread_context();
  fz_font* volatile font = nullptr;
  fz_try(ctx) { font = fz_new_font_from_memory(ctx, nullptr, data, len, index, 0); }
  fz_catch(ctx) { font = nullptr; }
  return font;
}

fz_font* builtin_base14(const char* name) {
  int len = 0;
  const unsigned char* data = fz_lookup_base14_font(thread_context(), name, &len);
  return data ? font_from_memory(data, len, 0) : nullptr;
}

}  // namespace

TEST(GlyphOutliner, EveryGlyphOfADocumentsStandardAndEmbeddedFontsIsMuPdfsPath) {
  std::vector<fz_font*> fonts;
  ASSERT_TRUE(collect_fonts(standard_and_embedded_document(), &fonts));
  // Helvetica of the writer's shared resources is not drawn; ours are.
  ASSERT_EQ(fonts.size(), std::size(kBase14) + 4);
  GlyphOutliner outliner;
  for (fz_font* font : fonts) {
    SCOPED_TRACE(font->name);
    EXPECT_TRUE(outliner.handles(font));
    const Comparison c = compare_glyphs(outliner, font);
    EXPECT_EQ(c.different, 0);
    EXPECT_GT(c.drawn, 0);
    EXPECT_EQ(c.glyphs, glyph_count(font) + 2);
    fz_drop_font(thread_context(), font);
  }
}

TEST(GlyphOutliner, BuiltInTrueTypeAndCollectionFontsGiveMuPdfsPaths) {
  fz_context* ctx = thread_context();
  struct Case {
    const char* what;
    const unsigned char* data;
    int len;
    int index;
    int stride;  // the collection has tens of thousands of glyphs
  };
  std::vector<Case> cases;
  int len = 0, index = 0;
  if (const unsigned char* d = fz_lookup_noto_emoji_font(ctx, &len)) cases.push_back({"TrueType emoji", d, len, 0, 1});
  if (const unsigned char* d = fz_lookup_noto_symbol2_font(ctx, &len))
    cases.push_back({"OpenType symbols", d, len, 0, 1});
  if (const unsigned char* d = fz_lookup_cjk_font(ctx, FZ_ADOBE_KOREA, &len, &index))
    cases.push_back({"CJK collection", d, len, index, 37});
  ASSERT_FALSE(cases.empty());
  GlyphOutliner outliner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fz_font* font = font_from_memory(c.data, c.len, c.index);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(static_cast<FT_Face>(font->ft_face)->face_index, c.index);
    const Comparison r = compare_glyphs(outliner, font, c.stride);
    EXPECT_EQ(r.different, 0);
    EXPECT_GT(r.drawn, 0);
    fz_drop_font(ctx, font);
  }
}

TEST(GlyphOutliner, SyntheticBoldSlantAndStretchAreMuPdfs) {
  fz_context* ctx = thread_context();
  struct Case {
    const char* what;
    bool bold, italic, stretch;
  };
  const Case cases[] = {{"bold", true, false, false},
                        {"italic", false, true, false},
                        {"stretched", false, false, true},
                        {"all three", true, true, true}};
  GlyphOutliner outliner;
  for (const char* base : {"Times-Roman", "Helvetica-Bold"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(base) + ", " + c.what);
      fz_font* font = builtin_base14(base);
      ASSERT_NE(font, nullptr);
      fz_font_flags_t* flags = fz_font_flags(font);
      flags->fake_bold = c.bold;
      flags->fake_italic = c.italic;
      flags->ft_stretch = c.stretch;
      if (c.stretch) {
        // Widths as a document names them for a substitute: some wider, some
        // narrower, some unknown (the default), the last glyphs beyond the table.
        font->width_count = glyph_count(font) - 5;
        font->width_table = static_cast<short*>(fz_malloc(ctx, sizeof(short) * size_t(font->width_count)));
        font->width_default = 500;
        for (int g = 0; g < font->width_count; ++g) font->width_table[g] = short(g % 7 == 0 ? 0 : 300 + (g * 37) % 700);
      }
      const Comparison r = compare_glyphs(outliner, font);
      EXPECT_EQ(r.different, 0);
      EXPECT_GT(r.drawn, 0);
      fz_drop_font(ctx, font);
    }
  }
}

TEST(GlyphOutliner, DeclinesType3FontsAndNegativeGlyphs) {
  std::vector<fz_font*> fonts;
  ASSERT_TRUE(collect_fonts(kd_testing::type3_document(), &fonts));
  ASSERT_FALSE(fonts.empty());
  GlyphOutliner outliner;
  for (fz_font* font : fonts) {
    SCOPED_TRACE(font->name);
    EXPECT_FALSE(outliner.handles(font));
    EXPECT_FALSE(outliner.outline(thread_context(), font, 65).has_value());
    fz_drop_font(thread_context(), font);
  }
  fz_font* times = builtin_base14("Times-Roman");
  ASSERT_NE(times, nullptr);
  EXPECT_TRUE(outliner.handles(times));
  EXPECT_FALSE(outliner.outline(thread_context(), times, -1).has_value());
  EXPECT_EQ(outliner.faces_made(), 0u);
  fz_drop_font(thread_context(), times);
}

TEST(GlyphOutliner, ThreadsOutlineAtOnceWhileFontsLoadUnderMuPdfsLock) {
  fz_context* ctx = thread_context();
  std::vector<fz_font*> fonts;
  for (const char* name : {"Times-Roman", "Helvetica", "Courier-Bold", "Symbol"}) fonts.push_back(builtin_base14(name));
  for (fz_font* f : fonts) ASSERT_NE(f, nullptr);
  fz_font_flags(fonts[1])->fake_bold = 1;
  // What MuPDF gives, one thread alone.
  std::vector<std::vector<Steps>> want(fonts.size());
  for (size_t f = 0; f < fonts.size(); ++f)
    for (int g = 0; g < glyph_count(fonts[f]); ++g) want[f].push_back(mupdf_steps(fonts[f], g));

  // One face a font (threads wait their turn), and the usual few.
  for (const size_t faces : {size_t(1), GlyphOutliner::kFacesPerFont}) {
    SCOPED_TRACE(faces);
    GlyphOutliner outliner(faces);
    constexpr int kThreads = 4;
    std::atomic<int> running{kThreads}, different{0}, loads{0};
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread goes through the fonts in its own order, so that several
        // outline one font at a time and faces are shared out and reused.
        for (size_t k = 0; k < fonts.size(); ++k) {
          const size_t f = (k + size_t(t)) % fonts.size();
          for (int g = 0; g < glyph_count(fonts[f]); ++g) {
            const std::optional<Steps> got = free_steps(outliner, fonts[f], g);
            if (!got || *got != want[f][size_t(g)]) different.fetch_add(1);
          }
        }
        running.fetch_sub(1);
      });
    }
    // Loads fonts and outlines through MuPDF, taking its FreeType lock, until
    // the outlining threads are done.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      int len = 0;
      const unsigned char* data = fz_lookup_base14_font(thread_context(), "Times-Italic", &len);
      while (running.load() > 0) {
        fz_font* font = font_from_memory(data, len, 0);
        if (!font) break;
        (void)mupdf_steps(font, 36);
        fz_drop_font(thread_context(), font);
        loads.fetch_add(1);
      }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(different.load(), 0);
    EXPECT_GT(loads.load(), 0);
    // Faces go back for reuse: no font has more open than allowed.
    EXPECT_GE(outliner.faces_made(), fonts.size());
    EXPECT_LE(outliner.faces_made(), fonts.size() * faces);
  }
  for (fz_font* f : fonts) fz_drop_font(ctx, f);
}

TEST(GlyphOutliner, FacesClosedForRoomAreOpenedAgainAndGiveTheSamePaths) {
  fz_font* a = builtin_base14("Times-Roman");
  fz_font* b = builtin_base14("Courier");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Room for one idle face: each change of font closes the other's.
  GlyphOutliner outliner(1, 1);
  int outlines = 0;
  for (int g = 30; g < 40; ++g) {
    for (fz_font* font : {a, b}) {
      SCOPED_TRACE(std::string(font->name) + " glyph " + std::to_string(g));
      const std::optional<Steps> got = free_steps(outliner, font, g);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, mupdf_steps(font, g));
      ++outlines;
      EXPECT_EQ(outliner.faces_made(), size_t(outlines));
    }
  }
  // Twice the same font reuses its face.
  (void)free_steps(outliner, b, 50);
  EXPECT_EQ(outliner.faces_made(), size_t(outlines));
  fz_drop_font(thread_context(), a);
  fz_drop_font(thread_context(), b);
}
