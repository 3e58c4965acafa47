#pragma once
// Small pieces the shell's panels draw themselves with.
#include <imgui.h>
#include <imgui_internal.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kd_core::plugins::telvo_app::ui {

/// A cross in `min`..`max` (rounded to 1/32 point) that reacts as a button;
/// true on a click.
bool close_button(const char* id, ImVec2 min, ImVec2 max);

/// A button showing one icon, in the icon font (the current font while none is built).
bool icon_glyph_button(char32_t code_point);

/// `text` with its code points in reverse order when `reverse` is set.
std::string reverse_code_points(bool reverse, std::string_view text);

/// Whether the pointer has rested on the last item for the hover delay; the
/// toolkit has no delay of its own, so the start is kept per item id.
bool hovered_long_enough(float delay_seconds = 0.3f);

/// Points at the UI's scale: the atlas's body size over the body font's.
float points(float v);

/// The contrast ratio of two colours (their alpha ignored): 1 to 21.
float contrast_ratio(ImVec4 a, ImVec4 b);
/// `fill` laid over `under` as drawn (its alpha applied), opaque, and made
/// darker until `text` on it has a contrast of at least `ratio`.
ImVec4 readable_fill(ImVec4 fill, ImVec4 under, ImVec4 text, float ratio = 4.5f);

/// The title row of a side panel: the title large, its close cross at the far
/// right, as far from the panel's edge as from the row's top and bottom; a
/// click on the cross clears `open`.
void panel_header(const char* title, bool& open);

/// The right-to-left option ("RTL Mode") on `flag`, with `hover_text` as its
/// tooltip.
void right_to_left_option(bool& flag, const char* hover_text);

/// The toggle triangle of a tree row, one indent wide; a click flips
/// `expanded` (and the triangle is drawn in its new state at once). True on a click.
bool collapsing_header(const char* id, bool& expanded);

/// A tree's open levels, innermost last: the top of each indented area, so
/// that its guide line is drawn when it closes. Empty between frames.
using IndentStack = std::vector<float>;
/// Opens an indented area for the rows that follow.
void push_indent(IndentStack& stack);
/// Closes areas until `depth` are open, each with its guide line.
void pop_indents(IndentStack& stack, size_t depth);

/// The label of the Find panel's query field.
inline constexpr const char* kFindQueryField = "##find_query";

/// Asks for the keyboard focus in the single-line text field `label`, with
/// its whole text selected (cursor at the end), so that typing replaces it.
/// Takes effect when the field is next drawn.
void focus_text_field(const char* label);
/// Called by the field `label` just before it is drawn: the flags to draw it
/// with in this frame.
ImGuiInputTextFlags text_field_focus_flags(const char* label);

/// A leaf row's lead: a space one indent wide.
void leaf_lead();

/// A label wrapped to the area's width; clickable (never shown selected)
/// when `clickable`. True on a click.
bool wrapped_label(const char* id, std::string_view text, bool clickable);
/// Whether an item of this frame waits for its hover delay: the frames must
/// go on without input until its hover text shows.
bool hover_delay_pending();

/// Where named widgets were drawn in the last frame (screen rectangles), for a
/// driver that finds them by name: the tests click through the UI with it.
struct ItemPlaces {
  std::map<std::string, ImRect, std::less<>> rects;
};
/// Starts (or, with null, stops) recording into `places`.
void record_item_places(ItemPlaces* places);
/// Records the last item's rectangle under `name` while recording.
void note_item(std::string_view name);

}  // namespace kd_core::plugins::telvo_app::ui
