/*
 * Turns each frame's cursor, buttons, wheel and modifier keys into camera requests, page changes
 * and text selections. `mouse_controller` works in a fixed order: it settles the mode, leaves
 * early when the pointer is not its own, finds the world point under the cursor, updates both
 * button trackers, and then lets a short-lived `Frame` carry out the gestures. Camera moves and
 * link actions go out as `Action` resources, while selections and the requested page are written
 * straight into the `Document`. The trackers live in system-local state, so a press is followed
 * across frames, and the cursor and tooltip are gathered during the frame and shown at its end.
 */
#include "plugins/telvo_app/mouse/mouse_plugin.hpp"

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "kd/assert.hpp"
#include "kd/render/camera.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/events.hpp"
#include "kd/window/input.hpp"
#include "kd/window/window.hpp"
#include "kd/window/window_plugin.hpp"
#include "plugins/document/text/text_hit.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "utils/actions.hpp"
#include "utils/follow_link.hpp"

namespace kd_core::plugins::telvo_app::mouse {
namespace {

using document::Document;
using kd::window::MouseButton;
using Keys = kd::window::ButtonInput<kd::window::KeyCode>;
using Buttons = kd::window::ButtonInput<MouseButton>;
namespace u = utils;

struct Vec {
  float x = 0, y = 0;
};

/// Shows the frame's cursor and tooltip through the UI, when its frame is open.
void show_feedback(kd::app::World& world, const MouseFeedback& feedback) {
  auto* state = world.get_resource_mut<kd::ui::UiToolkitState>();
  // A tooltip can only be submitted between the start and the end of a UI frame, so without an
  // open frame nothing is shown.
  if (state == nullptr || !state->frame_open || state->get() == nullptr) return;
  kd::ui::UiContext& ui = *state->get();
  // ImGui works on one global current context, so it has to be this one before `GetIO` is called.
  ui.make_current();
  ImGuiIO& io = ImGui::GetIO();
  if (feedback.cursor == CursorIcon::grabbing && grabbing_cursor() != nullptr) {
    // The UI would put its own shape back at its next frame; it keeps out while this is set.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    SDL_SetCursor(grabbing_cursor());
    SDL_ShowCursor(SDL_TRUE);
  } else {
    // Cleared on every frame that does not show the fist, otherwise the UI could never change the
    // cursor again after a drag. A fist that could not be made also ends up here, and the UI's own
    // cursor stays.
    io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    if (feedback.cursor == CursorIcon::text) ui.set_cursor_icon(kd::ui::CursorIcon::text_input);
    if (feedback.cursor == CursorIcon::pointing_hand) ui.set_cursor_icon(kd::ui::CursorIcon::hand);
  }
  // The text can be a URI from the document, so it is passed as an argument: a percent sign in it
  // must not be read as a format.
  if (feedback.tooltip) ImGui::SetTooltip("%s", feedback.tooltip->c_str());
}

/// A tracker's update (step by step as the press goes on); the previous cursor
/// position for this frame's movement, and whether the button drags now.
struct TrackerStep {
  Vec previous;
  bool held = false;
  bool dragging = false;
};

// Must run once per frame for each button and before the gestures, which read `was_dragging`.
// Pressing at x = 10 gives distance 0, moving to 11 gives 1 and is still a click, moving to 12
// gives 2 and starts the drag. That step returns 11 as the previous position, so the view moves by
// 1 and not by the whole 2.
TrackerStep update_tracker(DragTracker& t, bool pressed, Vec c, Vec p) {
  // Taken before anything changes, so on the release frame it still tells whether the press that
  // just ended was a drag. One frame later `active` is false and so is this.
  t.was_dragging = t.active && t.distance >= kDragThreshold;
  if (!pressed) {
    t.active = false;
    return {{t.last_screen[0], t.last_screen[1]}, false, false};
  }
  float travel = t.distance;
  Vec previous{t.last_screen[0], t.last_screen[1]};
  // A new press starts at the current cursor, so its first step has no movement, and the distance
  // left over from the last press is dropped. `start_world` is not touched again until the next
  // press, which keeps a selection anchored in the document while the view moves.
  if (!t.active) {
    t.active = true;
    t.start_world = {p.x, p.y};
    travel = 0.0f;
    previous = c;
  }
  t.distance = travel + std::hypot(c.x - previous.x, c.y - previous.y);
  t.last_screen = {c.x, c.y};
  const bool dragging = t.distance >= kDragThreshold;
  // Steps only add to the path length, so a drag stays one until release, even when the cursor
  // returns to where it started.
  if (dragging) t.distance = kDragThreshold;
  return {previous, true, dragging};
}

/// The document camera's view, copied, with the window's scale factor.
struct CameraSnapshot {
  kd::render::Transform transform;
  kd::render::OrthographicProjection projection;
  kd::render::Rect viewport;
};

std::optional<CameraSnapshot> document_camera(const kd::app::World& world) {
  auto cameras = world.query<kd::render::Camera, kd::render::Transform, telvo_render::camera_effects::TelvoCameraEffects>();
  // With no such camera, or with several, there is no single view to convert the cursor with, and
  // the controller skips the frame.
  if (cameras.size() != 1) return std::nullopt;
  const auto& [entity, cam, transform, effects] = cameras.front();
  const auto* projection = world.get<kd::render::OrthographicProjection>(entity);
  KD_ASSERT(projection != nullptr, "The main camera should have an orthographic projection");
  const std::optional<kd::render::Rect> viewport = cam.logical_viewport_rect();
  // Written as "not greater than zero" so that a NaN size is turned away along with an empty
  // viewport.
  if (!viewport || !(viewport->width() > 0) || !(viewport->height() > 0)) return std::nullopt;
  return CameraSnapshot{transform, *projection, *viewport};
}

// Left and right keys count alike, and without a keyboard resource no modifier is held.
bool any_pressed(const Keys* keys, SDL_Scancode a, SDL_Scancode b) {
  return keys != nullptr && (keys->pressed(a) || keys->pressed(b));
}

void clear_selection(Document& doc) {
  doc.selection.reset();
  doc.highlights_dirty = doc.rends_dirty = true;
}

/// Everything one frame of the controller decides, past its early exits.
class Frame {
 public:
  // The modifiers are read once here, so all gestures of the frame agree on them. The object keeps
  // references to the context, document and settings and must not outlive the frame.
  Frame(kd::app::SystemContext& ctx, Document& doc, const settings::AppSettings& s, const Keys* keys, Vec c,
        Vec p, Vec wheel)
      : ctx_(ctx), doc_(doc), s_(s), c_(c), p_(p), wheel_(wheel) {
    ctrl_ = any_pressed(keys, SDL_SCANCODE_LCTRL, SDL_SCANCODE_RCTRL);
    shift_ = any_pressed(keys, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT);
    alt_ = any_pressed(keys, SDL_SCANCODE_LALT, SDL_SCANCODE_RALT);
  }
  bool ctrl() const { return ctrl_; }
  bool has_wheel() const { return wheel_.x != 0.0f || wheel_.y != 0.0f; }
  MouseFeedback feedback;

  // Only a box directly under the cursor gives the text cursor, whereas a selection drag snaps to
  // the nearest box.
  void text_hover() {
    const document::TextIndex* index = doc_.page_text.index_of(doc_.current_page);
    if (index == nullptr) return;
    if (document::text::visible_box_at(*index, doc_.current_page, {p_.x, p_.y}, document::LayerVisibility(doc_.layers)))
      feedback.cursor = CursorIcon::text;
  }

  void link_hover(const DragTracker& left, const Buttons& buttons) {
    // The release that ends a drag is not a click, so it must not follow a link that happens to
    // lie under the cursor.
    if (left.was_dragging || !shown_page_loaded()) return;
    const document::PageLink* link = link_at_point(doc_, {p_.x, p_.y});
    if (link == nullptr) return;
    const std::optional<std::string> text = link_text(*link);
    if (!text) return;
    feedback.cursor = CursorIcon::pointing_hand;
    feedback.tooltip = *text;
    // Reached only for a link that has a text, so one that leads nowhere shows no hand and cannot
    // be followed.
    if (buttons.just_released(MouseButton::Left))
      u::follow_link(*link, ctx_.resource_mut<u::Action<u::FitLinkTarget>>());
  }

  void link_menu(const DragTracker& right, const Buttons& buttons) {
    // The right button also pans or selects, so the menu opens only on a release that did not end
    // a drag.
    if (right.was_dragging || !buttons.just_released(MouseButton::Right)) return;
    if (const document::PageLink* link = link_at_point(doc_, {p_.x, p_.y}))
      if (auto text = link_text(*link)) ctx_.resource_mut<u::Action<u::ShowCopyLinkContextMenu>>().set({*text});
  }

  void select_drag(const DragTracker& t) {
    feedback.cursor = CursorIcon::text;
    select_text_between(doc_, t.start_world, {p_.x, p_.y});
  }

  void rotate(Vec previous) { ctx_.resource_mut<u::Action<u::ScreenRotateCamera>>().set({{previous.x, previous.y}, {c_.x, c_.y}}); }
  void pan(Vec previous) {
    const float f = alt_ ? s_.mouse_pan_factor_alternate : s_.mouse_pan_factor;
    ctx_.resource_mut<u::Action<u::ScreenMoveCamera>>().set({{(c_.x - previous.x) * f, (c_.y - previous.y) * f}});
  }
  void zoom() {
    const float sensitivity = alt_ ? s_.mouse_zoom_factor_alternate : s_.mouse_zoom_factor;
    // An exponential makes opposite turns cancel out: at sensitivity 1, one line up gives 1.1 and
    // one line down gives 1 / 1.1, about 0.909. Both axes are added, so a sideways wheel zooms
    // too.
    const float factor = std::pow(1.1f, (wheel_.x + wheel_.y) * sensitivity);
    ctx_.resource_mut<u::Action<u::ScreenZoomCamera>>().set({{c_.x, c_.y}, factor});
  }
  void scroll() {
    // Shift swaps the axes: a wheel of (0, -1) becomes (-1, 0) and scrolls sideways.
    const Vec v = shift_ ? Vec{wheel_.y, wheel_.x} : wheel_;
    if (alt_) {
      // The target counts from the page shown now, not from a request still pending. An empty
      // document keeps its `requested_page` as it is.
      if (doc_.page_count > 0) doc_.requested_page = page_flip_target(doc_.current_page, doc_.page_count, v.x + v.y);
      return;
    }
    // One line is 100 logical pixels at factor 1. The controller counts a pixel-unit event as 0.01
    // lines, so 37 pixels of touchpad travel move the view by 37.
    const float step = 100.0f * s_.mouse_scroll_factor;
    ctx_.resource_mut<u::Action<u::ScreenMoveCamera>>().set({{v.x * step, v.y * step}});
  }

 private:
  bool shown_page_loaded() const {
    return doc_.progress && doc_.current_page < doc_.progress->size() &&
           document::is_page_complete((*doc_.progress)[doc_.current_page]);
  }

  kd::app::SystemContext& ctx_;
  Document& doc_;
  const settings::AppSettings& s_;
  Vec c_, p_, wheel_;
  bool ctrl_ = false, shift_ = false, alt_ = false;
};

}  // namespace

// SDL has no closed-hand cursor: a 16 x 16 fist, black with a white rim.
SDL_Cursor* grabbing_cursor() {
  // The static initializer runs once. A failure is kept as null and not tried again, and callers
  // then do without the fist.
  static SDL_Cursor* cursor = [] {
    static const char* const rows[16] = {
        "                ", "                ", "                ", "                ",
        "    .. .. ..    ", "   .XX.XX.XX..  ", "   .XXXXXXXX.X. ", "  ..XXXXXXXXXX. ",
        " .X.XXXXXXXXXX. ", " .XXXXXXXXXXXX. ", "  .XXXXXXXXXXX. ", "  .XXXXXXXXXX.  ",
        "   .XXXXXXXXX.  ", "    .XXXXXXX.   ", "    .XXXXXXX.   ", "                "};
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 16, 16, 32, SDL_PIXELFORMAT_RGBA32);
    if (s == nullptr) return static_cast<SDL_Cursor*>(nullptr);
    auto* px = static_cast<uint32_t*>(s->pixels);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const char c = rows[y][x];
        const uint8_t v = c == 'X' ? 0 : 255, a = c == ' ' ? 0 : 255;
        // `pitch` is the row length in bytes and may include padding, so it is divided by the 4
        // bytes of a pixel instead of assuming 16 pixels per row.
        px[y * (s->pitch / 4) + x] = SDL_MapRGBA(s->format, v, v, v, a);
      }
    SDL_Cursor* made = SDL_CreateColorCursor(s, 8, 8);
    SDL_FreeSurface(s);
    return made;  // one for the program's life; SDL frees it when video quits
  }();
  return cursor;
}

// These rows describe the branches of `mouse_controller` and have to change with them. Pages turn
// inside `scroll()`, which Pan mode reaches only with Ctrl, so its last row names both keys.
std::array<MouseHelpRow, 6> mouse_help(MouseMode mode) {
  if (mode == MouseMode::Select)
    return {{{"Select text", "Left-click and drag"},
             {"Scroll", "Scroll the scroll wheel"},
             {"Zoom", "Hold Ctrl and scroll the scroll wheel"},
             {"Pan", "Right-click and drag"},
             {"Rotate", "Hold Ctrl and right-click and drag"},
             {"Change pages", "Hold Alt and scroll the scroll wheel"}}};
  return {{{"Pan", "Left-click and drag"},
           {"Rotate", "Hold Ctrl and left-click and drag"},
           {"Zoom", "Scroll the scroll wheel"},
           {"Scroll", "Hold Ctrl and scroll the scroll wheel"},
           {"Select text", "Right-click and drag"},
           {"Change pages", "Hold Alt and Ctrl and scroll the scroll wheel"}}};
}

uint64_t page_flip_target(uint64_t shown, uint64_t page_count, float lines) {
  if (page_count == 0) return 0;
  // Any partial line counts as a whole one, so 0.3 turns one page. The small allowance absorbs
  // rounding in summed wheel steps: 2.0005 gives ceil(1.9995) = 2 pages, not 3.
  const double magnitude = std::ceil(std::max(double(std::abs(lines)) - 0.001, 0.0));
  // At most the page count: beyond it the result is the same, and the sum
  // below cannot overflow (NaN turns no page).
  const uint64_t k = std::isnan(magnitude) ? 0 : uint64_t(std::min(magnitude, double(page_count)));
  // A shown page past the end counts as the last one. Of 10 pages, page index 8 with -3 lines
  // gives min(11, 9) = 9, and index 2 with 3 lines gives 0.
  const uint64_t current = std::min(shown, page_count - 1);
  if (lines > 0) return k >= current ? 0 : current - k;  // away from the user: back
  return std::min(current + k, page_count - 1);
}

// The tree narrows down the candidates, then each link's own rectangle decides. Where links
// overlap, the first one the tree yields wins. The pointer refers into the document's tree, so it
// must not be kept once that page's links change.
const document::PageLink* link_at_point(const Document& doc, std::array<float, 2> p) {
  if (doc.current_page >= doc.links.size() || !doc.links[doc.current_page]) return nullptr;
  const document::PageLinkTree& tree = *doc.links[doc.current_page];
  namespace bgi = boost::geometry::index;
  const document::LinkPoint point(p[0], p[1]);
  // Rectangles hold their edges: a point on one is inside.
  for (auto it = tree.qbegin(bgi::intersects(point)); it != tree.qend(); ++it) {
    // The corners may come in either order, hence the min and max on each axis.
    const auto& r = it->rect;
    if (p[0] >= std::min(r[0], r[2]) && p[0] <= std::max(r[0], r[2]) && p[1] >= std::min(r[1], r[3]) &&
        p[1] <= std::max(r[1], r[3]))
      return &*it;
  }
  return nullptr;
}

std::optional<std::string> link_text(const document::PageLink& link) {
  if (link.kind == 1) return link.uri;
  // Page indices start at 0, so target page 4 reads "Page 5".
  if (link.kind == 0) return "Page " + std::to_string(link.target.page + 1);
  return std::nullopt;
}

void select_text_between(Document& doc, std::array<float, 2> a, std::array<float, 2> b) {
  doc.highlights_dirty = doc.rends_dirty = true;
  const uint64_t page = doc.current_page;
  const document::TextIndex* index = doc.page_text.index_of(page);
  if (index == nullptr) return;
  const document::LayerVisibility layers(doc.layers);
  const auto i = document::text::nearest_visible_box(*index, page, {a[0], a[1]}, layers);
  if (!i) return;
  const auto j = document::text::nearest_visible_box(*index, page, {b[0], b[1]}, layers);
  if (!j) return;
  // The lower box comes first whichever way the drag went, and the end is one past the higher:
  // boxes 9 and 5 give 5 and 10. The cast comes before the addition so that the sum is made in 64
  // bits.
  document::text::select_range(doc.page_text, doc.selection, page, std::min(*i, *j), uint64_t(std::max(*i, *j)) + 1,
                               layers);
}

void init_active_mouse_mode(kd::app::SystemContext& ctx) {
  const auto* s = ctx.get_resource<settings::AppSettings>();
  ctx.resource_mut<ActiveMouseMode>().selected = s ? s->default_mouse_mode : MouseMode::Select;
}

// `take` uses up the request, so one request flips the mode once. Only the selected mode changes;
// the Space override is worked out from it again when the controller next runs.
void cycle_mouse_mode(kd::app::SystemContext& ctx) {
  if (!ctx.resource_mut<u::Action<u::CycleMouseMode>>().take()) return;
  auto& mode = ctx.resource_mut<ActiveMouseMode>();
  mode.selected = mode.selected == MouseMode::Select ? MouseMode::Pan : MouseMode::Select;
}

void mouse_controller(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  static const keybindings::UiInputMask kNothingTaken{};
  const auto* stored_mask = world.get_resource<keybindings::UiInputMask>();
  const keybindings::UiInputMask& mask = stored_mask ? *stored_mask : kNothingTaken;
  const auto* keys = world.get_resource<Keys>();
  auto& feedback = ctx.resource_mut<MouseFeedback>();
  // Reset before the early exits, so a frame that stops at one of them leaves no old cursor or
  // tooltip in the resource.
  feedback = {};

  // 1. A held Space gives the other mode, unless the UI has Space.
  {
    settings::Keybinding space;
    space.button = settings::KeybindingButton::key(settings::ButtonKind::Space);
    auto& mode = ctx.resource_mut<ActiveMouseMode>();
    const bool held = !mask.is_masked(space) && keys != nullptr && keys->pressed(SDL_SCANCODE_SPACE);
    mode.override_mode = held ? std::optional<MouseMode>(mode.selected == MouseMode::Select ? MouseMode::Pan
                                                                                            : MouseMode::Select)
                              : std::nullopt;
  }

  // 2. The UI has the pointer (its panels, or what it captures this frame).
  const auto* capture = world.get_resource<kd::ui::UiInputCapture>();
  // This exit comes before the trackers are updated, so they keep their state, and a button still
  // held when the pointer comes back continues its old press.
  if (mask.pointer || (capture != nullptr && capture->pointer)) {
    show_feedback(world, feedback);
    return;
  }

  // 3. The cursor in the primary window, in logical pixels.
  const std::optional<kd::app::Entity> window = kd::window::primary_window(world);
  if (!window) return;
  const auto* w = world.get<kd::window::Window>(*window);
  if (w == nullptr || !w->cursor_position) return;
  const Vec c{w->cursor_position->first, w->cursor_position->second};
  // The right and bottom edges are outside: in a window 800 wide, 799.5 counts and 800 does not.
  // The negated form also rejects NaN.
  if (!(c.x >= 0 && c.y >= 0 && c.x < float(w->width) && c.y < float(w->height))) return;

  // 4. The world point under it.
  std::optional<CameraSnapshot> cam = document_camera(world);
  if (!cam) return;
  const camera::CameraView view{cam->transform, cam->projection, cam->viewport};
  const kd::render::Vec2 world_point = camera::window_to_world(view, {c.x, c.y});
  const Vec p{world_point.x, world_point.y};

  // 5. The two trackers.
  static const Buttons kNoButtons;
  const auto* stored_buttons = world.get_resource<Buttons>();
  const Buttons& buttons = stored_buttons ? *stored_buttons : kNoButtons;
  auto& state = ctx.local<MouseState>();
  // Both buttons are tracked in either mode, so switching modes in mid-drag gives the running drag
  // its new meaning without a new press.
  const TrackerStep left = update_tracker(state.left, buttons.pressed(MouseButton::Left), c, p);
  const TrackerStep right = update_tracker(state.right, buttons.pressed(MouseButton::Right), c, p);

  // 6. This frame's wheel, in lines.
  Vec wheel;
  for (const kd::window::MouseWheel* e : ctx.read_events<kd::window::MouseWheel>()) {
    const float unit = e->unit == kd::window::MouseScrollUnit::Pixel ? 0.01f : 1.0f;
    wheel.x += e->x * unit;
    wheel.y += e->y * unit;
  }

  // 7.-11. The gestures of the effective mode.
  static const settings::AppSettings kDefaults{};
  const auto* stored_settings = world.get_resource<settings::AppSettings>();
  Document& doc = ctx.resource_mut<Document>();
  Frame f(ctx, doc, stored_settings ? *stored_settings : kDefaults, keys, c, p, wheel);
  // The order of calls decides the cursor, because later ones overwrite it: first the mode's own
  // shape, then the hand over a link, then the shape of a running drag.
  if (ctx.resource<ActiveMouseMode>().effective() == MouseMode::Pan) {
    f.feedback.cursor = CursorIcon::grabbing;
    f.link_hover(state.left, buttons);
    f.link_menu(state.right, buttons);
    // Pressing the selecting button drops the old selection at once, so a plain click just clears
    // it. The drag then sets a new one, anchored where the press began.
    if (right.dragging)
      f.select_drag(state.right);
    else if (buttons.just_pressed(MouseButton::Right))
      clear_selection(doc);
    if (left.dragging) {
      if (f.ctrl()) {
        f.rotate(left.previous);
        if (f.has_wheel()) f.scroll();
      } else {
        f.pan(left.previous);
        if (f.has_wheel()) f.zoom();
      }
    } else if (f.has_wheel()) {
      // The wheel means the same with and without a drag: in this mode plain zooms and Ctrl
      // scrolls, in Select mode the reverse.
      f.ctrl() ? f.scroll() : f.zoom();
    }
  } else {
    f.text_hover();
    f.link_hover(state.left, buttons);
    f.link_menu(state.right, buttons);
    if (left.dragging)
      f.select_drag(state.left);
    else if (buttons.just_pressed(MouseButton::Left))
      clear_selection(doc);
    if (right.dragging) {
      f.feedback.cursor = CursorIcon::grabbing;
      if (f.ctrl()) {
        f.rotate(right.previous);
        if (f.has_wheel()) f.zoom();
      } else {
        f.pan(right.previous);
        if (f.has_wheel()) f.scroll();
      }
    } else if (f.has_wheel()) {
      f.ctrl() ? f.zoom() : f.scroll();
    }
  }
  feedback = f.feedback;
  show_feedback(world, feedback);
}

void MousePlugin::build(kd::app::App& app) {
  // The systems fetch these with `resource_mut` and do not check for them first, so an action
  // added to a gesture has to be registered here as well.
  app.init_resource<u::Action<u::CycleMouseMode>>();
  app.init_resource<ActiveMouseMode>();
  app.init_resource<MouseFeedback>();
  app.init_resource<u::Action<u::ScreenMoveCamera>>();
  app.init_resource<u::Action<u::ScreenRotateCamera>>();
  app.init_resource<u::Action<u::ScreenZoomCamera>>();
  app.init_resource<u::Action<u::FitLinkTarget>>();
  app.init_resource<u::Action<u::ShowCopyLinkContextMenu>>();
  app.add_systems(kd::app::Startup, KD_SYSTEM(init_active_mouse_mode));
  // On the main thread: it sets the cursor and the tooltip through the UI and SDL.
  app.add_systems(kd::app::Update,
                  KD_SYSTEM(mouse_controller).run_if(kd::app::resource_exists<Document>()).on_main_thread());
  app.add_systems(HandleActions, KD_SYSTEM(cycle_mouse_mode));
}

}  // namespace kd_core::plugins::telvo_app::mouse
