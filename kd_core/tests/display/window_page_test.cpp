// The assembled program on the display (Xvfb in CI): `kelvadon doc.pdf` shows
// page 1 in its window. The window's surface image is read back before it is
// presented, and every probed window pixel whose page point lies in a flat area
// of MuPDF's raster (drawn at the window's zoom) must show that colour.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/window_surfaces.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "kd_testing/pipelines_compiled.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "support/scratch_folder.hpp"
#include "sdl_window_events.hpp"
#include "support/wait_until.hpp"
#include "surface_read_back.hpp"

namespace fs = std::filesystem;
namespace gpu = kd::gpu;
namespace render = kd::render;
using kd_core::plugins::document::Document;
using kd_core::plugins::document::LoadState;

namespace {

using kd_test::close_window;
using kd_test::read_back_surface;
using kd_test::SurfaceReadBack;

kd_test::ScratchFolder& data_home() { return kd_test::process_data_home(); }
[[maybe_unused]] const bool env_set = (data_home(), true);

/// The document camera as the last frame drew it.
struct CameraState {
  render::Transform transform;
  render::OrthographicProjection projection;
  render::Rect viewport;
  float scale_factor = 1;
};

std::optional<CameraState> document_camera(const kd::app::World& world) {
  for (auto [e, cam, transform, projection] :
       world.query<render::Camera, render::Transform, render::OrthographicProjection>()) {
    (void)e;
    if (cam.render_graph != kd_core::plugins::telvo_render::graph::TelvoRenderGraph) continue;
    const auto rect = cam.logical_viewport_rect();
    if (!rect || !cam.computed_target) continue;
    return CameraState{transform, projection, *rect, cam.computed_target->scale_factor};
  }
  return std::nullopt;
}

struct Rgb {
  int r, g, b;
};

TEST(WindowPage, TheWindowShowsPageOneWhereMupdfDrawsIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
  kd_test::ScratchFolder work;
  // Large flat areas in three colours, a black frame and a second page that must not show.
  namespace pc = kd_testing::content;
  kd_testing::PdfWriter w;
  w.add_page({300, 200,
              pc::fill_rect(20, 20, 110, 70, 0.9, 0.1, 0.1) + pc::fill_rect(170, 110, 110, 70, 0.1, 0.2, 0.9) +
                  pc::curve_fill(220, 55, 35) + "q 0 0 0 RG 8 w 10 10 280 180 re S Q",
              {}});
  w.add_page({300, 200, pc::fill_rect(0, 0, 300, 200, 0, 0.6, 0), {}});
  const fs::path doc = work / "doc.pdf";
  ASSERT_TRUE(kd_testing::write_file(doc, w.build()));

  const std::vector<std::string> argv{"kelvadon", doc.string()};
  kd::app::App app = kd_core::create_app(kd_core::CliArgs::parse(argv));
  kd::app::SubApp& render_app = app.render_app();
  render_app.init_resource<SurfaceReadBack>();
  render_app.add_systems(kd::app::RenderSchedule,
                         KD_SYSTEM(read_back_surface).after(kd::ui::UiDrawSet).before(render::WindowPresentSet));

  // Once loaded and every pipeline compiled (in the background, as for a
  // person: a loaded machine can take longer than any count of frames), a few
  // frames let the fit settle; the camera of the frame the last image was read
  // from is kept.
  std::optional<CameraState> camera;
  int settled = 0;
  bool timed_out = false;
  const auto deadline = kd_test::wait_deadline();
  app.add_systems(kd::app::Last, kd::app::system("probe", [&](kd::app::SystemContext& ctx) {
                    auto e = kd::window::primary_window(ctx.world());
                    const auto* h = e ? ctx.world().get<kd::window::SdlWindowHandle>(*e) : nullptr;
                    if (h == nullptr || h->window == nullptr) return;
                    ctx.send_event(kd::window::RequestRedraw{});
                    if (std::chrono::steady_clock::now() > deadline) {
                      timed_out = true;
                      close_window(h->window);
                      return;
                    }
                    const auto* d = ctx.get_resource<Document>();
                    if (!d || d->load_state != LoadState::Loaded) return;
                    if (!kd_testing::pipelines_compiled(render_app.world())) return;
                    camera = document_camera(ctx.world());
                    if (++settled == 8) close_window(h->window);
                  }));
  app.run();

  ASSERT_FALSE(timed_out) << "the document never loaded, or its pipelines never compiled";
  const SurfaceReadBack& rb = render_app.world().resource<SurfaceReadBack>();
  ASSERT_GT(rb.frames, 0) << "the window's image could not be read back";
  ASSERT_EQ(rb.pixels.size(), size_t(rb.width) * rb.height * 4);
  ASSERT_TRUE(camera.has_value());

  // The zoom (window pixels per point) from two window positions one pixel apart.
  CameraState cs = *camera;
  kd_core::plugins::telvo_app::camera::CameraView view{cs.transform, cs.projection, cs.viewport, cs.scale_factor};
  auto page_point = [&](float wx, float wy) {
    const render::Vec2 p = window_to_world(view, {wx / cs.scale_factor, wy / cs.scale_factor});
    return render::Vec2{p.x, -p.y};  // MuPDF's page space: y down
  };
  const render::Vec2 a = page_point(0, 0), b = page_point(100, 0);
  const float zoom = 100.0f / std::hypot(b.x - a.x, b.y - a.y);
  ASSERT_TRUE(std::isfinite(zoom) && zoom > 0.05f) << zoom;
  const auto ref = kd_testing::mupdf_reference(doc, 0, zoom, 1);
  ASSERT_TRUE(ref.ok()) << ref.error();
  const kd_testing::PageRaster& m = ref->raster;

  auto ref_at = [&](int x, int y) {
    const size_t i = (size_t(y) * size_t(m.width) + size_t(x)) * 3;
    return Rgb{m.rgb[i], m.rgb[i + 1], m.rgb[i + 2]};
  };
  auto flat = [&](int x, int y) {  // MuPDF's 5x5 neighbourhood is one colour
    if (x < 2 || y < 2 || x + 2 >= m.width || y + 2 >= m.height) return false;
    const Rgb c = ref_at(x, y);
    for (int j = -2; j <= 2; ++j)
      for (int i = -2; i <= 2; ++i) {
        const Rgb n = ref_at(x + i, y + j);
        if (std::abs(n.r - c.r) > 2 || std::abs(n.g - c.g) > 2 || std::abs(n.b - c.b) > 2) return false;
      }
    return true;
  };
  size_t probes = 0, coloured = 0, white = 0, wrong = 0;
  std::string first_wrong;
  for (uint32_t y = 0; y < rb.height; y += 3)
    for (uint32_t x = 0; x < rb.width; x += 3) {
      const render::Vec2 p = page_point(float(x) + 0.5f, float(y) + 0.5f);
      // The generated page's box starts at the origin, so MuPDF's pixel 0 is page point 0.
      const int mx = int(std::floor(p.x * zoom)), my = int(std::floor(p.y * zoom));
      if (!flat(mx, my)) continue;
      const Rgb want = ref_at(mx, my);
      const auto c = rb.rgb(x, y);
      const Rgb got{c[0], c[1], c[2]};
      ++probes;
      (want.r + want.g + want.b > 3 * 250 ? white : coloured) += 1;
      // Flat colours go through the 8-bit main texture and the output's encoding: a few levels.
      if (std::abs(got.r - want.r) > 6 || std::abs(got.g - want.g) > 6 || std::abs(got.b - want.b) > 6) {
        if (wrong++ == 0)
          first_wrong = "window (" + std::to_string(x) + ", " + std::to_string(y) + ") shows " + std::to_string(got.r) +
                        "," + std::to_string(got.g) + "," + std::to_string(got.b) + ", MuPDF " + std::to_string(want.r) +
                        "," + std::to_string(want.g) + "," + std::to_string(want.b);
      }
    }
  EXPECT_GT(coloured, 100u) << "too little of the page's content is in the window (zoom " << zoom << ")";
  EXPECT_GT(white, 100u) << "too little of the page's white is in the window";
  // The program's own interface may cover a strip of the page.
  EXPECT_LE(double(wrong), 0.02 * double(probes)) << wrong << " of " << probes << " probes; first: " << first_wrong;
}

}  // namespace
