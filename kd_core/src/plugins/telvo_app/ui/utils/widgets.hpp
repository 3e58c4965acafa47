#pragma once
// Small pieces the shell's panels draw themselves with.
#include <imgui.h>

#include <string>
#include <string_view>

namespace kd_core::plugins::telvo_app::ui {

/// A cross in `min`..`max` (rounded to 1/32 point) that reacts as a button;
/// true on a click.
bool close_button(const char* id, ImVec2 min, ImVec2 max);

/// `text` with its code points in reverse order when `reverse` is set.
std::string reverse_code_points(bool reverse, std::string_view text);

/// Whether the pointer has rested on the last item for the hover delay; the
/// toolkit has no delay of its own, so the start is kept per item id.
bool hovered_long_enough(float delay_seconds = 0.3f);

}  // namespace kd_core::plugins::telvo_app::ui
