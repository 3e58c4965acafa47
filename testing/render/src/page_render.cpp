/*
 * Draws PDF pages through the program's render graph in a headless app, rasterizes the same pages
 * with MuPDF, and measures how far two rasters differ. Opening a renderer loads the whole document
 * by running app updates; rendering or switching then requests a page, aims an orthographic camera
 * at an offscreen texture and runs frames until the read-back stops changing. One state object
 * carries the app, texture, camera, pages logged as unsupported and pipeline kinds drawn from call
 * to call. The MuPDF reference and the page render size their pixels with the same rounding
 * function, so their rasters line up. Timing a single frame relies on the view left by an earlier
 * render or switch.
 */
#include "kd_testing/page_render.hpp"
#include "kd_testing/pipelines_compiled.hpp"

#include <mupdf/fitz.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include "kd/app/core_plugins.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/app/task_pool.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/document/common/progress.hpp"
#include "plugins/telvo_app/open_document_task.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/size_limits.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"

namespace kd_testing {
namespace {

namespace doc_ns = kd_core::plugins::document;
namespace tr = kd_core::plugins::telvo_render;
using namespace std::chrono_literals;

/// MuPDF's pixel box of a page drawn at `scale`: its bounds scaled and rounded out.
fz_irect pixel_box(fz_rect bounds, float scale) { return fz_round_rect(fz_transform_rect(bounds, fz_scale(scale, scale))); }

/// The pages named by the device's "<p.N> Unsupported function" warnings.
std::set<uint64_t> pages_with_unsupported(std::string_view log) {
  std::set<uint64_t> pages;
  constexpr std::string_view mark = "> Unsupported function";
  for (size_t at = log.find(mark); at != std::string_view::npos; at = log.find(mark, at + 1)) {
    // Searching backwards picks the tag nearest before the mark. For "<p.12> Unsupported function"
    // the mark is at 5 and the tag at 0, so the digits at 3 and 4 give 12.
    const size_t open = log.rfind("<p.", at);
    if (open == std::string_view::npos) continue;
    uint64_t page = 0;
    bool digits = false;
    // `digits` turns true only after a digit has been read, so a tag without a number adds no page
    // 0.
    for (size_t i = open + 3; i < at && log[i] >= '0' && log[i] <= '9'; ++i, digits = true) page = page * 10 + uint64_t(log[i] - '0');
    if (digits) pages.insert(page);
  }
  return pages;
}

}  // namespace

// Squares are summed over all channels, while the off share counts pixels. One pixel with channel
// differences 0, 0 and 30 has a mean square of 300, which gives about 23.4 dB; at threshold 16 its
// off share is 1.
RasterComparison compare_rasters(const PageRaster& ours, const PageRaster& theirs, int threshold) {
  RasterComparison r;
  const size_t n = size_t(theirs.width) * size_t(theirs.height);
  // The buffer lengths are checked along with the dimensions, because the loop below indexes both
  // buffers by `n` alone. `psnr_db` keeps its initial 0 here.
  if (ours.width != theirs.width || ours.height != theirs.height || ours.rgb.size() != n * 3 || theirs.rgb.size() != n * 3) {
    r.off_share = 1.0;
    r.max_difference = 255;
    return r;
  }
  double squares = 0;
  size_t off = 0;
  for (size_t i = 0; i < n; ++i) {
    int worst = 0;
    for (size_t c = 0; c < 3; ++c) {
      const int d = std::abs(int(ours.rgb[i * 3 + c]) - int(theirs.rgb[i * 3 + c]));
      squares += double(d) * double(d);
      worst = std::max(worst, d);
    }
    // A pixel counts once however many of its channels differ, and a difference equal to the
    // threshold is still within it.
    off += worst > threshold ? 1 : 0;
    r.max_difference = std::max(r.max_difference, worst);
  }
  const double mse = n == 0 ? 0 : squares / double(n * 3);
  // Zero error would divide by zero, so it gets the fixed value. The cap keeps near-equal rasters
  // from scoring above equal ones: a single channel off by 1 in 1000 x 1000 pixels would come to
  // about 113 dB and is returned as 99. A raster without pixels counts as identical.
  r.psnr_db = mse == 0 ? kPsnrIdentical : std::min(kPsnrIdentical, 10.0 * std::log10(255.0 * 255.0 / mse));
  r.off_share = n == 0 ? 0 : double(off) / double(n);
  return r;
}

PageRaster difference_image(const PageRaster& a, const PageRaster& b) {
  PageRaster d{a.width, a.height, std::vector<uint8_t>(a.rgb.size(), 0)};
  // Buffers of different lengths give an all-black image of the size of `a`, so black alone does
  // not prove the rasters equal.
  if (a.rgb.size() != b.rgb.size()) return d;
  // A difference of 10 becomes 40; from 64 up the result is held at 255, since 4 * 64 would no
  // longer fit a byte.
  for (size_t i = 0; i < a.rgb.size(); ++i) d.rgb[i] = uint8_t(std::min(255, 4 * std::abs(int(a.rgb[i]) - int(b.rgb[i]))));
  return d;
}

kd::Result<TimedRaster, std::string> mupdf_reference(const std::filesystem::path& pdf, int page_no, float scale,
                                                     int supersample) {
  const int n = std::max(1, supersample);
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return kd::Err(std::string("no MuPDF context"));
  // MuPDF's try and catch are built on setjmp and longjmp, so locals assigned inside the try and
  // read after a jump must be volatile to keep their values. They start null because the cleanup
  // drops all four, including those never reached, and MuPDF's drop functions accept null.
  fz_document* volatile doc = nullptr;
  fz_page* volatile page = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  TimedRaster out;
  std::string error;
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, pdf.c_str());
    page = fz_load_page(ctx, doc, page_no);
    const fz_irect box = pixel_box(fz_bound_page(ctx, page), scale);
    // The box is rounded at the final scale first and multiplied afterwards, so every output pixel
    // covers exactly n x n samples. A page 595.3 wide at scale 1 gives 596 and, with n = 4, 2384;
    // rounding at four times the scale would give 2382, which 4 does not divide.
    const fz_irect big{box.x0 * n, box.y0 * n, box.x1 * n, box.y1 * n};
    pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), big, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    // The clock covers creating the device, running the page and closing the device. Opening the
    // document, loading the page and the filtering below stay outside it.
    const auto start = std::chrono::steady_clock::now();
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page(ctx, page, dev, fz_scale(scale * float(n), scale * float(n)), nullptr);
    // Closing completes the device's pending work, so it must come before the samples are read and
    // belongs to the timed span.
    fz_close_device(ctx, dev);
    out.draw_time = std::chrono::steady_clock::now() - start;
    const int w = box.x1 - box.x0, h = box.y1 - box.y0;
    const unsigned char* s = fz_pixmap_samples(ctx, pix);
    const size_t stride = size_t(fz_pixmap_stride(ctx, pix));
    out.raster = PageRaster{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          // A box filter on the stored (encoded) values, as MuPDF's own antialiasing averages.
          unsigned sum = 0;
          for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) sum += s[size_t(y * n + j) * stride + size_t(x * n + i) * 3 + size_t(c)];
          // Adding half the divisor rounds to nearest instead of down. With n = 2, samples 255,
          // 255, 0 and 0 sum to 510, and (510 + 2) / 4 gives 128 where plain division gives 127.
          out.raster.rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] = uint8_t((sum + unsigned(n * n) / 2) / unsigned(n * n));
        }
  }
  // Runs after success and after an error alike. The device goes before the pixmap it draws into,
  // and the page before its document.
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
  }
  // The message belongs to the context, so it is copied into a string before the context is
  // dropped.
  fz_catch(ctx) { error = fz_caught_message(ctx); }
  fz_drop_context(ctx);
  if (!error.empty()) return kd::Err("MuPDF could not draw page " + std::to_string(page_no + 1) + ": " + error);
  return out;
}

bool write_side_by_side_png(const std::filesystem::path& path, const std::vector<const PageRaster*>& rasters) {
  constexpr int gap = 4;
  int w = 0, h = 0;
  for (const PageRaster* r : rasters) {
    // The gap is added only between rasters: widths 100 and 50 give 100 + 4 + 50 = 154.
    w += r->width + (w > 0 ? gap : 0);
    h = std::max(h, r->height);
  }
  if (w == 0 || h == 0) return false;
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return false;
  fz_pixmap* volatile pix = nullptr;
  volatile bool ok = false;
  fz_try(ctx) {
    pix = fz_new_pixmap(ctx, fz_device_rgb(ctx), w, h, nullptr, 0);
    // This grey is what shows in the gaps and below rasters shorter than the tallest one.
    fz_clear_pixmap_with_value(ctx, pix, 128);
    unsigned char* s = fz_pixmap_samples(ctx, pix);
    const size_t stride = size_t(fz_pixmap_stride(ctx, pix));
    int left = 0;
    for (const PageRaster* r : rasters) {
      for (int y = 0; y < r->height; ++y)
        std::memcpy(s + size_t(y) * stride + size_t(left) * 3, r->rgb.data() + size_t(y) * size_t(r->width) * 3,
                    size_t(r->width) * 3);
      left += r->width + gap;
    }
    fz_save_pixmap_as_png(ctx, pix, path.c_str());
    // Reached only when the PNG was written, since a failed save jumps to the catch. `ok` is
    // volatile because it is changed inside the try and read after it.
    ok = true;
  }
  fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
  fz_catch(ctx) { ok = false; }
  fz_drop_context(ctx);
  return ok;
}

// Members are destroyed in reverse order, so `output` is released while the app declared before
// it, and the device in its world, still exist.
struct OffscreenPageRenderer::State {
  kd::app::App app;
  kd::gpu::Texture output;
  std::optional<kd::app::Entity> camera;
  std::set<uint64_t> unsupported;
  /// The pipeline kinds the pages shown so far drew with (see `pipeline_kinds`).
  std::set<uint32_t> kinds_drawn;

  const kd::gpu::Device& device() { return app.world().resource<kd::render::RenderDevice>().device; }
  doc_ns::Document& document() { return app.world().resource_mut<doc_ns::Document>(); }
  kd::Result<std::vector<std::byte>, std::string> read_back() {
    auto px = kd::gpu::read_texture(device(), output, 0, std::chrono::nanoseconds(60s));
    if (!px) return kd::Err("the read-back failed: " + px.error().message);
    return std::move(*px);
  }
  /// A W x H output texture, and a camera of `samples` drawing into it.
  kd::Result<kd::Unit, std::string> make_view(uint32_t w, uint32_t h, uint32_t samples);
  /// Centres the camera on world point (x, y), `scale` pixels to a unit, in a W x H view.
  void place_camera(float x, float y, float scale, uint32_t w, uint32_t h);
};

kd::Result<kd::Unit, std::string> OffscreenPageRenderer::State::make_view(uint32_t w, uint32_t h, uint32_t samples) {
  using namespace kd::gpu;
  // The texture needs both usages: the camera renders into it, and `read_back` copies out of it.
  auto t = device().create_texture({"TestPageOutput", {w, h, 1}, 1, 1, TextureDimension::d2, TextureFormat::rgba8unorm,
                                    TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC, {}});
  if (!t) return kd::Err("no output texture: " + t.error().message);
  output = *t;
  auto view = output.create_view();
  if (!view) return kd::Err("no output view: " + view.error().message);
  // The old camera goes only once the new texture and view exist. Leaving it would keep a second
  // camera drawing beside the new one.
  if (camera) app.world().despawn(*camera);
  kd::render::Camera cam;
  cam.target = kd::render::RenderTarget::texture(*view);
  cam.render_graph = tr::graph::TelvoRenderGraph;
  cam.sample_count = samples;
  // White, like the cleared pixmap in `mupdf_reference`, so bare paper compares equal.
  cam.clear_color = kd::render::ClearColorConfig::custom({1, 1, 1, 1});
  kd::render::OrthographicProjection projection;
  // The document camera's depth range: seen from z = 1, every depth code (z in 0..2) is inside.
  projection.near = -1.0f;
  projection.far = 1.0f;
  camera = app.world().spawn(std::move(cam), projection, kd::render::Transform::from_xyz(0, 0, 1),
                             tr::camera_effects::TelvoCameraEffects{false, false});
  return kd::Unit{};
}

// Needs the camera that `make_view` spawns, as the optional is dereferenced unchecked.
void OffscreenPageRenderer::State::place_camera(float x, float y, float scale, uint32_t w, uint32_t h) {
  auto* projection = app.world().get_mut<kd::render::OrthographicProjection>(*camera);
  // The visible area is given in world units: 1190 pixels at scale 2 show 595 units.
  projection->scaling_mode = kd::render::ScalingMode::fixed(float(w) / scale, float(h) / scale);
  *app.world().get_mut<kd::render::Transform>(*camera) = kd::render::Transform::from_xyz(x, y, 1);
}

namespace {

/// A frame run while waiting for the picture to settle.
struct FrameSeen {
  std::chrono::steady_clock::time_point end;
  size_t picture = 0;  // a hash of the read-back
};

/// Runs frames, each read back, until the picture counts as final: nothing
/// waits in the pools and it has not changed for three frames spread over a
/// tenth of a second (uploads and pipelines finish on tasks, in frames to come).
/// With `compiled`, also not before every pipeline of the cache of `render` has
/// compiled: a compilation a loaded machine drags out can outlast any such
/// span, and a worker running it does not count as queued. Returns every frame
/// and leaves the last picture in `last`.
template <class Update, class ReadBack>
kd::Result<std::vector<FrameSeen>, std::string> frames_until_settled(const kd::app::World& render, bool compiled,
                                                                     Update&& update, ReadBack&& read_back,
                                                                     std::vector<std::byte>& last) {
  // A pool that does not exist counts as idle. Only queued tasks are seen here, which is why the
  // caller also asks for a span of unchanged frames.
  auto pools_idle = [&] {
    const kd::app::TaskPool* a = kd::app::AsyncComputeTaskPool::try_get();
    const kd::app::TaskPool* c = kd::app::ComputeTaskPool::try_get();
    const bool pools = (!a || a->queued_count() == 0) && (!c || c->queued_count() == 0);
    return pools && (!compiled || pipelines_compiled(render));
  };
  std::vector<FrameSeen> frames;
  int steady = 0;
  auto steady_since = std::chrono::steady_clock::now();
  const auto until = steady_since + 120s;
  for (int frame = 0; std::chrono::steady_clock::now() < until; ++frame) {
    update();
    auto px = read_back();
    if (!px) return kd::Err(px.error());
    // The end time is taken after the read-back, so it includes the wait for the frame's pixels.
    // The hash only lets `switch_to` compare pictures later; settling is decided on the full
    // bytes.
    frames.push_back({std::chrono::steady_clock::now(),
                      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(px->data()), px->size()))});
    // The first two frames never count as steady, so the earliest return is after the fifth:
    // frames 2, 3 and 4 raise `steady` to 3. Queued work resets the count even when the picture is
    // unchanged.
    if (frame >= 2 && *px == last && pools_idle()) {
      ++steady;
    } else {
      steady = 0;
      steady_since = std::chrono::steady_clock::now();
    }
    last = std::move(*px);
    // Both conditions are needed: fast frames could pass the count within a few milliseconds, and
    // slow ones could pass the time with too few comparisons.
    if (steady >= 3 && std::chrono::steady_clock::now() - steady_since >= 100ms) return frames;
    std::this_thread::sleep_for(2ms);
  }
  return kd::Err(std::string(!compiled || pipelines_compiled(render)
                                 ? "the picture never settled"
                                 : "the picture never settled: pipelines still compiling"));
}

template <class M>
const M* stored(const kd::app::World& world, const kd::app::Handle<M>& h) {
  return world.resource<kd::app::Assets<M>>().get(h);
}

/// The pipeline kinds the shown page's draw records need, as small numbers:
/// material kind and topology of every opaque and transparent rend, and one
/// for the transparency passes.
std::set<uint32_t> pipeline_kinds(const kd::app::World& world) {
  namespace rend = tr::rend;
  std::set<uint32_t> kinds;
  auto kind_of = [&](const rend::MaterialHandle& material, uint32_t pass) {
    const uint32_t topology = std::visit(
        [&](const auto& h) -> uint32_t {
          const auto* m = stored(world, h);
          // Topology fills the high four bits and polygon mode the low four. A material with no
          // stored asset gets 0xFF instead.
          return m ? uint32_t(m->topology) << 4 | uint32_t(m->polygon_mode) : 0xFF;
        },
        material);
    // Pass, material index and topology byte occupy separate bits, so different combinations stay
    // distinct: pass 1, material 2, topology 3 and polygon mode 0 give 0x10230.
    kinds.insert(pass << 16 | uint32_t(material.index()) << 8 | topology);
  };
  for (const rend::OpaqueRend& r : world.resource<rend::OpaqueRends<rend::Opaque>>().rends) kind_of(r.material, 0);
  const auto& transparent = world.resource<rend::TransparentRends>().rends;
  for (const rend::TransparentRend& r : transparent)
    if (const auto* g = std::get_if<rend::GeometryRend>(&r)) kind_of(g->material, 1);
  // One entry stands for the transparency passes however many rends there are, including those
  // that are not geometry and were skipped above.
  if (!transparent.empty()) kinds.insert(2u << 16);
  return kinds;
}

}  // namespace

OffscreenPageRenderer::OffscreenPageRenderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because `State` is incomplete in the header, and `unique_ptr` needs the full type
// to delete it.
OffscreenPageRenderer::~OffscreenPageRenderer() = default;

kd::app::App& OffscreenPageRenderer::app() { return state_->app; }

kd::Result<std::unique_ptr<OffscreenPageRenderer>, std::string> OffscreenPageRenderer::open(
    const std::filesystem::path& pdf, std::chrono::seconds timeout, bool blend_images, bool synchronous_pipelines) {
  auto state = std::make_unique<State>();
  kd::app::App& app = state->app;
  // The log goes to standard error, which leaves standard output to a benchmark's figures.
  kd::log::use_stderr();
  kd::app::PluginGroupBuilder plugins = kd::app::DefaultPlugins{}.build();
  plugins.disable<kd::app::LogPlugin>();
  app.add_plugins(std::move(plugins));
  app.insert_resource(kd::window::EventLoopProxy{});
  kd::render::RenderSettings settings;
  settings.synchronous_pipeline_compilation = synchronous_pipelines;
  app.add_plugin(kd::render::RenderPlugin(settings, [] {}));
  app.add_plugin(tr::TelvoRenderPlugin{});
  app.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::ColorVertex>{});
  app.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::ImageVertex>{});
  app.add_plugin(tr::mesh_plugin::TelvoMeshPlugin<tr::vertex::HighlightVertex>{});
  app.add_plugin(doc_ns::DocumentPlugin{});
  app.update();  // finishes the plugins: the GPU's size limits are published

  auto opened = kd_core::plugins::telvo_app::open_document_file(pdf);
  if (!opened) return kd::Err("cannot open " + pdf.string() + ": " + kd_mupdf::document_error_to_string(opened.error()));
  if (opened->needs_password) return kd::Err(pdf.string() + " needs a password");

  const kd::app::World& world = app.world();
  kd_core::plugins::telvo_app::settings::AppSettings app_settings;
  if (!blend_images) app_settings.transparency_mode = kd_core::plugins::telvo_app::settings::TransparencyMode::GeometryOnly;
  const doc_ns::TessellationSettings tess = doc_ns::tessellation_settings(
      app_settings, world.resource<tr::MaxTextureSize>().value,
      world.resource<tr::MaxMeshBufferSize>().value, world.resource<tr::MaxStorageBufferSize>().value);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  auto [sender, receiver] = kd::app::channel<doc_ns::LoaderMessage>();
  app.world().insert_resource(doc_ns::Document(pdf.string(), cookie, std::move(receiver)));
  // The device's warnings name the pages with content that is not drawn.
  std::string logged;
  // The log now writes into a local string, so capturing must be switched off before this function
  // returns. A return added between here and that call would leave the log a dangling pointer.
  kd::log::capture_into(&logged);
  doc_ns::spawn_loader(
      doc_ns::LoaderInput{std::move(sender), kd_mupdf::share_document(opened->document.release()), tess, cookie, {}});
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto loaded = [&] {
    const doc_ns::Document& d = app.world().resource<doc_ns::Document>();
    // The loaded state alone is not enough: each page's progress must be complete as well.
    if (d.load_state != doc_ns::LoadState::Loaded || !d.progress) return false;
    for (uint64_t i = 0; i < d.progress->size(); ++i)
      if (!doc_ns::is_page_complete((*d.progress)[i])) return false;
    return true;
  };
  while (!loaded() && std::chrono::steady_clock::now() < until) {
    app.update();
    std::this_thread::sleep_for(1ms);
  }
  app.update();  // the last results in
  kd::log::capture_into(nullptr);
  // Checked again after the last update, so a load that finishes in that update succeeds even if
  // the deadline has passed.
  if (!loaded()) return kd::Err(pdf.string() + " did not load within the time allowed");
  state->unsupported = pages_with_unsupported(logged);
  // The constructor is private, which rules out `make_unique`.
  return std::unique_ptr<OffscreenPageRenderer>(new OffscreenPageRenderer(std::move(state)));
}

uint64_t OffscreenPageRenderer::page_count() const {
  return state_->app.world().resource<doc_ns::Document>().page_count;
}

kd::Result<RenderedPage, std::string> OffscreenPageRenderer::render(uint64_t page, float scale, uint32_t samples) {
  State& s = *state_;
  doc_ns::Document& doc = s.document();
  if (page >= doc.page_count || page >= doc.page_bounds.size() || !doc.page_bounds[page])
    return kd::Err("no page " + std::to_string(page + 1));
  // Back to MuPDF's page space (y down) for its pixel box, then to world units.
  const auto [x0, y0, x1, y1] = *doc.page_bounds[page];
  // World y points up, so both y bounds are negated and swapped: a page from y -842 to 0 becomes 0
  // to 842, and at scale 2 it is 1684 pixels high.
  const fz_irect box = pixel_box(fz_rect{x0, -y1, x1, -y0}, scale);
  const uint32_t w = uint32_t(box.x1 - box.x0), h = uint32_t(box.y1 - box.y0);
  if (w == 0 || h == 0) return kd::Err("page " + std::to_string(page + 1) + " is empty at this scale");
  doc.requested_page = page;
  if (auto made = s.make_view(w, h, samples); !made) return kd::Err(made.error());
  // The centre comes from the rounded box, not the page bounds, to keep both pixel grids aligned.
  // For a width of 595.3 at scale 1 it is 298; the page's own centre, 297.65, would shift the
  // picture by a third of a pixel.
  s.place_camera(float(box.x0 + box.x1) / 2 / scale, -float(box.y0 + box.y1) / 2 / scale, scale, w, h);
  std::vector<std::byte> last;
  auto frames = frames_until_settled(s.app.render_app().world(), true, [&] { s.app.update(); },
                                     [&] { return s.read_back(); }, last);
  if (!frames) return kd::Err("page " + std::to_string(page + 1) + ": " + frames.error());
  // Recorded here too, so a later `switch_to` does not report these kinds as new.
  s.kinds_drawn.merge(pipeline_kinds(s.app.world()));

  RenderedPage out;
  out.raster = PageRaster{int(w), int(h), std::vector<uint8_t>(size_t(w) * h * 3)};
  // The read-back has four bytes to a pixel and no row padding; the alpha byte is dropped.
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (size_t c = 0; c < 3; ++c) out.raster.rgb[i * 3 + c] = uint8_t(last[i * 4 + c]);
  const doc_ns::Document& d = s.app.world().resource<doc_ns::Document>();
  out.has_transparency = page < d.page_assets.size() && !d.page_assets[page].transparent.commands.empty();
  out.has_unsupported = s.unsupported.count(page) > 0;
  return out;
}

kd::Result<PageSwitch, std::string> OffscreenPageRenderer::switch_to(uint64_t page, uint32_t width, uint32_t height,
                                                                    uint32_t samples) {
  State& s = *state_;
  doc_ns::Document& doc = s.document();
  if (page >= doc.page_count || page >= doc.page_bounds.size() || !doc.page_bounds[page])
    return kd::Err("no page " + std::to_string(page + 1));
  if (width == 0 || height == 0) return kd::Err(std::string("an empty view"));
  const kd::gpu::Extent3d size = s.output ? s.output.size() : kd::gpu::Extent3d{};
  // The missing camera is tested first, since the last condition dereferences it. An unchanged
  // view is reused, which leaves its texture and camera in place from one switch to the next.
  if (!s.camera || size.width != width || size.height != height ||
      s.app.world().get<kd::render::Camera>(*s.camera)->sample_count != samples)
    if (auto made = s.make_view(width, height, samples); !made) return kd::Err(made.error());
  // The whole page in the view, as the window fits it.
  const auto [x0, y0, x1, y1] = *doc.page_bounds[page];
  // The smaller ratio makes the whole page fit: 595 x 842 in a view of 1190 x 842 gives min(2, 1)
  // = 1. The lower bound of 0.001 prevents division by zero for a page without extent.
  const float scale = std::min(float(width) / std::max(x1 - x0, 1e-3f), float(height) / std::max(y1 - y0, 1e-3f));
  s.place_camera((x0 + x1) / 2, (y0 + y1) / 2, scale, width, height);

  // Started after the view is set up, so creating a texture or camera does not count towards the
  // switch.
  const auto start = std::chrono::steady_clock::now();
  doc.requested_page = page;
  std::vector<std::byte> last;
  // Timed as the window makes it: compilations going on beside the switch are
  // not waited for; callers that need them done wait for them.
  auto frames = frames_until_settled(s.app.render_app().world(), false, [&] { s.app.update(); },
                                     [&] { return s.read_back(); }, last);
  if (!frames) return kd::Err("page " + std::to_string(page + 1) + ": " + frames.error());
  const size_t final_picture = frames->back().picture;
  // Walks back over the trailing frames that equal the final picture, so the frames run only to
  // confirm it are not counted. Pictures A, B, C, C, C, C give index 2, hence three frames until
  // complete.
  size_t first = frames->size() - 1;
  while (first > 0 && (*frames)[first - 1].picture == final_picture) --first;
  PageSwitch out;
  out.until_complete = (*frames)[first].end - start;
  out.frames_until_complete = int(first + 1);
  const std::set<uint32_t> kinds = pipeline_kinds(s.app.world());
  // `includes` needs sorted ranges, which sets provide. The test must precede the insert below, or
  // no kind would ever look new.
  out.new_pipelines = !std::includes(s.kinds_drawn.begin(), s.kinds_drawn.end(), kinds.begin(), kinds.end());
  s.kinds_drawn.insert(kinds.begin(), kinds.end());
  return out;
}

// The read-back is inside the timed span so that the figure covers the finished frame and not just
// its submission; the pixels themselves are discarded.
std::chrono::nanoseconds OffscreenPageRenderer::time_frame() {
  const auto start = std::chrono::steady_clock::now();
  state_->app.update();
  (void)state_->read_back();
  return std::chrono::steady_clock::now() - start;
}

}  // namespace kd_testing
