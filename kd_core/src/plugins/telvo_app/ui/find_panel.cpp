/*
 * Draws the Find panel and turns typing, key presses and clicks into searches and jumps.
 * `find_panel` passes a changed query to `Document`, and the matches are read back from
 * `doc.search.results`. Enter presses wait in `UiState` until those results belong to the current
 * query; then `select_match` picks a match and `jump_to_match` requests its page and view.
 * `results_area` lists the matches and reaches the same functions from arrows and clicks. Both
 * areas add the keys they use to the shared `UiInputMask`, and `sync_find_shown` resets the state
 * when the panel appears or goes.
 */
#include "plugins/telvo_app/ui/find_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <SDL2/SDL_scancode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "kd/window/events.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/side_panels.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

namespace u = utils;
using document::Document;
using document::SearchMatch;
using keybindings::Keys;
using keybindings::UiInputMask;
using settings::ButtonKind;
using settings::KeybindingButton;

// Added to the mask while the query field is being edited. Escape is absent here, but the result
// list claims it because it acts on that key itself.
constexpr ButtonKind kQueryKeys[] = {
    ButtonKind::Enter, ButtonKind::ArrowDown, ButtonKind::ArrowRight, ButtonKind::ArrowUp,  ButtonKind::ArrowLeft,
    ButtonKind::KeyA,  ButtonKind::KeyH,      ButtonKind::KeyK,       ButtonKind::KeyU,     ButtonKind::KeyW,
    ButtonKind::KeyY,  ButtonKind::KeyZ,      ButtonKind::Home,       ButtonKind::End,      ButtonKind::Backspace,
    ButtonKind::Delete, ButtonKind::KeyC,     ButtonKind::KeyV,       ButtonKind::KeyX,     ButtonKind::Insert};
constexpr ButtonKind kResultKeys[] = {ButtonKind::Escape,     ButtonKind::Enter,   ButtonKind::ArrowDown,
                                      ButtonKind::ArrowRight, ButtonKind::ArrowUp, ButtonKind::ArrowLeft};

constexpr float kPanelWidth = 320.0f;
// Searches that finish within this time show no spinner, which avoids a flicker on each typed
// letter.
constexpr auto kSpinnerDelay = std::chrono::milliseconds(100);

// Appends without looking for duplicates, so a key may stand in the mask twice.
void take_keys(UiInputMask& mask, std::span<const ButtonKind> keys) {
  for (ButtonKind k : keys) mask.keys.push_back(KeybindingButton::key(k));
}

// Which way this frame's presses step through the matches, in order. Each
// press is read with the modifiers held when it was made, so a quick
// Shift+Enter let go within one frame still steps back.
std::vector<text_search::Direction> match_steps(const Keys* keys, bool results_area) {
  using text_search::Direction;
  // The query field passes false for `results_area`, leaving the arrows to its caret. Modifiers
  // must match exactly, so Ctrl+Enter gives no step. Enter, Shift+Enter, Enter in one frame give
  // Next, Previous, Next.
  std::vector<Direction> steps;
  if (keys == nullptr) return steps;
  constexpr kd::window::Modifiers kNone{}, kShift{.shift = true};
  for (const Keys::Press& p : keys->get_presses()) {
    const bool none = p.modifiers == kNone;
    const bool arrows = results_area && none;
    if ((none && p.button == SDL_SCANCODE_RETURN) ||
        (arrows && (p.button == SDL_SCANCODE_DOWN || p.button == SDL_SCANCODE_RIGHT)))
      steps.push_back(Direction::Next);
    else if ((p.modifiers == kShift && p.button == SDL_SCANCODE_RETURN) ||
             (arrows && (p.button == SDL_SCANCODE_UP || p.button == SDL_SCANCODE_LEFT)))
      steps.push_back(Direction::Previous);
  }
  return steps;
}

// Looks at the modifiers stored with each press, not at those held now.
bool unmodified_press(const Keys* keys, SDL_Scancode key) {
  if (keys == nullptr) return false;
  for (const Keys::Press& p : keys->get_presses())
    if (p.button == key && p.modifiers == kd::window::Modifiers{}) return true;
  return false;
}

// Enter as the toolkit saw it in this frame: the key it ends a field's editing on.
bool toolkit_enter() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
}

bool pressed_or_repeated(const Keys* keys, SDL_Scancode key) {
  return keys != nullptr && keys->just_pressed_or_repeated(key);
}

// Code points back from `at`, stopping at `floor`.
size_t back_code_points(std::string_view text, size_t at, size_t floor, uint64_t count) {
  while (count > 0 && at > floor) {
    --at;
    while (at > floor && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    --count;
  }
  return at;
}

// Mirror of the above: one step from 1 in the same bytes passes A9 and ends at 3. `at` must start
// on a code point boundary.
size_t forward_code_points(std::string_view text, size_t at, size_t ceiling, uint64_t count) {
  while (count > 0 && at < ceiling) {
    ++at;
    while (at < ceiling && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    --count;
  }
  return at;
}

// Compares the converted text, not the typed one, so switching the direction alone can start a new
// search. An unchanged result returns early and leaves `text_changed` alone.
void query_hand_over(UiState& s, Document& doc) {
  std::string q = reverse_code_points(s.find_right_to_left, s.find_query);
  if (q == doc.find_query) return;
  doc.find_query = std::move(q);
  doc.text_changed = true;
}

void spinner(float radius) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float size = radius * 2.0f;
  // Reserves the square in the layout, since drawing through the draw list does not move the
  // cursor.
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 c{at.x + radius, at.y + radius};
  // Six radians a second is a little under one turn a second; the arc spans 4 of the circle's 6.28
  // radians.
  const float start = float(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Drawn 1.5 inside the radius so that the stroke, 2 wide, stays within the reserved square.
  draw->PathArcTo(c, radius - 1.5f, start, start + 4.0f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void counter_row(kd::app::SystemContext& ctx, UiState& s, const Document& doc) {
  const std::string text = text_search::counter_text(doc, s.find_query);
  if (!text.empty()) ImGui::TextUnformatted(text.c_str());
  const auto now = std::chrono::steady_clock::now();
  const bool searching = !doc.find_query.empty() && doc.search_pending();
  if (!searching) {
    // Renewed in each idle frame, so the delay below counts from the last frame without a pending
    // search.
    s.find_busy_since = now;
    return;
  }
  // The spinner turns, and the results come in, only with frames.
  ctx.send_event(kd::window::RequestRedraw{});
  if (s.find_busy_since && now - *s.find_busy_since > kSpinnerDelay) {
    if (!text.empty()) ImGui::SameLine();
    spinner(ImGui::GetTextLineHeight() * 0.5f);
  }
}

// Draws the rows [first, last) that the clipper asks for; a row's number is also its index in the
// matches. Sets `focus_area` when a row is pressed, and leaves the focusing to the caller.
void result_rows(Document& doc, const settings::AppSettings& settings, u::Action<u::FitRect>& fit,
                 u::Action<u::SavePageLocationInHistory>& history, int first, int last, float row_height,
                 bool& focus_area) {
  const auto& matches = doc.search.results.matches;
  const settings::Srgba& c = settings.find_highlight_normal_color;
  const ImU32 match_bg = IM_COL32(c.red, c.green, c.blue, c.alpha);
  for (int i = first; i < last; ++i) {
    const SearchMatch& m = matches[size_t(i)];
    ImGui::TableNextRow(0, row_height);
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text_search::page_label(m.page, doc.page_count).c_str());
    ImGui::TableSetColumnIndex(1);
    // The rows share the label "##row", so the index has to make their ids distinct.
    ImGui::PushID(i);
    const bool active = doc.search.active_match == uint64_t(i);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The selectable has no visible label; the row's text is drawn over it in up to three pieces.
    // Its height leaves out the item spacing, which the layout adds again.
    const bool clicked = ImGui::Selectable("##row", active, ImGuiSelectableFlags_AllowItemOverlap,
                                           ImVec2(0, row_height - ImGui::GetStyle().ItemSpacing.y));
    if (active) note_item("Find/Active row");
    // True at the press, whereas `clicked` comes at the release, so the list gets the focus first.
    if (ImGui::IsItemActivated()) focus_area = true;
    // Holds views into the index's text, which are used before anything can replace the results.
    const text_search::RowText t = text_search::row_text(doc, m, settings.find_context_length);
    const float y = at.y + (row_height - ImGui::GetStyle().ItemSpacing.y - ImGui::GetTextLineHeight()) * 0.5f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 white = IM_COL32(255, 255, 255, 255);
    float x = at.x;
    // Each piece moves `x` on by its own width, so the three join without gaps and the background
    // covers the match alone.
    const auto piece = [&](std::string_view p, bool highlighted) {
      if (p.empty()) return;
      const ImVec2 size = ImGui::CalcTextSize(p.data(), p.data() + p.size());
      if (highlighted) draw->AddRectFilled({x, y}, {x + size.x, y + size.y}, match_bg);
      draw->AddText({x, y}, white, p.data(), p.data() + p.size());
      x += size.x;
    };
    piece(t.before, false);
    piece(t.match, true);
    piece(t.after, false);
    ImGui::PopID();
    if (clicked) {
      focus_area = true;
      // A click on the row already active skips the redraw flags but still jumps, which brings
      // back a view the user has moved away.
      if (!active) {
        doc.search.active_match = uint64_t(i);
        doc.highlights_dirty = doc.rends_dirty = true;  // its colour is in the draw records
      }
      text_search::jump_to_match(doc, m, settings, fit, history);
    }
  }
}

// Draws the list in a child window and handles its keys before its rows, so a step taken now
// already shows in the rows drawn below.
void results_area(kd::app::SystemContext& ctx, UiState& s, Document& doc, const settings::AppSettings& settings) {
  auto& fit = ctx.resource_mut<u::Action<u::FitRect>>();
  auto& history = ctx.resource_mut<u::Action<u::SavePageLocationInHistory>>();
  UiInputMask& mask = ctx.resource_mut<UiInputMask>();
  const Keys* keys = ctx.get_resource<Keys>();

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 4));
  const bool open = ImGui::BeginChild("##find_results", ImVec2(0, -4), true, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PopStyleVar();
  bool focus_area = false;
  // Kept here because the child is no longer the current window after `EndChild`, where the focus
  // is given.
  ImGuiWindow* area = ImGui::GetCurrentWindow();
  if (open) {
    // An active item, such as the query field being typed in, has a non-zero id and keeps the list
    // from taking keys.
    const bool focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows) && ImGui::GetActiveID() == 0;
    if (focused) {
      // A mask already partial keeps its modifier flags and only gains keys; one that claims
      // everything is left alone.
      if (mask.state == UiInputMask::State::Nothing) {
        mask.state = UiInputMask::State::Partial;
        mask.control = mask.alt = mask.shift = mask.command = false;
      }
      if (mask.state == UiInputMask::State::Partial) take_keys(mask, kResultKeys);
      if (unmodified_press(keys, SDL_SCANCODE_ESCAPE)) s.show_find = false;
      // Steps at once through the list on screen, while the query field's steps wait for fresh
      // results.
      for (const text_search::Direction d : match_steps(keys, true))
        text_search::select_match(doc, d, settings, fit, history);
    }

    const auto& matches = doc.search.results.matches;
    const ImGuiStyle& style = ImGui::GetStyle();
    // With a text line of 16, padding of 3 and spacing of 4 this gives 16 + 6 + 4 = 26.
    const float row_height = ImGui::GetTextLineHeight() + 2 * style.FramePadding.y + style.ItemSpacing.y;
    if (ImGui::BeginTable("##find_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
      ImGui::TableSetupColumn("page", ImGuiTableColumnFlags_WidthFixed, 0.0f);
      ImGui::TableSetupColumn("text", ImGuiTableColumnFlags_WidthStretch, 0.0f);
      const float top = ImGui::GetCursorPosY();
      // The clipper measures the first row: a row of the table is taller than
      // asked for by the cells' padding, and a pitch guessed short puts the
      // far rows out of reach of the scrolling below.
      ImGuiListClipper clipper;
      clipper.Begin(int(matches.size()));
      float pitch = row_height;
      while (clipper.Step()) {
        // The height is not positive until the clipper has measured a row; `row_height` stands in
        // until then.
        if (clipper.ItemsHeight > 0.0f) pitch = clipper.ItemsHeight;
        result_rows(doc, settings, fit, history, clipper.DisplayStart, clipper.DisplayEnd, row_height, focus_area);
      }
      ImGui::EndTable();
      // Scrolls only when the active match has changed, so the user can scroll away from it
      // freely.
      if (doc.search.active_match != s.find_scrolled_match) {
        s.find_scrolled_match = doc.search.active_match;
        if (const auto a = doc.search.active_match) {
          // Just enough to bring the row into view.
          const float row_top = top + float(*a) * pitch;
          // With `top` 4 and a pitch of 28, row 40 spans 1124 to 1152. If the view shows 0 to 300,
          // the list scrolls by 852, which puts the row at the bottom edge.
          const float row_bottom = row_top + pitch;
          // What is seen of the list, in the same coordinates: the window
          // less its padding and scroll bars, and less what its parents cut off.
          const ImGuiWindow* list = ImGui::GetCurrentWindow();
          const float scroll = ImGui::GetScrollY();
          // Adding the scroll offset turns a position in the window into one in the content,
          // matching `row_top`.
          const float view_top = list->InnerClipRect.Min.y - list->Pos.y + scroll;
          const float view_bottom = list->InnerClipRect.Max.y - list->Pos.y + scroll;
          if (row_top < view_top) ImGui::SetScrollY(scroll - (view_top - row_top));
          else if (row_bottom > view_bottom) ImGui::SetScrollY(scroll + (row_bottom - view_bottom));
          // The list moves in the next frame, which nothing else may bring.
          ctx.send_event(kd::window::RequestRedraw{});
        }
      }
    }
    // A click beside the rows focuses the list too.
    if (ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) focus_area = true;
  }
  ImGui::EndChild();
  // Done once after `EndChild`, whichever row or empty space asked for it.
  if (focus_area) ImGui::FocusWindow(area);
}

}  // namespace

// Claims what the query field needs on top of what others have claimed. Control and command are
// cleared only when the mask was empty, so claims made earlier in the frame survive; Alt and Shift
// are claimed in either case.
void claim_query_keys(UiInputMask& mask) {
  switch (mask.state) {
    case UiInputMask::State::Everything: return;
    case UiInputMask::State::Nothing:
      mask.state = UiInputMask::State::Partial;
      mask.control = false;
      mask.command = false;
      break;
    case UiInputMask::State::Partial: break;
  }
  mask.alt = mask.shift = true;
  take_keys(mask, kQueryKeys);
}

// Only raises the flag and asks for the focus. The document learns of the change in
// `sync_find_shown`.
void open_find(UiState& state) {
  state.show_find = true;
  focus_text_field(kFindQueryField);
}

// Acts only when `show_find` differs from its value at the last call, so calling it in every frame
// is cheap.
void sync_find_shown(UiState& state, Document& doc) {
  if (state.show_find == state.find_was_shown) return;
  state.find_was_shown = state.show_find;
  // Steps still waiting would otherwise move the view once the panel is shown again.
  state.find_waiting_steps.clear();
  // With no active match, the first step after opening starts from the current page, as
  // `select_match` shows.
  doc.search.active_match.reset();
  doc.find_highlights_shown = state.show_find;
  doc.highlights_dirty = doc.rends_dirty = true;
}

// The order matters: the field is read first, then a changed query is handed over, then waiting
// steps are tried, and the counter and list are drawn last with the outcome.
void find_panel(kd::app::SystemContext& ctx, UiState& s, Document& doc) {
  const settings::AppSettings* settings = ctx.get_resource<settings::AppSettings>();
  if (settings == nullptr) return;
  UiInputMask& mask = ctx.resource_mut<UiInputMask>();
  const Keys* keys = ctx.get_resource<Keys>();

  // `end_left_panel` is called on both paths, even when nothing is to be drawn.
  if (!begin_left_panel(s, kFindWindow, kPanelWidth, true)) {
    end_left_panel(s);
    return;
  }
  panel_header("Find", s.show_find);
  ImGui::Separator();
  const bool rtl_before = s.find_right_to_left;
  right_to_left_option(s.find_right_to_left, "Search for right-to-left text");
  const bool rtl_toggled = s.find_right_to_left != rtl_before;

  // The toolkit ends a one-line field's editing on Enter; the field takes the
  // focus back at once, so that Enter steps from match to match.
  const ImGuiID query_id = ImGui::GetID(kFindQueryField);
  // Read before `InputText`, because that call may end the editing on Enter and the field would
  // then no longer count as active.
  const bool was_active = ImGui::GetActiveID() == query_id;
  const bool enter = pressed_or_repeated(keys, SDL_SCANCODE_RETURN);
  const bool escape = keys != nullptr && keys->just_pressed(SDL_SCANCODE_ESCAPE);
  // Escape would put back the text the field had when it took the focus.
  if (was_active && escape) ImGui::ClearActiveID();
  const ImGuiInputTextFlags flags = text_field_focus_flags(kFindQueryField);
  ImGui::SetNextItemWidth(-FLT_MIN);
  const bool changed = ImGui::InputText(kFindQueryField, &s.find_query, flags);
  const bool active = ImGui::IsItemActive();
  // Covers the frame in which Enter ends the editing, so its keys are still claimed. After Escape
  // the field counts only if it is active again.
  if ((was_active && !escape) || active) {
    claim_query_keys(mask);
    // The toolkit may see an Enter a frame after the bindings do (a quick
    // tap waits for the next frame): whichever saw it, the field stays.
    if (was_active && !active && (enter || toolkit_enter())) ImGui::SetKeyboardFocusHere(-1);
    // Stored as true for Next and false for Previous, behind any steps left from earlier frames.
    for (const text_search::Direction d : match_steps(keys, false))
      s.find_waiting_steps.push_back(d == text_search::Direction::Next);
  }
  // Must come before the test below: the new query then differs from that of the old results,
  // which holds the steps back.
  if (changed || rtl_toggled) query_hand_over(s, doc);
  // Steps wait for the matches of the query as it now reads: the list of the
  // one typed a moment before would send the view to another match.
  if (!s.find_waiting_steps.empty() && doc.search.results.query == doc.find_query) {
    auto& fit = ctx.resource_mut<u::Action<u::FitRect>>();
    auto& history = ctx.resource_mut<u::Action<u::SavePageLocationInHistory>>();
    // The queue is emptied before the loop, so no step runs twice. Two forward steps from index 3
    // of five matches go to 4, then wrap to 0.
    for (const bool forward : std::exchange(s.find_waiting_steps, {}))
      text_search::select_match(doc, forward ? text_search::Direction::Next : text_search::Direction::Previous,
                                *settings, fit, history);
  }

  counter_row(ctx, s, doc);
  // An empty list is not drawn, so it can't take keys or focus either.
  if (!doc.search.results.matches.empty()) {
    ImGui::Separator();
    results_area(ctx, s, doc, *settings);
  }
  end_left_panel(s);
}

}  // namespace kd_core::plugins::telvo_app::ui

namespace kd_core::plugins::telvo_app::ui::text_search {

// Moves the active match one step, or picks a first one, then jumps there; without matches it does
// nothing.
void select_match(Document& doc, Direction direction, const settings::AppSettings& settings,
                  u::Action<u::FitRect>& fit, u::Action<u::SavePageLocationInHistory>& history) {
  const auto& matches = doc.search.results.matches;
  const uint64_t n = matches.size();
  if (n == 0) return;
  uint64_t next = 0;
  // An index left over from a longer list fails the range test and counts as no active match. With
  // three matches, Next from 2 gives 0 and Previous from 0 gives 2.
  if (const auto a = doc.search.active_match; a && *a < n) {
    // Unsigned: the wrap at either end is written out.
    if (direction == Direction::Next) next = *a + 1 == n ? 0 : *a + 1;
    else next = *a == 0 ? n - 1 : *a - 1;
  } else {
    // The first step ignores the direction and takes the first match on or after the current page,
    // so the matches must be sorted by page. For pages 2, 2, 7, page 3 gives index 2, and page 8
    // wraps to 0.
    const auto it = std::lower_bound(matches.begin(), matches.end(), doc.current_page,
                                     [](const SearchMatch& m, uint64_t page) { return m.page < page; });
    next = it == matches.end() ? 0 : uint64_t(it - matches.begin());
  }
  // With a single match the index does not change, yet the jump below still returns the view to
  // it.
  if (doc.search.active_match != next) {
    doc.search.active_match = next;
    doc.highlights_dirty = doc.rends_dirty = true;  // its colour is in the draw records
  }
  jump_to_match(doc, matches[next], settings, fit, history);
}

void jump_to_match(Document& doc, const SearchMatch& m, const settings::AppSettings& settings,
                   u::Action<u::FitRect>& fit, u::Action<u::SavePageLocationInHistory>& history) {
  // Keeps the request within the document; a page count of zero would underflow in the
  // subtraction, so it gives page 0.
  doc.requested_page = std::min<uint64_t>(m.page, doc.page_count == 0 ? 0 : doc.page_count - 1);
  history.set();
  fit.set(u::FitRect{{m.min[0], m.min[1], m.max[0], m.max[1]},
                     settings.find_match_margin,
                     settings.find_match_horizontal_centering,
                     settings.find_match_vertical_centering,
                     settings.find_match_maintain_rotation,
                     settings.find_match_maintain_zoom});
}

// Pads to the width of the page count so that the labels line up: page index 6 of 120 gives
// "p007". `page` counts from zero, the label from one.
std::string page_label(uint64_t page, uint64_t page_count) {
  const size_t digits = page_count == 0 ? 1 : std::to_string(page_count).size();
  std::string number = std::to_string(page + 1);
  if (number.size() < digits) number.insert(0, digits - number.size(), '0');
  return "p" + number;
}

// The result's views point into the index's text and last only as long as that text does. A
// missing index or an unknown segment gives three empty pieces.
RowText row_text(const Document& doc, const SearchMatch& m, uint64_t context) {
  const document::TextIndex* index = doc.search.results.source.index_of(m.page);
  if (index == nullptr || m.segment >= index->segments.size()) return {};
  const std::string_view text = index->text;
  const auto& seg = index->segments[m.segment];
  // Offsets are limited to the text and then to the segment, so the context never runs into a
  // neighbouring page.
  const size_t s0 = std::min<size_t>(seg.byte_start, text.size());
  const size_t s1 = std::min<size_t>(seg.byte_end, text.size());
  const size_t start = std::clamp<size_t>(m.byte_start, s0, s1);
  const size_t end = std::clamp<size_t>(m.byte_end, start, s1);
  // `context` counts code points, not bytes. In ASCII text with a segment of 10 to 50, a match at
  // 20 to 25 and a context of 8, the pieces are [12, 20), [20, 25) and [25, 33).
  const size_t from = back_code_points(text, start, s0, context);
  const size_t to = forward_code_points(text, end, s1, context);
  return {text.substr(from, start - from), text.substr(start, end - start), text.substr(end, to - end)};
}

// Index 0 of 12 matches reads "Match: 1 / 12". With no valid active match it reads "Matches: 12",
// or nothing if the query is empty too.
std::string counter_text(const Document& doc, std::string_view query) {
  const uint64_t n = doc.search.results.matches.size();
  if (const auto a = doc.search.active_match; a && *a < n)
    return "Match: " + std::to_string(*a + 1) + " / " + std::to_string(n);
  if (!query.empty()) return "Matches: " + std::to_string(n);
  return {};
}

}  // namespace kd_core::plugins::telvo_app::ui::text_search
