/*
 * Decodes the embedded PNG into one shared RGBA icon and puts it on every window: the plugin
 * schedules the start-up system, which asks for the icon by identifier and stores the same pointer
 * in each window.
 */
#include "kd_res/plugin.hpp"

#include <png.h>

#include <cstring>
#include <mutex>

#include "kd/log.hpp"
#include "kd_res_window_icon_png.embed.h"

namespace kd_res::plugin {
namespace {
static constexpr kd::log::Target log{"kd_res::plugin"};
}

std::span<const unsigned char> window_icon_png() {
  return {kd_res_window_icon_png, kd_res_window_icon_png_size};
}

std::shared_ptr<const kd::window::WindowIcon> decode_icon(std::span<const unsigned char> png) {
  png_image image;
  // libpng's simplified reader requires a zeroed struct with its version set before the read
  // begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return nullptr;
  // Asks libpng to convert to four bytes per pixel; it must precede PNG_IMAGE_SIZE, which depends
  // on the format: 256 x 256 gives 262144 bytes.
  image.format = PNG_FORMAT_RGBA;
  auto icon = std::make_shared<kd::window::WindowIcon>();
  icon->width = image.width;
  icon->height = image.height;
  icon->rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon->rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  if (icon->width == 0 || icon->height == 0) return nullptr;
  return icon;
}

std::shared_ptr<const kd::window::WindowIcon> load_icon(uint16_t id) {
  if (id != kWindowIconId) return nullptr;
  static std::once_flag once;
  static std::shared_ptr<const kd::window::WindowIcon> icon;
  // A failed decode is kept too: later calls return the same null without retrying.
  std::call_once(once, [] { icon = decode_icon(window_icon_png()); });
  return icon;
}

void set_window_icon(kd::app::SystemContext& ctx, uint16_t icon_id) {
  auto icon = load_icon(icon_id);
  for (auto [entity, window] : ctx.world().query<kd::window::Window>()) {
    (void)entity;
    if (!icon) {
      log.warn("Failed to load the window icon {} for a window", icon_id);
      continue;
    }
    window.write().icon = icon;
  }
}

void SetWindowIconPlugin::build(kd::app::App& app) {
  // A copy, so the stored lambda does not refer back to the plugin object.
  const uint16_t id = icon_id;
  app.add_systems(kd::app::Startup,
                  kd::app::system("set_window_icon", [id](kd::app::SystemContext& ctx) { set_window_icon(ctx, id); })
                      .on_main_thread());
}

}  // namespace kd_res::plugin
