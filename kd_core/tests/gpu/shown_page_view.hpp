#pragma once
// A generated PDF shown the way the program shows it: the real loader and
// post-processing, the document plugin publishing the shown page's assets,
// the render side uploading them and the document render node drawing them
// into an offscreen view of the page's size. The camera frames the page
// exactly (page x 0..w, y 0..-h), so pixel (i, j) is MuPDF's pixel (i, j) of
// the page rendered at the same scale.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd_testing/mesh_raster.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/document_plugin.hpp"
#include "plugins/telvo_render/graph/graph_plugin.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"

namespace kd_test {

/// One document's first page in an offscreen document view, loaded with `tessellation`.
class ShownPageView {
 public:
  /// `page_width` x `page_height` in points, drawn at `scale` pixels a point.
  ShownPageView(const std::string& pdf, double page_width, double page_height, float scale, uint32_t samples = 4,
                const kd_core::plugins::document::TessellationSettings& tessellation = {})
      : width_(uint32_t(std::lround(page_width * scale))), height_(uint32_t(std::lround(page_height * scale))) {
    namespace tr = kd_core::plugins::telvo_render;
    namespace doc = kd_core::plugins::document;
    app_.add_plugins(kd::app::DefaultPlugins{});
    app_.insert_resource(kd::window::EventLoopProxy{});
    kd::render::RenderSettings settings;
    settings.synchronous_pipeline_compilation = true;
    app_.add_plugin(kd::render::RenderPlugin(settings, [] {}));
    app_.add_plugin(tr::TelvoRenderPlugin{});
    app_.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::ColorVertex>{});
    app_.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::ImageVertex>{});
    app_.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::HighlightVertex>{});
    app_.add_plugin(doc::DocumentPlugin{});

    const kd::gpu::Device& device = this->device();
    auto output = device.create_texture({"TestPageOutput", {width_, height_, 1}, 1, 1, kd::gpu::TextureDimension::d2,
                                         kd::gpu::TextureFormat::rgba8unorm,
                                         kd::gpu::TextureUsage::RENDER_ATTACHMENT | kd::gpu::TextureUsage::COPY_SRC,
                                         {}});
    EXPECT_TRUE(output.ok());
    output_ = *output;
    kd::render::Camera cam;
    cam.target = kd::render::RenderTarget::texture(*output_.create_view());
    cam.render_graph = tr::graph::TelvoRenderGraph;
    cam.sample_count = samples;
    cam.clear_color = kd::render::ClearColorConfig::custom({1, 1, 1, 1});
    kd::render::OrthographicProjection proj;
    proj.scaling_mode = kd::render::ScalingMode::fixed(float(page_width), float(page_height));
    app_.world().spawn(std::move(cam), proj,
                       kd::render::Transform::from_xyz(float(page_width / 2), float(-page_height / 2), 1));

    fz_document* opened = open_pdf(pdf);
    EXPECT_NE(opened, nullptr);
    auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
    auto [tx, rx] = kd::app::channel<doc::LoaderMessage>();
    doc::spawn_loader(doc::LoaderInput{std::move(tx), kd_mupdf::share_document(opened), tessellation, cookie, {}});
    app_.world().insert_resource(doc::Document("test.pdf", cookie, std::move(rx)));
  }

  /// Frames until the load has ended and three read-backs in a row agree
  /// (uploads finish on tasks); at most `limit`.
  kd_testing::RgbaImage render(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using kd_core::plugins::document::Document;
    using kd_core::plugins::document::LoadState;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::byte> last;
    int same = 0;
    while (std::chrono::steady_clock::now() < until) {
      app_.update();
      const Document* d = app_.world().get_resource<Document>();
      if (d == nullptr || d->load_state == LoadState::Loading) continue;
      auto px = kd::gpu::read_texture(device(), output_);
      if (!px.ok()) break;
      same = *px == last ? same + 1 : 0;
      last = std::move(*px);
      if (same == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(same, 2) << "the view did not settle";
    kd_testing::RgbaImage img{int(width_), int(height_)};
    for (size_t i = 0; i < last.size() && i < img.rgba.size(); ++i) img.rgba[i] = uint8_t(last[i]);
    return img;
  }

  kd::app::App& app() { return app_; }
  const kd::gpu::Device& device() { return app_.world().resource<kd::render::RenderDevice>().device; }

 private:
  kd::app::App app_;
  uint32_t width_, height_;
  kd::gpu::Texture output_;
};

/// PSNR in dB over the RGB channels of two images of one size (99 when equal).
inline double psnr_db(const kd_testing::RgbaImage& ours, const kd_testing::PageRaster& theirs) {
  double sum = 0;
  const size_t n = size_t(ours.width) * size_t(ours.height);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = double(ours.rgba[i * 4 + c]) - double(theirs.rgb[i * 3 + c]);
      sum += d * d;
    }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n * 3)));
}

}  // namespace kd_test
