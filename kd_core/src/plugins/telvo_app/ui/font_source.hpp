#pragma once
// The fonts the executable carries, as the font library hands them over. The
// shell only names the type: the program passes the library's list in, so that
// programs that do not draw text (most tests) need not link 30 MB of fonts.
#include <cstddef>
#include <span>
#include <string_view>

namespace kd_core::plugins::telvo_app::ui {

/// One whole font file in the executable's read-only data, under its key.
struct EmbeddedFont {
  std::string_view key;
  std::span<const std::byte> bytes;
};

/// The list of embedded fonts, in the font table's order.
using FontSource = std::span<const EmbeddedFont> (*)();

}  // namespace kd_core::plugins::telvo_app::ui

namespace kd_core::fonts {
/// Defined by the font library (kd::fonts).
std::span<const plugins::telvo_app::ui::EmbeddedFont> embedded_fonts();
}  // namespace kd_core::fonts
