#pragma once
// The primary window's image as it was about to be presented, read back in the
// render world of the running program (the surface must allow copying from it):
//
//   app.render_app().init_resource<SurfaceReadBack>();
//   app.render_app().add_systems(kd::app::RenderSchedule, KD_SYSTEM(read_back_surface)
//                                    .after(kd::ui::UiDrawSet).before(kd::render::WindowPresentSet));
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/window_surfaces.hpp"

namespace kd_test {

/// The last image read back and how many were.
struct SurfaceReadBack {
  std::vector<std::byte> pixels;
  uint32_t width = 0, height = 0;
  kd::gpu::TextureFormat format = kd::gpu::TextureFormat::rgba8unorm;
  int frames = 0;

  /// Red, green and blue at (x, y), whatever the surface's byte order.
  std::array<int, 3> rgb(uint32_t x, uint32_t y) const {
    const std::byte* p = pixels.data() + (size_t(y) * width + x) * 4;
    const bool bgra =
        format == kd::gpu::TextureFormat::bgra8unorm || format == kd::gpu::TextureFormat::bgra8unorm_srgb;
    return bgra ? std::array<int, 3>{int(p[2]), int(p[1]), int(p[0])}
                : std::array<int, 3>{int(p[0]), int(p[1]), int(p[2])};
  }
};

/// Render-world system: copies the primary window's frame into `SurfaceReadBack`.
inline void read_back_surface(kd::app::SystemContext& ctx) {
  kd::render::WindowSurface* ws = ctx.resource_mut<kd::render::WindowSurfaces>().primary();
  if (ws == nullptr || !ws->frame) return;
  if (!(ws->config.usage & kd::gpu::TextureUsage::COPY_SRC)) return;
  const kd::gpu::Device& device = ctx.resource<kd::render::RenderDevice>().device;
  auto px = kd::gpu::read_texture(device, ws->frame->texture);
  if (!px) return;
  auto& rb = ctx.resource_mut<SurfaceReadBack>();
  rb.pixels = std::move(*px);
  const kd::gpu::Extent3d size = ws->frame->texture.size();
  rb.width = size.width;
  rb.height = size.height;
  rb.format = ws->config.format;
  ++rb.frames;
}

/// Installs `read_back_surface` after the UI is drawn and before the frame is presented.
inline const SurfaceReadBack& install_surface_read_back(kd::app::App& app, kd::app::SystemSet ui_drawn,
                                                        kd::app::SystemSet present) {
  kd::app::SubApp& render_app = app.render_app();
  render_app.init_resource<SurfaceReadBack>();
  render_app.add_systems(kd::app::RenderSchedule, KD_SYSTEM(read_back_surface).after(ui_drawn).before(present));
  return render_app.world().resource<SurfaceReadBack>();
}

}  // namespace kd_test
