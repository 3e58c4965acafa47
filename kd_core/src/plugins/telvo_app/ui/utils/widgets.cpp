/*
 * Builds small widgets from ImGui primitives: several place an invisible button or a selectable to
 * take the input, then paint the visible shape or text through the window's draw list. Sizes given
 * in points follow the current body font. The focus request, the hover timer and the item recorder
 * outlive a call in static variables, so these functions belong on the thread that runs the UI.
 */
#include "plugins/telvo_app/ui/utils/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "plugins/telvo_app/ui/fonts.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {
// The field asked to take the focus, and whether it was asked to already.
struct FocusRequest {
  std::string label;
  bool asked = false;
};
FocusRequest focus_request;

// Snaps to the nearest 1/32, so 10.02 becomes 10.03125.
float round32(float v) { return std::round(v * 32.0f) / 32.0f; }
}  // namespace

bool close_button(const char* id, ImVec2 min, ImVec2 max) {
  min = {round32(min.x), round32(min.y)};
  max = {round32(max.x), round32(max.y)};
  ImGui::SetCursorScreenPos(min);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(max.x - min.x, max.y - min.y));
  // An active item counts too, so the cross stays bright while the button is held and the pointer
  // slides off it.
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  const ImU32 colour = ImGui::GetColorU32(hot ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  const float thickness = hot ? 1.5f : 1.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 a{min.x + 2, min.y + 2}, b{max.x - 2, max.y - 2};
  draw->AddLine(a, b, colour, thickness);
  draw->AddLine({b.x, a.y}, {a.x, b.y}, colour, thickness);
  return clicked;
}

// Copies whole UTF-8 sequences from the end to the front, so the bytes 61 C3 A9 become C3 A9 61
// and no character is split.
std::string reverse_code_points(bool reverse, std::string_view text) {
  if (!reverse) return std::string(text);
  std::string out;
  out.reserve((text.size() + 3) / 4);
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    // Back over continuation bytes to the lead byte (at most three).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    out.append(text.substr(start, end - start));
    end = start;
  }
  return out;
}

namespace {
// The last frame in which a hover text was still due; -1 matches no frame.
int waiting_frame = -1;
}  // namespace

// Tests the item submitted just before the call. One timer serves all callers and restarts when a
// different item ID is hovered.
bool hovered_long_enough(float delay_seconds) {
  static ImGuiID item = 0;
  static double since = 0.0;
  static bool shown = false;
  if (!ImGui::IsItemHovered()) return false;
  const ImGuiID id = ImGui::GetItemID();
  const double now = ImGui::GetTime();
  if (id != item) {
    item = id;
    since = now;
    shown = false;
  }
  const bool long_enough = now - since >= delay_seconds;
  // A new hover text is measured in its first frame and drawn in the next.
  if (!long_enough || !shown) waiting_frame = ImGui::GetFrameCount();
  // Set after the test above, so the first frame that is long enough still counts as waiting and
  // one more gets requested.
  shown = long_enough;
  return long_enough;
}

// Scales by the loaded body font: at twice kBodySize, 8 becomes 16. Without a body font the value
// passes through unchanged.
float points(float v) {
  const ImFont* body = current_fonts().body;
  return body != nullptr ? v * body->FontSize / kBodySize : v;
}

namespace {
// Relative luminance of an sRGB colour.
float luminance(ImVec4 c) {
  auto linear = [](float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); };
  return 0.2126f * linear(c.x) + 0.7152f * linear(c.y) + 0.0722f * linear(c.z);
}
}  // namespace

// The order of the colours does not matter and alpha is ignored: equal colours give 1, black and
// white give 1.05 / 0.05 = 21.
float contrast_ratio(ImVec4 a, ImVec4 b) {
  const float la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

// Flattens the fill over what lies under it first, since contrast needs an opaque colour: white at
// alpha 0.5 over black starts as 0.5 grey. Each step then keeps 95% of every channel. The cap of
// 64 steps, down to about 4% of the start, ends the loop when the ratio is out of reach.
ImVec4 readable_fill(ImVec4 fill, ImVec4 under, ImVec4 text, float ratio) {
  const float a = fill.w;
  ImVec4 out(fill.x * a + under.x * (1 - a), fill.y * a + under.y * (1 - a), fill.z * a + under.z * (1 - a), 1.0f);
  // Light text wants a darker fill; the hue stays.
  for (int i = 0; i < 64 && contrast_ratio(out, text) < ratio; ++i) out = ImVec4(out.x * 0.95f, out.y * 0.95f, out.z * 0.95f, 1.0f);
  return out;
}

void panel_header(const char* title, bool& open) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float right = row.x + ImGui::GetContentRegionAvail().x;
  ImFont* large = current_fonts().title;
  if (large != nullptr) ImGui::PushFont(large);
  ImGui::TextUnformatted(title);
  if (large != nullptr) ImGui::PopFont();
  const float h = ImGui::GetItemRectSize().y;
  const ImVec2 below = ImGui::GetCursorScreenPos();
  // The gap at the right equals the one above: a title 20 high with a cross of 14 gives 3 for
  // both. A title lower than the cross gets no right gap.
  const float s = points(14.0f), m = std::max(0.0f, (h - s) * 0.5f);
  const ImVec2 min{right - m - s, row.y + (h - s) * 0.5f};
  if (close_button("##close", min, ImVec2(min.x + s, min.y + s))) open = false;
  // The cross sits inside the title's row: the rows below start under the title.
  ImGui::SetCursorScreenPos(below);
}

void right_to_left_option(bool& flag, const char* hover_text) {
  ImGui::Checkbox("RTL Mode", &flag);
  if (hovered_long_enough()) ImGui::SetTooltip("%s", hover_text);
}

// Draws only the arrow and stays on the line, so the caller's label follows it. The flag flips
// before the arrow is painted, which therefore shows the new state in the frame of the click.
bool collapsing_header(const char* id, bool& expanded) {
  const float w = ImGui::GetStyle().IndentSpacing, h = ImGui::GetTextLineHeight();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(w, h));
  if (clicked) expanded = !expanded;
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  const ImVec2 c{min.x + w * 0.5f, min.y + h * 0.5f};
  const float r = points(8.0f) * 0.75f * 0.5f + (hot ? 1.0f : 0.0f);
  const ImU32 colour = ImGui::GetColorU32(hot ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (expanded) {
    draw->AddTriangleFilled({c.x - r, c.y - r}, {c.x + r, c.y - r}, {c.x, c.y + r}, colour);
  } else {
    draw->AddTriangleFilled({c.x - r, c.y - r}, {c.x + r, c.y}, {c.x - r, c.y + r}, colour);
  }
  ImGui::SameLine(0.0f, 0.0f);
  return clicked;
}

// Keeps the area's top so that pop_indents can draw its guide line once the bottom is known.
void push_indent(IndentStack& stack) {
  ImGui::Indent();
  stack.push_back(ImGui::GetCursorScreenPos().y);
}

// Closes areas from the innermost outwards until `depth` remain; 0 closes them all. Each line's x
// is taken before Unindent, half an indent left of that area's rows.
void pop_indents(IndentStack& stack, size_t depth) {
  const ImGuiStyle& style = ImGui::GetStyle();
  while (stack.size() > depth) {
    const float top = stack.back();
    stack.pop_back();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float x = std::floor(at.x - style.IndentSpacing * 0.5f) + 0.5f;
    // Takes off the spacing ImGui added after the last row; an area without rows then ends above
    // its top and gets no line.
    const float bottom = at.y - style.ItemSpacing.y - points(2.0f);
    if (bottom > top) {
      ImGui::GetWindowDrawList()->AddLine({x, std::floor(top) + 0.5f}, {x, bottom},
                                          ImGui::GetColorU32(ImGuiCol_Separator));
    }
    ImGui::Unindent();
  }
}

void focus_text_field(const char* label) { focus_request = FocusRequest{label, false}; }

// Call right before the text field with the same label and in the same ID scope, as the focus goes
// to the next item. The request is repeated each frame until the field is active, then cleared.
ImGuiInputTextFlags text_field_focus_flags(const char* label) {
  FocusRequest& r = focus_request;
  if (r.label.empty() || r.label != label) return 0;
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetID(label);
  // ImGui shares one text state among its fields, so its ID is checked too before its contents are
  // selected.
  if (g.ActiveId == id && g.InputTextState.ID == id) {
    // Focused already: select what it holds now. Focused since the request:
    // it selected everything as it became active.
    if (!r.asked) ImGui::GetCurrentContext()->InputTextState.SelectAll();
    r = FocusRequest{};
    return 0;
  }
  r.asked = true;
  ImGui::SetKeyboardFocusHere();
  return ImGuiInputTextFlags_AutoSelectAll;
}

// Fills the place of a collapsing_header arrow, so that labels of rows without children line up
// with the others.
void leaf_lead() {
  ImGui::Dummy(ImVec2(round32(ImGui::GetStyle().IndentSpacing), ImGui::GetTextLineHeight()));
  ImGui::SameLine(0.0f, 0.0f);
}

// A clickable `id` should start with "##", because Selectable would otherwise draw it under the
// text.
bool wrapped_label(const char* id, std::string_view text, bool clickable) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!clickable) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(begin, end);
    ImGui::PopTextWrapPos();
    return false;
  }
  // ImGui takes a wrap width of zero as no wrapping, hence the minimum of 1.
  const float wrap = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const ImVec2 size = ImGui::CalcTextSize(begin, end, false, wrap);
  // The selectable sits on the row's text baseline (below a checkbox's frame padding).
  const ImVec2 at{ImGui::GetCursorScreenPos().x,
                  ImGui::GetCursorScreenPos().y + ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset};
  const bool clicked = ImGui::Selectable(id, false, 0, ImVec2(0.0f, size.y));
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text),
                                      begin, end, wrap);
  return clicked;
}
// Ask after the frame's widgets have run: the answer covers only hover tests already made in this
// frame.
bool hover_delay_pending() { return waiting_frame == ImGui::GetFrameCount(); }

namespace {
// Not owned: it must stay valid until another pointer, or null to stop recording, is set.
ItemPlaces* recording = nullptr;
}  // namespace

void record_item_places(ItemPlaces* places) { recording = places; }

// Call right after the item, whose rectangle ImGui still holds as the last one. A repeated name
// replaces the earlier rectangle.
void note_item(std::string_view name) {
  if (recording == nullptr) return;
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  recording->rects.insert_or_assign(std::string(name), g.LastItemData.Rect);
}

bool icon_glyph_button(char32_t code_point) {
  ImFont* icons = current_fonts().icons;
  if (icons != nullptr) ImGui::PushFont(icons);
  const bool clicked = ImGui::Button(icon_text(code_point).c_str());
  // Tests the same pointer as the push, so ImGui's font stack stays balanced.
  if (icons != nullptr) ImGui::PopFont();
  return clicked;
}

}  // namespace kd_core::plugins::telvo_app::ui
