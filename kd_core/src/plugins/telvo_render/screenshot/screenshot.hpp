#pragma once
// Screenshots: a page or the window rendered offscreen in tiles of the view's
// size, read back tile by tile into one RGB image, handed to a callback.
//
// A caller puts one request per camera into the main world's
// `ScreenshotRequests`; the extraction moves it onto the camera's view, the
// prepare step gives the view a tile texture, a transfer buffer and rgba8unorm
// pipelines, and `render_screenshot` draws every tile with the camera's own
// sub-graph before the frame's regular render, then hands the image to the
// callback on the async compute pool:
//
//   auto view = page_capture_view(page_bounds);           // or ScreenshotView::camera()
//   if (!view) return show(view.error().message);
//   auto sent = requests.insert(camera, {*view, ScreenshotCallback::make(save), {4096, 4096}});
//   if (!sent) show(sent.error().message);                // refused: empty or too large
//
// A 200 × 150 capture from a 64 × 48 view is drawn as 4 × 4 tiles; each tile's
// visible part is copied into the image as soon as it is read back, so only one
// tile's bytes exist besides the image.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/math.hpp"
#include "kd/render/pipeline_cache.hpp"
#include "kd/render/view_target.hpp"
#include "kd/result.hpp"

namespace kd_core::plugins::telvo_render::screenshot {

/// Each side of a screenshot is at most this many pixels.
inline constexpr uint32_t MaxScreenshotSide = 16384;
/// A screenshot holds at most this many pixels (768 MiB of RGB).
inline constexpr uint64_t MaxScreenshotPixels = uint64_t(1) << 28;

/// Why a screenshot was refused or not delivered.
struct ScreenshotError {
  std::string message;
};

/// A finished screenshot: RGB, 8 bits a channel, rows top first without padding.
struct ScreenshotImage {
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  uint32_t width = 0, height = 0;
};

/// The one-shot receiver of a finished image; taken out under its own lock.
class ScreenshotCallback {
 public:
  using Function = std::function<void(ScreenshotImage)>;
  /// Told instead when the image could not be rendered.
  using Failure = std::function<void(ScreenshotError)>;
  static std::shared_ptr<ScreenshotCallback> make(Function f, Failure failed = {});
  /// The function, once; empty afterwards.
  Function take();
  /// Reports a render that failed: the failure function runs once (the image
  /// function is dropped); nothing happens when it was taken already.
  void fail(const ScreenshotError& error);
  /// Neither taken nor failed yet.
  bool pending();

 private:
  std::mutex mutex_;
  Function function_;
  Failure failed_;
};

/// What a screenshot shows: the camera's own view (window capture), or an
/// explicit clip-from-world matrix with the capture area's aspect (page capture).
struct ScreenshotView {
  struct Camera {};
  struct ViewProjection {
    kd::render::Mat4 view_proj;
    float aspect = 1.0f;  ///< width over height of the capture area
  };
  std::variant<Camera, ViewProjection> value;

  static ScreenshotView camera() { return {Camera{}}; }
  static ScreenshotView view_projection(const kd::render::Mat4& m, float aspect) { return {ViewProjection{m, aspect}}; }
};

/// One pending screenshot of a camera (main-world map value, then a component of its view).
struct ScreenshotRequest {
  ScreenshotView view;
  std::shared_ptr<ScreenshotCallback> callback;
  kd::render::UVec2 size;  ///< final image width and height
};

/// Refuses what cannot be rendered: an empty size, a side above
/// `MaxScreenshotSide`, more than `MaxScreenshotPixels`, an aspect that is not a
/// positive finite number or a matrix with a non-finite entry. The message says which.
kd::Status<ScreenshotError> check_screenshot_request(const ScreenshotRequest& request);

/// The page capture of a page's bounds (world units): the rectangle maps onto the
/// clip square, clip z = world z / 2 (the document camera's depth). Refused when
/// the rectangle is empty or not finite.
kd::Result<ScreenshotView, ScreenshotError> page_capture_view(const kd::render::Rect& bounds);

/// Pending requests by main-world camera (main-world resource); at most one per
/// camera, a newer one replaces the older, whose callback is then dropped uncalled.
class ScreenshotRequests {
 public:
  ScreenshotRequests() : shared_(std::make_shared<Shared>()) {}
  /// Adds a request after `check_screenshot_request`; a refused request is logged and returned as an error.
  kd::Status<ScreenshotError> insert(kd::app::Entity camera, ScreenshotRequest request);
  /// Takes the camera's request out (extraction).
  std::optional<ScreenshotRequest> take(kd::app::Entity camera) const;
  /// Drops every request left (their callbacks uncalled).
  void clear() const;
  std::size_t size() const;

 private:
  struct Shared {
    mutable std::mutex mutex;  // guards `pending`: written by the UI, drained by the extraction
    std::unordered_map<uint64_t, ScreenshotRequest> pending;
  };
  std::shared_ptr<Shared> shared_;
};

/// The bytes of one transfer-buffer row for a tile `width` pixels wide: rows of
/// 4-byte texels rounded down to 256 bytes, plus 256 (64 → 512, 1 → 256).
uint64_t transfer_row_stride(uint32_t width);

/// The clip-from-world matrix of the tile whose top-left image pixel is (x, y):
/// the capture `base` fitted into the W × H image with its `aspect` kept (the
/// other axis shows what lies around it), the tile's part stretched over the
/// whole tile texture of tw × th. Computed in double precision.
kd::render::Mat4 tile_matrix(const kd::render::Mat4& base, float aspect, uint32_t W, uint32_t H, uint32_t tw,
                             uint32_t th, uint32_t x, uint32_t y);

/// The image being assembled: tiles are copied in as they are read back.
class ScreenshotAssembly {
 public:
  /// Allocates W × H × 3 bytes; an error when the memory is not there.
  static kd::Result<ScreenshotAssembly, ScreenshotError> make(uint32_t W, uint32_t H);
  /// Copies the part of a read-back tile that lies inside the image: `mapped`
  /// holds rows of `stride` bytes, 4 bytes a texel; the tile's top-left is (x, y).
  /// An error (nothing copied) when `mapped` is too short for the rows used.
  kd::Status<ScreenshotError> add_tile(std::span<const std::byte> mapped, uint64_t stride, uint32_t tile_width,
                                       uint32_t tile_height, uint32_t x, uint32_t y);
  ScreenshotImage finish() &&;

 private:
  std::vector<uint8_t> pixels_;
  uint32_t width_ = 0, height_ = 0;
};

/// The tile texture, its transfer buffer and the rgba8unorm pipelines a view
/// carries in the frame its screenshot is rendered (render world).
struct ScreenshotResources {
  kd::gpu::Texture texture;
  kd::render::OutputColorAttachment output_attachment;
  kd::gpu::Buffer transfer_buffer;
  kd::render::CachedPipelineId output_texture_pipeline_id;
  kd::render::CachedPipelineId dark_mode_pipeline_id;
};

/// Render world, optional (benchmarks insert it): the wall time of every tile
/// drawn, read back and copied into its image, in order.
struct ScreenshotTileTimes {
  std::vector<std::chrono::nanoseconds> tiles;
};

/// Render-world marker: some view got `ScreenshotResources` this frame.
struct HasScreenshots {};

/// Extract: moves each camera's pending request onto its view, drops the rest.
void extract_screenshot_requests(kd::app::SystemContext& ctx);
/// Prepare: the tile texture, transfer buffer and pipeline ids of each view with a request.
void prepare_screenshot_buffers(kd::app::SystemContext& ctx);
/// Render, before the frame's graph run: every tile of every request, then the
/// callbacks on the async compute pool; the views get their own state back.
void render_screenshot(kd::app::SystemContext& ctx);

/// `ScreenshotRequests` in the main world and the three systems. Needs the
/// render plugins of the document view (output pipelines, render graph).
class TelvoScreenshotPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::screenshot
