/*
 * Renders requested screenshots by borrowing the live view: its output texture, last-pass
 * pipelines, viewport and matrix are exchanged for the capture's, the view's sub-graph runs once
 * per tile, and the originals are put back before the regular frame draws. The prepare system must
 * run first, since it creates the resources and sets the marker that the render system consumes.
 * Tiles go through one texture and one transfer buffer, so a tile is drawn, read back and copied
 * into the image before the next begins. Failures reach the request's callback, while a finished
 * image is passed to it on a task.
 */
#include <optional>
#include <utility>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_graph.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/specialized_pipelines.hpp"
#include "kd/render/view_uniforms.hpp"
#include "plugins/telvo_render/graph/depth_texture.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/output_texture/output_texture.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"

namespace kd_core::plugins::telvo_render::screenshot {
namespace {

using namespace kd::gpu;
using kd::app::Entity;
using kd::app::World;
using OutputPipelines = kd::render::SpecializedRenderPipelines<output_texture::TelvoOutputTexturePipeline>;
using DarkModePipelines = kd::render::SpecializedRenderPipelines<output_texture::TelvoDarkModePipeline>;

constexpr kd::log::Target log{"kd_core::plugins::telvo_render::screenshot"};

/// A view whose state is lent to its screenshot for the run.
struct Lent {
  Entity view;
  // Taken out of the camera while the view is lent; empty when the camera had none, and put back
  // as such.
  std::optional<kd::render::Viewport> viewport;
};

/// Draws, reads back and copies every tile of one view's request; an error
/// when the request must be dropped. The view's matrix slot is put back either way.
kd::Result<ScreenshotImage, ScreenshotError> render_tiles(World& world, Entity view, const ScreenshotRequest& request) {
  // These dereferences rely on `render_screenshot`, which finds the components on the view before
  // it calls this function.
  const auto& resources = *world.get<ScreenshotResources>(view);
  const auto& camera = *world.get<kd::render::ExtractedCamera>(view);
  const auto& extracted = *world.get<kd::render::ExtractedView>(view);
  const auto& target = *world.get<kd::render::ViewTarget>(view);
  const auto& depth = *world.get<graph::ViewDepthTexture>(view);
  const uint32_t offset = world.get<kd::render::ViewUniformOffset>(view)->offset;
  const auto& uniforms = world.resource<kd::render::ViewUniforms>().uniforms;
  const Device& device = world.resource<kd::render::RenderDevice>().device;
  const Queue& queue = world.resource<kd::render::RenderQueue>().queue;
  const auto& render_graph = world.resource<kd::render::RenderGraph>();

  // Checked again at the point of use: the tile matrices and the allocation below need a size and
  // an aspect within the limits.
  if (auto ok = check_screenshot_request(request); !ok) return kd::Err(ok.error());
  const uint32_t W = request.size.x, H = request.size.y;
  const Extent3d tile = resources.texture.size();
  const uint32_t tw = tile.width, th = tile.height;
  // Computed before the loop replaces `view_projection`, because this matrix goes back into the
  // uniform slot at the end.
  const kd::render::Mat4 own = extracted.clip_from_world();
  kd::render::Mat4 base = own;
  float aspect = 0.0f;
  if (const auto* vp = std::get_if<ScreenshotView::ViewProjection>(&request.view.value)) {
    base = vp->view_proj;
    aspect = vp->aspect;
  } else {
    const kd::render::UVec2 size = camera.physical_viewport_size;
    if (size.x == 0 || size.y == 0)
      return kd::Err(ScreenshotError{"The screenshot was refused: the window has no visible area"});
    // Lending cleared `viewport` but left `physical_viewport_size`, so the aspect is still that of
    // the area the window shows.
    aspect = float(size.x) / float(size.y);
  }
  // Allocated before the first tile, so that a lack of memory ends the request without GPU work.
  auto assembly = ScreenshotAssembly::make(W, H);
  if (!assembly) return kd::Err(assembly.error());

  // The same function sized the transfer buffer, so the two agree. A tile 800 wide needs 3200
  // bytes a row; rounded down to 3072, plus 256, the stride is 3328.
  const uint64_t stride = transfer_row_stride(tw);
  std::optional<ScreenshotError> failure;
  // The view's matrix is the tile's while the tile draws: the passes that keep
  // to the pixels their geometry reaches read it there.
  struct RestoreMatrix {
    kd::render::ExtractedView* view;
    // The optional itself is kept, not the computed `own` matrix: a view without an explicit
    // projection gets its empty value back.
    std::optional<kd::render::Mat4> own;
    ~RestoreMatrix() { view->view_projection = own; }
  } restore{world.get_mut<kd::render::ExtractedView>(view), extracted.view_projection};
  // Counts in 64 bits, so adding a tile cannot wrap. For 200 × 150 pixels and 64 × 48 tiles, y
  // takes 0, 48, 96, 144 and x takes 0, 64, 128, 192; the last tiles reach past the image and
  // `add_tile` crops them.
  for (uint64_t y = 0; y < H && !failure; y += th) {
    for (uint64_t x = 0; x < W && !failure; x += tw) {
      // Whatever happens to this tile, the next draw (tile or frame) clears every attachment first.
      struct ClearNext {
        const kd::render::ViewTarget& target;
        const graph::ViewDepthTexture& depth;
        // A destructor, so that it also runs when one of the breaks below leaves the loop.
        ~ClearNext() {
          target.reset_first_use();
          depth.first_use->store(true);
        }
      } clear_next{target, depth};
      const auto tile_start = std::chrono::steady_clock::now();
      const auto tile_view = tile_matrix(base, aspect, W, H, tw, th, uint32_t(x), uint32_t(y));
      restore.view->view_projection = tile_view;
      // The view has one matrix slot, which the next tile overwrites; therefore a tile is
      // submitted and waited for before the loop goes on.
      if (auto s = uniforms.write_slot(queue, offset, kd::render::ViewUniform::from(tile_view)); !s) {
        failure = ScreenshotError{"Could not take a screenshot: " + s.error().message};
        break;
      }
      kd::render::RenderContext rc(device, "TelvoScreenshot");
      if (auto s = render_graph.run_sub_graph(graph::TelvoRenderGraph, view, rc, world); !s) {
        failure = ScreenshotError{"Error running screenshot render graph: " + s.error().message};
        break;
      }
      // Recorded in the encoder that drew the tile, after its passes, so the copy sees the
      // finished pixels. The full tile is copied even at the image's edge.
      rc.command_encoder().copy_texture_to_buffer({resources.texture, 0, {}, TextureAspect::all},
                                                  {resources.transfer_buffer, 0, uint32_t(stride), std::nullopt},
                                                  tile);
      auto buffers = rc.finish();
      if (!buffers) {
        failure = ScreenshotError{"Error running screenshot render graph: " + buffers.error().message};
        break;
      }
      // The submit has to come before the mapping request, since a buffer that is mapped cannot be
      // the target of a submitted copy.
      if (auto s = queue.submit(std::move(*buffers)); !s) {
        failure = ScreenshotError{"Could not take a screenshot: " + s.error().message};
        break;
      }
      // The map completes inside the waiting poll, on this thread.
      std::optional<GpuStatus> mapped;
      // The callback writes to the local `mapped`, which stays empty if the poll returns without
      // the mapping having completed.
      resources.transfer_buffer.map_async(MapMode::read, 0, resources.transfer_buffer.size(),
                                          [&mapped](GpuStatus s) { mapped = std::move(s); });
      device.poll(true);
      if (!mapped || !*mapped) {
        failure = ScreenshotError{"Could not read the screenshot back: " +
                                  (mapped ? mapped->error().message : std::string("the mapping never completed"))};
        // A mapping that reported an error left nothing mapped. One that did not report is still
        // pending, and the unmap below cancels it.
        if (mapped) break;
        resources.transfer_buffer.unmap();
        break;
      }
      const auto bytes = resources.transfer_buffer.get_mapped_range();
      auto copied = assembly->add_tile(bytes, stride, tw, th, uint32_t(x), uint32_t(y));
      // Unmapped before `copied` is looked at, so a failed copy does not leave the buffer mapped.
      // `bytes` must not be read after this, and the next tile's copy needs the buffer unmapped.
      resources.transfer_buffer.unmap();
      if (!copied) failure = ScreenshotError{"Could not read the screenshot back: " + copied.error().message};
      // The time covers the tile from its matrix to the unmap, waiting for the GPU included;
      // without the resource nothing is recorded.
      if (auto* times = world.get_resource_mut<ScreenshotTileTimes>())
        times->tiles.push_back(std::chrono::steady_clock::now() - tile_start);
    }
  }
  // The frame's regular render draws with the view's own matrix.
  if (auto s = uniforms.write_slot(queue, offset, kd::render::ViewUniform::from(own)); !s)
    log.error("Could not restore the view after a screenshot: {}", s.error().message);
  // Returned after the slot was rewritten, so a failed capture leaves the regular frame its matrix
  // too. The partly filled image is dropped.
  if (failure) return kd::Err(*failure);
  return std::move(*assembly).finish();
}

}  // namespace

namespace {
// A request that cannot be rendered tells its callback so, and is dropped.
void fail_request(World& world, Entity view, const ScreenshotError& error) {
  // The callback is told before the removal, because `request` points into the component that is
  // removed.
  if (const auto* request = world.get<ScreenshotRequest>(view); request != nullptr && request->callback) {
    request->callback->fail(error);
  }
  world.remove<ScreenshotRequest>(view);
}
}  // namespace

// Creates what a capture needs for each view with a request. A view whose buffer or texture cannot
// be made has its request failed and dropped, and the remaining views go on.
void prepare_screenshot_buffers(kd::app::SystemContext& ctx) {
  World& world = ctx.world();
  // The loop adds and removes components of these views, so it walks a list of entities collected
  // beforehand.
  std::vector<Entity> views = world.entities_with<ScreenshotRequest>();
  if (views.empty()) return;
  const Device& device = world.resource<kd::render::RenderDevice>().device;
  auto& cache = world.resource_mut<kd::render::PipelineCache>();
  auto& output_pipelines = world.resource_mut<OutputPipelines>();
  auto& dark_pipelines = world.resource_mut<DarkModePipelines>();
  const auto& output = world.resource<output_texture::TelvoOutputTexturePipeline>();
  const auto& dark = world.resource<output_texture::TelvoDarkModePipeline>();
  bool any = false;
  for (Entity view : views) {
    const auto* camera = world.get<kd::render::ExtractedCamera>(view);
    if (camera == nullptr) continue;
    // The size of the whole target, not of the viewport, since the viewport is lifted while tiles
    // are drawn.
    const kd::render::UVec2 size = camera->physical_target_size;
    KD_ASSERT(size.x > 0 && size.y > 0, "an extracted camera has a render target of at least one pixel");
    // A 64 × 48 target has a stride of 512 and takes 512 × 48 = 24576 bytes.
    auto buffer = device.create_buffer({"TelvoScreenshotTransferBuffer", transfer_row_stride(size.x) * size.y,
                                        BufferUsage::MAP_READ | BufferUsage::COPY_DST, false});
    auto texture = device.create_texture({"TelvoScreenshotOutputTexture", {size.x, size.y, 1}, 1, 1,
                                          TextureDimension::d2, TextureFormat::rgba8unorm,
                                          TextureUsage::COPY_SRC | TextureUsage::RENDER_ATTACHMENT, {}});
    // Carries the texture's error on when there is no texture, so that the one test below covers
    // both steps.
    GpuResult<TextureView> texture_view = texture ? texture->create_view() : GpuResult<TextureView>(kd::Err(texture.error()));
    if (!buffer || !texture_view) {
      const ScreenshotError error{"Could not take a screenshot: " +
                                  (!buffer ? buffer.error().message : texture_view.error().message)};
      log.error("{}", error.message);
      fail_request(world, view, error);
      continue;
    }
    ScreenshotResources r;
    r.texture = *texture;
    r.output_attachment = {kd::render::ColorAttachment(*texture_view, std::nullopt), TextureFormat::rgba8unorm};
    r.transfer_buffer = *buffer;
    // The last pass reads the view's main texture at the view's sample count.
    const uint32_t samples = camera->sample_count;
    // Gives an id without waiting for the pipeline; `render_screenshot` blocks on it before the
    // view is lent.
    r.output_texture_pipeline_id = output_pipelines.specialize(
        cache, output, output_texture::TelvoOutputTexturePipeline::key(TextureFormat::rgba8unorm, samples));
    r.dark_mode_pipeline_id = dark_pipelines.specialize(
        cache, dark, output_texture::TelvoDarkModePipeline::key(TextureFormat::rgba8unorm, 1, samples));
    world.insert(view, std::move(r));
    any = true;
  }
  // Set when at least one view got its resources; otherwise `render_screenshot` returns at once.
  if (any) world.insert_resource(HasScreenshots{});
}

// Works in three phases: lend the views, render and deliver their images, give the views their
// state back. Errors in the middle phase skip a request but do not return, so the last phase is
// still reached.
void render_screenshot(kd::app::SystemContext& ctx) {
  World& world = ctx.world();
  // Removing the marker both tests and consumes it, so one prepare leads to one run.
  if (!world.remove_resource<HasScreenshots>()) return;
  auto& cache = world.resource_mut<kd::render::PipelineCache>();

  // Lend each view to its screenshot: no viewport, the tile texture as output,
  // the rgba8unorm pipelines for the last pass.
  std::vector<Lent> lent;
  for (Entity view : world.entities_with<ScreenshotResources>()) {
    auto* resources = world.get_mut<ScreenshotResources>(view);
    auto* camera = world.get_mut<kd::render::ExtractedCamera>(view);
    auto* target = world.get_mut<kd::render::ViewTarget>(view);
    auto* output = world.get_mut<output_texture::TelvoOutputTexturePipelineId>(view);
    auto* dark = world.get_mut<output_texture::TelvoDarkModePipelineId>(view);
    // A view that lacks one of these is not lent; its resources are removed at the end with the
    // others.
    if (!camera || !target || !output || !dark) continue;
    auto a = cache.block_on(resources->output_texture_pipeline_id);
    // The second wait is skipped when the first failed, and `b` then carries the first error.
    auto b = a ? cache.block_on(resources->dark_mode_pipeline_id) : GpuResult<RenderPipeline>(kd::Err(a.error()));
    if (!b) {
      const ScreenshotError error{"Could not take a screenshot: its pipelines did not compile: " + b.error().message};
      log.error("{}", error.message);
      // Nothing of this view has been exchanged yet, so there is nothing to undo and it stays out
      // of `lent`.
      fail_request(world, view, error);
      continue;
    }
    lent.push_back({view, std::exchange(camera->viewport, std::nullopt)});
    target->swap_out_texture(resources->output_attachment);
    // An exchange, not a copy: until the swap at the end, `resources` holds the view's own ids and
    // the view holds the capture's.
    std::swap(output->id, resources->output_texture_pipeline_id);
    std::swap(dark->output_pipeline, resources->dark_mode_pipeline_id);
  }

  // This system runs ahead of the regular graph run, so the graph is updated here before its
  // sub-graph is used, with the lent state in place.
  kd::render::update_render_graph(world);
  const auto* uniforms = world.get_resource<kd::render::ViewUniforms>();
  if (uniforms == nullptr || !uniforms->uniforms.buffer()) {
    if (!lent.empty()) log.error("Could not take a screenshot because there is no GPU view buffer");
    // Drops the requests but not `ScreenshotResources`, which the return loop below still needs.
    for (const Lent& l : lent) fail_request(world, l.view, {"Could not take a screenshot because there is no GPU view buffer"});
  } else {
    for (const Lent& l : lent) {
      const auto* request = world.get<ScreenshotRequest>(l.view);
      const auto* camera = world.get<kd::render::ExtractedCamera>(l.view);
      if (!request || !request->callback || !camera || !(camera->render_graph == graph::TelvoRenderGraph)) continue;
      // `render_tiles` dereferences these three without a test of its own.
      if (!world.get<graph::ViewDepthTexture>(l.view) || !world.get<kd::render::ViewUniformOffset>(l.view) ||
          !world.get<kd::render::ExtractedView>(l.view))
        continue;
      if (!request->callback->pending()) continue;  // served already
      auto image = render_tiles(world, l.view, *request);
      if (!image) {
        log.error("{}", image.error().message);
        request->callback->fail(image.error());  // the window shows it, its saving notice ends
        continue;
      }
      // Taking the function empties the callback, so the image is delivered at most once; an empty
      // result means it was taken since the `pending` test.
      ScreenshotCallback::Function callback = request->callback->take();
      if (!callback) continue;
      // The file the user asked for is written even when the program is ending.
      kd::app::spawn_prioritized(
          kd::app::TaskPriority{0},
          [callback = std::move(callback), image = std::move(*image)]() mutable { callback(std::move(image)); },
          kd::app::AtShutdown::finish);
    }
  }

  // Every lent view gets its own state back, however the run ended.
  for (Lent& l : lent) {
    auto* resources = world.get_mut<ScreenshotResources>(l.view);
    auto* camera = world.get_mut<kd::render::ExtractedCamera>(l.view);
    auto* target = world.get_mut<kd::render::ViewTarget>(l.view);
    auto* output = world.get_mut<output_texture::TelvoOutputTexturePipelineId>(l.view);
    auto* dark = world.get_mut<output_texture::TelvoDarkModePipelineId>(l.view);
    // Holds as long as the run removes none of these components; `fail_request` removes the
    // request alone.
    KD_ASSERT(resources && camera && target && output && dark, "a view lent to its screenshot still exists");
    camera->viewport = l.viewport;
    // The same call as when lending, now with the view's own attachment, which `resources` has
    // held since then. It must come before the resources are removed below.
    target->swap_out_texture(resources->output_attachment);
    std::swap(output->id, resources->output_texture_pipeline_id);
    std::swap(dark->output_pipeline, resources->dark_mode_pipeline_id);
  }
  // Also covers views that were never lent, so the texture and transfer buffer are not carried
  // into the next frame.
  for (Entity view : world.entities_with<ScreenshotResources>()) world.remove<ScreenshotResources>(view);
}

// The order carries the data: extraction follows the cameras because requests move onto their
// views, preparation runs in an earlier set than rendering, and rendering precedes the regular
// graph run, which must find the views restored.
void TelvoScreenshotPlugin::build(kd::app::App& app) {
  app.world().insert_resource(ScreenshotRequests{});
  kd::app::SubApp& render = app.render_app();
  render.add_systems(kd::app::ExtractSchedule,
                     KD_SYSTEM(extract_screenshot_requests).after(kd::render::ExtractCamerasSet));
  render.add_systems(kd::app::RenderSchedule,
                     KD_SYSTEM(prepare_screenshot_buffers).in_set(kd::app::RenderSet::PrepareResources));
  render.add_systems(kd::app::RenderSchedule, KD_SYSTEM(render_screenshot)
                                                  .in_set(kd::app::RenderSet::Render)
                                                  .before(kd::render::RunRenderGraphSet));
}

}  // namespace kd_core::plugins::telvo_render::screenshot
