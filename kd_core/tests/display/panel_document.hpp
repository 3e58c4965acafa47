#pragma once
// The document the panel tests open. Page 1: a red square on layer "Layer
// A", a blue one on "Layer B", and a green band that links to kLinkUri.
// Pages 2 to 4 are yellow, cyan and orange all over. The outline: "Part One"
// (page 1) > "Chapter One" (page 2) > "Section One" (page 3), then "Part Two"
// (page 4).
#include <array>
#include <cstdint>
#include <string>

#include "kd_testing/pdf_writer.hpp"

namespace kd_test {

inline constexpr const char* kLinkUri = "https://example.org/kelvadon-link";

inline std::string panel_document() {
  using namespace kd_testing;
  PdfWriter w;
  PdfPage first;
  first.content = "/OC /OC1 BDC 1 0 0 rg 100 500 200 200 re f EMC\n/OC /OC2 BDC 0 0 1 rg 320 500 200 200 re f EMC\n" +
                  content::fill_rect(100, 100, 400, 150, 0, 0.8, 0);
  first.links.push_back(PdfLink{100, 100, 500, 250, std::nullopt, kLinkUri});
  w.add_page(first);
  for (const auto& c : {std::array<double, 3>{1, 1, 0}, {0, 1, 1}, {1, 0.5, 0}}) {
    PdfPage p;
    p.content = content::fill_rect(0, 0, 612, 792, c[0], c[1], c[2]);
    w.add_page(p);
  }
  PdfOutlineItem chapter{"Chapter One", 1};
  chapter.children.push_back(PdfOutlineItem{"Section One", 2});
  PdfOutlineItem part{"Part One", 0};
  part.children.push_back(chapter);
  w.add_outline(part);
  w.add_outline(PdfOutlineItem{"Part Two", 3});
  return w.build();
}

/// Pixel tests for the document's colours (screen values, a little leeway).
inline bool is_red(std::array<uint8_t, 3> p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
inline bool is_blue(std::array<uint8_t, 3> p) { return p[0] < 60 && p[1] < 60 && p[2] > 200; }
inline bool is_page_green(std::array<uint8_t, 3> p) { return p[0] < 40 && p[1] > 180 && p[1] < 225 && p[2] < 40; }
inline bool is_orange(std::array<uint8_t, 3> p) { return p[0] > 230 && p[1] > 100 && p[1] < 160 && p[2] < 40; }

}  // namespace kd_test
