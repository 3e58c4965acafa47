// The sample document as MuPDF reads it: small, seven pages each headed by
// what it shows, justified lines that end at the right margin, the links,
// outline, layer and photograph its pages describe; and the copy bundled in
// samples/ is what the generator writes today.
#include <gtest/gtest.h>

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kd_testing/pdf_writer.hpp"

namespace {

struct Line {
  std::string text;
  fz_rect box;
};
struct Link {
  fz_rect rect;
  std::string uri;
  bool external = false;
  int page = -1;  // internal links: the 0-based target
};
struct Entry {
  std::string title, uri;
  int page = -1;
  std::vector<Entry> children;
};
struct Photo {
  std::string filter;
  int width = 0, height = 0;
};
/// What a reader finds in a document.
struct Facts {
  bool opened = false;
  std::vector<std::vector<Line>> lines;  // per page
  std::vector<std::vector<Link>> links;  // per page
  std::vector<Entry> outline;
  std::vector<std::string> layers;
  Photo photo;  // page 3's /Photo
};

void read_outline(fz_context* ctx, fz_document* doc, fz_outline* o, std::vector<Entry>& out) {
  for (; o; o = o->next) {
    Entry e{o->title ? o->title : "", o->uri ? o->uri : "", fz_page_number_from_location(ctx, doc, o->page), {}};
    read_outline(ctx, doc, o->down, e.children);
    out.push_back(std::move(e));
  }
}

// Only trivially destructible locals: MuPDF's error jump may leave it.
void read_facts(const std::string& pdf, Facts* facts) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  ASSERT_NE(ctx, nullptr);
  fz_stream* volatile stm = nullptr;
  fz_document* volatile doc = nullptr;
  fz_page* volatile page = nullptr;
  fz_stext_page* volatile text = nullptr;
  fz_link* volatile links = nullptr;
  fz_outline* volatile outline = nullptr;
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    const int pages = fz_count_pages(ctx, doc);
    for (int p = 0; p < pages; ++p) {
      page = fz_load_page(ctx, doc, p);
      text = fz_new_stext_page_from_page(ctx, page, nullptr);
      facts->lines.emplace_back();
      for (fz_stext_block* b = text->first_block; b; b = b->next) {
        if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
          Line line{"", l->bbox};
          for (fz_stext_char* c = l->first_char; c; c = c->next) {
            char utf8[8];
            line.text.append(utf8, size_t(fz_runetochar(utf8, c->c)));
          }
          facts->lines.back().push_back(line);
        }
      }
      fz_drop_stext_page(ctx, text);
      text = nullptr;
      links = fz_load_links(ctx, page);
      facts->links.emplace_back();
      for (fz_link* l = links; l; l = l->next) {
        Link link{l->rect, l->uri ? l->uri : "", l->uri && fz_is_external_link(ctx, l->uri), -1};
        if (!link.external) link.page = fz_page_number_from_location(ctx, doc, fz_resolve_link(ctx, doc, l->uri, nullptr, nullptr));
        facts->links.back().push_back(link);
      }
      fz_drop_link(ctx, links);
      links = nullptr;
      fz_drop_page(ctx, page);
      page = nullptr;
    }
    outline = fz_load_outline(ctx, doc);
    read_outline(ctx, doc, outline, facts->outline);
    pdf_document* pdoc = pdf_specifics(ctx, doc);
    for (int i = 0; pdoc && i < pdf_count_layers(ctx, pdoc); ++i)
      facts->layers.push_back(std::string(pdf_layer_name(ctx, pdoc, i)) +
                              (pdf_layer_is_enabled(ctx, pdoc, i) ? "" : " (off)"));
    if (pdoc && pages > 2) {
      pdf_obj* im = pdf_dict_getp(ctx, pdf_lookup_page_obj(ctx, pdoc, 2), "Resources/XObject/Photo");
      const char* filter = pdf_to_name(ctx, pdf_dict_get(ctx, im, PDF_NAME(Filter)));
      facts->photo = {filter ? filter : "", pdf_dict_get_int(ctx, im, PDF_NAME(Width)),
                      pdf_dict_get_int(ctx, im, PDF_NAME(Height))};
    }
    facts->opened = true;
  }
  fz_always(ctx) {
    fz_drop_outline(ctx, outline);
    fz_drop_link(ctx, links);
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) { facts->opened = false; }
  fz_drop_context(ctx);
}

Facts facts_of(const std::string& pdf) {
  Facts f;
  read_facts(pdf, &f);
  return f;
}

const std::string& sample() {
  static const std::string bytes = kd_testing::sample_document();
  return bytes;
}

const char* const kHeadings[] = {"A short tour of the viewer", "Vector art", "A generated photograph",
                                 "Translucent and blended content", "Links", "The outline", "A layer"};

bool has_line(const std::vector<Line>& lines, const std::string& text) {
  for (const Line& l : lines)
    if (l.text == text) return true;
  return false;
}

TEST(SampleDocument, IsSmallAndEveryPageIsHeadedByWhatItShows) {
  EXPECT_LT(sample().size(), 200u * 1024u);
  const Facts f = facts_of(sample());
  ASSERT_TRUE(f.opened);
  ASSERT_EQ(f.lines.size(), std::size(kHeadings));
  for (size_t p = 0; p < f.lines.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "page " << p + 1);
    EXPECT_TRUE(has_line(f.lines[p], kHeadings[p]));
    // The line under the heading says what the page shows: the longest line
    // of the page's top, in the page's own words (non-ASCII characters too).
    bool says = false;
    for (const Line& l : f.lines[p]) says |= l.box.y0 > 792 - 712 && l.box.y1 < 792 - 680 && l.text.size() > 40;
    EXPECT_TRUE(says);
  }
  EXPECT_TRUE(has_line(f.lines[2], "A picture computed from noise when this file was written, stored as a 640 × 400 JPEG."));
}

// The typesetter breaks lines by the fonts' advances and spreads each line
// but a paragraph's last to the margin: a wrong advance shows as a line that
// stops short of it or runs past it.
TEST(SampleDocument, JustifiedLinesEndAtTheRightMargin) {
  const Facts f = facts_of(sample());
  ASSERT_TRUE(f.opened);
  // The first page's body, from its first heading to its contents, without the bullets.
  std::vector<Line> body;
  bool in_body = false;
  for (const Line& l : f.lines[0]) {
    if (l.text == "About this document") in_body = true;
    if (l.text == "Contents") in_body = false;
    if (in_body && l.text != "•") body.push_back(l);
  }
  int continued = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const Line& l = body[i];
    EXPECT_LT(l.box.x1, 540.6) << l.text;
    // A line with the next line of its paragraph right under it ends at the margin.
    const bool next_in_paragraph = i + 1 < body.size() && std::abs(body[i + 1].box.x0 - l.box.x0) < 0.5 &&
                                   std::abs(body[i + 1].box.y0 - l.box.y0 - 15) < 0.5;
    if (!next_in_paragraph) continue;
    ++continued;
    EXPECT_NEAR(l.box.x1, 540, 0.6) << l.text;
  }
  EXPECT_GE(continued, 5);
}

TEST(SampleDocument, LinksOutlineAndLayerLeadWhereThePagesSay) {
  const Facts f = facts_of(sample());
  ASSERT_TRUE(f.opened);
  ASSERT_EQ(f.links.size(), 7u);
  // The first page's contents: one line a page, in order.
  ASSERT_EQ(f.links[0].size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.links[0][size_t(i)].page, i + 1);
  // The links page: one link inside the document, one out of it.
  ASSERT_EQ(f.links[4].size(), 2u);
  EXPECT_FALSE(f.links[4][0].external);
  EXPECT_EQ(f.links[4][0].page, 0);
  EXPECT_TRUE(f.links[4][1].external);
  EXPECT_EQ(f.links[4][1].uri, "https://en.wikipedia.org/wiki/PDF");
  for (size_t p : {1u, 2u, 3u, 5u, 6u}) EXPECT_TRUE(f.links[p].empty()) << "page " << p + 1;
  // The outline is the tree the sixth page draws: a top entry a page.
  ASSERT_EQ(f.outline.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(f.outline[i].title, kHeadings[i]);
    EXPECT_EQ(f.outline[i].page, int(i));
    EXPECT_TRUE(has_line(f.lines[5], kHeadings[i])) << kHeadings[i];
  }
  EXPECT_EQ(f.outline[0].children.size(), 3u);
  EXPECT_EQ(f.outline[3].children.size(), 3u);
  ASSERT_EQ(f.outline[4].children.size(), 2u);
  EXPECT_EQ(f.outline[4].children[0].page, 0);
  EXPECT_EQ(f.outline[4].children[1].uri, "https://en.wikipedia.org/wiki/PDF");
  // One layer, on, named as the seventh page says.
  EXPECT_EQ(f.layers, std::vector<std::string>{"Map labels"});
  EXPECT_EQ(f.photo.filter, "DCTDecode");
  EXPECT_EQ(f.photo.width, 640);
  EXPECT_EQ(f.photo.height, 400);
}

// run.sh opens the bundled copy: it must not fall behind the generator. The
// text of every page and its links are compared (the JPEG's bytes may differ
// with the encoder's version).
TEST(SampleDocument, BundledCopyIsWhatTheGeneratorWrites) {
  std::ifstream in(KD_BUNDLED_SAMPLE, std::ios::binary);
  ASSERT_TRUE(in) << KD_BUNDLED_SAMPLE;
  const std::string bundled{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_LT(bundled.size(), 200u * 1024u);
  const Facts ours = facts_of(bundled), generated = facts_of(sample());
  ASSERT_TRUE(ours.opened);
  ASSERT_EQ(ours.lines.size(), generated.lines.size()) << "regenerate it: kd_bench_load --write-sample samples/sample.pdf";
  for (size_t p = 0; p < ours.lines.size(); ++p) {
    ASSERT_EQ(ours.lines[p].size(), generated.lines[p].size()) << "page " << p + 1;
    for (size_t i = 0; i < ours.lines[p].size(); ++i) EXPECT_EQ(ours.lines[p][i].text, generated.lines[p][i].text);
    EXPECT_EQ(ours.links[p].size(), generated.links[p].size()) << "page " << p + 1;
  }
}

}  // namespace
