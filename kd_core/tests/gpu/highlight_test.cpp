// Selection highlights on a real device: a generated page goes through the real
// loader, page assets and render root into an offscreen view of 4 and of 1 sample; select-all
// highlights its (invisible) text, and the view's pixels are checked against
// MuPDF's raster of the same page with the highlight colour laid over it by
// straight alpha, in normal and in dark mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd/app/core_plugins.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/text_selection/text_selection_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/highlight_material.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/opaque_pipeline.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"
#include "support/telvo_schedules.hpp"
#include "utils/actions.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace kd::gpu;
namespace render = kd::render;
namespace doc = kd_core::plugins::document;
namespace tr = kd_core::plugins::telvo_render;
namespace ta = kd_core::plugins::telvo_app;
namespace pc = kd_testing::content;

// The page, and a margin of background around it in the view (one pixel per point).
constexpr int kPageW = 200, kPageH = 120, kMargin = 20;
constexpr int kW = kPageW + 2 * kMargin, kH = kPageH + 2 * kMargin;
constexpr std::array<int, 3> kBackground{51, 102, 153};

// Pixel-aligned fills (their edges cover whole pixels in both rasters) and a
// line of text in render mode 3: indexed for selection, drawn by neither.
std::string page_pdf() {
  kd_testing::PdfWriter w;
  w.add_page({double(kPageW),
              double(kPageH),
              pc::fill_rect(10, 10, 60, 100, 1, 0, 0) + pc::fill_rect(70, 30, 50, 50, 0, 0, 0) +
                  pc::fill_rect(120, 0, 80, 60, 0, 0.5, 1) + "BT 3 Tr /F1 28 Tf 20 50 Td (Hello World) Tj ET\n",
              {}});
  return w.build();
}

struct Rig {
  kd::app::App app;
  Texture output;
  kd::app::Entity camera;

  explicit Rig(uint32_t samples) {
    app.add_plugins(kd::app::DefaultPlugins{});
    app.insert_resource(kd::window::EventLoopProxy{});
    kd_test::add_telvo_schedules(app);
    app.insert_resource(ta::settings::AppSettings{});
    render::RenderSettings settings;
    settings.synchronous_pipeline_compilation = true;
    app.add_plugin(render::RenderPlugin(settings, [] {}));
    app.add_plugin(tr::TelvoRenderPlugin{});
    app.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::ColorVertex>{});
    app.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::ImageVertex>{});
    app.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::HighlightVertex>{});
    app.add_plugin(doc::DocumentPlugin{});
    app.add_plugin(ta::text_selection::TextSelectionPlugin{});

    const Device& device = app.world().resource<render::RenderDevice>().device;
    auto t = device.create_texture({"TestOutput",
                                    {uint32_t(kW), uint32_t(kH), 1},
                                    1,
                                    1,
                                    TextureDimension::d2,
                                    TextureFormat::rgba8unorm,
                                    TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC,
                                    {}});
    EXPECT_TRUE(t.ok());
    output = *t;
    render::Camera cam;
    cam.target = render::RenderTarget::texture(*output.create_view());
    cam.render_graph = tr::graph::TelvoRenderGraph;
    cam.sample_count = samples;
    cam.clear_color =
        render::ClearColorConfig::custom({kBackground[0] / 255.0, kBackground[1] / 255.0, kBackground[2] / 255.0, 1});
    render::OrthographicProjection proj;
    proj.scaling_mode = render::ScalingMode::fixed(float(kW), float(kH));
    // The page lies at x 0..200, y -120..0 (y up): centre the view on it.
    camera = app.world().spawn(std::move(cam), proj, render::Transform::from_xyz(kPageW / 2.0f, -kPageH / 2.0f, 1),
                               tr::camera_effects::TelvoCameraEffects{false, false});
  }

  doc::Document& document() { return *app.world().get_resource_untracked<doc::Document>(); }

  void open(const std::string& pdf) {
    fz_document* d = kd_test::open_pdf(pdf);
    ASSERT_NE(d, nullptr);
    auto [tx, rx] = kd::app::channel<doc::LoaderMessage>();
    auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
    app.world().insert_resource(doc::Document("generated.pdf", cookie, std::move(rx)));
    doc::spawn_loader(doc::LoaderInput{std::move(tx), kd_mupdf::share_document(d), {}, cookie, {}});
    kd_test::update_until(app, [&] { return document().load_state != doc::LoadState::Loading; });
    ASSERT_EQ(document().load_state, doc::LoadState::Loaded);
    // The text index of the page arrives with the load; let the page's assets settle.
    frames(2);
  }

  /// True when every mesh and material the shown page's records name is on the
  /// GPU (uploads may run on tasks over several frames).
  template <class K>
  bool uploaded() {
    const kd::app::World& rw = app.render_app().world();
    const auto& meshes = rw.resource<tr::mesh_plugin::RenderTelvoMeshes>();
    const auto& materials = rw.resource<tr::material::TelvoMaterialLookup>();
    for (const auto& r : app.world().resource<tr::rend::OpaqueRends<K>>().rends) {
      const auto mesh = std::visit([](const auto& h) { return kd::app::UntypedAssetId::of(h.id()); }, r.mesh);
      const auto material = std::visit([](const auto& h) { return kd::app::UntypedAssetId::of(h.id()); }, r.material);
      // A material waits for its atlas (the glyphs' and images' textures) to be on the GPU.
      if (meshes.get(mesh) == nullptr || materials.get(rw, material) == nullptr) return false;
    }
    return true;
  }
  /// Runs frames until the page's meshes are drawn, then one more.
  void frames(int n) {
    for (int i = 0; i < n; ++i) app.update();
    for (int i = 0; i < 5000 && !(uploaded<tr::rend::Opaque>() && uploaded<tr::rend::Highlight>()); ++i) {
      app.update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app.update();
  }

  std::vector<uint8_t> pixels() {
    auto px = read_texture(app.world().resource<render::RenderDevice>().device, output);
    EXPECT_TRUE(px.ok());
    std::vector<uint8_t> out;
    if (px.ok())
      for (std::byte b : *px) out.push_back(uint8_t(b));
    return out;
  }
};

/// The selection's quads as one axis-aligned rectangle in world units.
struct Rect {
  float x0, y0, x1, y1;
};

/// Taken from the store, where the shown page's selection mesh lives.
Rect selection_bounds(kd::app::World& world, const doc::TextSelection& s) {
  const auto* mesh = world.resource<kd::app::Assets<tr::mesh::HighlightMesh>>().get(s.highlight.handle().id());
  EXPECT_NE(mesh, nullptr) << "the selection's mesh is not in the store";
  if (mesh == nullptr) return {};
  Rect r{1e9f, 1e9f, -1e9f, -1e9f};
  for (const auto& v : *mesh->vertices) {
    r.x0 = std::min(r.x0, v.x);
    r.y0 = std::min(r.y0, v.y);
    r.x1 = std::max(r.x1, v.x);
    r.y1 = std::max(r.y1, v.y);
  }
  return r;
}

enum class Where { Background, Page, Highlight, Edge };

/// Where view pixel (px, py) lies; a pixel the quad's edge crosses is `Edge`.
Where classify(int px, int py, const Rect& q) {
  const int mx = px - kMargin, my = py - kMargin;
  if (mx < 0 || my < 0 || mx >= kPageW || my >= kPageH) return Where::Background;
  // The pixel's square in world units (y up).
  const float x0 = float(mx), x1 = float(mx + 1), y1 = -float(my), y0 = -float(my + 1);
  if (x0 >= q.x0 && x1 <= q.x1 && y0 >= q.y0 && y1 <= q.y1) return Where::Highlight;
  if (x1 <= q.x0 || x0 >= q.x1 || y1 <= q.y0 || y0 >= q.y1) return Where::Page;
  return Where::Edge;
}

struct Tally {
  size_t highlight = 0, page = 0, background = 0, off = 0;
  std::string first_off;  // the first few pixels that are off
};

/// Compares every pixel with MuPDF's page laid over by the highlight colour
/// (c·a + page·(1 − a) on encoded values, as the blend state does), the page
/// inverted first in dark mode; the margin must be the background as it is.
Tally compare(const std::vector<uint8_t>& ours, const kd_testing::PageRaster& theirs, const Rect& q,
              const std::array<uint8_t, 4>& color, bool dark, int tolerance) {
  Tally t;
  const double a = color[3] / 255.0;
  for (int py = 0; py < kH; ++py)
    for (int px = 0; px < kW; ++px) {
      const Where w = classify(px, py, q);
      if (w == Where::Edge) continue;
      const uint8_t* got = &ours[(size_t(py) * kW + px) * 4];
      for (int ch = 0; ch < 3; ++ch) {
        double want = kBackground[ch];
        if (w != Where::Background) {
          const int m = theirs.rgb[(size_t(py - kMargin) * kPageW + (px - kMargin)) * 3 + ch];
          want = dark ? 255 - m : m;
          if (w == Where::Highlight) want = color[ch] * a + want * (1 - a);
        }
        if (std::abs(got[ch] - want) > tolerance) {
          if (t.off < 5)
            t.first_off += "pixel " + std::to_string(px) + "," + std::to_string(py) + " channel " + std::to_string(ch) +
                           ": " + std::to_string(got[ch]) + ", want " + std::to_string(want) + "\n";
          ++t.off;
        }
      }
      (w == Where::Highlight ? t.highlight : w == Where::Page ? t.page : t.background) += 1;
    }
  return t;
}

TEST(HighlightMaterial, UniformIsEachChannelOverTwoHundredFiftyFive) {
  namespace m = tr::material;
  EXPECT_EQ(m::highlight_uniform({255, 0, 128, 77}),
            (std::array<float, 4>{1.0f, 0.0f, 128.0f / 255.0f, 77.0f / 255.0f}));
  EXPECT_NE(m::highlight_uniform({0, 0, 128, 0})[2], 0.5f) << "128 is 128/255, not a half";
  const BlendState b = m::highlight_blend();
  EXPECT_EQ(b.color.src_factor, BlendFactor::src_alpha);
  EXPECT_EQ(b.color.dst_factor, BlendFactor::one_minus_src_alpha);
  EXPECT_EQ(b.alpha.operation, BlendOperation::max);
}

// The colour of the highlight comes from the settings; each case changes it, so
// the highlight materials are made anew and drawn in the same frames.
TEST(HighlightMaterial, ASelectedLineIsLaidOverMuPdfsPageInTheSelectionColour) {
  const std::string pdf = page_pdf();
  const kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
  ASSERT_EQ(theirs.width, kPageW);
  ASSERT_EQ(theirs.height, kPageH);
  for (uint32_t samples : {4u, 1u}) {
    SCOPED_TRACE(std::to_string(samples) + " samples");
    Rig rig(samples);
    rig.open(pdf);
    rig.app.world().resource_mut<kd_core::utils::Action<kd_core::utils::SelectAllText>>().set();
    rig.frames(3);
    ASSERT_TRUE(rig.document().selection.has_value()) << "select-all found no text";
    EXPECT_EQ(rig.document().selection->text, "Hello World");
    const Rect q = selection_bounds(rig.app.world(), *rig.document().selection);

    struct Case {
      const char* name;
      std::array<uint8_t, 4> color;
      bool dark;
    } cases[] = {
        {"half-transparent blue, the default", {40, 160, 240, 128}, false},
        {"opaque red replaces the page", {255, 0, 0, 255}, false},
        {"alpha 0 leaves the page as it is", {0, 255, 0, 0}, false},
        {"alpha 77 orange", {200, 100, 50, 77}, false},
        {"dark mode: the page inverts, the highlight keeps its colour", {40, 160, 240, 128}, true},
        {"dark mode, opaque red", {255, 0, 0, 255}, true},
    };
    // Rounding of the blend and of the stored samples, the linear-light resolve of
    // equal samples, and MuPDF's and our byte of a 0.5 fill colour: 3 levels.
    constexpr int kTolerance = 3;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto& settings = rig.app.world().resource_mut<ta::settings::AppSettings>();
      settings.text_selection_color = {c.color[0], c.color[1], c.color[2], c.color[3]};
      rig.app.world().get_mut<tr::camera_effects::TelvoCameraEffects>(rig.camera)->dark_mode = c.dark;
      rig.frames(3);
      const std::vector<uint8_t> ours = rig.pixels();
      ASSERT_EQ(ours.size(), size_t(kW) * kH * 4);
      const Tally t = compare(ours, theirs, q, c.color, c.dark, kTolerance);
      EXPECT_EQ(t.off, 0u) << t.first_off;
      EXPECT_GT(t.highlight, 300u) << "the highlight covers a line of 28-point text";
      EXPECT_GT(t.page, 10000u);
      EXPECT_EQ(t.background, size_t(kW) * kH - size_t(kPageW) * kPageH);
    }

    // The comparison can fail: without the highlight the quad's pixels are the page's.
    rig.document().selection.reset();
    rig.document().highlights_dirty = rig.document().rends_dirty = true;
    rig.app.world().get_mut<tr::camera_effects::TelvoCameraEffects>(rig.camera)->dark_mode = false;
    rig.frames(3);
    const std::vector<uint8_t> plain = rig.pixels();
    ASSERT_EQ(plain.size(), size_t(kW) * kH * 4);
    EXPECT_GT(compare(plain, theirs, q, {40, 160, 240, 128}, false, kTolerance).off, 300u);
  }
}

// The blend state on its own: two overlapping quads of one highlight material
// through the real highlight pipeline into a one-sample target cleared to a
// transparent and to an opaque colour; the target's alpha, which the page's
// output hides, is read back directly.
TEST(HighlightMaterial, OverlapsBlendTwiceAndAlphaKeepsTheLarger) {
  kd::app::App app;
  app.add_plugins(kd::app::DefaultPlugins{});
  render::RenderSettings settings;
  settings.synchronous_pipeline_compilation = true;
  app.add_plugin(render::RenderPlugin(settings, [] {}));
  app.add_plugin(tr::view::TelvoViewPlugin{});
  app.add_plugin(tr::material::TelvoMaterialPlugin<tr::material::TelvoHighlightMaterial>{});
  app.add_plugin(tr::opaque_pipeline::TelvoOpaquePipelinePlugin<tr::vertex::HighlightVertex,
                                                                tr::material::TelvoHighlightMaterial>{});
  app.update();
  const std::array<uint8_t, 4> color{200, 100, 50, 77};
  auto handle = app.world().resource_mut<kd::app::Assets<tr::material::TelvoHighlightMaterial>>().add({color});
  app.update();
  kd::app::World& rw = app.render_app().world();
  const auto* prepared =
      rw.resource<tr::material::RenderTelvoMaterials<tr::material::TelvoHighlightMaterial>>().get(handle.id());
  ASSERT_NE(prepared, nullptr) << "a highlight material waits for nothing";
  ASSERT_TRUE(prepared->bind_group.has_value());
  EXPECT_EQ(prepared->bind_group->label(), "TelvoHighlightMaterialBindGroup");

  const auto* description = rw.resource<tr::opaque_pipeline::TelvoOpaquePipelines>().get(
      kd::app::type_key<tr::mesh::HighlightMesh>(), kd::app::type_key<tr::material::TelvoHighlightMaterial>());
  ASSERT_NE(description, nullptr);
  const tr::opaque_pipeline::TelvoOpaquePipelineKey key{kd::app::type_key<tr::mesh::HighlightMesh>(),
                                                        kd::app::type_key<tr::material::TelvoHighlightMaterial>(),
                                                        prepared->blend,
                                                        1,
                                                        prepared->topology,
                                                        prepared->polygon_mode,
                                                        false};
  auto& cache = rw.resource_mut<render::PipelineCache>();
  auto pipeline = cache.block_on(
      rw.resource_mut<tr::opaque_pipeline::SpecializedOpaquePipelines>().specialize(cache, *description, key));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().message;

  const Device& device = rw.resource<render::RenderDevice>().device;
  const Queue& queue = rw.resource<render::RenderQueue>().queue;
  // Clip space straight: quads over x -1..0.5 and -0.5..1 of a 4 x 1 target.
  const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const std::vector<tr::vertex::HighlightVertex> quads{{-1, -1},  {0.5f, -1},  {0.5f, 1},   {-1, -1},
                                                       {0.5f, 1}, {-1, 1},     {-0.5f, -1}, {1, -1},
                                                       {1, 1},    {-0.5f, -1}, {1, 1},      {-0.5f, 1}};
  auto uniform = device.create_buffer_init("TestViewMatrix", BufferUsage::UNIFORM, std::as_bytes(std::span(identity)));
  auto view_group = device.create_bind_group(
      {"TestView", rw.resource<tr::view::TelvoViewLayout>().layout, {{0, BufferBinding{*uniform, 0, 64}}}});
  auto vertices = device.create_buffer_init("TestVertices", BufferUsage::VERTEX, std::as_bytes(std::span(quads)));
  ASSERT_TRUE(uniform.ok() && view_group.ok() && vertices.ok());

  const double a = 77 / 255.0;
  struct Case {
    const char* name;
    Color clear;
    std::array<double, 4> dest;  // the clear colour in bytes
  } cases[] = {
      {"over a transparent target", {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"over an opaque page", {0.2, 0.4, 0.6, 1}, {51, 102, 153, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = device.create_texture({"TestHighlightTarget",
                                         {4, 1, 1},
                                         1,
                                         1,
                                         TextureDimension::d2,
                                         TextureFormat::rgba8unorm,
                                         TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC,
                                         {}});
    auto depth = device.create_texture({"TestDepth",
                                        {4, 1, 1},
                                        1,
                                        1,
                                        TextureDimension::d2,
                                        TextureFormat::depth32float,
                                        TextureUsage::RENDER_ATTACHMENT,
                                        {}});
    ASSERT_TRUE(target.ok() && depth.ok());
    auto encoder = device.create_command_encoder("TestHighlight");
    {
      auto tv = target->create_view();
      auto dv = depth->create_view();
      RenderPassEncoder pass = encoder.begin_render_pass(
          {"TestHighlightPass",
           {RenderPassColorAttachment{*tv, std::nullopt, LoadOp::clear, c.clear, StoreOp::store}},
           RenderPassDepthStencilAttachment{*dv, LoadOp::clear, 0.0f, StoreOp::store, false}});
      pass.set_pipeline(*pipeline);
      const uint32_t offset = 0;
      pass.set_bind_group(0, *view_group, std::span(&offset, 1));
      pass.set_bind_group(1, *prepared->bind_group, {});
      pass.set_vertex_buffer(0, *vertices);
      pass.draw(uint32_t(quads.size()));
    }
    auto cb = encoder.finish();
    ASSERT_TRUE(cb.ok() && queue.submit({*cb}).ok());
    auto px = read_texture(device, *target);
    ASSERT_TRUE(px.ok());
    auto at = [&](int x, int ch) { return int((*px)[size_t(x) * 4 + ch]); };
    for (int ch = 0; ch < 3; ++ch) {
      const double once = color[ch] * a + c.dest[ch] * (1 - a);
      const double twice = color[ch] * a + once * (1 - a);
      EXPECT_NEAR(at(0, ch), once, 1.0) << "channel " << ch << ", one quad";
      EXPECT_NEAR(at(1, ch), twice, 1.5) << "channel " << ch << ", the overlap, blended twice";
      EXPECT_NEAR(at(2, ch), twice, 1.5) << "channel " << ch << ", the overlap, blended twice";
      EXPECT_NEAR(at(3, ch), once, 1.0) << "channel " << ch << ", the other quad";
    }
    // Alpha is the larger of the two: a highlight never makes the target more transparent.
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(x, 3), std::max(77, int(c.dest[3]))) << "pixel " << x;
  }

  // A colour changed in place: a new bind group in the same frame.
  const uint64_t before = prepared->bind_group->id();
  app.world().resource_mut<kd::app::Assets<tr::material::TelvoHighlightMaterial>>().get_mut(handle.id())->color = {
      1, 2, 3, 4};
  app.update();
  const auto* changed =
      rw.resource<tr::material::RenderTelvoMaterials<tr::material::TelvoHighlightMaterial>>().get(handle.id());
  ASSERT_NE(changed, nullptr);
  ASSERT_TRUE(changed->bind_group.has_value());
  EXPECT_NE(changed->bind_group->id(), before);
}

// Dark mode on a page of black text: the paper becomes the dark page colour
// (black), solid ink becomes light, the margin keeps the background colour.
TEST(HighlightMaterial, DarkModeTurnsPaperDarkAndTextLight) {
  kd_testing::PdfWriter w;
  w.add_page({double(kPageW), double(kPageH), pc::text(20, 50, 40, "Kd Hello"), {}});
  const std::string pdf = w.build();
  const kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
  ASSERT_EQ(theirs.width, kPageW);
  Rig rig(4);
  rig.open(pdf);
  rig.app.world().get_mut<tr::camera_effects::TelvoCameraEffects>(rig.camera)->dark_mode = true;
  rig.frames(3);
  const std::vector<uint8_t> ours = rig.pixels();
  ASSERT_EQ(ours.size(), size_t(kW) * kH * 4);
  auto theirs_at = [&](int x, int y) {
    const uint8_t* p = &theirs.rgb[(size_t(y) * kPageW + x) * 3];
    return std::max({p[0], p[1], p[2]});
  };
  // Paper away from any ink (its 5 x 5 neighbourhood is white in MuPDF's raster), and solid ink.
  size_t paper = 0, paper_off = 0, ink = 0, ink_light = 0;
  for (int y = 2; y < kPageH - 2; ++y)
    for (int x = 2; x < kPageW - 2; ++x) {
      bool white = true;
      for (int dy = -2; dy <= 2 && white; ++dy)
        for (int dx = -2; dx <= 2 && white; ++dx) white = theirs_at(x + dx, y + dy) == 255;
      const uint8_t* got = &ours[(size_t(y + kMargin) * kW + (x + kMargin)) * 4];
      const int brightest = std::max({got[0], got[1], got[2]}), darkest = std::min({got[0], got[1], got[2]});
      if (white) {
        ++paper;
        paper_off += brightest > 3;
      } else if (theirs_at(x, y) <= 16) {
        ++ink;
        ink_light += darkest >= 200;
      }
    }
  EXPECT_GT(paper, 10000u);
  EXPECT_EQ(paper_off, 0u) << "white paper must become black";
  EXPECT_GT(ink, 200u) << "the fixture's text has solid strokes";
  // Glyph outlines are not MuPDF's to the pixel: nearly all solid ink, not all.
  EXPECT_GE(double(ink_light), 0.9 * double(ink)) << ink_light << " of " << ink << " ink pixels became light";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (x < kMargin || y < kMargin || x >= kMargin + kPageW || y >= kMargin + kPageH)
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_NEAR(ours[(size_t(y) * kW + x) * 4 + ch], kBackground[ch], 1) << "margin pixel " << x << "," << y;
}

}  // namespace
