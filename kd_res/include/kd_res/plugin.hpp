#pragma once
// The window icon: a PNG embedded in the executable, given to every window of
// the program at start-up.
#include <cstdint>
#include <memory>
#include <span>

#include "kd/app/app.hpp"
#include "kd/window/window.hpp"

namespace kd_res::plugin {

/// The identifier of the one icon the executable carries.
inline constexpr uint16_t kWindowIconId = 727;

/// The embedded PNG bytes.
std::span<const unsigned char> window_icon_png();

/// Decodes a PNG into RGBA rows; none when it is not a readable PNG.
std::shared_ptr<const kd::window::WindowIcon> decode_icon(std::span<const unsigned char> png);

/// The icon for an identifier, decoded once; none for an unknown identifier or
/// an icon that does not decode.
std::shared_ptr<const kd::window::WindowIcon> load_icon(uint16_t id);

/// Adds `set_window_icon` to the start-up schedule with its icon identifier.
class SetWindowIconPlugin final : public kd::app::Plugin {
 public:
  explicit SetWindowIconPlugin(uint16_t icon_id = kWindowIconId) : icon_id(icon_id) {}
  void build(kd::app::App& app) override;
  uint16_t icon_id;
};

/// Start-up: gives every window the icon, warning once per window when it
/// cannot be loaded.
void set_window_icon(kd::app::SystemContext& ctx, uint16_t icon_id);

}  // namespace kd_res::plugin
