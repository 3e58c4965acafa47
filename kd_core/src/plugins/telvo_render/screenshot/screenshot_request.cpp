/*
 * Carries a screenshot request from its camera to the render world and puts read-back tiles
 * together as one RGB image. A request is checked, then stored under its camera's key behind a
 * mutex; extraction later moves it onto the matching render view or drops it. For an image drawn
 * in pieces, one function narrows the projection to a tile, another gives the padded row length of
 * the transfer, and the assembly copies tiles into place until its pixels are moved out.
 */
#include <algorithm>
#include <cmath>
#include <new>

#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"

namespace kd_core::plugins::telvo_render::screenshot {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_render::screenshot"};

// The generation fills the high 32 bits, so an entity that reuses an index gets a different key:
// index 5 of generation 2 gives 2 × 2^32 + 5 = 8589934597.
uint64_t key_of(kd::app::Entity e) { return uint64_t(e.generation) << 32 | e.index; }

ScreenshotError refused(std::string why) { return {"The screenshot was refused: " + std::move(why)}; }

}  // namespace

std::shared_ptr<ScreenshotCallback> ScreenshotCallback::make(Function f, Failure failed) {
  auto c = std::make_shared<ScreenshotCallback>();
  c->function_ = std::move(f);
  c->failed_ = std::move(failed);
  return c;
}

// Hands the function out once: the member is null afterwards, so a second call returns an empty
// function and pending() turns false. The failure function stays, so fail() still reports after a
// take.
ScreenshotCallback::Function ScreenshotCallback::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(function_, nullptr);
}

bool ScreenshotCallback::pending() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(function_);
}

void ScreenshotCallback::fail(const ScreenshotError& error) {
  Failure failed;
  {
    std::lock_guard lock(mutex_);
    function_ = nullptr;
    failed = std::exchange(failed_, nullptr);
  }
  // Called after the lock is released, because the mutex is not recursive and the failure function
  // may use this object again. Having been moved out, it runs at most once.
  if (failed) failed(error);
}

kd::Status<ScreenshotError> check_screenshot_request(const ScreenshotRequest& r) {
  const uint32_t w = r.size.x, h = r.size.y;
  if (w == 0 || h == 0) return kd::Err(refused(fmt::format("its size {} × {} pixels is empty", w, h)));
  if (w > MaxScreenshotSide || h > MaxScreenshotSide)
    return kd::Err(refused(fmt::format("its size {} × {} pixels has a side above {} pixels", w, h, MaxScreenshotSide)));
  // Multiplied in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass.
  if (uint64_t(w) * h > MaxScreenshotPixels)
    return kd::Err(refused(fmt::format("its size {} × {} pixels is more than {} pixels", w, h, MaxScreenshotPixels)));
  if (const auto* vp = std::get_if<ScreenshotView::ViewProjection>(&r.view.value)) {
    if (!std::isfinite(vp->aspect) || vp->aspect <= 0.0f)
      return kd::Err(refused(fmt::format("its capture area is empty (aspect {})", vp->aspect)));
    if (!std::all_of(vp->view_proj.m.begin(), vp->view_proj.m.end(), [](float v) { return std::isfinite(v); }))
      return kd::Err(refused("its capture matrix is not finite"));
  }
  return kd::Unit{};
}

// Maps the page edges to −1 and 1. A page from (0, 0) to (200, 100) gets scales 0.01 and 0.02,
// both offsets −1 and aspect 2, so x = 200 lands on 0.01 × 200 − 1 = 1.
kd::Result<ScreenshotView, ScreenshotError> page_capture_view(const kd::render::Rect& b) {
  const double l = b.min.x, r = b.max.x, bottom = b.min.y, t = b.max.y;
  if (!std::isfinite(l) || !std::isfinite(r) || !std::isfinite(bottom) || !std::isfinite(t) || !(r > l) ||
      !(t > bottom))
    return kd::Err(refused(fmt::format("the page rectangle ({}, {})–({}, {}) is empty", l, bottom, r, t)));
  // Orthographic projection of the page times the view of a viewer at (0, 0, 1):
  // x and y onto the clip square; depth z / 2 as the document camera has it
  // (near −1, far 1, reversed), so every depth code of z in [0, 2) stays inside.
  kd::render::Mat4 m;
  m.at(0, 0) = float(2.0 / (r - l));
  m.at(1, 1) = float(2.0 / (t - bottom));
  m.at(2, 2) = 0.5f;
  m.at(0, 3) = float(-(l + r) / (r - l));
  m.at(1, 3) = float(-(t + bottom) / (t - bottom));
  const float aspect = float((r - l) / (t - bottom));
  // A ratio that is fine as a double can still become infinite or zero as a float.
  if (!std::isfinite(aspect) || aspect <= 0.0f) return kd::Err(refused("the page rectangle has no usable proportions"));
  return ScreenshotView::view_projection(m, aspect);
}

kd::Status<ScreenshotError> ScreenshotRequests::insert(kd::app::Entity camera, ScreenshotRequest request) {
  if (auto ok = check_screenshot_request(request); !ok) {
    log.error("{}", ok.error().message);
    return ok;
  }
  std::lock_guard lock(shared_->mutex);
  // A later request for the same camera replaces the one still waiting.
  shared_->pending.insert_or_assign(key_of(camera), std::move(request));
  return kd::Unit{};
}

// Const although it erases: the map lives behind `shared_`, so extraction can empty it through a
// pointer to const.
std::optional<ScreenshotRequest> ScreenshotRequests::take(kd::app::Entity camera) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->pending.find(key_of(camera));
  if (it == shared_->pending.end()) return std::nullopt;
  ScreenshotRequest r = std::move(it->second);
  shared_->pending.erase(it);
  return r;
}

void ScreenshotRequests::clear() const {
  std::unordered_map<uint64_t, ScreenshotRequest> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    dropped.swap(shared_->pending);
  }  // the dropped callbacks (and what they own) are released outside the lock
}

std::size_t ScreenshotRequests::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending.size();
}

// Must run once the camera-to-view map is filled. Without that map no request finds a view, and
// the final clear drops them all.
void extract_screenshot_requests(kd::app::SystemContext& ctx) {
  const auto* requests = ctx.main_world().get_resource<ScreenshotRequests>();
  if (requests == nullptr) return;
  if (const auto* views = ctx.world().get_resource<kd::render::ExtractedCameraEntities>()) {
    for (const auto& [camera, view] : views->main_to_view)
      if (auto r = requests->take(camera)) ctx.world().insert(view, std::move(*r));
  }
  // Requests of entities that are no extracted camera are never rendered.
  requests->clear();
}

// Rounds up to a multiple of 256 strictly above the packed row: 100 pixels (400 bytes) give 512,
// and 64 pixels (exactly 256 bytes) also give 512. Readers must step by this stride, not by width
// × 4.
uint64_t transfer_row_stride(uint32_t width) { return (uint64_t(width) * 4 / 256) * 256 + 256; }

// Fits the whole capture into the W × H image, then stretches one tile's part of it over the full
// clip square. Aspect 2 in a square image gives fy = 0.5, so the capture fills the width and half
// the height. With W = 300, tw = 100 and x = 100, sx is 3 and the offset 3 × (1 − 2/3) − 1 = 0, so
// clip x from −1/3 to 1/3 fills the tile.
kd::render::Mat4 tile_matrix(const kd::render::Mat4& base, float aspect, uint32_t W, uint32_t H, uint32_t tw,
                             uint32_t th, uint32_t x, uint32_t y) {
  const double r = double(W) / double(H), a = aspect;
  const double fy = a > r ? r / a : 1.0;
  const double fx = r < a ? 1.0 : a / r;
  const double sx = double(W) / tw, sy = double(H) / th;
  kd::render::Mat4 t;
  t.at(0, 0) = float(fx * sx);
  t.at(0, 3) = float(sx * (1.0 - 2.0 * x / W) - 1.0);
  t.at(1, 1) = float(fy * sy);
  // Pixel rows count downwards but clip y points up, so the offset is taken from the tile's bottom
  // edge, y + th.
  t.at(1, 3) = float(sy * (2.0 * (uint64_t(y) + th) / H - 1.0) - 1.0);
  return t * base;
}

kd::Result<ScreenshotAssembly, ScreenshotError> ScreenshotAssembly::make(uint32_t W, uint32_t H) {
  ScreenshotAssembly a;
  a.width_ = W;
  a.height_ = H;
  try {
    // Zero-filled, so pixels that no tile covers stay black.
    a.pixels_.assign(uint64_t(W) * H * 3, 0);
  } catch (const std::bad_alloc&) {
    return kd::Err(ScreenshotError{fmt::format("Could not take a screenshot: no memory for {} × {} pixels", W, H)});
  }
  return a;
}

kd::Status<ScreenshotError> ScreenshotAssembly::add_tile(std::span<const std::byte> mapped, uint64_t stride,
                                                         uint32_t tile_width, uint32_t tile_height, uint32_t x,
                                                         uint32_t y) {
  if (x >= width_ || y >= height_) return kd::Unit{};
  const uint64_t w = std::min<uint64_t>(tile_width, width_ - x), h = std::min<uint64_t>(tile_height, height_ - y);
  // The last row needs no padding: a 100 × 2 tile with stride 512 needs 512 + 400 = 912 bytes. The
  // test comes before the copy, so a short tile changes no pixel.
  if (h > 0 && ((h - 1) * stride + w * 4 > mapped.size() || w * 4 > stride))
    return kd::Err(ScreenshotError{fmt::format("a read-back tile of {} bytes is too short for {} rows of {} bytes",
                                               mapped.size(), h, stride)});
  for (uint64_t row = 0; row < h; ++row) {
    const std::byte* src = mapped.data() + row * stride;
    uint8_t* dst = pixels_.data() + ((uint64_t(y) + row) * width_ + x) * 3;
    for (uint64_t i = 0; i < w; ++i) {  // alpha is dropped; the output pass wrote it opaque
      dst[i * 3 + 0] = uint8_t(src[i * 4 + 0]);
      dst[i * 3 + 1] = uint8_t(src[i * 4 + 1]);
      dst[i * 3 + 2] = uint8_t(src[i * 4 + 2]);
    }
  }
  return kd::Unit{};
}

// Moves the pixels out, so the assembly has to be an rvalue and is spent afterwards.
ScreenshotImage ScreenshotAssembly::finish() && {
  return {std::make_shared<const std::vector<uint8_t>>(std::move(pixels_)), width_, height_};
}

}  // namespace kd_core::plugins::telvo_render::screenshot
