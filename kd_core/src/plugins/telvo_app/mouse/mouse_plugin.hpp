#pragma once
// The mouse steers the document in one of two modes. In Select mode the left
// button selects text, the right one pans and the wheel scrolls; in Pan mode
// the left button pans, the right one selects and the wheel zooms. Ctrl turns
// a pan drag into a rotation and swaps scrolling and zooming, Alt flips pages
// (and picks the alternate sensitivities), Shift swaps the scroll axes, and a
// held Space gives the other mode. A click on a link follows it.
//
// `mouse_controller` runs in `Update` while a document is open and only posts
// camera requests, page changes and selections; the camera and the page
// assets act on them later in the same frame:
//
//   right drag by (12, -3) px in Select mode  ->  Action<ScreenMoveCamera>{12, -3}
//   wheel one notch towards the user          ->  Action<ScreenMoveCamera>{0, -100}
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kd/app/app.hpp"
#include "kd/app/system.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/settings/settings_values.hpp"

struct SDL_Cursor;

namespace kd_core::plugins::telvo_app::mouse {

using settings::MouseMode;

/// The selected mode and the override a held Space gives.
struct ActiveMouseMode {
  MouseMode selected = MouseMode::Select;
  std::optional<MouseMode> override_mode;
  MouseMode effective() const { return override_mode.value_or(selected); }
};

/// A press whose cursor travels less than this is a click, not a drag (logical pixels).
inline constexpr float kDragThreshold = 2.0f;

/// One button's press, from the first frame it is held to its release.
struct DragTracker {
  bool active = false;
  std::array<float, 2> start_world{};  ///< under the cursor when the press was first seen
  std::array<float, 2> last_screen{};  ///< cursor at the last update
  float distance = 0.0f;               ///< path length since the press, capped at the threshold
  bool was_dragging = false;           ///< dragging at the end of the previous update
};

/// The controller's state between frames.
struct MouseState {
  DragTracker left;
  DragTracker right;
};

/// What the pointer looks like this frame; `none` leaves the UI's own.
enum class CursorIcon : uint8_t { none, grabbing, text, pointing_hand };

/// The controller's feedback of the frame: its cursor and the link tooltip.
struct MouseFeedback {
  CursorIcon cursor = CursorIcon::none;
  std::optional<std::string> tooltip;
};

/// The closed hand shown while the view is dragged: a colour cursor made once,
/// on the main thread with SDL's video running; null when SDL cannot make it.
SDL_Cursor* grabbing_cursor();

/// One row of a mode's help table: a gesture and how to make it.
struct MouseHelpRow {
  std::string_view name;
  std::string_view description;
};
/// The help table of a mode, as the toolbar shows it.
std::array<MouseHelpRow, 6> mouse_help(MouseMode mode);

/// The page `k` wheel lines turn to from `shown` of `page_count` pages: away
/// from the user goes back; the result stays on the document's pages.
uint64_t page_flip_target(uint64_t shown, uint64_t page_count, float lines);

/// The shown page's link under world point `p`, if its links are loaded.
const document::PageLink* link_at_point(const document::Document& doc, std::array<float, 2> p);

/// A link's tooltip and copy-menu text: its URI, or "Page N" for a page of
/// this document; none for a link that leads nowhere.
std::optional<std::string> link_text(const document::PageLink& link);

/// Selects the shown page's text between the visible boxes nearest to `a` and `b`.
void select_text_between(document::Document& doc, std::array<float, 2> a, std::array<float, 2> b);

/// Start-up: the selected mode from `default_mouse_mode`.
void init_active_mouse_mode(kd::app::SystemContext& ctx);
/// Flips the selected mode on `CycleMouseMode`; runs with or without a document.
void cycle_mouse_mode(kd::app::SystemContext& ctx);
/// See the file comment.
void mouse_controller(kd::app::SystemContext& ctx);

/// Registers the mode state, its request and the three systems.
class MousePlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app::mouse
