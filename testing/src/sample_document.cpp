// The project's sample document: what `scripts/run.sh` shows a newcomer. A
// typeset first page, then one page for each kind of content the viewer
// draws, each with a heading and one line saying what it shows. Text is in
// standard 14 fonts (not embedded, so the file stays small), the photograph
// is computed from noise, and nothing uses shadings, soft masks in a graphics
// state or tiling patterns, which the viewer leaves out.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kd_testing/pdf_writer.hpp"

namespace kd_testing {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Shown as the total in the foot of every page. Nothing ties it to the calls in sample_document(),
// so it must be changed by hand when a page is added or removed there.
constexpr int kPages = 7;
// Page coordinates are PDF units with y growing upwards, so code that works down a page subtracts
// from y. The measure comes to 468.
constexpr double kLeft = 72, kRight = 540, kMeasure = kRight - kLeft;
constexpr double kBodySize = 11.5, kLeading = 15;
constexpr const char* kWebPage = "https://en.wikipedia.org/wiki/PDF";  // the external link's target

std::string n(double v) { return pdf_number(v); }

struct Face {
  // The name a Tf operator uses for the font; it has to be a font resource of the page that shows
  // the text.
  const char* resource;
  // The name under which the glyph widths are looked up. It must belong to the same font as
  // `resource`, or right-aligned, centred and justified text is measured with the wrong advances.
  const char* base14;
};
const Face kRoman{"TR", "Times-Roman"};
const Face kItalic{"TI", "Times-Italic"};
const Face kBold{"TB", "Times-Bold"};
const Face kSans{"F1", "Helvetica"};
const Face kSansBold{"HB", "Helvetica-Bold"};

struct Colour {
  double r, g, b;
};
const Colour kInk{0.1, 0.1, 0.12};
const Colour kNavy{0.11, 0.2, 0.36};
const Colour kGrey{0.42, 0.42, 0.45};
const Colour kAccent{0.85, 0.35, 0.12};
const Colour kWhite{1, 1, 1};

// This and the path helpers below end in a space, so their results can be joined to the next
// operator without a separator.
std::string fill_colour(Colour c) { return n(c.r) + " " + n(c.g) + " " + n(c.b) + " rg "; }
std::string stroke_colour(Colour c) { return n(c.r) + " " + n(c.g) + " " + n(c.b) + " RG "; }
// Like the other path helpers, this adds to the current path without painting it; the caller
// appends f, S, B or W n.
std::string rect(double x, double y, double w, double h) { return n(x) + " " + n(y) + " " + n(w) + " " + n(h) + " re "; }
std::string move(double x, double y) { return n(x) + " " + n(y) + " m "; }
std::string line(double x, double y) { return n(x) + " " + n(y) + " l "; }
std::string curve(double x1, double y1, double x2, double y2, double x3, double y3) {
  return n(x1) + " " + n(y1) + " " + n(x2) + " " + n(y2) + " " + n(x3) + " " + n(y3) + " c ";
}

// The looked-up width is for size 1, hence the multiplication.
double width_of(const Face& f, double size, const std::string& utf8) { return standard_text_width(f.base14, utf8) * size; }

/// One line of text with its left end at (x, y).
std::string show(const Face& f, double size, double x, double y, const std::string& utf8, Colour c = kInk) {
  // BT resets the text position, so Td here is absolute. The fill colour is not reset by ET and
  // stays in force afterwards, so a later fill has to set its own colour or sit inside q and Q.
  return "BT /" + std::string(f.resource) + " " + n(size) + " Tf " + fill_colour(c) + n(x) + " " + n(y) + " Td " +
         pdf_literal(winansi(utf8)) + " Tj ET\n";
}
std::string show_right(const Face& f, double size, double right, double y, const std::string& utf8, Colour c = kInk) {
  // The start is found by measuring back from the right edge: text 40 wide with `right` at 540
  // starts at 500. Face and size must be those it is drawn with.
  return show(f, size, right - width_of(f, size, utf8), y, utf8, c);
}
std::string show_centred(const Face& f, double size, double centre, double y, const std::string& utf8,
                         Colour c = kInk) {
  return show(f, size, centre - width_of(f, size, utf8) / 2, y, utf8, c);
}

/// A rounded rectangle's path.
std::string rounded(double x, double y, double w, double h, double r) {
  // The control point distance that makes a cubic curve follow a quarter circle closely. For r =
  // 10 it is 5.523, so each control point lies 4.477 from the corner it rounds.
  const double k = 0.5523 * r;
  return move(x + r, y) + line(x + w - r, y) + curve(x + w - r + k, y, x + w, y + r - k, x + w, y + r) +
         line(x + w, y + h - r) + curve(x + w, y + h - r + k, x + w - r + k, y + h, x + w - r, y + h) +
         line(x + r, y + h) + curve(x + r - k, y + h, x, y + h - r + k, x, y + h - r) + line(x, y + r) +
         curve(x, y + r - k, x + r - k, y, x + r, y) + "h ";
}

/// A polygon through `points` (x, y pairs), closed.
std::string polygon(const std::vector<std::pair<double, double>>& points) {
  std::string s;
  // The first point starts the subpath and the rest extend it; the closing h draws the last side,
  // so callers do not repeat the first point.
  for (size_t i = 0; i < points.size(); ++i) s += i ? line(points[i].first, points[i].second) : move(points[i].first, points[i].second);
  return s + "h ";
}

// ---------------------------------------------------------------------------
// Typesetting: words broken into justified lines by the fonts' own advances.

/// A piece of a word in one face.
struct Run {
  // Faces are compared by address when runs are merged, so this should point at one of the shared
  // constants and not at a copy. The pointed-to face must outlive the run.
  const Face* face;
  std::string text;  // UTF-8
};
using Word = std::vector<Run>;

/// Words of a marked-up text: *bold* and ~italic~ switch faces.
std::vector<Word> words_of(const std::string& marked, const Face& body) {
  std::vector<Word> words;
  // The face carries over from word to word until a marker changes it, so one pair of markers can
  // enclose several words.
  const Face* face = &body;
  Word word;
  std::string piece;
  // Stamps the collected text with the face in force now, so it has to run before `face` changes.
  // Empty pieces are dropped, which keeps a marker at the start or end of a word from leaving an
  // empty run.
  auto flush_piece = [&] {
    if (!piece.empty()) word.push_back({face, piece});
    piece.clear();
  };
  // Words without text are dropped, so repeated, leading and trailing spaces vanish. paragraph()
  // relies on each word having at least one run.
  auto flush_word = [&] {
    flush_piece();
    if (!word.empty()) words.push_back(word);
    word.clear();
  };
  // Going byte by byte does not split UTF-8 characters, because the three marker bytes are ASCII
  // and cannot occur inside a longer sequence.
  for (char c : marked) {
    if (c == ' ') {
      flush_word();
    } else if (c == '*' || c == '~') {
      flush_piece();
      const Face* marked_face = c == '*' ? &kBold : &kItalic;
      // A marker whose face is already on returns to the body face; the other marker replaces the
      // face, so bold and italic do not nest. "a*b*c" becomes one word of three runs: body, bold,
      // body. There is no escape for showing a marker itself.
      face = face == marked_face ? &body : marked_face;
    } else {
      piece.push_back(c);
    }
  }
  flush_word();
  return words;
}

double word_width(const Word& w, double size) {
  double sum = 0;
  for (const Run& r : w) sum += width_of(*r.face, size, r.text);
  return sum;
}

/// A paragraph set from (x, y) down, `measure` wide, every line but the last
/// justified by word spacing; `y` moves to the baseline after the last line.
std::string paragraph(const std::string& marked, double x, double& y, double measure, double size, double leading,
                      const Face& body = kRoman) {
  const std::vector<Word> words = words_of(marked, body);
  // One width serves for every gap, although a space after a bold or italic word is shown in that
  // word's face. This works because the Times faces share a space of a quarter of the size, 2.875
  // at 11.5.
  const double space = width_of(body, size, " ");
  // Starts with one empty line so that back() is valid from the first word. The lines hold
  // pointers into `words`, which must not change while they are in use.
  std::vector<std::vector<const Word*>> lines(1);
  double used = 0;
  for (const Word& w : words) {
    const double ww = word_width(w, size);
    // Lines are filled greedily. With 450 used of 468, a word 20 wide would need 472.875 and goes
    // to the next line. A word wider than the measure is still accepted on an empty line and
    // sticks out, so no blank line is made for it.
    if (!lines.back().empty() && used + space + ww > measure) {
      lines.emplace_back();
      used = 0;
    }
    used += (lines.back().empty() ? 0 : space) + ww;
    lines.back().push_back(&w);
  }
  std::string s = "BT " + fill_colour(kInk) + n(x) + " " + n(y) + " Td\n";
  const Face* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Td moves relative to the start of the current line, so after the absolute first move each
    // line needs just the step down.
    if (i) s += "0 " + n(-leading) + " Td\n";
    double natural = 0;
    for (const Word* w : lines[i]) natural += word_width(*w, size);
    // If the text has no words, the single line is empty and this wraps round to a huge number.
    // That line is also the last, so the spacing below is 0 and the result goes unused.
    const size_t gaps = lines[i].size() - 1;
    natural += space * double(gaps);
    const bool last = i + 1 == lines.size();
    // The slack is shared equally among the gaps: a line of natural width 450 with 12 gaps gets 18
    // / 12 = 1.5 extra per space. A line of one word has no gap to divide by and stays ragged, as
    // the last line does.
    s += n(last || gaps == 0 ? 0 : (measure - natural) / double(gaps)) + " Tw ";
    // Runs of one face are shown together; a space goes with the run before it.
    std::vector<Run> runs;
    for (size_t k = 0; k < lines[i].size(); ++k)
      for (size_t r = 0; r < lines[i][k]->size(); ++r) {
        Run run = (*lines[i][k])[r];
        // From the second word on, `runs` already holds text of the previous word, so back() is
        // valid here.
        if (k > 0 && r == 0) runs.back().text += " ";
        if (!runs.empty() && runs.back().face == run.face) runs.back().text += run.text;
        else runs.push_back(run);
      }
    for (const Run& r : runs) {
      // The font stays selected across lines, so it is set again just when the face changes. The
      // null start makes the first run set it.
      if (r.face != current) s.append("/").append(r.face->resource).append(" ").append(n(size)).append(" Tf ");
      current = r.face;
      s += pdf_literal(winansi(r.text)) + " Tj ";
    }
    s += "\n";
  }
  // Word spacing outlives ET; without the reset, the next text with spaces in it would be
  // stretched by whatever was set last.
  s += "0 Tw ET\n";
  // Three lines at a leading of 15 move `y` down by 45, ready for the next block.
  y -= leading * double(lines.size());
  return s;
}

/// A paragraph of body text across the measure.
std::string body(const std::string& marked, double& y) { return paragraph(marked, kLeft, y, kMeasure, kBodySize, kLeading); }

/// A list item: a bullet in the margin and its paragraph.
std::string list_item(const std::string& marked, double& y) {
  // The bullet must be placed before paragraph() runs, because that call moves `y` past the item.
  std::string s = show(kRoman, kBodySize, kLeft + 4, y, "•", kAccent);
  // The measure shrinks by the same 18 as the indent, so items end at the same right edge as body
  // text.
  s += paragraph(marked, kLeft + 18, y, kMeasure - 18, kBodySize, kLeading);
  y -= 2;
  return s;
}

/// A contents line: the title, dot leaders, the page number; linked to the page.
std::string contents_line(PdfPage& p, int page, const std::string& title, const std::string& what, double y) {
  // `page` counts from 0, as the link target does, while the printed number counts from 1.
  std::string s = show(kSansBold, 10.5, kLeft, y, std::to_string(page + 1), kAccent);
  s += show(kRoman, 11.5, kLeft + 20, y, title);
  const double after_title = kLeft + 20 + width_of(kRoman, 11.5, title) + 6;
  s += show(kItalic, 10.5, after_title, y, what, kGrey);
  const double dots_from = after_title + width_of(kItalic, 10.5, what) + 6;
  const double number_at = kRight - width_of(kRoman, 11.5, std::to_string(page + 1));
  // Leaders: dots a fixed step apart, ending just before the number.
  const double step = 4.5, dot = width_of(kRoman, 11.5, ".");
  // The count is cut to whole dots: 100 units of room give 22 dots. A title so long that no room
  // is left would give a negative count, which becomes no dots at all.
  const int count = std::max(0, int((number_at - 6 - dots_from) / step));
  // Tc widens each dot's advance to exactly one step. The row is placed backwards from the page
  // number, so the dots of different lines stand in the same columns whatever the title's length;
  // the uneven remainder falls after the title. Tc is set back to 0 because it would otherwise
  // spread later text.
  s += "BT /TR 11.5 Tf " + fill_colour(kGrey) + n(step - dot) + " Tc " + n(number_at - 6 - count * step) + " " + n(y) +
       " Td (" + std::string(size_t(count), '.') + ") Tj 0 Tc ET\n";
  s += show(kRoman, 11.5, number_at, y, std::to_string(page + 1));
  // The clickable box reaches from 4 below the baseline to 12 above it. At 16 high it stays clear
  // of its neighbours, which first_page() sets 21 apart.
  p.links.push_back({kLeft, y - 4, kRight, y + 12, page, "", ""});
  return s;
}

/// The rule under a page's title: a short accent, then a thin grey line.
std::string title_rule(double y) {
  // Two separate strokes are needed because colour and width apply to a whole path; q and Q keep
  // both from reaching what follows.
  return "q " + stroke_colour(kAccent) + "1.2 w " + move(kLeft, y) + line(kLeft + 40, y) + "S " +
         stroke_colour({0.75, 0.75, 0.78}) + "0.5 w " + move(kLeft + 44, y) + line(kRight, y) + "S Q\n";
}

/// The running foot: a rule, the document's name and the page number.
std::string foot(int page) {
  // `page` counts from 0, so page 2 prints "3 / 7".
  return "q " + stroke_colour({0.8, 0.8, 0.82}) + "0.5 w " + move(kLeft, 58) + line(kRight, 58) + "S Q\n" +
         show(kSans, 8, kLeft, 44, "Kelvadon sample", kGrey) +
         show_right(kSans, 8, kRight, 44, std::to_string(page + 1) + " / " + std::to_string(kPages), kGrey);
}

/// What every page but the first has: its heading, its one line, a rule; and
/// the running foot.
std::string frame(int page, const std::string& heading, const std::string& says) {
  // Heading, line and rule take the page down to 688, so the callers place their own content below
  // that.
  return show(kSansBold, 22, kLeft, 722, heading, kNavy) + show(kItalic, 12.5, kLeft, 700, says, kGrey) +
         title_rule(688) + foot(page);
}

/// A small label under a figure, centred on `centre`.
std::string label(double centre, double y, const std::string& text) { return show_centred(kSans, 8.5, centre, y, text, kGrey); }

// ---------------------------------------------------------------------------
// Page 1: the typeset first page.

/// The emblem at the top right: a hexagon cut into the triangles a mesh is made of.
std::string emblem(double cx, double cy, double r) {
  const Colour shades[] = {{0.16, 0.33, 0.58}, {0.24, 0.45, 0.72}, {0.36, 0.58, 0.82},
                           {0.2, 0.39, 0.66},  {0.3, 0.52, 0.78},  {0.13, 0.28, 0.5}};
  // Round joins keep the sharp triangle corners from growing miter spikes.
  std::string s = "q 1 j " + stroke_colour(kWhite) + "1.2 w\n";
  for (int i = 0; i < 6; ++i) {
    // Corners sit at 30, 90, 150 degrees and so on, which stands the hexagon on a point.
    // Neighbouring triangles share an edge, and the white stroke on it shows as the seam.
    const double a0 = kPi / 6 + i * kPi / 3, a1 = a0 + kPi / 3;
    s += fill_colour(shades[i]) + polygon({{cx, cy}, {cx + r * std::cos(a0), cy + r * std::sin(a0)},
                                           {cx + r * std::cos(a1), cy + r * std::sin(a1)}}) + "b\n";
  }
  return s + fill_colour(kAccent) + content::circle_path(cx, cy, r * 0.16) + " f Q\n";
}

// `y` is a cursor that runs down the page: headings, paragraphs and list items each lower it, so
// the blocks must be added in reading order. The contents lines add links to the page as well as
// text.
PdfPage first_page() {
  PdfPage p;
  std::string& c = p.content;
  c += emblem(508, 724, 30);
  // The letter spacing has to go back to 0 here, since it would carry over into the title below.
  c += "BT /HB 10 Tf " + fill_colour(kAccent) + "2.5 Tc 72 744 Td (KELVADON) Tj 0 Tc ET\n";
  c += show(kSansBold, 28, kLeft, 712, "A short tour of the viewer", kNavy);
  c += show(kItalic, 12.5, kLeft, 690, "Typeset text: a title, headings, justified paragraphs, a list and linked contents.",
            kGrey);
  c += title_rule(678);
  double y = 648;
  // Draws at the current `y` and then lowers it to the first baseline of the text that follows.
  auto heading = [&](const std::string& text) {
    c += show(kSansBold, 13.5, kLeft, y, text, kNavy);
    y -= 22;
  };
  heading("About this document");
  c += body(
      "Kelvadon is a document viewer that draws every page on the GPU. Paths are cut into triangle meshes, text "
      "is drawn from distance-field images of its glyphs, pictures are packed into texture atlases, and "
      "translucent content is composited in passes of its own. This short document is the one ~scripts/run.sh~ "
      "opens when it is given no file: each of the pages that follow shows one kind of content, with a line at "
      "its top saying what to look for, and each should look the same in any other PDF reader.",
      y);
  y -= 6;
  c += body(
      "The file is written by the benchmark tool, ~kd_bench_load --write-sample,~ in a few hundred lines of "
      "code. Nothing in it was drawn by hand, and the photograph on page 3 was never taken: every pixel of it "
      "is computed from noise.",
      y);
  y -= 20;
  heading("Finding your way");
  c += list_item("*PageDown* and *PageUp* turn the pages; scrolling past the end of a page carries on to the next.", y);
  c += list_item("*Ctrl* with the mouse wheel zooms about the pointer; *Ctrl+1* fits the page into the window and "
                 "*Ctrl+2* fills the window with it.",
                 y);
  c += list_item("The right button drags the page about, and turns it while *Ctrl* is held; *I* switches dark mode.", y);
  c += list_item("The left button selects text as it drags; *Ctrl+C* copies the selection, *Ctrl+A* selects the page.", y);
  c += list_item("Hover a link to see where it leads, click to follow; *Alt+Left* and *Alt+Right* go back and forward.", y);
  c += list_item("*Ctrl+O* opens another document, and so does dropping a file on the window.", y);
  y -= 20;
  heading("Contents");
  y -= 2;
  // Entry i links to page i + 1, so this order must be the order in which sample_document() adds
  // the pages after the first.
  const std::pair<const char*, const char*> entries[] = {
      {"Vector art", "curves, fills, a clip, strokes"},
      {"A generated photograph", "a landscape made of noise"},
      {"Translucent and blended content", "opacity, a group, blend modes"},
      {"Links", "inside the document and out"},
      {"The outline", "the bookmarks, as a tree"},
      {"A layer", "optional content on a map"},
  };
  for (int i = 0; i < 6; ++i) {
    c += contents_line(p, i + 1, entries[i].first, entries[i].second, y);
    y -= 21;
  }
  c += foot(0);
  return p;
}

// ---------------------------------------------------------------------------
// Page 2: vector art.

Colour hue(double h) {
  // A cosine per channel, shifted by thirds of a turn, keeps values between 0.08 and 0.92. At h =
  // 0 red peaks at 0.92 while green and blue are 0.29; at h = 1/3 green peaks.
  auto channel = [&](double offset) {
    const double t = std::fmod(h + offset, 1.0);
    return 0.5 + 0.42 * std::cos(2 * kPi * t);
  };
  return {channel(0.0), channel(2.0 / 3.0), channel(1.0 / 3.0)};
}

/// Twelve petals, each a closed pair of Bézier curves, turned about the centre.
std::string rosette(double cx, double cy, double r) {
  std::string s = "q 0.6 w " + stroke_colour(kWhite) + "\n";
  const int petals = 12;
  for (int i = 0; i < petals; ++i) {
    // Petals are 30 degrees apart, while their control points swing about 24 degrees to either
    // side, so neighbours overlap near the centre and later petals lie over earlier ones.
    const double a = 2 * kPi * i / petals, spread = 0.42;
    auto at = [&](double radius, double angle) {
      return std::pair{cx + radius * std::cos(angle), cy + radius * std::sin(angle)};
    };
    const auto [tx, ty] = at(r, a);
    // The p points shape the way out to the tip and the q points mirror them for the way back,
    // which makes the petal symmetrical about its axis.
    const auto [p1x, p1y] = at(r * 0.55, a - spread);
    const auto [p2x, p2y] = at(r * 0.95, a - spread * 0.5);
    const auto [q1x, q1y] = at(r * 0.95, a + spread * 0.5);
    const auto [q2x, q2y] = at(r * 0.55, a + spread);
    s += fill_colour(hue(double(i) / petals)) + move(cx, cy) + curve(p1x, p1y, p2x, p2y, tx, ty) +
         curve(q1x, q1y, q2x, q2y, cx, cy) + "b\n";
  }
  // The small disc is drawn last to cover the point where the petals meet.
  return s + fill_colour({0.98, 0.93, 0.8}) + content::circle_path(cx, cy, r * 0.12) + " b Q\n";
}

/// A seven-pointed star drawn in one stroke, {7/3}: its middle is inside twice.
std::string star(double cx, double cy, double r, bool even_odd) {
  std::vector<std::pair<double, double>> pts;
  for (int i = 0; i < 7; ++i) {
    // Each step turns by 3/7 of a circle, so seven steps go round three times. The points of the
    // star are enclosed once, the cells further in twice and the middle three times. Nonzero
    // filling therefore paints everything, while even-odd leaves the cells enclosed twice empty
    // and paints the middle.
    const double a = kPi / 2 + 2 * kPi * 3 * i / 7;
    pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return "q 1 j 1.2 w " + fill_colour({0.96, 0.74, 0.2}) + stroke_colour({0.55, 0.3, 0.05}) + polygon(pts) +
         (even_odd ? "B*" : "B") + " Q\n";
}

/// Diagonal stripes in many colours, clipped to an ellipse.
std::string clipped_stripes(double cx, double cy, double rx, double ry) {
  // W n makes the ellipse the clip without painting it. The clip lasts until the Q after the
  // stripes.
  std::string s = "q " + content::ellipse_path(cx, cy, rx, ry) + " W n\n";
  const int count = 16;
  // The 16 stripes together are wider than the ellipse by the amount they lean. With radii 100 and
  // 38 each is 276 / 16 = 17.25 wide.
  const double w = 2 * (rx + ry) / count;
  for (int i = 0; i < count; ++i) {
    // The stripes lean at 45 degrees, moving right by 2 * ry over the height 2 * ry. Starting that
    // much further left puts the top of the first stripe at the ellipse's left edge, and the
    // bottom of the last one ends at its right edge, so no corner stays bare.
    const double x = cx - rx - 2 * ry + i * w;
    s += fill_colour(hue(0.55 + i * 0.045)) +
         polygon({{x, cy - ry}, {x + w, cy - ry}, {x + w + 2 * ry, cy + ry}, {x + 2 * ry, cy + ry}}) + "f\n";
  }
  // The outline is stroked after the clip is gone; under the clip the outer half of its width
  // would be cut off.
  return s + "Q q 1.5 w " + stroke_colour(kNavy) + content::ellipse_path(cx, cy, rx, ry) + " S Q\n";
}

/// A hypotrochoid traced as one long polyline.
std::string spirograph(double cx, double cy, double scale) {
  const double big = 8, small = 5, d = 4;
  std::string s = "q 0.9 w 1 j " + stroke_colour({0.05, 0.45, 0.5}) + "\n";
  const int steps = 1400;
  for (int i = 0; i <= steps; ++i) {
    // Five turns of t make exactly three turns of the second angle, (8 - 5) / 5 * t, so the curve
    // ends where it began. Other radii would need another range to close. The largest reach is 3 +
    // 4 = 7 times `scale`.
    const double t = 10 * kPi * i / steps;
    const double x = (big - small) * std::cos(t) + d * std::cos((big - small) / small * t);
    const double y = (big - small) * std::sin(t) - d * std::sin((big - small) / small * t);
    s += i ? line(cx + x * scale, cy + y * scale) : move(cx + x * scale, cy + y * scale);
    // Line breaks just keep the content stream from becoming one enormous line.
    if (i % 8 == 0) s += "\n";
  }
  return s + "S Q\n";
}

PdfPage vector_page() {
  PdfPage p;
  std::string& c = p.content;
  c += frame(1, "Vector art", "Filled and stroked paths: Bézier curves, nonzero and even-odd fills, a clip, joins, caps "
                              "and dashes.");
  c += rosette(180, 540, 118);
  c += label(180, 404, "twelve petals of two Bézier curves each");
  c += star(384, 592, 54, false) + label(384, 518, "nonzero fill");
  c += star(488, 592, 54, true) + label(488, 518, "even-odd fill");
  c += clipped_stripes(437, 446, 100, 38) + label(437, 394, "stripes clipped to an ellipse");
  // Joins: three thick corners, each with its centre line.
  const char* joins[] = {"miter join", "round join", "bevel join"};
  // The loop index is also the operand of j: 0 is miter, 1 round and 2 bevel, so `joins` must stay
  // in that order. The corner is drawn twice, wide in navy and thin in white, to show where the
  // path itself runs.
  for (int i = 0; i < 3; ++i) {
    const double x = 86 + i * 80;
    c += "q " + std::to_string(i) + " j 14 w " + stroke_colour(kNavy) + move(x, 300) + line(x + 26, 350) +
         line(x + 52, 300) + "S 0.8 w " + stroke_colour(kWhite) + move(x, 300) + line(x + 26, 350) + line(x + 52, 300) +
         "S Q\n";
    c += label(x + 26, 278, joins[i]);
  }
  // Caps: three thick lines between two guides.
  const char* caps[] = {"butt cap", "round cap", "square cap"};
  // The guides stand at the lines' real end points, so the 7 units that round and square caps add
  // can be seen beyond them.
  c += "q 0.5 w " + stroke_colour({0.6, 0.6, 0.62}) + move(340, 360) + line(340, 282) + move(500, 360) + line(500, 282) +
       "S Q\n";
  // As with the joins, the index is the operand of J: 0 butt, 1 round, 2 projecting square.
  for (int i = 0; i < 3; ++i) {
    const double y = 348 - i * 26;
    c += "q " + std::to_string(i) + " J 14 w " + stroke_colour(kAccent) + move(340, y) + line(500, y) + "S 0.8 w " +
         stroke_colour(kWhite) + move(340, y) + line(500, y) + "S Q\n";
    c += show(kSans, 8.5, 512, y - 3, caps[i], kGrey);
  }
  c += spirograph(180, 162, 11.5);
  // The number repeats `steps` in spirograph() and must follow it.
  c += label(180, 74, "one polyline of 1,400 segments");
  // Dashes.
  const char* dashes[][2] = {{"[12 5] 0 d 0 J", "dashes of 12 and gaps of 5"},
                             {"[2 3] 0 d 0 J", "dashes of 2 and gaps of 3"},
                             {"[14 4 3 4] 0 d 0 J", "long and short dashes"},
                             {"[0 7] 0 d 1 J", "round dots: zero-length dashes"}};
  for (int i = 0; i < 4; ++i) {
    const double y = 228 - i * 40;
    c += "q " + std::string(dashes[i][0]) + " " + (i == 3 ? "4" : "2.5") + " w " + stroke_colour(kNavy) + move(340, y) +
         line(540, y) + "S Q\n";
    c += show(kSans, 8.5, 340, y - 15, dashes[i][1], kGrey);
  }
  return p;
}

// ---------------------------------------------------------------------------
// Page 3: a photograph that no camera took. A landscape at sunset, made of
// value noise: sky and clouds, three mountain ranges, a lake that mirrors
// them, a meadow and a few firs.

namespace landscape {

// Shares of full intensity. Lighting can push a component slightly past 1, so picture() clamps
// before making bytes.
struct Rgb {
  double r, g, b;
};
Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb scaled(Rgb a, double k) { return {a.r * k, a.g * k, a.b * k}; }
double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }
// Eases from 0 at e0 to 1 at e1 and is flat beyond both. Callers also pass e0 > e1 for a falling
// step: smooth(0.034, 0.028, d) is 0 from 0.034 outwards, 0.5 at 0.031 and 1 from 0.028 inwards.
// The two edges must differ, since their difference is the divisor.
double smooth(double e0, double e1, double v) {
  const double t = clamp01((v - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

double lattice(int x, int y, uint32_t seed) {
  // A hash in place of a stored table: the same point and seed give the same value on every run.
  // Unsigned arithmetic is used because it wraps on overflow by definition, and negative
  // coordinates convert to it without trouble.
  uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  // The low 24 bits are scaled so that both 0 and 1 can occur.
  return double((h ^ (h >> 16)) & 0xffffff) / double(0xffffff);
}

/// Value noise in [0, 1], smooth between lattice points.
double noise(double x, double y, uint32_t seed) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int ix = int(fx), iy = int(fy);
  double tx = x - fx, ty = y - fy;
  // This easing has zero slope and curvature at 0 and 1, so neighbouring cells join without
  // visible creases; halfway it gives 0.5.
  tx = tx * tx * tx * (tx * (tx * 6 - 15) + 10);
  ty = ty * ty * ty * (ty * (ty * 6 - 15) + 10);
  const double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed), c = lattice(ix, iy + 1, seed),
               d = lattice(ix + 1, iy + 1, seed);
  // Bilinear blending multiplied out: at tx = ty = 1 the terms cancel down to d.
  return a + (b - a) * tx + (c - a) * ty + (a - b - c + d) * tx * ty;
}

// Adds layers of ever finer and fainter noise, each with its own seed. Dividing by the summed
// weights keeps the result in [0, 1] for any positive number of octaves; for three they add up to
// 0.875. The factor 2.03, not quite 2, keeps the lattice points of successive layers from lining
// up.
double fbm(double x, double y, int octaves, uint32_t seed) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += amp * noise(x, y, seed + uint32_t(i) * 17u);
    norm += amp;
    amp *= 0.5;
    x *= 2.03;
    y *= 2.03;
  }
  return sum / norm;
}

/// Ridged noise along one axis: sharp crests, as mountains have.
double ridge(double x, int octaves, uint32_t seed) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    // Folding the noise at its middle makes the crest: 0.5 gives 1, while 0 and 1 give 0. Squaring
    // narrows it, so noise of 0.7 becomes 0.6 and then 0.36. The second coordinate is fixed per
    // octave, so the result depends on x alone.
    const double v = 1 - std::abs(2 * noise(x, 0.5 + i * 7.3, seed + uint32_t(i) * 31u) - 1);
    sum += amp * v * v;
    norm += amp;
    amp *= 0.5;
    x *= 2.1;
  }
  return sum / norm;
}

// Shared by the sky, the mountains and the lake, so the reflection meets its original along this
// line.
constexpr double kWaterLine = 0.64;  // from the top, as a share of the height
constexpr double kSunX = 0.70, kSunY = 0.40;

/// Sky and mountains above the water line; u across, v down, both in [0, 1].
Rgb above_water(double u, double v, double aspect) {
  const Rgb zenith{0.16, 0.30, 0.58}, low{0.96, 0.78, 0.58}, haze{0.86, 0.78, 0.74};
  // 0 at the top of the picture and 1 at the water line; it drives both the sky's colour and the
  // thinning of the clouds.
  const double t = smooth(0.0, kWaterLine, v);
  Rgb out = mix(zenith, low, std::pow(t, 1.6));
  // Scaling by the aspect measures across and down in the same unit, the picture's height, which
  // keeps the sun round. A glow comes first, then the disc with a narrow soft edge.
  const double du = (u - kSunX) * aspect, dv = v - kSunY, d = std::sqrt(du * du + dv * dv);
  out = mix(out, Rgb{1.0, 0.86, 0.62}, 0.55 * std::exp(-d * 6.0));
  out = mix(out, Rgb{1.0, 0.97, 0.88}, smooth(0.034, 0.028, d));
  // The noise is stretched sideways to give long banks. Towards the horizon it is scaled down to
  // 0.3, below the 0.52 where cloud starts, so the lowest sky is clear. Drawn after the sun,
  // clouds can pass in front of it.
  const double cloud = smooth(0.52, 0.75, fbm(u * 4.0 * aspect, v * 11.0, 5, 7) * (1 - t * 0.7));
  out = mix(out, mix(Rgb{1.0, 0.93, 0.86}, Rgb{0.80, 0.66, 0.66}, t), cloud * 0.7);
  struct Range {
    // `base` is the lowest a crest can lie and base - amp the highest, both measured downwards:
    // the first range has crests between 0.24 and 0.50. `base` must stay above the water line,
    // that is below 0.64 in value, or the depth calculation breaks down.
    double base, amp, freq;
    uint32_t seed;
    Rgb rock;
    double haze;
    bool snow;
  };
  // Ordered from far to near, because each range paints over the ones before it.
  const Range ranges[] = {
      {0.50, 0.26, 2.0, 11, {0.34, 0.35, 0.46}, 0.28, true},
      {0.57, 0.12, 3.4, 23, {0.17, 0.25, 0.20}, 0.22, false},
      {0.615, 0.06, 5.0, 37, {0.14, 0.24, 0.14}, 0.12, false},
  };
  for (const Range& r : ranges) {
    auto crest_at = [&](double x, int octaves) { return r.base - r.amp * ridge(x * r.freq, octaves, r.seed); };
    const double crest = crest_at(u, 7);
    if (v < crest) continue;
    // 0 at the crest and 1 at the water line. The tiny addend keeps the divisor from reaching
    // zero.
    const double below = v - crest, depth = clamp01(below / (kWaterLine - crest + 1e-6));
    // A face turns to the sun (on the right) or away from it as the crest
    // above it falls or rises, read more broadly further down.
    const double e = 0.004 + below * 0.25;
    // Crest heights count downwards, so a positive value means the ridge climbs to the right. Such
    // a face looks away from the sun: a rise of 0.3 lowers the light from 0.5 to 0.23. Four
    // octaves instead of the outline's seven give calmer shading.
    const double rise = (crest_at(u - e, 4) - crest_at(u + e, 4)) / (2 * e);
    double lit = clamp01(0.5 - rise * 0.9);
    // Gullies down the faces, wavering with height, and rough rock.
    const double warp = fbm(u * 6 * aspect, v * 6, 3, r.seed + 3) * 0.8;
    const double gully = ridge(u * r.freq * 14 + warp, 3, r.seed + 9);
    // Gullies fade out towards the foot, while the fine roughness applies at any depth.
    lit = clamp01(lit + (gully - 0.5) * 0.6 * (1 - depth) + (fbm(u * 30 * aspect, v * 40, 3, r.seed) - 0.5) * 0.5);
    Rgb rock = scaled(r.rock, 0.35 + 0.9 * lit);
    rock = mix(rock, Rgb{0.82, 0.62, 0.50}, 0.4 * smooth(0.6, 1.0, lit));
    if (r.snow) {
      // Snow needs both nearness to the crest, fading out between 0.01 and 0.09 below it, and
      // height in the picture, fading out between 0.30 and 0.36 from the top.
      const double cover = smooth(0.09, 0.01, below) * smooth(0.36, 0.30, v);
      rock = mix(rock, scaled(Rgb{0.97, 0.93, 0.94}, 0.75 + 0.3 * lit), cover * smooth(0.45, 0.6, gully + lit * 0.3));
    }
    rock = mix(rock, haze, r.haze * (0.7 - depth * 0.3));
    out = mix(rock, haze, r.haze * 0.9 * smooth(0.6, 1.0, depth));  // mist at the foot
  }
  return out;
}

double shore_line(double u) { return 0.86 - 0.06 * fbm(u * 3.0, 0.3, 4, 51) - 0.05 * u; }

bool meadow(double u, double v, double aspect, Rgb& out) {
  const double edge = shore_line(u);
  // Returns before touching `out`, leaving the pixel for the lake or sky.
  if (v < edge) return false;
  // The blade noise changes far faster across than down, which draws it out into upright streaks.
  const double patches = fbm(u * 10 * aspect, v * 16, 4, 61), blades = fbm(u * 260 * aspect, v * 30, 2, 63);
  out = mix(Rgb{0.16, 0.24, 0.09}, Rgb{0.50, 0.48, 0.20}, clamp01(patches * 1.5 - 0.35 + (blades - 0.5) * 0.5));
  // The brightness runs from 1.15 at the shore down to 0.55 at the bottom of the picture.
  out = scaled(out, 0.55 + 0.6 * smooth(1.0, edge, v));
  return true;
}

bool firs(double u, double v, double aspect, Rgb& out) {
  const double xs[] = {0.06, 0.10, 0.15, 0.86, 0.91, 0.95, 0.98};
  const double heights[] = {0.20, 0.27, 0.17, 0.22, 0.30, 0.19, 0.25};
  for (int i = 0; i < 7; ++i) {
    // Each tree stands on the shore at its own position, sunk by 0.01 so its foot does not hover
    // over the edge.
    const double base = shore_line(xs[i]) + 0.01, top = base - heights[i];
    if (v < top || v > base) continue;
    const double k = (v - top) / heights[i];
    // Tiers of branches: the outline saws back at each tier.
    const double tier = std::fmod(k * 5, 1.0);
    // The outline widens towards the foot and, within each of the five tiers, from 60 % to full
    // before snapping back. Dividing by the aspect turns the width into a share across: halfway
    // down, with an aspect of 1.6, it is 0.037 * 0.8 / 1.6 = 0.0185.
    const double half = (0.012 + 0.05 * k) * (0.6 + 0.4 * tier) / aspect;
    const double jag = (fbm(u * 300, v * 300, 2, 71) - 0.5) * 0.006;
    if (std::abs(u - xs[i]) < half + jag) {
      out = mix(Rgb{0.05, 0.11, 0.07}, Rgb{0.12, 0.20, 0.10}, fbm(u * 200, v * 200, 3, 81));
      return true;
    }
  }
  return false;
}

Rgb pixel(double u, double v, double aspect) {
  Rgb out;
  // Nearest things are tried first: trees, then grass. `out` is set just when one of them returns
  // true, so it must not be read before that.
  if (firs(u, v, aspect, out) || meadow(u, v, aspect, out)) return out;
  if (v < kWaterLine) return above_water(u, v, aspect);
  // The lake mirrors what stands above it, rippled and darker with depth.
  const double d = v - kWaterLine;
  // Ripples are packed tightly near the far shore and spread out towards the viewer, and the
  // sideways shift grows the same way, which gives the water its depth.
  const double ripple = (noise(u * 25 * aspect, d * 260 / (0.2 + d * 8), 91) - 0.5) * 0.010 * (0.3 + d * 6);
  // The mirrored row is as far above the water line as this one is below it, times 1.05. The
  // meadow begins before d reaches 0.22, so the row sampled stays below 0.4 from the top.
  out = above_water(u + ripple, kWaterLine - d * 1.05, aspect);
  out = mix(out, Rgb{0.10, 0.20, 0.30}, 0.30 + 0.4 * smooth(0.0, 0.25, d));
  // The first factor keeps the glitter in a column under the sun that widens towards the viewer;
  // the second breaks it into sparkles.
  const double glint = smooth(0.08, 0.0, std::abs(u - kSunX) * (1.5 - d * 2)) *
                       smooth(0.62, 0.8, noise(u * 120, d * 500, 93));
  return mix(out, Rgb{1.0, 0.92, 0.75}, glint * 0.6);
}

/// The picture's RGB rows, four samples a pixel.
std::string picture(int w, int h) {
  std::string rgb;
  rgb.reserve(size_t(w) * size_t(h) * 3);
  const double aspect = double(w) / double(h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb sum{0, 0, 0};
      for (int s = 0; s < 4; ++s) {
        // The two bits of s choose the offsets 0.25 or 0.75 across and down, so the samples sit on
        // a 2 by 2 grid in the pixel; averaging them softens the edges.
        const Rgb p = pixel((x + 0.25 + 0.5 * (s & 1)) / w, (y + 0.25 + 0.5 * (s >> 1)) / h, aspect);
        sum = {sum.r + p.r / 4, sum.g + p.g / 4, sum.b + p.b / 4};
      }
      // Clamping first matters: a value over 1 would pass 255 and wrap round to a dark byte.
      for (double v : {sum.r, sum.g, sum.b}) rgb.push_back(char(std::lround(clamp01(v) * 255)));
    }
  return rgb;
}

}  // namespace landscape

PdfPage photograph_page() {
  constexpr int kW = 640, kH = 400;
  PdfPage p;
  std::string& c = p.content;
  c += frame(2, "A generated photograph", "A picture computed from noise when this file was written, stored as a "
                                          "640 × 400 JPEG.");
  // The height follows from the picture's proportions: 468 * 400 / 640 = 292.5.
  const double w = kMeasure, h = w * kH / kW, x = kLeft, y = 660 - h;
  c += fill_colour({0.82, 0.82, 0.84}) + rect(x + 3, y - 3, w, h) + "f\n";
  // An image fills the unit square, so the matrix gives its size and position directly. The name
  // must match the one in `p.images` below; the three drawings on this page share that one image.
  c += "q " + n(w) + " 0 0 " + n(h) + " " + n(x) + " " + n(y) + " cm /Photo Do Q\n";
  c += show(kItalic, 10.5, kLeft, y - 20, "Evening over a mountain lake: sky, clouds, three ranges, their reflection "
                                          "and a meadow, all value noise.", kGrey);
  // Two details at twice the size: the picture drawn large, clipped.
  const double dw = 228, dh = 170, dy = 142;
  const std::pair<double, double> details[] = {{0.66, 0.62}, {0.86, 0.7}};  // centres, as shares across and down
  const char* names[] = {"the sun on the water, twice the size", "firs on the shore, twice the size"};
  for (int i = 0; i < 2; ++i) {
    const double dx = kLeft + i * (dw + 12), big_w = w * 2, big_h = h * 2;
    // Kept inside the picture, so the window never shows past its edge.
    const double u = std::clamp(details[i].first, dw / 2 / big_w, 1 - dw / 2 / big_w);
    const double v = std::clamp(details[i].second, dh / 2 / big_h, 1 - dh / 2 / big_h);
    // Shifts the enlarged picture so that its point (u, v) falls on the window's centre. Shares
    // count down from the top while page coordinates go up, hence 1 - v. The first detail gets ox
    // = 186 - 617.76 = -431.76 and oy = 227 - 222.3 = 4.7.
    const double ox = dx + dw / 2 - u * big_w, oy = dy + dh / 2 - (1 - v) * big_h;
    c += fill_colour({0.82, 0.82, 0.84}) + rect(dx + 3, dy - 3, dw, dh) + "f\n";
    c += "q " + rect(dx, dy, dw, dh) + "W n " + n(big_w) + " 0 0 " + n(big_h) + " " + n(ox) + " " + n(oy) +
         " cm /Photo Do Q\n";
    c += show(kSans, 8.5, dx, dy - 16, names[i], kGrey);
  }
  p.images.push_back({"Photo", kW, kH, landscape::picture(kW, kH), 85});
  return p;
}

// ---------------------------------------------------------------------------
// Page 4: translucent and blended content.

PdfPage translucency_page() {
  PdfPage p;
  std::string& c = p.content;
  c += frame(3, "Translucent and blended content",
             "Three discs at 50 % opacity, a transparency group at 50 % and the sixteen blend modes.");
  // Three discs over a black bar, each at half opacity.
  c += fill_colour(kInk) + rect(72, 566, 216, 16) + "f\n";
  const Colour discs[] = {{0.9, 0.1, 0.15}, {0.1, 0.7, 0.2}, {0.15, 0.3, 0.95}};
  const double centres[][2] = {{155, 600}, {205, 600}, {180, 556}};
  // The discs are separate fills, so where they overlap the colours mix.
  for (int i = 0; i < 3; ++i) c += "q /GS1 gs " + fill_colour(discs[i]) + content::circle_path(centres[i][0], centres[i][1], 44) + " f Q\n";
  c += label(180, 494, "each disc at 50 % opacity");
  // Two squares each at half opacity, and the same two in a group drawn at half.
  const std::string squares = fill_colour({0.15, 0.3, 0.95}) + rect(0, 0, 62, 62) + "f " + fill_colour({0.9, 0.1, 0.15}) +
                              rect(30, -30, 62, 62) + "f";
  c += "q /GS1 gs 1 0 0 1 322 590 cm " + squares + " Q\n";
  c += label(368, 540, "each square at 50 %");
  // The numbers are a box around both squares, which span 0 to 92 across and -30 to 62 up, with 1
  // to spare on each side; content outside a form's box is cut off. The name is the one Do uses
  // below.
  p.forms.push_back({"Pair", squares, std::string("/I true"), -1, -31, 93, 63});
  c += "q /GS1 gs 1 0 0 1 440 590 cm /Pair Do Q\n";
  c += label(486, 540, "both in a group, at 50 %");
  c += show(kItalic, 9.5, 322, 512, "In the group the red square covers the blue one before", kGrey);
  c += show(kItalic, 9.5, 322, 500, "the pair is made translucent, so no purple shows.", kGrey);
  // The blend modes: an orange disc over a striped backdrop and white.
  const char* modes[] = {"Normal",     "Multiply",   "Screen",    "Overlay", "Darken",     "Lighten",
                         "ColorDodge", "ColorBurn",  "HardLight", "SoftLight", "Difference", "Exclusion",
                         "Hue",        "Saturation", "Color",     "Luminosity"};
  const Colour stripes[] = {{0.12, 0.25, 0.55}, {0.2, 0.6, 0.45}, {0.95, 0.85, 0.3}, {0.6, 0.6, 0.62}};
  c += show(kSansBold, 11, kLeft, 460, "Blend modes", kNavy);
  for (int i = 0; i < 16; ++i) {
    // Four cells to a row, 117 wide and 92 apart: mode 6 lands in column 2 of row 1, at x = 306
    // and y = 282.
    const double cw = kMeasure / 4, x = kLeft + (i % 4) * cw, y = 374 - (i / 4) * 92;
    // Bands on the left, white on the right: the disc sits over both.
    for (int k = 0; k < 4; ++k) c += fill_colour(stripes[k]) + rect(x + 6, y + k * 15.5, 66, 15.5) + "f\n";
    // Each mode needs a graphics state of its own, and the name registered here is the one the gs
    // operator below selects.
    const std::string state = "Bm" + std::to_string(i);
    p.states.push_back({state, std::string("/BM /") + modes[i]});
    // The centre lies on the right edge of the bands, half way up their 62 units, so exactly half
    // the disc meets colour and half meets white. Q ends the blend mode before the caption is
    // drawn.
    c += "q /" + state + " gs " + fill_colour({0.98, 0.5, 0.12}) + content::circle_path(x + 72, y + 31, 28) + " f Q\n";
    c += show(kSans, 8.5, x + 6, y - 13, modes[i], kGrey);
  }
  return p;
}

// ---------------------------------------------------------------------------
// Page 5: links.

/// A card: a rounded box with an icon, a title and a line under it.
std::string card(double y, Colour tint, const std::string& icon, const std::string& title, const std::string& under) {
  // The height of 86 is repeated in the link boxes of links_page(), which must change with it.
  std::string s = "q " + fill_colour(tint) + stroke_colour(kNavy) + "1 w " + rounded(kLeft, y, kMeasure, 86, 10) + "B Q\n";
  // The icon goes on after the box, whose fill would otherwise hide it. It comes ready placed in
  // page coordinates, so it must be built for the same `y`.
  s += icon;
  s += show(kSansBold, 15, kLeft + 96, y + 50, title, kNavy);
  s += show(kRoman, 11, kLeft + 96, y + 28, under);
  return s;
}

PdfPage links_page() {
  PdfPage p;
  std::string& c = p.content;
  c += frame(4, "Links", "Two links: one to the first page of this document, one to a web page. Hover, then click.");
  // A page with a bent arrow back to its top.
  const double iy = 548;
  // The arrow is a stroked curve, and its head a filled triangle set over the curve's end.
  std::string page_icon = "q 1.5 w 1 j " + stroke_colour(kNavy) + fill_colour(kWhite) +
                          polygon({{100, iy + 4}, {134, iy + 4}, {134, iy + 50}, {124, iy + 60}, {100, iy + 60}}) + "B " +
                          fill_colour(kAccent) + stroke_colour(kAccent) + "2.5 w " + move(128, iy + 16) +
                          curve(150, iy + 22, 150, iy + 44, 122, iy + 48) + "S " +
                          polygon({{114, iy + 48}, {124, iy + 55}, {124, iy + 41}}) + "f Q\n";
  c += card(540, {0.9, 0.94, 0.99}, page_icon, "Back to the first page",
            "An internal link: its target is a page of this document.");
  // The link covers the whole card. It holds a page index, counted from 0, and an empty address.
  p.links.push_back({kLeft, 540, kRight, 626, 0, "", ""});
  // A globe: a circle, its meridians and parallels.
  const double gx = 117, gy = 433, r = 25;
  std::string globe = "q 1.3 w " + fill_colour({0.85, 0.95, 0.88}) + stroke_colour({0.1, 0.45, 0.3}) +
                      content::circle_path(gx, gy, r) + " B\n";
  // Ellipses of full height but reduced width look like meridians seen at a slant. They join one
  // path with the lines below, painted by the single S at the end.
  for (double k : {0.35, 0.75}) globe += content::ellipse_path(gx, gy, r * k, r) + " ";
  // At half the radius up or down, a circle is 0.87 of its radius wide to each side, so the
  // parallels end on the rim.
  globe += move(gx, gy - r) + line(gx, gy + r) + move(gx - r, gy) + line(gx + r, gy) + move(gx - r * 0.87, gy + r * 0.5) +
           line(gx + r * 0.87, gy + r * 0.5) + move(gx - r * 0.87, gy - r * 0.5) + line(gx + r * 0.87, gy - r * 0.5) +
           "S Q\n";
  c += card(390, {0.9, 0.97, 0.92}, globe, "PDF, on Wikipedia", std::string("An external link: ") + kWebPage);
  // An external link is the reverse of the one above: no page, but an address.
  p.links.push_back({kLeft, 390, kRight, 476, std::nullopt, kWebPage, ""});
  double y = 340;
  c += body(
      "Hovering a link names its target; a click follows it. An internal link moves the view to its page, and "
      "*Alt+Left* comes back here. An external one is handed to the desktop, which opens it in the web browser; "
      "Kelvadon opens only ~http,~ ~https~ and ~mailto~ addresses this way.",
      y);
  y -= 8;
  c += body("The first page holds six links more: each line of its contents leads to the page it names.", y);
  return p;
}

// ---------------------------------------------------------------------------
// Page 6: the outline.

struct TreeRow {
  // 0 for a top entry. Rows are listed as a tree is read, each child after its parent. The drawing
  // has room for depths 0 to 3, but sample_document() hangs any deeper row directly on the latest
  // top entry.
  int depth;
  std::string title;
  // Page numbers are written as a reader sees them, from 1.
  std::string target;  // "3" or "web"
  // Picks the marker, a triangle or a dot. It is set by hand and not checked against the rows that
  // follow.
  bool has_children;
};

PdfPage outline_page(const std::vector<TreeRow>& rows) {
  PdfPage p;
  std::string& c = p.content;
  c += frame(5, "The outline", "This document's bookmarks, drawn as the tree a reader lists them in.");
  double y = 640;
  const double step = 24;
  // The baseline of the latest row at each depth, which is where the connecting line of a child
  // starts.
  std::vector<double> parent_y(4, 0);
  c += "q 0.7 w " + stroke_colour({0.65, 0.65, 0.7}) + "\n";
  // Collected apart because the connecting lines form one path, and text or colour changes may not
  // come between the parts of a path and its painting.
  std::string tree_lines, texts;
  for (const TreeRow& row : rows) {
    const double x = kLeft + 10 + row.depth * 26;
    // Down from just below the parent to the child's height, then across to its marker. Later
    // children run over the same vertical again, which extends it.
    if (row.depth > 0) tree_lines += move(x - 18, parent_y[size_t(row.depth - 1)] - 6) + line(x - 18, y + 4) + line(x - 6, y + 4);
    parent_y[size_t(row.depth)] = y;
    if (row.has_children)
      texts += fill_colour(kAccent) + polygon({{x - 4, y + 8}, {x + 4, y + 8}, {x, y + 1}}) + "f\n";
    else
      texts += fill_colour({0.6, 0.6, 0.65}) + content::circle_path(x, y + 4, 2) + " f\n";
    texts += show(row.depth == 0 ? kSansBold : kSans, row.depth == 0 ? 12 : 11, x + 12, y, row.title,
                  row.depth == 0 ? kNavy : kInk);
    texts += show_right(kSans, 10, kRight, y, row.target == "web" ? "web page" : "page " + row.target, kGrey);
    y -= step;
  }
  c += tree_lines + "S Q\n" + texts;
  y -= 14;
  c += body(
      "An outline entry names a place to go: most of these name a page, one names a web address. Entries can "
      "hold entries of their own, so a long document's outline reads like its table of contents, chapter by "
      "chapter; a reader shows it beside the page, and choosing an entry goes there.",
      y);
  return p;
}

// ---------------------------------------------------------------------------
// Page 7: an optional-content layer over a map.

/// An island's coast: a wobbling circle, closed.
std::vector<std::pair<double, double>> coast(double cx, double cy, double r, double k) {
  std::vector<std::pair<double, double>> pts;
  for (int i = 0; i < 120; ++i) {
    const double a = 2 * kPi * i / 120;
    // The sines run a whole number of times round the circle, so the coast closes without a step.
    // Their strengths add up to 0.30, so at k = 1 the radius stays within 0.7 and 1.3 of r.
    const double rr = r * (1 + k * (0.16 * std::sin(3 * a + 1) + 0.09 * std::sin(5 * a + 2) + 0.05 * std::sin(9 * a)));
    pts.push_back({cx + rr * std::cos(a) * 1.3, cy + rr * std::sin(a)});
  }
  return pts;
}

PdfPage layer_page() {
  PdfPage p;
  std::string& c = p.content;
  c += frame(6, "A layer", "The grid, route and names on this map are optional content: the layer “Map labels”.");
  const double mx = kLeft, my = 200, mw = kMeasure, mh = 460, cx = 300, cy = 430;
  // The clip set here holds for the whole bare map and ends at the Q before the layer begins.
  c += "q " + rect(mx, my, mw, mh) + "W n " + fill_colour({0.72, 0.85, 0.93}) + rect(mx, my, mw, mh) + "f\n";
  // Waves on the sea.
  c += "0.6 w " + stroke_colour({0.55, 0.72, 0.85});
  for (int i = 0; i < 9; ++i) {
    // The remainders scatter the waves in a fixed way: i = 3 gives 11 across and 267 up, so the
    // wave starts at (113, 497). Those under the island are painted over.
    const double wx = mx + 30 + (i * 137) % 400, wy = my + 30 + (i * 89) % 400;
    c += move(wx, wy) + curve(wx + 5, wy + 4, wx + 10, wy + 4, wx + 15, wy) + curve(wx + 20, wy + 4, wx + 25, wy + 4, wx + 30, wy);
  }
  c += "S\n";
  // The island in height tints, from the shore up.
  const Colour tints[] = {{0.93, 0.89, 0.72}, {0.62, 0.78, 0.5}, {0.45, 0.66, 0.38}, {0.62, 0.58, 0.4}, {0.8, 0.76, 0.66}};
  // Painted from the largest area to the smallest, since each tint covers the middle of the one
  // before. The radii go 150, 120, 90, 60, 30, and the centre drifts up and to the right.
  for (int i = 0; i < 5; ++i) {
    const double shrink = 1 - i * 0.2;
    c += fill_colour(tints[i]) + polygon(coast(cx - 20 + i * 12, cy - 10 + i * 8, 150 * shrink, 1 - i * 0.1)) + "f\n";
  }
  // The same arguments as the first tint, so the line lies exactly on its edge.
  c += "0.8 w " + stroke_colour({0.3, 0.45, 0.55}) + polygon(coast(cx - 20, cy - 10, 150, 1)) + "S\n";
  // A lake and the river out of it.
  c += fill_colour({0.6, 0.78, 0.92}) + content::ellipse_path(210, 470, 22, 16) + " f\n";
  c += "q 2 w 1 J " + stroke_colour({0.5, 0.7, 0.88}) + move(195, 462) + curve(175, 440, 160, 420, 120, 400) + "S Q\n";
  c += "Q\n";
  // The layer: a grid, the route with its stops, and the names.
  std::string labels = "/OC /OC1 BDC\nq " + rect(mx, my, mw, mh) + "W n 0.4 w " + stroke_colour({0.35, 0.45, 0.55}) +
                       "[3 3] 0 d\n";
  // The first line stands half a cell in, giving six lines each way that keep clear of the frame.
  for (double x = mx + 39; x < mx + mw; x += 78) labels += move(x, my) + line(x, my + mh);
  for (double y = my + 38; y < my + mh; y += 77) labels += move(mx, y) + line(mx + mw, y);
  labels += "S Q\n";
  const std::pair<double, double> stops[] = {{150, 330}, {240, 380}, {330, 455}, {405, 500}, {455, 420}};
  labels += "q 2 w 1 j 1 J [7 4] 0 d " + stroke_colour({0.8, 0.15, 0.1}) + move(stops[0].first, stops[0].second);
  for (int i = 1; i < 5; ++i) labels += line(stops[i].first, stops[i].second);
  labels += "S Q\n";
  // The stops come after the route, so their white discs cover the dashes beneath.
  for (const auto& [sx, sy] : stops)
    labels += "q 1.2 w " + fill_colour(kWhite) + stroke_colour({0.8, 0.15, 0.1}) + content::circle_path(sx, sy, 4) + " B Q\n";
  labels += show(kSansBold, 10, 96, 314, "Harbour", kInk);
  labels += show(kItalic, 11, 186, 494, "Lake Vell", {0.1, 0.3, 0.5});
  labels += show(kSans, 9.5, 246, 366, "Old mill", kInk);
  labels += show(kSansBold, 10, 338, 438, "Summit, 412 m", kInk);
  labels += show(kSans, 9.5, 420, 392, "Lighthouse", kInk);
  labels += show(kItalic, 12, 440, 250, "Northern Sound", {0.2, 0.4, 0.6});
  // A north arrow.
  labels += "q " + fill_colour(kInk) + polygon({{500, 600}, {508, 570}, {500, 576}, {492, 570}}) + "f Q\n";
  labels += show_centred(kSansBold, 10, 500, 606, "N", kInk);
  labels += "EMC\n";
  c += labels;
  // The frame is drawn after EMC and therefore stays when the layer is switched off.
  c += "q 1 w " + stroke_colour(kNavy) + rect(mx, my, mw, mh) + "S Q\n";
  double y = my - 28;
  c += body(
      "Everything drawn over the map, from the grid to the north arrow, sits between two marks in the page's "
      "content that name the layer. A reader that lists the document's layers can switch it off, and the bare "
      "island stays; its text then drops out of search and selection as well.",
      y);
  return p;
}

}  // namespace

// Sets up fonts, the layer and compression, adds the seven pages, then turns the rows the outline
// page has drawn into real bookmarks, so the picture and the outline come from one list.
std::string sample_document() {
  PdfWriter w;
  w.add_standard_font(kRoman.resource, kRoman.base14);
  w.add_standard_font(kItalic.resource, kItalic.base14);
  w.add_standard_font(kBold.resource, kBold.base14);
  w.add_standard_font(kSansBold.resource, kSansBold.base14);
  w.set_layers({"Map labels"});
  w.compress_streams(true);
  // The first row must have depth 0, because the loop below attaches deeper rows to the latest top
  // entry and there would be none.
  const std::vector<TreeRow> rows = {
      {0, "A short tour of the viewer", "1", true},
      {1, "About this document", "1", false},
      {1, "Finding your way", "1", false},
      {1, "Contents", "1", false},
      {0, "Vector art", "2", false},
      {0, "A generated photograph", "3", false},
      {0, "Translucent and blended content", "4", true},
      {1, "Three translucent discs", "4", false},
      {1, "A transparency group", "4", false},
      {1, "Sixteen blend modes", "4", false},
      {0, "Links", "5", true},
      {1, "The first page", "1", false},
      {1, "PDF, on Wikipedia", "web", false},
      {0, "The outline", "6", false},
      {0, "A layer", "7", false},
  };
  // The order fixes the page indexes. The contents entries, the numbers given to frame(), the link
  // targets and the rows above all depend on it.
  w.add_page(first_page());
  w.add_page(vector_page());
  w.add_page(photograph_page());
  w.add_page(translucency_page());
  w.add_page(links_page());
  w.add_page(outline_page(rows));
  w.add_page(layer_page());
  // The outline is the tree the sixth page draws.
  std::vector<PdfOutlineItem> top;
  for (const TreeRow& row : rows) {
    PdfOutlineItem item{row.title, std::nullopt, "", false, {}};
    if (row.target == "web") item.uri = kWebPage;
    else item.page = std::stoi(row.target) - 1;
    if (row.depth == 0) top.push_back(item);
    else top.back().children.push_back(item);
  }
  // The items are moved out, so `top` must not be read after this loop.
  for (PdfOutlineItem& item : top) w.add_outline(std::move(item));
  return w.build();
}

}  // namespace kd_testing
