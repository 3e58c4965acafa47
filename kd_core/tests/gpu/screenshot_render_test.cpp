// Screenshots on a real device: a capture drawn in many tiles from a small view
// equals the one-tile capture from a view of the image's size, the PNG decodes
// back to the read-back image, the frame's own render is left as it was, and a
// page of a generated PDF captured at 4× matches MuPDF's raster at that scale.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_graph.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/view_target.hpp"
#include "kd/window/event_loop.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"
#include "plugins/telvo_render/screenshot/screenshot_save.hpp"
#include "plugins/telvo_render/render_step_set.hpp"
#include "plugins/telvo_render/vertex_color_material.hpp"
#include "offscreen_document_view.hpp"
#include "support/scratch_folder.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using namespace kd::gpu;
using namespace std::chrono_literals;
namespace render = kd::render;
namespace shot = screenshot;

/// An offscreen document view whose camera shows world x 0..40, y 0..30.
struct Rig : kd_test::OffscreenDocumentView {
  Rig(uint32_t width, uint32_t height, uint32_t samples = 4, bool with_document = false)
      : OffscreenDocumentView(width, height, samples, {1, 1, 1, 1}, {40, 30}, {20, 15}, with_document) {}

  void set_dark_mode(bool on) { app.world().get_mut<camera_effects::TelvoCameraEffects>(camera)->dark_mode = on; }

  /// A few shapes with slanted edges, so a misplaced tile shows.
  void draw_shapes() {
    auto v = [](float x, float y, uint8_t r, uint8_t g, uint8_t b) { return vertex::ColorVertex{x, y, 16, r, g, b, 0}; };
    show_color_mesh({v(0, 0, 220, 20, 20), v(40, 0, 220, 20, 20), v(0, 30, 220, 20, 20), v(25, 5, 20, 40, 200),
                     v(35.3f, 9, 20, 40, 200), v(27, 26.6f, 20, 40, 200), v(3, 27, 10, 160, 60), v(38, 29, 10, 160, 60),
                     v(37, 28.2f, 10, 160, 60)},
                    {0, 1, 2, 3, 4, 5, 6, 7, 8}, {{0, 3}, {3, 6}, {6, 9}});
  }

  /// Asks for a screenshot, runs frames until it is delivered (none: refused or dropped).
  std::optional<shot::ScreenshotImage> capture(shot::ScreenshotView view, render::UVec2 size, int frames = 1) {
    auto delivered = std::make_shared<std::promise<shot::ScreenshotImage>>();
    auto future = delivered->get_future();
    auto sent = app.world().resource_mut<shot::ScreenshotRequests>().insert(
        camera, {view, shot::ScreenshotCallback::make([delivered](shot::ScreenshotImage image) {
                   delivered->set_value(std::move(image));
                 }),
                 size});
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().message);
    for (int i = 0; i < frames; ++i) app.update();
    if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

std::array<int, 3> rgb_at(const shot::ScreenshotImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.pixels->data() + (size_t(y) * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

int largest_difference(const shot::ScreenshotImage& a, const shot::ScreenshotImage& b) {
  int worst = 0;
  for (size_t i = 0; i < a.pixels->size(); ++i) worst = std::max(worst, std::abs(int((*a.pixels)[i]) - int((*b.pixels)[i])));
  return worst;
}

std::vector<uint8_t> decode_png(const std::filesystem::path& path, uint32_t* w, uint32_t* h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return {};
  *w = img.width;
  *h = img.height;
  return rgb;
}

TEST(ScreenshotRenderTest, ACaptureInManyTilesEqualsTheOneTileCapture) {
  struct Case {
    const char* name;
    shot::ScreenshotView view;
    bool dark_mode;
  };
  auto page = shot::page_capture_view(render::Rect{{0, 0}, {40, 30}});
  ASSERT_TRUE(page.ok());
  const Case cases[] = {{"page capture", *page, false},
                        {"window capture", shot::ScreenshotView::camera(), false},
                        {"page capture in dark mode", *page, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 × 150 from a 64 × 48 view: 4 × 4 tiles, the last column 8 and the
    // last row 6 pixels wide, rows of 512 bytes for 256 bytes of texels.
    Rig tiled(64, 48);
    tiled.draw_shapes();
    tiled.set_dark_mode(c.dark_mode);
    tiled.app.update();
    const auto frame_before = tiled.pixels();
    auto many = tiled.capture(c.view, {200, 150});
    ASSERT_TRUE(many.has_value()) << "the tiled screenshot was not delivered";
    // The frame's own render is the same as without a screenshot.
    EXPECT_EQ(tiled.pixels(), frame_before) << "the screenshot disturbed the view's own frame";

    Rig single(200, 150);
    single.draw_shapes();
    single.set_dark_mode(c.dark_mode);
    single.app.update();
    auto one = single.capture(c.view, {200, 150});
    ASSERT_TRUE(one.has_value());
    // Both captures show what the view does (the page rectangle is the view's
    // area), so the one-tile capture is also the 200 × 150 view's own frame.
    const auto frame = single.pixels();
    ASSERT_EQ(frame.size(), size_t(200) * 150 * 4);
    int from_frame = 0;
    for (size_t p = 0; p < size_t(200) * 150; ++p)
      for (int k = 0; k < 3; ++k)
        from_frame = std::max(from_frame, std::abs(int(frame[p * 4 + k]) - int((*one->pixels)[p * 3 + k])));
    EXPECT_LE(from_frame, 1) << "the one-tile capture differs from the view's own frame";

    ASSERT_EQ(many->width, 200u);
    ASSERT_EQ(many->height, 150u);
    ASSERT_EQ(many->pixels->size(), one->pixels->size());
    EXPECT_LE(largest_difference(*many, *one), 1) << "tiles differ from the one-tile capture";
    // The capture is the scene: red in the lower left, blue inside its
    // triangle, the white background in the upper right, image rows top first;
    // in dark mode the page's colours are inverted and the background is not.
    auto shown = [&](std::array<int, 3> rgb) {
      return c.dark_mode ? std::array<int, 3>{255 - rgb[0], 255 - rgb[1], 255 - rgb[2]} : rgb;
    };
    EXPECT_EQ(rgb_at(*many, 10, 140), shown({220, 20, 20}));
    EXPECT_EQ(rgb_at(*many, 150, 100), shown({20, 40, 200}));
    EXPECT_EQ(rgb_at(*many, 190, 40), (std::array<int, 3>{255, 255, 255}));

    // The PNG holds exactly the read-back image.
    kd_test::ScratchFolder dir;
    const auto outcome = shot::save_screenshot_image(*many, dir / "tiles.png");
    ASSERT_TRUE(outcome.saved) << outcome.message;
    uint32_t w = 0, h = 0;
    const auto decoded = decode_png(dir / "tiles.png", &w, &h);
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 150u);
    EXPECT_TRUE(decoded == *many->pixels) << "the decoded PNG differs from the read-back image";
  }
}

TEST(ScreenshotRenderTest, ACaptureOfOtherProportionsShowsTheSurroundingsOnTheFreeAxis) {
  // The 40 × 30 page in a 200 × 100 image: 133 pixels wide, centred, with the
  // view's surroundings (the background here) left and right.
  auto page = shot::page_capture_view(render::Rect{{0, 0}, {40, 30}});
  ASSERT_TRUE(page.ok());
  Rig rig(64, 48);
  rig.draw_shapes();
  auto image = rig.capture(*page, {200, 100});
  ASSERT_TRUE(image.has_value());
  const uint32_t left = (200 - 133) / 2;
  EXPECT_EQ(rgb_at(*image, left - 3, 95), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(rgb_at(*image, left + 3, 95), (std::array<int, 3>{220, 20, 20}));
  EXPECT_EQ(rgb_at(*image, 200 - left + 3, 5), (std::array<int, 3>{255, 255, 255}));
}

TEST(ScreenshotRenderTest, RequestsNotRenderedDropTheirCallbackAndLeaveNoResources) {
  Rig rig(64, 48);
  rig.draw_shapes();
  // A request for an entity that is no camera is never rendered and dropped.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  const kd::app::Entity not_a_camera = rig.app.world().spawn();
  auto& requests = rig.app.world().resource_mut<shot::ScreenshotRequests>();
  ASSERT_TRUE(requests
                  .insert(not_a_camera, {shot::ScreenshotView::camera(),
                                                    shot::ScreenshotCallback::make([a = std::move(alive)](shot::ScreenshotImage) {}),
                                                    {10, 10}})
                  .ok());
  rig.app.update();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(rig.app.world().resource<shot::ScreenshotRequests>().size(), 0u);
  // Nothing of a screenshot stays in the render world after its frame.
  ASSERT_TRUE(rig.capture(shot::ScreenshotView::camera(), {70, 50}).has_value());
  kd::app::World& rw = rig.app.render_app().world();
  EXPECT_TRUE(rw.entities_with<shot::ScreenshotResources>().empty());
  EXPECT_FALSE(rw.contains_resource<shot::HasScreenshots>());
  rig.app.update();
  EXPECT_TRUE(rw.entities_with<shot::ScreenshotRequest>().empty()) << "a request outlived its frame";
}

/// Fails whenever the view draws into another output than its own: in screenshot tiles only.
class FailInTilesNode final : public render::ViewNode {
 public:
  explicit FailInTilesNode(uint64_t own_output) : own_output_(own_output) {}
  render::NodeStatus run(const render::RenderGraphContext&, render::RenderContext&, kd::app::Entity view,
                         const kd::app::World& world) const override {
    const auto* target = world.get<render::ViewTarget>(view);
    if (target && target->out_texture().attachment.view().id() != own_output_)
      return kd::Err(render::RenderGraphError{"the test node refuses tiles"});
    return kd::Unit{};
  }

 private:
  uint64_t own_output_;
};

TEST(ScreenshotRenderTest, ARenderGraphErrorDropsTheRequestAndGivesTheViewItsStateBack) {
  Rig rig(64, 48);
  rig.draw_shapes();
  rig.app.update();
  const auto frame_before = rig.pixels();
  const auto* camera = rig.app.world().get<render::Camera>(rig.camera);
  const uint64_t own = std::get<kd::gpu::TextureView>(camera->target.target).id();
  auto* sub = rig.app.render_app().world().resource_mut<render::RenderGraph>().get_sub_graph_mut(graph::TelvoRenderGraph);
  ASSERT_NE(sub, nullptr);
  sub->add_view_node("TestFailInTiles", std::make_unique<FailInTilesNode>(own));
  sub->add_node_edge("TestFailInTiles", graph::TelvoRenderNode);

  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool called = false;
  ASSERT_TRUE(rig.app.world()
                  .resource_mut<shot::ScreenshotRequests>()
                  .insert(rig.camera, {shot::ScreenshotView::camera(),
                                       shot::ScreenshotCallback::make([a = std::move(alive), &called](shot::ScreenshotImage) {
                                         called = true;
                                       }),
                                       {300, 200}})
                  .ok());
  std::string logged;
  kd::log::capture_into(&logged);
  rig.app.update();
  kd::log::capture_into(nullptr);
  EXPECT_NE(logged.find("Error running screenshot render graph: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("the test node refuses tiles"), std::string::npos) << logged;
  EXPECT_TRUE(watch.expired()) << "the failed request's callback was kept";
  EXPECT_FALSE(called);
  // The program goes on: the view's own frame is drawn as before.
  EXPECT_EQ(rig.pixels(), frame_before);
  EXPECT_TRUE(rig.app.render_app().world().entities_with<shot::ScreenshotResources>().empty());
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  const double mse = se / double(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A page of flat fills and curves through the real loader and render root,
// captured at 4 pixels per point from a view much smaller than the image.
// Floors as for the first page's raster tests: PSNR at least 32 dB and at most
// 1 % of pixels off by more than 16 levels in a channel (edges are
// antialiased differently: 4 samples here, MuPDF's own coverage there).
// The translucent case puts a translucent fill and a multiplied group in a few
// of the tiles only: each tile keeps its transparency passes to the pixels the
// pieces reach in that tile.
TEST(ScreenshotRenderTest, APageCapturedAtFourTimesMatchesMupdfsRasterAtThatScale) {
  kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2});
  namespace pc = kd_testing::content;
  const std::string shapes = pc::fill_rect(10, 10, 50, 30, 0.8, 0.1, 0.1) + pc::fill_rect(70, 45, 40, 35, 0.1, 0.3, 0.9) +
                             pc::curve_fill(40, 62, 18) + pc::gray_fill(75, 8, 30, 25, 0.35);
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::pair<double, double>> drawn;  // PDF points, y up, that are not white once drawn
  };
  const std::vector<std::pair<double, double>> shape_centres{{35, 25}, {90, 62.5}, {40, 62}, {90, 20.5}};
  const Case cases[] = {
      {"flat fills and curves", shapes, shape_centres},
      {"with translucent pieces in some tiles",
       shapes + " q /GS1 gs " + pc::fill_rect(5, 70, 30, 15, 0.1, 0.6, 0.2) + " Q q 0.3 0 0 0.3 85 2 cm /GS1 gs /Fm1 Do Q",
       {{35, 25}, {90, 62.5}, {40, 62}, {90, 20.5}, {20, 77}}},
  };
  for (const Case& c : cases) {
  SCOPED_TRACE(c.name);
  kd_testing::PdfWriter writer;
  kd_testing::PdfPage page;
  page.width = 120;
  page.height = 90;
  page.content = c.content;
  writer.add_page(page);
  const std::string pdf = writer.build();

  Rig rig(96, 80, 4, true);
  fz_document* doc = kd_test::open_pdf(pdf);
  ASSERT_NE(doc, nullptr);
  auto [tx, rx] = kd::app::channel<document::LoaderMessage>();
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  rig.app.world().insert_resource(document::Document("page.pdf", cookie, std::move(rx)));
  document::spawn_loader(document::LoaderInput{std::move(tx), kd_mupdf::share_document(doc), {}, cookie, {}});
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto loaded = [&] {
    const auto& d = rig.app.world().resource<document::Document>();
    return d.load_state != document::LoadState::Loading && !d.page_bounds.empty() && d.page_bounds[0] &&
           !rig.app.world().resource<rend::OpaqueRends<rend::Opaque>>().rends.empty();
  };
  while (!loaded() && std::chrono::steady_clock::now() < until) {
    rig.app.update();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(loaded()) << "the page did not load";
  const auto b = *rig.app.world().resource<document::Document>().page_bounds[0];
  const render::Rect bounds{{std::min(b[0], b[2]), std::min(b[1], b[3])}, {std::max(b[0], b[2]), std::max(b[1], b[3])}};

  // The view shows the page; once its own frame has every shape, every mesh is on the GPU.
  auto* cam = rig.app.world().get_mut<render::Transform>(rig.camera);
  cam->translation.x = (bounds.min.x + bounds.max.x) / 2;
  cam->translation.y = (bounds.min.y + bounds.max.y) / 2;
  rig.app.world().get_mut<render::OrthographicProjection>(rig.camera)->scaling_mode =
      render::ScalingMode::fixed(bounds.width(), bounds.height());
  auto all_shapes_drawn = [&] {
    const auto px = rig.pixels();
    for (auto [x, y] : c.drawn) {
      const auto col = uint32_t(x / 120 * 96), row = uint32_t((90 - y) / 90 * 80);
      const std::byte* p = px.data() + (size_t(row) * 96 + col) * 4;
      if (int(p[0]) > 215 && int(p[1]) > 215 && int(p[2]) > 215) return false;
    }
    return true;
  };
  while (!all_shapes_drawn() && std::chrono::steady_clock::now() < until) {
    rig.app.update();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(all_shapes_drawn()) << "the page's meshes never reached the view";

  auto view = shot::page_capture_view(bounds);
  ASSERT_TRUE(view.ok()) << view.error().message;
  const render::UVec2 size{480, 360};
  auto image = rig.capture(*view, size);
  ASSERT_TRUE(image.has_value());

  const auto theirs = kd_testing::render_with_mupdf(pdf, 0, 4.0f);
  ASSERT_EQ(theirs.width, int(size.x));
  ASSERT_EQ(theirs.height, int(size.y));
  size_t off = 0;
  for (size_t p = 0; p < size_t(size.x) * size.y; ++p) {
    int worst = 0;
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int((*image->pixels)[p * 3 + k]) - int(theirs.rgb[p * 3 + k])));
    off += worst > 16;
  }
  const double off_share = double(off) / (double(size.x) * size.y);
  EXPECT_GE(psnr(*image->pixels, theirs.rgb), 32.0);
  EXPECT_LE(off_share, 0.01) << off << " pixels off by more than 16 levels";
  rig.app.world().remove_resource<document::Document>();
  }
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
