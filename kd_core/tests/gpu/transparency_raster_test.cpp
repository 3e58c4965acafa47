// Transparent pages drawn by the real program's passes (loader, page assets,
// render root, transparency sequence) into an offscreen view, against MuPDF's
// raster of the same generated page, at 1 and 4 samples.
//
// Tolerance: a pixel differs when a channel is off by more than 16 levels;
// edges are antialiased differently (MuPDF's coverage against our samples), so
// each case allows a share of such pixels, stated in its table row.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>

#include "kd/app/core_plugins.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd_testing/mesh_raster.hpp"
#include "kd_testing/pipelines_compiled.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "render_root.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/graph_plugin.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"
#include "plugins/telvo_render/render_step_set.hpp"
#include "plugins/telvo_render/transparency/transparency.hpp"
#include "plugins/telvo_render/vertex.hpp"
#include "support/wait_until.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using namespace kd::gpu;
namespace render = kd::render;
namespace doc = kd_core::plugins::document;
namespace pc = kd_testing::content;

/// Where a view shows the page: `scale` pixels per point, the page's top left
/// corner `shift` pixels into the camera's viewport, which is `viewport` of
/// the target (none: all of it).
struct Placement {
  float scale = 1;
  render::Vec2 shift{0, 0};
  std::optional<render::Viewport> viewport;
  /// Above 0: the page is captured as a screenshot is, in tiles drawn by a view of this side.
  uint32_t tile = 0;
};

/// The page of `pdf` drawn at one pixel per point by the program's passes.
/// With `then_samples`, the camera's sample count changes after the first frames;
/// with `last_stamp`, the passes clear their draw stamps after that many draws;
/// `format` is the output's; `at` places the page otherwise.
kd_testing::RgbaImage draw_page(const std::string& pdf, uint32_t width, uint32_t height, uint32_t samples,
                                uint64_t side_buffer_limit = 0, uint32_t then_samples = 0, uint32_t last_stamp = 0,
                                TextureFormat format = TextureFormat::rgba8unorm, const Placement& at = {}) {
  kd::app::App app;
  kd_test::add_headless_render_root(app);
  app.add_plugin(mesh_plugin::TelvoMeshPlugin<vertex::ColorVertex>{});
  app.add_plugin(mesh_plugin::TelvoMeshPlugin<vertex::ImageVertex>{});
  app.add_plugin(mesh_plugin::TelvoMeshPlugin<vertex::HighlightVertex>{});
  app.add_plugin(doc::DocumentPlugin{});
  if (side_buffer_limit) app.render_app().insert_resource(transparency::TelvoSideBufferLimit{side_buffer_limit});
  if (last_stamp) app.render_app().insert_resource(transparency::TelvoStampLimit{last_stamp});
  const Device& device = app.world().resource<render::RenderDevice>().device;
  // Pages lie below the origin (y up, top edge at 0): the view shows the whole page.
  const float shown_w = float(at.viewport ? at.viewport->physical_size.x : width) / at.scale;
  const float shown_h = float(at.viewport ? at.viewport->physical_size.y : height) / at.scale;
  const Texture output = kd_test::spawn_offscreen_view(app, at.tile ? at.tile : width, at.tile ? at.tile : height,
                                                       samples, shown_w, shown_h,
                                                       camera_effects::TelvoCameraEffects{false, false}, format);
  for (auto [e, c, t] : app.world().query<render::Camera, render::Transform>()) {
    c.write().viewport = at.viewport;
    t.write().translation.x -= at.shift.x / at.scale;
    t.write().translation.y += at.shift.y / at.scale;
  }

  fz_document* pdf_doc = kd_test::open_pdf(pdf);
  EXPECT_NE(pdf_doc, nullptr);
  auto [tx, rx] = kd::app::channel<doc::LoaderMessage>();
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  app.world().insert_resource(doc::Document("generated.pdf", cookie, std::move(rx)));
  doc::spawn_loader(doc::LoaderInput{std::move(tx), kd_mupdf::share_document(pdf_doc), {}, cookie, {}});
  auto& document = *app.world().get_resource_untracked<doc::Document>();
  kd_test::update_until(app, [&] { return document.load_state != doc::LoadState::Loading; });
  EXPECT_EQ(document.load_state, doc::LoadState::Loaded);
  // Uploads and pipelines settle over a few frames; on a loaded machine a
  // pipeline can take longer, so every one queued is waited for too.
  auto settle = [&] {
    for (int i = 0; i < 30; ++i) {
      app.update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(kd_test::update_until(app, [&] { return kd_testing::pipelines_compiled(app); }))
        << "pipelines still compiling";
    for (int i = 0; i < 3; ++i) app.update();  // drawn with all of them
  };
  settle();
  if (then_samples) {
    for (auto [e, c] : app.world().query<render::Camera>()) c.write().sample_count = then_samples;
    settle();
  }
  kd_testing::RgbaImage out{int(width), int(height)};
  if (at.tile) {
    const render::Rect page{{-at.shift.x / at.scale, -(float(height) - at.shift.y) / at.scale},
                            {(float(width) - at.shift.x) / at.scale, at.shift.y / at.scale}};
    auto view = screenshot::page_capture_view(page);
    EXPECT_TRUE(view.ok());
    auto delivered = std::make_shared<std::promise<screenshot::ScreenshotImage>>();
    auto image = delivered->get_future();
    for (auto [e, c] : app.world().query<render::Camera>()) {
      auto sent = app.world().resource_mut<screenshot::ScreenshotRequests>().insert(
          e, {*view, screenshot::ScreenshotCallback::make([delivered](screenshot::ScreenshotImage i) { delivered->set_value(std::move(i)); }),
              {width, height}});
      EXPECT_TRUE(sent.ok());
    }
    app.update();
    if (image.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      const screenshot::ScreenshotImage got = image.get();
      EXPECT_EQ(got.width, width);
      for (size_t i = 0; i < size_t(width) * height && got.pixels; ++i)
        for (size_t c = 0; c < 4; ++c) out.rgba[i * 4 + c] = c < 3 ? (*got.pixels)[i * 3 + c] : 255;
    } else {
      ADD_FAILURE() << "the capture was not delivered";
    }
    app.world().remove_resource<doc::Document>();
    return out;
  }
  auto px = read_texture(device, output);
  EXPECT_TRUE(px.ok());
  if (px.ok()) std::memcpy(out.rgba.data(), px->data(), std::min(px->size(), out.rgba.size()));
  app.world().remove_resource<doc::Document>();
  return out;
}

struct PageCase {
  const char* name;
  kd_testing::PdfPage page;
  double floor_4, floor_1;  // allowed share of differing pixels at 4 and 1 samples
};

constexpr const char* kModeNames[] = {"Normal",     "Multiply",  "Screen",    "Overlay",   "Darken",     "Lighten",
                                      "ColorDodge", "ColorBurn", "HardLight", "SoftLight", "Difference", "Exclusion",
                                      "Hue",        "Saturation", "Color",    "Luminosity"};

std::string rect(double x, double y, double w, double h, double r, double g, double b) {
  return pc::fill_rect(x, y, w, h, r, g, b);
}

/// Column m: opaque stripes, then a translucent square by blend mode m over them and over the white page.
kd_testing::PdfPage blend_modes_page() {
  kd_testing::PdfPage p;
  p.width = 16 * 24;
  p.height = 48;
  for (int m = 0; m < 16; ++m) {
    const double x = m * 24;
    p.states.push_back({std::string("Bm") + std::to_string(m), std::string("/BM /") + kModeNames[m] + " /ca 0.7"});
    p.content += rect(x, 24, 24, 24, 0.9, 0.3, 0.1) + rect(x, 8, 12, 16, 0.2, 0.6, 0.8) + rect(x + 12, 8, 12, 16, 0.5, 0.5, 0.5);
    p.content += "q /Bm" + std::to_string(m) + " gs " + rect(x + 4, 4, 16, 40, 0.3, 0.8, 0.6) + " Q ";
  }
  return p;
}

kd_testing::PdfPage groups_page() {
  kd_testing::PdfPage p;
  p.width = 240;
  p.height = 60;
  p.states = {{"A5", "/ca 0.5"}, {"M1", "/BM /Multiply"}, {"A5M", "/BM /Multiply /ca 0.5"}, {"Ha", "/ca 0.6"}};
  // Two overlapping translucent squares: knockout groups keep only the later one where they meet.
  const std::string pair = "q /Ha gs " + rect(5, 10, 25, 25, 0.9, 0.1, 0.1) + rect(18, 22, 25, 25, 0.1, 0.2, 0.9) + " Q";
  p.forms = {{"Gi", pair, "/I true /K false"},     {"Gk", pair, "/I false /K true"},
             {"Gik", pair, "/I true /K true"},     {"Gn", pair, "/I false /K false"},
             {"Gm", "q /M1 gs " + rect(5, 10, 30, 30, 0.2, 0.9, 0.3) + " Q " + pair, "/I false /K false"},
             {"Gouter", "/Gn Do /Gi Do q 1 0 0 1 8 -4 cm " + rect(10, 14, 20, 20, 0.9, 0.9, 0.1) + " Q", "/I false /K true"}};
  p.content = rect(0, 0, 240, 30, 0.6, 0.8, 1.0);  // a coloured backdrop under half of every cell
  const char* draws[] = {"/Gi Do", "/Gk Do", "/Gik Do", "/A5 gs /Gn Do", "/A5M gs /Gm Do", "/Gouter Do"};
  for (int i = 0; i < 6; ++i) p.content += " q 1 0 0 1 " + std::to_string(i * 40) + " 0 cm " + draws[i] + " Q";
  return p;
}

kd_testing::PdfPage strokes_page() {
  kd_testing::PdfPage p;
  p.width = 120;
  p.height = 80;
  p.content = rect(0, 0, 60, 80, 0.2, 0.3, 0.4) +
              " q /GS1 gs 4 w 0.9 0.2 0.1 RG 10 10 m 110 70 l S 0.1 0.3 0.9 RG 10 70 m 110 10 l S"
              " 0.1 0.7 0.2 RG 20 40 m 60 60 l 100 40 l 60 20 l h S Q";
  return p;
}

/// Translucent text and soft-masked images over a two-colour backdrop, on the
/// page or (`knockout`) inside a knockout group over an opaque square.
kd_testing::PdfPage images_and_text_page(bool knockout) {
  kd_testing::PdfPage p;
  p.width = 100;
  p.height = 100;
  p.states = {{"Ha", "/ca 0.6"}};
  const std::string art = "q /Ha gs " + pc::named_image("ImSmA", 5, 5, 40, 60) + pc::image(50, 10, 30, 30) +
                          " 0 0.4 0.8 rg " + pc::text(5, 75, 16, "Alpha") + " Q";
  p.forms = {{"Gk", rect(0, 0, 95, 100, 0.9, 0.8, 0.2) + art, "/I false /K true"}};
  p.content = rect(0, 40, 100, 60, 0.3, 0.5, 0.3) + (knockout ? std::string(" /Gk Do") : art);
  return p;
}

/// A soft-masked image at full opacity over a two-colour backdrop.
kd_testing::PdfPage masked_image_page() {
  kd_testing::PdfPage p;
  p.width = 60;
  p.height = 80;
  p.content = rect(0, 40, 60, 40, 0.3, 0.5, 0.3) + pc::named_image("ImSmA", 5, 5, 40, 60);
  return p;
}

/// Small translucent pieces far apart, over and beside opaque shapes: a fill,
/// a stroke, a knockout group and a multiplied isolated group, each at its own
/// corner of a page mostly left opaque.
kd_testing::PdfPage scattered_page() {
  kd_testing::PdfPage p;
  p.width = 300;
  p.height = 200;
  p.states = {{"Ha", "/ca 0.6"}, {"M1", "/BM /Multiply"}};
  const std::string pair = "q /Ha gs " + rect(0, 0, 20, 20, 0.9, 0.1, 0.1) + rect(10, 10, 20, 20, 0.1, 0.2, 0.9) + " Q";
  p.forms = {{"Gk", pair, "/I false /K true"}, {"Gi", pair, "/I true /K false"}};
  p.content = rect(0, 0, 300, 100, 0.6, 0.8, 1.0) + rect(140, 60, 30, 80, 0.2, 0.5, 0.2) + " q /Ha gs " +
              rect(10, 160, 30, 25, 0.9, 0.6, 0.1) + " Q q 1 0 0 1 255 8 cm /Gk Do Q q 1 0 0 1 150 90 cm /M1 gs /Gi Do Q" +
              " q /Ha gs 3 w 0.1 0.3 0.9 RG 200 150 m 280 190 l S Q";
  return p;
}

/// Translucent squares in a row over a backdrop, each apart from the one
/// before or over it by turns, and a stroke across them all: draws that can
/// share a pass, draws that cannot, and a stroke's outline and centre line.
kd_testing::PdfPage row_of_squares_page() {
  kd_testing::PdfPage p;
  p.width = 200;
  p.height = 40;
  p.states = {{"Ha", "/ca 0.5"}, {"Sc", "/BM /Screen /ca 0.8"}};
  p.content = rect(0, 0, 200, 20, 0.2, 0.4, 0.6) + " q /Ha gs ";
  for (int i = 0; i < 12; ++i) {
    const double x = 4 + i * 16 - (i % 2 ? 8 : 0);
    p.content += rect(x, 8 + (i % 3) * 4, 12, 16, 0.9 - i * 0.05, 0.2 + i * 0.05, 0.3);
  }
  p.content += " Q q /Sc gs 2 w 0.9 0.9 0.1 RG 2 20 m 198 24 l S Q";
  return p;
}

class TransparencyRasterTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TransparencyRasterTest, PagesMatchMuPdfsRaster) {
  const uint32_t samples = GetParam();
  const PageCase cases[] = {
      {"sixteen blend modes over stripes", blend_modes_page(), 0.005, 0.005},
      {"isolated, knockout, isolated knockout, group alpha, nested in knockout", groups_page(), 0.01, 0.01},
      {"translucent strokes crossing, one closed with joins", strokes_page(), 0.02, 0.06},
      {"translucent text and soft-masked images", images_and_text_page(false), 0.005, 0.005},
      {"an opaque soft-masked image", masked_image_page(), 0.005, 0.005},
      // Partly covered samples (glyph fringes, soft-mask edges) knock out their
      // share in a knockout group; MuPDF's raster differs there by more.
      {"translucent text and soft-masked images in a knockout group", images_and_text_page(true), 0.015, 0.015},
      {"translucent pieces and groups far apart", scattered_page(), 0.005, 0.01},
      // The stroke's long, nearly level edges are antialiased differently, as in the strokes' case.
      {"translucent squares apart and overlapping by turns, a stroke across", row_of_squares_page(), 0.03, 0.05},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    kd_testing::PdfWriter w;
    w.add_page(c.page);
    const std::string pdf = w.build();
    const kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
    ASSERT_GT(theirs.width, 0);
    const auto ours = draw_page(pdf, uint32_t(theirs.width), uint32_t(theirs.height), samples);
    const double share = kd_testing::differing_share(ours, theirs, 16);
    EXPECT_LE(share, samples == 4 ? c.floor_4 : c.floor_1) << "share of pixels off by more than 16 levels";
    std::printf("%s at %u samples: %.4f of pixels off by more than 16 levels\n", c.name, samples, share);
    if (::testing::Test::HasFailure()) {
      for (auto [x, y] : {std::pair{10, 10}, std::pair{10, 40}, std::pair{110, 16}, std::pair{111, 16}, std::pair{118, 18}, std::pair{128, 40}, std::pair{140, 50}, std::pair{28, 40}}) {
        const size_t i = size_t(y) * theirs.width + x;
        std::printf("at %d,%d ours %d %d %d %d theirs %d %d %d\n", x, y, ours.rgba[i * 4], ours.rgba[i * 4 + 1], ours.rgba[i * 4 + 2], ours.rgba[i * 4 + 3], theirs.rgb[i * 3], theirs.rgb[i * 3 + 1], theirs.rgb[i * 3 + 2]);
      }
      for (int y = 0; y < theirs.height; y += 4) {
        std::string line;
        for (int x = 0; x < theirs.width; x += 2) {
          const size_t i = size_t(y) * theirs.width + x;
          int worst = 0;
          for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(int(ours.rgba[i * 4 + ch]) - int(theirs.rgb[i * 3 + ch])));
          line += worst > 16 ? '#' : '.';
        }
        std::printf("%s\n", line.c_str());
      }
    }
  }
}

TEST_P(TransparencyRasterTest, AViewTooLargeForOneSideBufferDrawsInBandsAlike) {
  const uint32_t samples = GetParam();
  kd_testing::PdfWriter w;
  w.add_page(groups_page());
  const std::string pdf = w.build();
  const auto whole = draw_page(pdf, 240, 60, samples);
  // Seven rows per band: nine bands, the last one shorter.
  const auto banded = draw_page(pdf, 240, 60, samples, uint64_t(240) * samples * transparency::kSampleBytes * 7);
  int worst = 0;
  for (size_t i = 0; i < whole.rgba.size(); ++i) worst = std::max(worst, std::abs(int(whole.rgba[i]) - int(banded.rgba[i])));
  EXPECT_EQ(worst, 0) << "bands composite exactly as one buffer does";
  // And the page has transparent content at all: the banded result is not the plain backdrop.
  const auto plain = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
  EXPECT_LE(kd_testing::differing_share(banded, plain, 16), 0.03);
}

TEST_P(TransparencyRasterTest, TheOutputReadsTheCompositedPixelsAsTheCopyBackLeavesThem) {
  // In one band the output pass reads the composited pixels from the page's
  // side buffer (at 4 samples); in two, they are copied back into the main
  // texture first. Both give the same bytes, into a plain output and an sRGB
  // one (how close they are to MuPDF's raster is the test above).
  const uint32_t samples = GetParam();
  const struct {
    const char* name;
    kd_testing::PdfPage page;
  } cases[] = {{"blend modes", blend_modes_page()},
               {"groups", groups_page()},
               {"text and images in a knockout group", images_and_text_page(true)},
               {"scattered pieces", scattered_page()},
               {"row of squares", row_of_squares_page()}};
  for (const auto& c : cases) {
    for (TextureFormat format : {TextureFormat::rgba8unorm, TextureFormat::rgba8unorm_srgb}) {
      SCOPED_TRACE(std::string(c.name) + (format == TextureFormat::rgba8unorm ? ", plain" : ", sRGB"));
      kd_testing::PdfWriter w;
      w.add_page(c.page);
      const std::string pdf = w.build();
      const uint32_t width = uint32_t(c.page.width), height = uint32_t(c.page.height);
      const auto one_band = draw_page(pdf, width, height, samples, 0, 0, 0, format);
      const uint64_t all_rows_but_one = uint64_t(width) * samples * transparency::kSampleBytes * (height - 1);
      const auto two_bands = draw_page(pdf, width, height, samples, all_rows_but_one, 0, 0, format);
      int worst = 0;
      for (size_t i = 0; i < one_band.rgba.size(); ++i)
        worst = std::max(worst, std::abs(int(one_band.rgba[i]) - int(two_bands.rgba[i])));
      EXPECT_EQ(worst, 0);
    }
  }
}

TEST_P(TransparencyRasterTest, AChangedSampleCountDrawsWithPipelinesOfTheNewCount) {
  const uint32_t samples = GetParam(), other = samples == 4 ? 1 : 4;
  kd_testing::PdfWriter w;
  w.add_page(groups_page());
  const std::string pdf = w.build();
  const auto switched = draw_page(pdf, 240, 60, samples, 0, other);
  const auto direct = draw_page(pdf, 240, 60, other);
  int worst = 0;
  for (size_t i = 0; i < direct.rgba.size(); ++i) worst = std::max(worst, std::abs(int(direct.rgba[i]) - int(switched.rgba[i])));
  EXPECT_EQ(worst, 0);
}

/// Two translucent squares at page level, the second over the first; a kept group
/// of two overlapping squares beside them; a translucent square over everything.
kd_testing::PdfPage stamps_page() {
  kd_testing::PdfPage p;
  p.width = 96;
  p.height = 48;
  p.states = {{"A5", "/ca 0.5"}, {"Ha", "/ca 0.6"}};
  p.forms = {{"Gn", "q /Ha gs " + rect(55, 8, 22, 22, 0.9, 0.1, 0.1) + rect(66, 18, 22, 22, 0.1, 0.7, 0.2) + " Q",
              "/I false /K false"}};
  p.content = "q /A5 gs " + rect(2, 26, 20, 20, 0.9, 0.6, 0.1) + rect(12, 2, 20, 30, 0.9, 0.1, 0.1) +
              " /Gn Do " + rect(0, 0, 96, 48, 0.1, 0.2, 0.9) + " Q";
  return p;
}

TEST_P(TransparencyRasterTest, DrawStampsHandedOutAgainStillCompositeEveryDraw) {
  const uint32_t samples = GetParam();
  {
    // Draws: the two page-level squares (stamps 1, 2), the group's two (3, then the
    // stamps run out: every open buffer's are cleared and it takes 1) and the
    // square over everything (2), which must reach the second square's samples.
    kd_testing::PdfWriter w;
    w.add_page(stamps_page());
    const std::string pdf = w.build();
    const kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
    ASSERT_EQ(theirs.width, 96);
    for (uint32_t last : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << "last stamp " << last);
      const auto ours = draw_page(pdf, 96, 48, samples, 0, 0, last);
      EXPECT_LE(kd_testing::differing_share(ours, theirs, 16), 0.01) << "share of pixels off by more than 16 levels";
      const size_t at = (size_t(48 - 10) * 96 + 25) * 4;  // the second square alone under the last one
      EXPECT_NEAR(ours.rgba[at + 2], theirs.rgb[size_t(48 - 10) * 96 * 3 + 25 * 3 + 2], 8) << "the last draw reached it";
    }
  }
  // Clearing before every draw changes no sample: blend modes, groups, knockout,
  // strokes. Each clear also ends the pass of draws before it, so this is the
  // same page drawn one pass per object, against draws apart sharing a pass.
  for (const kd_testing::PdfPage& page : {blend_modes_page(), groups_page(), strokes_page(), images_and_text_page(true),
                                          scattered_page(), row_of_squares_page()}) {
    kd_testing::PdfWriter w;
    w.add_page(page);
    const std::string pdf = w.build();
    const auto w_px = uint32_t(page.width), h_px = uint32_t(page.height);
    const auto plain = draw_page(pdf, w_px, h_px, samples);
    const auto cleared = draw_page(pdf, w_px, h_px, samples, 0, 0, 1);
    int worst = 0;
    for (size_t i = 0; i < plain.rgba.size(); ++i) worst = std::max(worst, std::abs(int(plain.rgba[i]) - int(cleared.rgba[i])));
    EXPECT_EQ(worst, 0) << page.width << " x " << page.height;
  }
}

/// A flat fill of the page of flat fills, in points from the bottom left.
struct FlatFill {
  double x, y, w, h;
};
constexpr FlatFill kFlatFills[] = {{0, 0, 200, 150}, {200, 0, 200, 150}, {0, 150, 200, 150}, {200, 150, 200, 150}};

/// Four flat fills over white that tile the page, each painted twice over
/// itself (so that no group is folded into its content), all in one group of
/// alpha 0.9 over the whole page: two translucent ones straight in it, an opaque
/// and a translucent one in a group of alpha 0.6, two multiplied in an isolated
/// group, two in a knockout group. Their blend-backs read and write every
/// sample they cover.
kd_testing::PdfPage flat_fills_page() {
  kd_testing::PdfPage p;
  p.width = 400;
  p.height = 300;
  p.states = {{"A5", "/ca 0.5"}, {"A6", "/ca 0.6"}, {"A9", "/ca 0.9"}, {"M5", "/BM /Multiply /ca 0.5"}};
  auto fill = [](const FlatFill& f, double r, double g, double b) { return rect(f.x, f.y, f.w, f.h, r, g, b); };
  auto twice = [](const std::string& s) { return s + " " + s; };
  p.forms = {{"Gn", fill(kFlatFills[1], 0.1, 0.3, 0.9) + " q /A5 gs " + fill(kFlatFills[1], 0.9, 0.8, 0.1) + " Q",
              "/I false /K false"},
             {"Gi", "q /M5 gs " + twice(fill(kFlatFills[2], 0.9, 0.2, 0.1)) + " Q", "/I true /K false"},
             {"Gk", "q /A5 gs " + twice(fill(kFlatFills[3], 0.2, 0.7, 0.3)) + " Q", "/I false /K true"}};
  p.forms.push_back({"Gpage", "q /A5 gs " + twice(fill(kFlatFills[0], 0.8, 0.6, 0.1)) + " Q q /A6 gs /Gn Do Q /Gi Do /Gk Do",
                     "/I false /K false"});
  p.content = "q /A9 gs /Gpage Do Q";
  return p;
}

TEST(TransparencyRasterSeams, FlatTranslucentFillsComeOutOneColourAtAnyScaleAndPlace) {
  // Large views, whose full-screen passes the driver may draw in pieces, at
  // scales and non-round shifts as the side panels give, in a viewport or in
  // bands: every pixel well inside a fill is the fill's one colour.
  kd_testing::PdfWriter w;
  w.add_page(flat_fills_page());
  const std::string pdf = w.build();
  const struct {
    const char* name;
    uint32_t width, height;
    Placement at;
    uint32_t band_rows;  // 0: one band
  } cases[] = {
      {"scale 1.25 in a square target", 512, 512, {1.25f, {0, 0}, std::nullopt}, 0},
      {"scale 1.25", 500, 375, {1.25f, {0, 0}, std::nullopt}, 0},
      {"scale 1.5, shifted 37.4, 11.6 pixels", 640, 480, {1.5f, {37.4f, 11.6f}, std::nullopt}, 0},
      {"scale 2", 800, 600, {2.0f, {0, 0}, std::nullopt}, 0},
      {"scale 2 in a viewport 173 pixels in, shifted 0.5", 1000, 620,
       {2.0f, {0.5f, 7.25f}, render::Viewport{{173, 9}, {811, 611}, 0, 1}}, 0},
      {"scale 1.75, shifted 3.3, in bands of 97 rows", 720, 540, {1.75f, {3.3f, 0.7f}, std::nullopt}, 97},
      {"scale 2, captured in tiles of 512", 800, 600, {2.0f, {0, 0}, std::nullopt, 512}, 0},
      {"scale 1.5, shifted 21.7 pixels, captured in tiles of 256", 640, 480, {1.5f, {21.7f, 4.2f}, std::nullopt, 256}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t limit = c.band_rows ? uint64_t(c.width) * 4 * transparency::kSampleBytes * c.band_rows : 0;
    const auto ours = draw_page(pdf, c.width, c.height, 4, limit, 0, 0, TextureFormat::rgba8unorm, c.at);
    const float x0 = c.at.shift.x + float(c.at.viewport ? c.at.viewport->physical_position.x : 0);
    const float y0 = c.at.shift.y + float(c.at.viewport ? c.at.viewport->physical_position.y : 0);
    for (const FlatFill& f : kFlatFills) {
      // Two pixels in from the fill's edges, in target pixels (page y runs up).
      const int left = int(std::ceil(x0 + float(f.x) * c.at.scale)) + 2;
      const int right = int(std::floor(x0 + float(f.x + f.w) * c.at.scale)) - 2;
      const int top = int(std::ceil(y0 + float(300 - f.y - f.h) * c.at.scale)) + 2;
      const int bottom = int(std::floor(y0 + float(300 - f.y) * c.at.scale)) - 2;
      ASSERT_LT(right, int(c.width));
      ASSERT_LT(bottom, int(c.height));
      const size_t first = (size_t(top) * c.width + size_t(left)) * 4;
      int worst = 0, off = 0;
      for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
          const size_t i = (size_t(y) * c.width + size_t(x)) * 4;
          int d = 0;
          for (int ch = 0; ch < 3; ++ch) d = std::max(d, std::abs(int(ours.rgba[i + ch]) - int(ours.rgba[first + ch])));
          worst = std::max(worst, d);
          off += d != 0;
        }
      EXPECT_EQ(worst, 0) << off << " pixels of the fill at " << f.x << ", " << f.y << " differ from its colour";
      // And the fill is translucent: neither the white page nor left out.
      EXPECT_LT(int(ours.rgba[first]) + ours.rgba[first + 1] + ours.rgba[first + 2], 3 * 250) << f.x << ", " << f.y;
    }
  }
}

TEST(TransparencyRasterFallback, WithoutRoomForOneRowTheOpaquePageIsStillDrawn) {
  kd_testing::PdfWriter w;
  w.add_page(strokes_page());
  kd_testing::PdfWriter opaque_only;
  kd_testing::PdfPage backdrop = strokes_page();
  backdrop.content = rect(0, 0, 60, 80, 0.2, 0.3, 0.4);
  opaque_only.add_page(backdrop);
  const auto ours = draw_page(w.build(), 120, 80, 4, 8);  // 8 bytes: not one row of samples
  const auto theirs = kd_testing::render_with_mupdf(opaque_only.build(), 0, 1.0f);
  EXPECT_LE(kd_testing::differing_share(ours, theirs, 16), 0.005) << "the translucent strokes are left out, the rest drawn";
}

INSTANTIATE_TEST_SUITE_P(Samples, TransparencyRasterTest, ::testing::Values(4u, 1u),
                         [](const auto& info) { return std::to_string(info.param) + "x"; });

}  // namespace
}  // namespace kd_core::plugins::telvo_render
