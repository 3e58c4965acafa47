#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support/pdf_documents.hpp"

#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/loading/device.hpp"
#include "plugins/document/tessellation/tessellation.hpp"

using namespace kd_core::plugins::document;
namespace pc = kd_testing::content;

namespace {

/// Runs one generated page through the device, keeping every flushed batch.
struct Recording {
  std::vector<DeviceBatch> batches;
  std::vector<LoaderMessage> messages;
  uint64_t batch_capacity_after = 0;
  std::vector<size_t> cache_sizes;
  DrawState final_state;

  std::vector<ItemKind> kinds() const {
    std::vector<ItemKind> k;
    for (const auto& b : batches)
      for (const auto& i : b.items) k.push_back(i.kind);
    return k;
  }
  size_t count(ItemKind kind) const {
    auto k = kinds();
    return size_t(std::count(k.begin(), k.end(), kind));
  }
};

/// MuPDF calls of the device made by hand after a page's contents.
using DirectCalls = std::function<void(fz_context*, fz_device*, uint64_t page)>;

/// The writer's fonts with these pages.
Recording record(kd_testing::PdfWriter w, const std::vector<std::string>& page_contents,
                 TessellationSettings settings = {}, const DirectCalls& after_contents = {}) {
  for (const auto& c : page_contents) w.add_page({612, 792, c, {}});
  std::string bytes = w.build();
  std::optional<kd_mupdf::MuPdfError> error;
  fz_document* doc = kd_test::open_pdf(bytes, &error);
  EXPECT_FALSE(error);
  fz_context* ctx = kd_mupdf::thread_context();
  kd_mupdf::ErrorSlot slot;

  Recording rec;
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  const uint64_t pages = page_contents.size();
  auto shared = std::make_shared<TessellationShared>(pages, settings, finish_page_without_assets);
  shared->batch_sink = [&](TessellationTaskInput in) { rec.batches.push_back(std::move(in.batch)); };
  auto progress = std::make_shared<ProgressArray>(pages);
  fz_device* dev = new_tessellation_device(TessellationState(
      LoadHandles{tx, kd_mupdf::share_document(fz_keep_document(ctx, doc)), settings, shared,
                  std::make_shared<kd_mupdf::CookieHolder>(), progress}));
  EXPECT_NE(dev, nullptr);
  TessellationState& s = device_state(dev);
  const fz_matrix flip{1, 0, 0, -1, 0, 0};
  for (uint64_t p = 0; p < pages; ++p) {
    fz_page* page = try_load_page(ctx, doc, int32_t(p), slot.out());
    s.start_page(p, {0, -792, 612, 0});
    try_run_page_contents(ctx, page, dev, &flip, nullptr, slot.out());
    EXPECT_FALSE(slot.failed());
    if (after_contents) after_contents(ctx, dev, p);
    while (!s.draw_state.groups.empty()) pop_group(s);
    rec.final_state = s.draw_state;
    flush_device_batch(s);
    s.log_unsupported_calls();
    fz_drop_page(ctx, page);
  }
  rec.batch_capacity_after = s.batch_capacity;
  rec.cache_sizes.push_back(s.converter_cache.size());
  try_close_device(ctx, dev, slot.out());
  fz_drop_device(ctx, dev);
  fz_drop_document(ctx, doc);
  tx.reset();
  while (true) {
    auto m = rx.try_recv();
    if (!m.ok()) break;
    rec.messages.push_back(std::move(m).value());
  }
  return rec;
}

Recording record(const std::vector<std::string>& page_contents, TessellationSettings settings = {},
                 const DirectCalls& after_contents = {}) {
  return record(kd_testing::PdfWriter{}, page_contents, settings, after_contents);
}

/// A painting item with the colour it was recorded in (an image's own colour).
struct Painted {
  ItemKind kind;
  std::array<float, 4> color;
};
std::vector<Painted> painted(const Recording& r) {
  std::vector<Painted> out;
  for (const auto& b : r.batches) {
    std::array<float, 4> current = b.initial_state.color;
    for (const auto& i : b.items) {
      if (i.kind == ItemKind::Color) current = i.color;
      if (i.kind == ItemKind::Image)
        out.push_back({i.kind, {i.rgb[0] / 255.0f, i.rgb[1] / 255.0f, i.rgb[2] / 255.0f, i.alpha}});
      else if (i.kind != ItemKind::Color && i.kind != ItemKind::Layer)
        out.push_back({i.kind, current});
    }
  }
  return out;
}

std::string fills(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += pc::fill_rect(10 + i, 10, 5, 5, 1, 0, 0);
  return s;
}

}  // namespace

TEST(Device, BatchesFlushAtADoublingCapacity) {
  // 20 fills in one colour: the first flush comes at the 16th item, the rest
  // go with the page's own flush.
  Recording r = record({fills(20)});
  ASSERT_EQ(r.batches.size(), 2u);
  EXPECT_EQ(r.batches[0].items.size(), 16u);
  EXPECT_EQ(r.batches[1].items.size(), 4u);
  // Each batch's starting state carries its 0-based number on the page.
  EXPECT_EQ(r.batches[0].initial_state.batch_number, 0u);
  EXPECT_EQ(r.batches[1].initial_state.batch_number, 1u);
  EXPECT_EQ(r.batch_capacity_after, 64u);
  // The colour went into the first batch's starting state, not an item.
  EXPECT_EQ(r.count(ItemKind::Color), 0u);
  EXPECT_EQ(r.batches[0].initial_state.color, (std::array<float, 4>{1, 0, 0, 1}));
  // Capacity stops at 512.
  std::vector<std::string> many(8, fills(1));
  EXPECT_EQ(record(many).batch_capacity_after, 512u);
}

TEST(Device, ColourChangesRecordOneItemEach) {
  std::string c = pc::fill_rect(0, 0, 5, 5, 1, 0, 0) + pc::fill_rect(0, 0, 5, 5, 1, 0, 0) +
                  pc::fill_rect(0, 0, 5, 5, 0, 1, 0) + pc::gray_fill(0, 0, 5, 5, 0.5) +
                  pc::gray_fill(0, 0, 5, 5, 0.5) + pc::cmyk_fill(0, 0, 5, 5);
  Recording r = record({c});
  auto k = r.kinds();
  std::vector<ItemKind> want = {ItemKind::FillPath, ItemKind::FillPath, ItemKind::Color, ItemKind::FillPath,
                                ItemKind::Color,    ItemKind::FillPath, ItemKind::FillPath, ItemKind::Color,
                                ItemKind::FillPath};
  EXPECT_EQ(k, want);
  // Gray 0.5 arrives as RGB through a converter cached per colour space and params.
  const auto& items = r.batches[0].items;
  EXPECT_NEAR(items[4].color[0], 0.5f, 0.02f);
  EXPECT_EQ(r.cache_sizes.back(), 2u);  // gray and CMYK, each holding a reference
}

/// The current colour of every fill, in order.
std::vector<std::array<float, 3>> fill_colors(const Recording& r) {
  std::vector<std::array<float, 3>> seen;
  for (const auto& b : r.batches) {
    std::array<float, 4> current = b.initial_state.color;
    for (const auto& i : b.items) {
      if (i.kind == ItemKind::Color) current = i.color;
      if (i.kind == ItemKind::FillPath) seen.push_back({current[0], current[1], current[2]});
    }
  }
  return seen;
}

TEST(Device, RepeatedColoursFollowEveryChangeOfValueAndSpace) {
  // Each fill's colour, in order, as the fills' current colours must come out.
  struct Fill {
    bool cmyk;
    float gray;
  };
  const std::vector<Fill> fills = {{false, 0.3f}, {false, 0.3f}, {false, 0.6f}, {true, 0},
                                   {false, 0.6f}, {false, 0.3f}, {true, 0},     {true, 0}};
  std::string c;
  for (const Fill& f : fills) c += f.cmyk ? pc::cmyk_fill(0, 0, 5, 5) : pc::gray_fill(0, 0, 5, 5, f.gray);
  Recording r = record({c});

  fz_context* ctx = kd_mupdf::thread_context();
  auto expected = [&](const Fill& f) {
    float cmyk[4] = {0.1f, 0.7f, 0.2f, 0.05f};
    float gray[1] = {f.gray};
    float out[FZ_MAX_COLORS] = {};
    kd_mupdf::ErrorSlot slot;
    try_convert_color(ctx, f.cmyk ? fz_device_cmyk(ctx) : fz_device_gray(ctx), f.cmyk ? cmyk : gray,
                      fz_device_rgb(ctx), out, kd_pack_color_params(fz_default_color_params), slot.out());
    EXPECT_FALSE(slot.take());
    return std::array<float, 3>{out[0], out[1], out[2]};
  };
  const std::vector<std::array<float, 3>> seen = fill_colors(r);
  ASSERT_EQ(seen.size(), fills.size());
  for (size_t i = 0; i < fills.size(); ++i) {
    auto want = expected(fills[i]);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(seen[i][ch], want[ch], 1e-4f) << "fill " << i << " channel " << ch;
  }
}

TEST(Device, TransparencyModesDecideWhatSurvives) {
  std::string c = "q /GS1 gs " + pc::fill_rect(0, 0, 5, 5, 0, 0, 1) + " Q\n";
  TessellationSettings off;
  off.transparency_mode = TransparencyMode::Off;
  Recording r_off = record({c}, off);
  ASSERT_EQ(r_off.kinds(), std::vector<ItemKind>{ItemKind::FillPath});
  EXPECT_EQ(r_off.batches[0].initial_state.color[3], 1.0f);  // alpha 0.5 becomes opaque
  Recording r_full = record({c});
  EXPECT_EQ(r_full.batches[0].initial_state.color[3], 0.5f);
  // A group form with alpha 0.5: kept in Full, dropped in other modes. MuPDF
  // wraps a page that uses groups in an isolated page group of its own.
  EXPECT_EQ(record({pc::group(100, 100)}).count(ItemKind::BeginGroup), 2u);
  EXPECT_EQ(record({pc::group(100, 100)}).count(ItemKind::EndGroup), 2u);
  EXPECT_EQ(record({pc::group(100, 100)}, off).count(ItemKind::BeginGroup), 0u);
}

TEST(Device, ClipsAtTheBatchStartGoIntoItsStartingState) {
  // A clip first in the batch is a starting clip; one pushed and popped around
  // nothing leaves no item.
  Recording r = record({"q 0 0 100 100 re W n " + pc::fill_rect(0, 0, 50, 50, 1, 0, 0) +
                        " q 10 10 5 5 re W n Q Q " + pc::fill_rect(0, 0, 50, 50, 0, 0, 1)});
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0].initial_state.clips.size(), 1u);
  EXPECT_EQ(r.count(ItemKind::PushClip), 0u);
  EXPECT_EQ(r.count(ItemKind::PopClip), 1u);
}

TEST(Device, SoftMaskPopLeavesTheEnclosingClip) {
  // The pop MuPDF sends after masked content used to pop the clip around it,
  // so the second fill escaped its clip.
  std::string c = "q 0 0 100 100 re W n " + pc::fill_rect(0, 0, 1, 1, 1, 0, 0) + " " +
                  pc::soft_masked_fill(0, 0, 50, 50) + pc::fill_rect(0, 0, 200, 200, 0, 1, 0) + " Q " +
                  pc::fill_rect(0, 0, 300, 300, 0, 0, 1);
  Recording r = record({c});
  std::vector<ItemKind> k = r.kinds();
  // The clip opened first; exactly one PopClip, after the green fill.
  ASSERT_EQ(r.count(ItemKind::PopClip), 1u);
  auto pop = std::find(k.begin(), k.end(), ItemKind::PopClip);
  size_t fills_before = size_t(std::count(k.begin(), pop, ItemKind::FillPath));
  // Red, the masked fill (drawn unmasked; only the mask's own content is
  // skipped) and green, all under the clip.
  EXPECT_EQ(fills_before, 3u);
  EXPECT_EQ(std::count(pop, k.end(), ItemKind::FillPath), 1);
  EXPECT_TRUE(r.final_state.clips.empty());
}

TEST(Device, LayersAreAnnouncedOncePerName) {
  std::string c = pc::layered_fill(1, 0, 0, 5, 5) + pc::layered_fill(2, 0, 0, 5, 5) + pc::layered_fill(1, 0, 0, 5, 5);
  Recording r = record({c, pc::layered_fill(1, 0, 0, 5, 5)});
  std::vector<NewLayerMessage> layers;
  for (auto& m : r.messages)
    if (auto* l = std::get_if<NewLayerMessage>(&m)) layers.push_back(*l);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].name, "Layer A");
  EXPECT_EQ(layers[0].id, 1u);
  EXPECT_EQ(layers[0].parent, 0u);
  EXPECT_EQ(layers[1].name, "Layer B");
  EXPECT_EQ(layers[1].id, 2u);
  // The second page reuses id 1: its first item's layer is in the starting state.
  EXPECT_GE(r.count(ItemKind::Layer), 3u);
}

TEST(Device, TextObjectsAreMarkedNewOnlyWhenTheyChange) {
  Recording r = record({pc::text(72, 700, 12, "Hello") + pc::text(72, 680, 12, "World")});
  std::vector<bool> fresh;
  for (const auto& b : r.batches)
    for (const auto& i : b.items)
      if (i.kind == ItemKind::FillText) fresh.push_back(i.new_text_object);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_TRUE(fresh[0]);
  EXPECT_TRUE(fresh[1]);
}

TEST(Device, LargePathsPackAndAreReleased) {
  // Over 256 coordinates MuPDF packs a path in its "open" form, which owns
  // memory; the batch must release it (the sanitizer build checks). A small
  // path packs flat, all in the arena.
  std::string c = "0 0 1 rg 0 0 m ";
  for (int i = 1; i < 400; ++i) c += std::to_string(i) + " " + std::to_string((i * 7) % 100) + " l ";
  c += "h f\n10 10 m 20 10 l 20 20 l h f\n";
  Recording r = record({c});
  ASSERT_EQ(r.batches.size(), 1u);
  const DeviceBatch& b = r.batches[0];
  ASSERT_EQ(b.items.size(), 2u);
  fz_context* ctx = kd_mupdf::thread_context();
  std::vector<int> points;
  for (const DeviceItem& item : b.items) {
    const fz_path* path = b.path_at(item.path);
    ASSERT_NE(path, nullptr);
    int n = 0;
    fz_path_walker walker{};
    walker.moveto = [](fz_context*, void* arg, float, float) { ++*static_cast<int*>(arg); };
    walker.lineto = [](fz_context*, void* arg, float, float) { ++*static_cast<int*>(arg); };
    kd_mupdf::ErrorSlot slot;
    try_walk_path(ctx, path, &walker, &n, slot.out());
    EXPECT_FALSE(slot.take());
    points.push_back(n);
  }
  EXPECT_EQ(points, (std::vector<int>{400, 3}));
  EXPECT_EQ(b.path_at(b.paths.size()), nullptr);
  EXPECT_EQ(packed_words(20), 3u);
}

TEST(Device, StrokedItemsKeepTheStrokeTheyWerePaintedWith) {
  // The interpreter changes its own stroke state in place once nobody else
  // holds it, so every item must carry the state as it was at its paint.
  std::string long_dash = "[";
  for (int i = 1; i <= 40; ++i) long_dash += std::to_string(i) + " ";
  long_dash += "] 0 d ";
  const std::string c = "1 w 0 0 m 10 10 l S 0 0 m 20 0 l S "
                        "4 w [3 1] 0 d 0 0 m 5 5 l S "
                        "[] 0 d 1 J 0 0 m 5 5 l S "
                        "2 j 7 M 0 0 m 5 5 l S " +
                        long_dash + "0 0 m 5 5 l S [] 0 d 0 0 m 6 6 l S";
  struct Want {
    float width;
    int dashes;
    int cap;
    int join;
    float miter;
  };
  const std::vector<Want> want = {{1, 0, 0, 0, 10}, {1, 0, 0, 0, 10}, {4, 2, 0, 0, 10}, {4, 0, 1, 0, 10},
                                  {4, 0, 1, 2, 7},  {4, 40, 1, 2, 7}, {4, 0, 1, 2, 7}};
  Recording r = record({c});
  std::vector<const DeviceItem*> strokes;
  for (const auto& b : r.batches)
    for (const auto& i : b.items)
      if (i.kind == ItemKind::StrokePath) strokes.push_back(&i);
  ASSERT_EQ(strokes.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    const fz_stroke_state* st = strokes[k]->stroke.get();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->linewidth, want[k].width);
    EXPECT_EQ(st->dash_len, want[k].dashes);
    EXPECT_EQ(int(st->start_cap), want[k].cap);
    EXPECT_EQ(int(st->linejoin), want[k].join);
    EXPECT_EQ(st->miterlimit, want[k].miter);
    if (want[k].dashes > 0) {
      EXPECT_EQ(st->dash_list[want[k].dashes - 1], want[k].dashes == 2 ? 1.0f : 40.0f);
    }
  }
  // Paints in a row with an unchanged stroke share one record.
  EXPECT_EQ(strokes[0]->stroke.get(), strokes[1]->stroke.get());
  EXPECT_NE(strokes[1]->stroke.get(), strokes[2]->stroke.get());
}

TEST(Device, EmptiedBatchesReuseTheirStrokeRecords) {
  std::string c;
  for (int i = 1; i <= 10; ++i) c += std::to_string(i) + " w 0 0 m 5 5 l S ";
  Recording r = record({c});
  ASSERT_EQ(r.batches.size(), 1u);
  DeviceBatch& b = r.batches[0];
  ASSERT_EQ(b.items.size(), 10u);
  const fz_stroke_state* first = b.items[0].stroke.get();
  b.clear();
  fz_stroke_state mine{};
  mine.linewidth = 9;
  mine.miterlimit = 10;
  StrokeRef again = b.stroke_for_item(kd_mupdf::thread_context(), &mine);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again.get()->linewidth, 9.0f);
  EXPECT_FALSE(b.stroke_for_item(kd_mupdf::thread_context(), nullptr));
}

TEST(Device, ImagesCountTwoChanges) {
  Recording r = record({pc::image(0, 0, 50, 50)});
  ASSERT_EQ(r.kinds(), std::vector<ItemKind>{ItemKind::Image});
  EXPECT_EQ(r.final_state.change_count, 3u);  // 1 at page start, +2
  EXPECT_EQ(r.final_state.paint_count, 1u);
}

TEST(Device, ConverterCacheKeysOnColourParameters) {
  // The same gray space under two rendering intents is two cache entries.
  Recording r = record({pc::gray_fill(0, 0, 5, 5, 0.3) + "/Perceptual ri " + pc::gray_fill(0, 0, 5, 5, 0.6)});
  EXPECT_EQ(r.cache_sizes.back(), 2u);
  Recording same = record({pc::gray_fill(0, 0, 5, 5, 0.3) + pc::gray_fill(0, 0, 5, 5, 0.6)});
  EXPECT_EQ(same.cache_sizes.back(), 1u);
}

TEST(Device, UnsupportedCallsAreLoggedOncePerPageByNameWithTheirCount) {
  // Shadings and tiles called straight on the device (their arguments go
  // unread), masks from the page's soft-masked paints.
  const DirectCalls calls = [](fz_context* ctx, fz_device* dev, uint64_t page) {
    for (uint64_t i = 0; i < 3 * page; ++i) dev->fill_shade(ctx, dev, nullptr, fz_identity, 1.0f, fz_default_color_params);
    if (page == 1) {
      EXPECT_EQ(dev->begin_tile(ctx, dev, fz_empty_rect, fz_empty_rect, 1, 1, fz_identity, 0), 0);
      dev->end_tile(ctx, dev);
    }
  };
  std::string log;
  kd::log::capture_into(&log);
  Recording r = record({pc::soft_masked_fill(0, 0, 5, 5) + pc::soft_masked_fill(0, 0, 5, 5), "", ""}, {}, calls);
  kd::log::capture_into(nullptr);
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " WARN <p.0> Unsupported function: begin_mask (2 times)",
                       " WARN <p.0> Unsupported function: end_mask (2 times)",
                       " WARN <p.1> Unsupported function: fill_shade (3 times)",
                       " WARN <p.1> Unsupported function: begin_tile (1 time)",
                       " WARN <p.1> Unsupported function: end_tile (1 time)",
                       " WARN <p.2> Unsupported function: fill_shade (6 times)",
                   }));
  // Masked content is skipped, the mask's paint itself is kept.
  EXPECT_EQ(r.count(ItemKind::FillPath), 2u);
}

TEST(Device, Type3GlyphProceduresPaintAsItemsOfThePage) {
  // "aba" in each of the fonts, the text green: a glyph that one fill draws is
  // left to the text item (the glyph cache outlines it); any other's procedure
  // runs through the device, once per glyph drawn, in the text's colour when
  // it is uncoloured (d1) and in its own when it is coloured (d0).
  const std::array<float, 4> green{0, 0.6f, 0, 1}, red{0.8f, 0.15f, 0.1f, 1}, blue{0.1f, 0.2f, 0.7f, 1};
  const std::array<float, 4> half_green{0, 0.6f, 0, 0.5f}, half_red{0.8f, 0.15f, 0.1f, 0.5f},
                             half_blue{0.1f, 0.2f, 0.7f, 0.5f};
  struct Case {
    const char* name;
    std::string content;
    std::vector<Painted> want;
  };
  const std::string aba = pc::font_text("T1", 72, 700, 24, "aba", 0, 0.6, 0);
  auto in = [](const char* font, const std::string& text) {
    std::string c = text;
    c.replace(c.find("/T1"), 3, font);
    return c;
  };
  const Case cases[] = {
      {"filled (d1)", aba, {{ItemKind::FillText, green}}},
      {"stroked (d1)",
       in("/T2", aba),
       {{ItemKind::FillText, green}, {ItemKind::StrokePath, green}, {ItemKind::StrokePath, green},
        {ItemKind::StrokePath, green}}},
      {"coloured (d0)",
       in("/T3", aba),
       {{ItemKind::FillText, green},
        {ItemKind::FillPath, red},
        {ItemKind::StrokePath, blue},
        {ItemKind::FillPath, red},
        {ItemKind::StrokePath, blue},
        {ItemKind::FillPath, red},
        {ItemKind::StrokePath, blue}}},
      {"bitmap (d1)",
       in("/T4", aba),
       {{ItemKind::FillText, green}, {ItemKind::Image, green}, {ItemKind::Image, green}, {ItemKind::Image, green}}},
      // A stroked text paints its Type 3 glyphs as they are, in its stroke colour.
      {"filled glyphs in stroked text",
       "BT /T1 24 Tf 1 Tr 0 0.6 0 RG 72 700 Td (ab) Tj ET",
       {{ItemKind::StrokeText, green}, {ItemKind::FillPath, green}, {ItemKind::FillPath, green}}},
      // The text's alpha carries into everything its glyphs paint.
      {"coloured (d0) at half alpha",
       "q /GS1 gs " + in("/T3", pc::font_text("T1", 72, 700, 24, "b", 0, 0.6, 0)) + " Q",
       {{ItemKind::FillText, half_green}, {ItemKind::FillPath, half_red}, {ItemKind::StrokePath, half_blue}}},
  };
  kd_testing::PdfWriter fonts;
  kd_testing::add_type3_fonts(fonts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Painted> got = painted(record(fonts, {c.content}));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << "item " << i;
      for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[i].color[ch], c.want[i].color[ch], 0.003f) << "item " << i;
    }
  }
}

TEST(Device, ConvertedColoursAreMuPdfsOwnBitForBit) {
  // Fills alternating between two spaces, each colour new or repeated, as
  // the cached converters and their last colours must give them.
  struct Fill {
    bool cmyk;
    float v;
  };
  std::vector<Fill> fills;
  for (int i = 0; i < 40; ++i) fills.push_back({i % 2 == 1, float((i / 2) % 7) / 7.0f});
  std::string c;
  for (const Fill& f : fills)
    c += f.cmyk ? "0.1 0.7 " + kd_testing::pdf_number(f.v) + " 0.05 k 0 0 5 5 re f\n" : pc::gray_fill(0, 0, 5, 5, f.v);
  Recording r = record({c});
  fz_context* ctx = kd_mupdf::thread_context();
  const std::vector<std::array<float, 3>> seen = fill_colors(r);
  ASSERT_EQ(seen.size(), fills.size());
  for (size_t i = 0; i < fills.size(); ++i) {
    const float v = float(std::stod(kd_testing::pdf_number(fills[i].v)));
    float cmyk[4] = {0.1f, 0.7f, v, 0.05f};
    float gray[1] = {v};
    float out[FZ_MAX_COLORS] = {};
    kd_mupdf::ErrorSlot slot;
    try_convert_color(ctx, fills[i].cmyk ? fz_device_cmyk(ctx) : fz_device_gray(ctx), fills[i].cmyk ? cmyk : gray,
                      fz_device_rgb(ctx), out, kd_pack_color_params(fz_default_color_params), slot.out());
    ASSERT_FALSE(slot.take());
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(seen[i][ch], out[ch]) << "fill " << i << " channel " << ch;
  }
}
