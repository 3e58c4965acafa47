// The mouse controller on a framework app with a document loaded by the real
// loader from a generated PDF: a primary window with a cursor, the document
// camera, and button, key and wheel input as the window layer records it.
// What it asks for (camera requests, page changes, selections, links, cursor)
// is checked frame by frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/channel.hpp"
#include "kd/app/core_plugins.hpp"
#include "kd/render/camera.hpp"
#include "kd/window/events.hpp"
#include "kd/window/input.hpp"
#include "kd/window/window.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/document_plugin.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/document/text/text_hit.hpp"
#include "plugins/telvo_app/camera/camera_math.hpp"
#include "plugins/telvo_app/camera/camera_plugin.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/location_history/location_history_plugin.hpp"
#include "plugins/telvo_app/mouse/mouse_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "support/telvo_schedules.hpp"
#include "utils/actions.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace doc = kd_core::plugins::document;
namespace mouse = kd_core::plugins::telvo_app::mouse;
namespace st = kd_core::plugins::telvo_app::settings;
namespace u = kd_core::utils;
namespace pc = kd_testing::content;
using kd::window::MouseButton;
using mouse::CursorIcon;
using mouse::MouseMode;

// The window, the camera target and the projection all take this size, which is what makes one
// world unit one pixel.
constexpr float kW = 1000, kH = 600;
// The camera shows world x -200..800, y -600..0 at one unit a pixel: window
// (x, y) is world (x - 200, -y), and a PDF point (x, y) of the 612 x 792 page is
// world (x, y - 792), so window (x + 200, 792 - y).
constexpr float kCamX = 300, kCamY = -300;

// Builds the three pages the tests point at. The first has three text lines, the middle one inside
// optional content so that hiding its layer hides it, an internal link whose target is page index
// 1, and a web link below that. "Other page" starts at the same place as "Hello World", so the
// same drag on either page shows whose text was picked.
std::string two_pages() {
  kd_testing::PdfWriter w;
  w.add_page({612,
              792,
              pc::text(72, 700, 24, "Hello World") + "/OC /OC1 BDC " + pc::text(72, 600, 24, "Secret") + "EMC\n" +
                  pc::text(72, 500, 24, "Last line"),
              {{300, 400, 400, 450, 1, "", ""}, {300, 300, 400, 350, std::nullopt, "https://example.org/a?b=1", ""}}});
  w.add_page({612, 792, pc::text(72, 700, 24, "Other page"), {}});
  w.add_page({612, 792, pc::text(72, 700, 24, "Third"), {}});
  return w.build();
}

/// Window position of a PDF point of a page.
struct Pos {
  float x, y;
};
// The y axis flips because PDF heights grow upwards and window heights downwards: at(350, 425) is
// window (550, 367). This holds for the fixed camera only; tests that move the camera use plain
// window positions.
Pos at(float pdf_x, float pdf_y) { return {pdf_x + 200, 792 - pdf_y}; }

// Owns the app and plays the part of the window layer. A test sets the cursor, presses buttons or
// queues wheel events, calls frame(), and then reads what was posted with take(). Under the fixed
// camera a posted request stays until it is taken, so leftovers have to be dropped between cases.
struct Rig {
  kd::app::App app;
  kd::app::Entity window;

  /// With `real_camera` the program's camera plugin spawns and moves the camera;
  /// otherwise a fixed camera stands in and requests are only posted.
  explicit Rig(bool real_camera = false) {
    app.add_plugins(kd::app::DefaultPlugins{});
    kd_test::add_telvo_schedules(app);
    app.insert_resource(st::AppSettings{});
    // No window layer feeds this app, so the input sets, the UI mask and the wheel event queue are
    // supplied by hand.
    app.init_resource<kd::window::ButtonInput<kd::window::KeyCode>>();
    app.init_resource<kd::window::ButtonInput<MouseButton>>();
    app.init_resource<kd_core::plugins::telvo_app::keybindings::UiInputMask>();
    app.add_event<kd::window::MouseWheel>();
    app.add_plugin(doc::DocumentPlugin{});
    app.add_plugin(mouse::MousePlugin{});
    kd::window::Window w;
    w.width = uint32_t(kW);
    w.height = uint32_t(kH);
    window = app.world().spawn(w, kd::window::PrimaryWindow{});
    if (real_camera) {
      app.add_plugin(kd_core::plugins::telvo_app::location_history::LocationHistoryPlugin{});
      app.add_plugin(kd_core::plugins::telvo_app::camera::CameraPlugin{});
      app.update();  // spawns it; no render world here, so its target and area are given by hand
      for (auto [e, cam, proj] : app.world().query<kd::render::Camera, kd::render::OrthographicProjection>()) {
        cam.write().computed_target = kd::render::RenderTargetInfo{{uint32_t(kW), uint32_t(kH)}, 1.0f};
        proj.write().update(kW, kH);
      }
      // The plugin's camera is the one to use, so no second one is spawned: under(), scale() and
      // angle() return on the first camera they find and could otherwise read the wrong one.
      return;
    }
    kd::render::Camera cam;
    cam.computed_target = kd::render::RenderTargetInfo{{uint32_t(kW), uint32_t(kH)}, 1.0f};
    kd::render::OrthographicProjection proj;
    proj.update(kW, kH);
    // The position is the centre of the view: 300 plus or minus half of 1000 gives x from -200 to
    // 800, and -300 plus or minus half of 600 gives y from -600 to 0.
    app.world().spawn(std::move(cam), proj, kd::render::Transform::from_xyz(kCamX, kCamY, 1),
                      kd_core::plugins::telvo_render::camera_effects::TelvoCameraEffects{});
  }

  // Needs a Document resource to exist; open() inserts the one the tests use.
  doc::Document& document() { return *app.world().get_resource_untracked<doc::Document>(); }

  // Loads the generated PDF and returns once both the pages and the text index are there. The
  // Document gets the receiving end of the channel before the loader is started with the sending
  // end, and both share one cookie. The ASSERT macros need a void function, and a failure ends
  // open() but not its caller.
  void open() {
    fz_document* d = kd_test::open_pdf(two_pages());
    ASSERT_NE(d, nullptr);
    auto [tx, rx] = kd::app::channel<doc::LoaderMessage>();
    auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
    app.world().insert_resource(doc::Document("generated.pdf", cookie, std::move(rx)));
    doc::spawn_loader(doc::LoaderInput{std::move(tx), kd_mupdf::share_document(d), {}, cookie, {}});
    // Each poll runs a frame, because the app's own systems take in the loader's messages. Loaded
    // alone is not enough to wait for: text selection needs the index, which is checked
    // separately.
    kd_test::wait_until(
        [&] { return document().load_state != doc::LoadState::Loading && document().page_text.document; },
        [&] { frame(); });
    ASSERT_EQ(document().load_state, doc::LoadState::Loaded);
    ASSERT_TRUE(document().page_text.document) << "the document's text index never arrived";
    frame();
  }

  void move_to(Pos p) { app.world().get_mut<kd::window::Window>(window)->cursor_position = {{p.x, p.y}}; }
  // An empty position means that the cursor is outside the window.
  void leave() { app.world().get_mut<kd::window::Window>(window)->cursor_position.reset(); }
  kd::window::ButtonInput<MouseButton>& buttons() {
    return app.world().resource_mut<kd::window::ButtonInput<MouseButton>>();
  }
  kd::window::ButtonInput<kd::window::KeyCode>& keys() {
    return app.world().resource_mut<kd::window::ButtonInput<kd::window::KeyCode>>();
  }
  // Queues an event instead of setting a state, so one call scrolls once. Unlike a button, it
  // needs no release, but if no system reads it, it can outlast the frame.
  void wheel(float x, float y, kd::window::MouseScrollUnit unit = kd::window::MouseScrollUnit::Line) {
    app.world().resource_mut<kd::app::Events<kd::window::MouseWheel>>().send({window, unit, x, y});
  }
  /// One frame; the per-frame input sets are emptied afterwards, as the window layer does.
  void frame() {
    app.update();
    // Emptied after the update, so a press made before frame() counts as new for that one frame.
    // The button itself stays held until release(), which is what lets a drag run over several
    // frames.
    buttons().clear();
    keys().clear();
  }
  template <class T>
  std::optional<T> take() {
    // Taking leaves nothing behind, so a second call finds no request. An action without data
    // answers with a bool, which becomes a default T here so that callers can treat both kinds as
    // an optional.
    auto v = app.world().resource_mut<u::Action<T>>().take();
    if constexpr (std::is_same_v<decltype(v), bool>)
      return v ? std::optional<T>(T{}) : std::nullopt;
    else
      return v;
  }
  // Keeps a request from one case from passing for the result of the next.
  void drop_requests() {
    take<u::ScreenMoveCamera>();
    take<u::ScreenZoomCamera>();
    take<u::ScreenRotateCamera>();
    take<u::FitLinkTarget>();
    take<u::ShowCopyLinkContextMenu>();
  }
  /// The world point under window position `q`, and the camera's angle.
  kd::render::Vec2 under(Pos q) {
    for (auto [e, cam, tf, proj] : app.world()
                                       .query<const kd::render::Camera, const kd::render::Transform,
                                              const kd::render::OrthographicProjection>()) {
      kd::render::Transform t = tf;
      kd::render::OrthographicProjection p = proj;
      const kd_core::plugins::telvo_app::camera::CameraView view{t, p, *cam.logical_viewport_rect()};
      return kd_core::plugins::telvo_app::camera::window_to_world(view, {q.x, q.y});
    }
    // Without a camera the result is NaN, which makes an EXPECT_NEAR fail where a zero might
    // happen to match.
    return {NAN, NAN};
  }
  float scale() {
    // The camera is in the query only to pick the right entity; the cast to void marks it as used
    // on purpose.
    for (auto [e, proj, cam] : app.world().query<const kd::render::OrthographicProjection, const kd::render::Camera>())
      return (void)cam, proj.scale;
    return NAN;
  }
  float angle() {
    for (auto [e, tf, cam] : app.world().query<const kd::render::Transform, const kd::render::Camera>())
      return (void)cam, kd_core::plugins::telvo_app::camera::camera_angle(tf.rotation);
    return NAN;
  }
  const mouse::MouseFeedback& feedback() { return app.world().resource<mouse::MouseFeedback>(); }
  // Changes the selected mode only; a held Space can still make effective() the other one.
  void set_mode(MouseMode m) { app.world().resource_mut<mouse::ActiveMouseMode>().selected = m; }
  /// Presses `button` at `from`, moves through `path`, releases at the last point.
  void drag(MouseButton button, Pos from, const std::vector<Pos>& path) {
    // The press gets a frame of its own before any movement, and each point of the path gets one
    // more. How the path is cut into points therefore matters to anything that adds up movement by
    // frame. An empty path is a click in place.
    move_to(from);
    buttons().press(button);
    frame();
    for (Pos p : path) {
      move_to(p);
      frame();
    }
    // The last point has already had its frame, so the release frame brings no further movement.
    buttons().release(button);
    frame();
  }
};

// All tests of the suite share one loaded Rig. SetUp puts back the mode, page, selection, layers,
// UI mask and requests, but it does not release buttons or keys, so a test has to let go of what
// it pressed.
class MouseController : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig();
    rig_->open();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    Rig& r = *rig_;
    r.set_mode(MouseMode::Select);
    r.document().current_page = 0;
    r.document().requested_page.reset();
    r.document().selection.reset();
    for (auto& [key, layer] : r.document().layers) layer.visible = true;
    r.app.world().resource_mut<kd_core::plugins::telvo_app::keybindings::UiInputMask>() = {};
    // Window (5, 5) is PDF point (-195, 787), left of the page and so away from its text and
    // links. The requests are dropped last because the frame itself may post some.
    r.move_to({5, 5});
    r.frame();
    r.drop_requests();
  }
  static Rig* rig_;
};
Rig* MouseController::rig_ = nullptr;

// The threshold is on the length of the path, not on the distance between press and release: one
// pixel out and one back ends on the same spot but adds up to 2 and is a drag. The request is
// looked for after the release frame, when the whole path is known.
TEST_F(MouseController, AClickShorterThanTheDragThresholdFollowsALink) {
  Rig& r = *rig_;
  // This is the middle of a link 100 by 50 points in size, so the small moves below stay on it.
  // When a case does not follow the link, leaving it cannot be the reason.
  const Pos link = at(350, 425);  // the internal link to page 2
  struct Case {
    const char* name;
    std::vector<Pos> path;  // from the link, then back onto it at release
    bool follows;
  } cases[] = {
      {"a click in place", {}, true},
      {"1.9 pixels of travel", {{link.x + 1.9f, link.y}}, true},
      {"2 pixels of travel is a drag", {{link.x + 2.0f, link.y}}, false},
      {"one pixel out and back is 2 pixels of path", {{link.x + 1, link.y}, {link.x, link.y}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.drag(MouseButton::Left, link, c.path);
    const auto fit = r.take<u::FitLinkTarget>();
    EXPECT_EQ(fit.has_value(), c.follows);
    if (fit) {
      // Pages are counted from zero here, so 1 is the page that the tooltip calls "Page 2".
      EXPECT_EQ(fit->page, 1u);
    }
    r.drop_requests();
  }
}

// An internal link shows its page counted from one, while a web link shows its address unchanged.
// The right click has to offer that same address as the text to copy.
TEST_F(MouseController, LinksShowTheirTargetAndOfferTheirTextOnARightClick) {
  Rig& r = *rig_;
  r.move_to(at(350, 425));
  r.frame();
  EXPECT_EQ(r.feedback().tooltip, "Page 2");
  EXPECT_EQ(r.feedback().cursor, CursorIcon::pointing_hand);
  r.move_to(at(350, 325));
  r.frame();
  EXPECT_EQ(r.feedback().tooltip, "https://example.org/a?b=1");
  r.buttons().press(MouseButton::Right);
  r.frame();
  r.buttons().release(MouseButton::Right);
  r.frame();
  const auto menu = r.take<u::ShowCopyLinkContextMenu>();
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->text, "https://example.org/a?b=1");
  EXPECT_FALSE(r.take<u::FitLinkTarget>().has_value()) << "a right click follows nothing";
  // Off the links: no tooltip; on another page the first page's links are not there.
  r.move_to(at(500, 425));
  r.frame();
  EXPECT_FALSE(r.feedback().tooltip.has_value());
  r.document().current_page = 1;
  r.move_to(at(350, 425));
  r.frame();
  EXPECT_FALSE(r.feedback().tooltip.has_value());
}

// Each case runs a press, a step of one pixel and then a long move. Travel below the threshold is
// dropped for good and not caught up later: going from 500 over 501 to 601 yields a delta of 100,
// not 101.
TEST_F(MouseController, DragsPanOnlyByThisFramesMovementAndRotateWithCtrl) {
  Rig& r = *rig_;
  struct Case {
    const char* name;
    MouseMode mode;
    MouseButton button;
    bool ctrl;
    bool alt;
  } cases[] = {
      {"Select mode, right drag pans", MouseMode::Select, MouseButton::Right, false, false},
      {"Pan mode, left drag pans", MouseMode::Pan, MouseButton::Left, false, false},
      {"Alt pans with the alternate factor", MouseMode::Pan, MouseButton::Left, false, true},
      {"Select mode, Ctrl + right drag rotates", MouseMode::Select, MouseButton::Right, true, false},
      {"Pan mode, Ctrl + left drag rotates", MouseMode::Pan, MouseButton::Left, true, false},
  };
  // Read from the settings, so the expected delta follows the default if that changes.
  const float alternate = r.app.world().resource<st::AppSettings>().mouse_pan_factor_alternate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.set_mode(c.mode);
    // Left Ctrl and right Alt are used here, and the wheel test adds right Ctrl and left Alt, so
    // both keys of each modifier are covered.
    if (c.ctrl) r.keys().press(SDL_SCANCODE_LCTRL);
    if (c.alt) r.keys().press(SDL_SCANCODE_RALT);
    r.move_to({500, 300});
    r.buttons().press(c.button);
    r.frame();
    EXPECT_FALSE(r.take<u::ScreenMoveCamera>().has_value()) << "the first frame of a press never drags";
    r.move_to({501, 300});  // below the threshold: never applied
    r.frame();
    EXPECT_FALSE(r.take<u::ScreenMoveCamera>().has_value());
    EXPECT_FALSE(r.take<u::ScreenRotateCamera>().has_value());
    r.move_to({601, 280});
    r.frame();
    if (c.ctrl) {
      const auto turn = r.take<u::ScreenRotateCamera>();
      ASSERT_TRUE(turn.has_value());
      // A rotation carries the last two window positions and no angle. The start is 501, where the
      // cursor was one frame earlier, and not 500, where the button went down.
      EXPECT_EQ(turn->from, (u::Vec2f{501, 300}));
      EXPECT_EQ(turn->to, (u::Vec2f{601, 280}));
      EXPECT_FALSE(r.take<u::ScreenMoveCamera>().has_value());
    } else {
      const auto move = r.take<u::ScreenMoveCamera>();
      ASSERT_TRUE(move.has_value());
      const float f = c.alt ? alternate : 1.0f;
      // The delta is in window pixels with y growing downwards, so moving up from 300 to 280 gives
      // -20 before the factor.
      EXPECT_EQ(move->delta, (u::Vec2f{100 * f, -20 * f}));
    }
    EXPECT_EQ(r.feedback().cursor, CursorIcon::grabbing);
    EXPECT_FALSE(r.document().selection.has_value()) << "a pan drag selected text";
    r.buttons().release(c.button);
    r.keys().release(SDL_SCANCODE_LCTRL);
    r.keys().release(SDL_SCANCODE_RALT);
    r.frame();
    r.drop_requests();
  }
}

// A line counts as 100 pixels in both directions: one line scrolls by 100, and 120 pixels zoom
// like 1.2 lines. The zoom factor is 1.1 to the power of the lines, with both axes added, so one
// line on each gives 1.1^2 = 1.21. Ctrl swaps scrolling and zooming between the modes, and turning
// pages takes Alt in Select mode but Ctrl and Alt in Pan mode.
TEST_F(MouseController, TheWheelScrollsZoomsAndFlipsPagesByModeAndModifiers) {
  Rig& r = *rig_;
  using kd::window::MouseScrollUnit;
  struct Case {
    const char* name;
    MouseMode mode;
    std::vector<SDL_Scancode> held;
    float x, y;
    MouseScrollUnit unit;
    // An empty move or zoom is a claim too: no such request may have been posted.
    std::optional<u::Vec2f> move;
    std::optional<float> zoom;
    std::optional<uint64_t> page;  // from page 1 of 3; none: the page stays
  } cases[] = {
      {"Select: a line away scrolls 100 px",
       MouseMode::Select,
       {},
       0,
       1,
       MouseScrollUnit::Line,
       u::Vec2f{0, 100},
       {},
       {}},
      {"Select: sideways", MouseMode::Select, {}, -2, 0, MouseScrollUnit::Line, u::Vec2f{-200, 0}, {}, {}},
      {"Shift swaps the axes",
       MouseMode::Select,
       {SDL_SCANCODE_LSHIFT},
       0,
       1,
       MouseScrollUnit::Line,
       u::Vec2f{100, 0},
       {},
       {}},
      {"Select + Ctrl zooms about the cursor",
       MouseMode::Select,
       {SDL_SCANCODE_RCTRL},
       0,
       1,
       MouseScrollUnit::Line,
       {},
       std::pow(1.1f, 1.0f),
       {}},
      {"Pan: 120 pixels zoom by 1.1^1.2",
       MouseMode::Pan,
       {},
       0,
       120,
       MouseScrollUnit::Pixel,
       {},
       std::pow(1.1f, 1.2f),
       {}},
      {"Pan: both axes zoom", MouseMode::Pan, {}, 1, 1, MouseScrollUnit::Line, {}, std::pow(1.1f, 2.0f), {}},
      {"Pan + Alt zooms with the alternate factor",
       MouseMode::Pan,
       {SDL_SCANCODE_LALT},
       0,
       1,
       MouseScrollUnit::Line,
       {},
       std::pow(1.1f, 7.27f),
       {}},
      {"Pan + Ctrl scrolls",
       MouseMode::Pan,
       {SDL_SCANCODE_LCTRL},
       0,
       -1,
       MouseScrollUnit::Line,
       u::Vec2f{0, -100},
       {},
       {}},
      {"Select + Alt: away goes back", MouseMode::Select, {SDL_SCANCODE_LALT}, 0, 1, MouseScrollUnit::Line, {}, {}, 0},
      {"Select + Alt: towards goes on",
       MouseMode::Select,
       {SDL_SCANCODE_LALT},
       0,
       -1,
       MouseScrollUnit::Line,
       {},
       {},
       2},
      {"Pan + Ctrl + Alt flips",
       MouseMode::Pan,
       {SDL_SCANCODE_LALT, SDL_SCANCODE_LCTRL},
       0,
       -5,
       MouseScrollUnit::Line,
       {},
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.set_mode(c.mode);
    // Starting on the middle page leaves room to flip either way. A flip left pending by the case
    // before would spoil this one, so it is cleared as well.
    r.document().current_page = 1;
    r.document().requested_page.reset();
    for (SDL_Scancode k : c.held) r.keys().press(k);
    r.move_to({400, 250});
    r.wheel(c.x, c.y, c.unit);
    r.frame();
    const auto move = r.take<u::ScreenMoveCamera>();
    const auto zoom = r.take<u::ScreenZoomCamera>();
    // This has to be an ASSERT: it guarantees that the expected value exists before it is
    // dereferenced below.
    ASSERT_EQ(move.has_value(), c.move.has_value());
    if (move) {
      EXPECT_EQ(move->delta, *c.move);
    }
    ASSERT_EQ(zoom.has_value(), c.zoom.has_value());
    if (zoom) {
      EXPECT_NEAR(zoom->factor, *c.zoom, 1e-5f);
      // The zoom request carries the cursor position, the point that should stay in place while
      // zooming.
      EXPECT_EQ(zoom->position, (u::Vec2f{400, 250}));
    }
    // The page-asset update of the same frame has taken the request already.
    EXPECT_EQ(r.document().current_page, c.page.value_or(1));
    for (SDL_Scancode k : c.held) r.keys().release(k);
  }
  r.document().current_page = 0;
}

// Away from the user (positive) goes back and towards goes on. A started line counts as a whole
// page, apart from a small tolerance: -1.0005 still turns one page, but -1.002 turns two, and
// 0.0005 alone turns none. Huge sums stop at the first or last page, and NaN leaves the page as it
// is.
TEST(PageFlips, WheelSumsTurnWholePagesAndStayInTheDocument) {
  struct Case {
    // Both shown and want count from zero, so the highest page that can be wanted is count - 1.
    // The last row sits right at the top of the integer range, where adding before limiting would
    // wrap round to a low page.
    uint64_t shown, count;
    float lines;
    uint64_t want;
  } cases[] = {
      {5, 10, 1.0f, 4},
      {5, 10, -1.0f, 6},
      {5, 10, -1.0005f, 6},
      {5, 10, -1.002f, 7},
      {5, 10, 0.0005f, 5},
      {5, 10, -0.0005f, 5},
      {0, 10, 3.0f, 0},
      {8, 10, -5.0f, 9},
      {5, 10, -1e30f, 9},
      {5, 10, 1e30f, 0},
      {5, 10, NAN, 5},
      {0, 1, -1.0f, 0},
      {UINT64_MAX - 1, UINT64_MAX, -3e38f, UINT64_MAX - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mouse::page_flip_target(c.shown, c.count, c.lines), c.want)
        << c.shown << " of " << c.count << ", " << c.lines << " lines";
  // An empty document has no last page, and count - 1 would wrap round to a huge number; the
  // answer must be 0.
  EXPECT_EQ(mouse::page_flip_target(0, 0, -1.0f), 0u);
}

// The ends of a drag need not lie on text: each goes to the nearest visible word, and the words
// between them are joined in reading order with single spaces. Hidden layers and other pages
// contribute nothing.
TEST_F(MouseController, ADragSelectsTheShownPagesVisibleTextBetweenItsEnds) {
  Rig& r = *rig_;
  // The layer's key is looked up by name, with 0 standing for not found.
  uint64_t layer_a = 0;
  for (auto& [key, layer] : r.document().layers)
    if (layer.name == "Layer A") layer_a = key;
  ASSERT_NE(layer_a, 0u) << "the layer of the fixture";
  // In the case that ends on hidden text, height 625 is 75 points from the baseline of "Hello
  // World" at 700 but 125 from that of "Last line" at 500. With "Secret" hidden, the end therefore
  // goes to the first line.
  struct Case {
    const char* name;
    MouseMode mode;
    MouseButton button;
    uint64_t page;
    bool hide_layer;
    Pos from, to;
    std::string text;
  } cases[] = {
      {"across Hello World", MouseMode::Select, MouseButton::Left, 0, false, at(70, 708), at(210, 706), "Hello World"},
      {"from blank space to the nearest words", MouseMode::Select, MouseButton::Left, 0, false, at(40, 690),
       at(400, 712), "Hello World"},
      {"one word, right button in Pan mode", MouseMode::Pan, MouseButton::Right, 0, false, at(140, 708), at(230, 708),
       "World"},
      {"down three lines", MouseMode::Select, MouseButton::Left, 0, false, at(72, 708), at(160, 505),
       "Hello World Secret Last line"},
      {"a hidden line is left out", MouseMode::Select, MouseButton::Left, 0, true, at(72, 708), at(160, 505),
       "Hello World Last line"},
      {"an end on hidden text takes the nearest visible word", MouseMode::Select, MouseButton::Left, 0, true,
       at(72, 708), at(190, 625), "Hello World"},
      {"the same place on the next page picks that page's text", MouseMode::Select, MouseButton::Left, 1, false,
       at(70, 708), at(210, 706), "Other page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.set_mode(c.mode);
    r.document().current_page = c.page;
    r.document().layers[layer_a].visible = !c.hide_layer;
    r.document().highlights_dirty = false;
    // The first step of 3 pixels is over the 2-pixel threshold, so the drag is already under way,
    // close to its start, when the cursor jumps to the end.
    r.drag(c.button, c.from, {{c.from.x + 3, c.from.y}, c.to});
    ASSERT_TRUE(r.document().selection.has_value());
    EXPECT_EQ(r.document().selection->text, c.text);
    EXPECT_EQ(r.document().selection->page, c.page);
    r.drop_requests();
  }
  // A press without a drag clears it.
  r.set_mode(MouseMode::Select);
  r.move_to(at(500, 400));
  r.buttons().press(MouseButton::Left);
  r.frame();
  EXPECT_FALSE(r.document().selection.has_value());
  r.buttons().release(MouseButton::Left);
  r.frame();
}

// Space does not change the selected mode; effective() gives the opposite of it while the key is
// held. With Pan selected and Space down the result is Select, and letting go brings back Pan.
TEST_F(MouseController, SpaceGivesTheOtherModeWhileHeldUnlessTheUiHasIt) {
  Rig& r = *rig_;
  auto& mode = r.app.world().resource_mut<mouse::ActiveMouseMode>();
  mode.selected = MouseMode::Select;
  r.move_to({400, 250});
  r.keys().press(SDL_SCANCODE_SPACE);
  r.frame();
  EXPECT_EQ(r.app.world().resource<mouse::ActiveMouseMode>().effective(), MouseMode::Pan);
  EXPECT_EQ(r.feedback().cursor, CursorIcon::grabbing);
  // Cycling while Space is held flips the selected mode, and the override follows.
  r.app.world().resource_mut<u::Action<u::CycleMouseMode>>().set();
  // A second frame lets the new selection reach the override, whichever of the two is updated
  // first.
  r.frame();
  r.frame();
  EXPECT_EQ(r.app.world().resource<mouse::ActiveMouseMode>().selected, MouseMode::Pan);
  EXPECT_EQ(r.app.world().resource<mouse::ActiveMouseMode>().effective(), MouseMode::Select);
  r.keys().release(SDL_SCANCODE_SPACE);
  r.frame();
  EXPECT_EQ(r.app.world().resource<mouse::ActiveMouseMode>().effective(), MouseMode::Pan);
  // The UI took Space: holding it changes nothing.
  auto& mask = r.app.world().resource_mut<kd_core::plugins::telvo_app::keybindings::UiInputMask>();
  // The key is pressed only after the UI has claimed the input, so no override may start and
  // effective() stays at the selected Pan. The mask outlives this test and is reset by the next
  // SetUp.
  mask.state = kd_core::plugins::telvo_app::keybindings::UiInputMask::State::Everything;
  r.keys().press(SDL_SCANCODE_SPACE);
  r.frame();
  EXPECT_EQ(r.app.world().resource<mouse::ActiveMouseMode>().effective(), MouseMode::Pan);
  r.keys().release(SDL_SCANCODE_SPACE);
  r.frame();
}

// The pointer mask pauses a drag without ending it. Movement made over the UI is not posted at
// that time, but it is not lost either.
TEST_F(MouseController, WithThePointerOverTheUiNothingReactsAndTheDragWaits) {
  Rig& r = *rig_;
  r.set_mode(MouseMode::Select);
  r.move_to({500, 300});
  r.buttons().press(MouseButton::Right);
  r.frame();
  r.app.world().resource_mut<kd_core::plugins::telvo_app::keybindings::UiInputMask>().pointer = true;
  r.move_to({600, 300});
  r.frame();
  EXPECT_FALSE(r.take<u::ScreenMoveCamera>().has_value());
  EXPECT_EQ(r.feedback().cursor, CursorIcon::none);
  r.app.world().resource_mut<kd_core::plugins::telvo_app::keybindings::UiInputMask>().pointer = false;
  r.frame();
  // The tracker kept its press: this frame moves it from where it was last seen.
  const auto move = r.take<u::ScreenMoveCamera>();
  ASSERT_TRUE(move.has_value());
  // The cursor stood still in this frame; the 100 pixels are those covered under the UI, from 500
  // to 600. This first movement crosses the threshold in one go, so all of it counts.
  EXPECT_EQ(move->delta, (u::Vec2f{100, 0}));
  r.buttons().release(MouseButton::Right);
  r.frame();
  // Outside the window nothing happens either.
  r.leave();
  r.wheel(0, 1);
  r.frame();
  EXPECT_FALSE(r.take<u::ScreenMoveCamera>().has_value());
  // A wheel event still waiting here could scroll in the next test, once its SetUp has put the
  // cursor back inside the window.
  r.frame();
  r.frame();  // the unread wheel event expires
  r.drop_requests();
}

// A link decides the cursor in both modes, ahead of the text under it in Select mode and of the
// grabbing hand in Pan mode. Pan mode shows that hand even before a button is pressed.
TEST_F(MouseController, TheCursorSaysWhatAPressWouldDo) {
  Rig& r = *rig_;
  struct Case {
    const char* name;
    MouseMode mode;
    // Text positions lie 8 points above the baseline, within the letters: 708 for the line at 700.
    Pos where;
    CursorIcon want;
  } cases[] = {
      {"Select mode over text", MouseMode::Select, at(100, 708), CursorIcon::text},
      {"Select mode over blank page", MouseMode::Select, at(500, 400), CursorIcon::none},
      {"Select mode over a link", MouseMode::Select, at(350, 425), CursorIcon::pointing_hand},
      {"Pan mode over text", MouseMode::Pan, at(100, 708), CursorIcon::grabbing},
      {"Pan mode over a link", MouseMode::Pan, at(350, 425), CursorIcon::pointing_hand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.set_mode(c.mode);
    r.move_to(c.where);
    r.frame();
    EXPECT_EQ(r.feedback().cursor, c.want);
  }
  // Hidden text shows no text cursor.
  for (auto& [key, layer] : r.document().layers) layer.visible = false;
  r.set_mode(MouseMode::Select);
  // This is on "Secret", the one line that belongs to a layer; text outside the layers would still
  // give a text cursor.
  r.move_to(at(100, 608));
  r.frame();
  EXPECT_EQ(r.feedback().cursor, CursorIcon::none);
}

// The modifiers in the last descriptions checked are those that turn pages in the wheel test, so
// the help and the behaviour have to change together.
TEST(MouseHelp, TheTablesOfTheTwoModes) {
  EXPECT_EQ(mouse::mouse_help(MouseMode::Select)[0].name, "Select text");
  EXPECT_EQ(mouse::mouse_help(MouseMode::Select)[5].description, "Hold Alt and scroll the scroll wheel");
  EXPECT_EQ(mouse::mouse_help(MouseMode::Pan)[0].description, "Left-click and drag");
  EXPECT_EQ(mouse::mouse_help(MouseMode::Pan)[5].description, "Hold Alt and Ctrl and scroll the scroll wheel");
}

// The result is the square of the distance: 3 to the right gives 9, and 3 across with 4 up gives
// 25. For the point left of the slant, the nearest side runs from (0, 0) to (3, 12) with squared
// length 9 + 144 = 153, and the cross product with (0, 12) is 36, so the result is 36 * 36 / 153,
// about 8.47.
TEST(BoxDistance, InsideIsZeroAndOutsideGrowsWithDistance) {
  using doc::ClusterBox;
  using doc::TextVec;
  const ClusterBox upright{{0, 0}, {10, 0}, {0, 12}};
  const ClusterBox slanted{{0, 0}, {10, 0}, {3, 12}};
  // One side runs to negative x, which reverses the turning direction of the corners. An inside
  // test that relied on one direction would call the middle of this box outside.
  const ClusterBox mirrored{{0, 0}, {-10, 0}, {0, 12}};
  // With no height the box has no area, so a test that divides by the area would fail here; the
  // distance to the remaining line still counts.
  const ClusterBox flat{{0, 0}, {10, 0}, {0, 0}};
  struct Case {
    const char* name;
    ClusterBox box;
    TextVec p;
    float want;
  } cases[] = {
      {"inside", upright, {5, 6}, 0},
      {"on the border", upright, {10, 12}, 0},
      {"right of it", upright, {13, 6}, 9},
      {"off a corner", upright, {13, 16}, 25},
      {"below", upright, {5, -2}, 4},
      {"inside the slant", slanted, {12, 11}, 0},
      {"left of the slant", slanted, {0, 12}, 1296.0f / 153.0f},
      {"inside a mirrored box", mirrored, {-5, 6}, 0},
      {"beside a mirrored box", mirrored, {3, 6}, 9},
      {"on a flat box", flat, {5, 0}, 0},
      {"above a flat box", flat, {5, 2}, 4},
  };
  for (const Case& c : cases) EXPECT_NEAR(doc::text::box_distance(c.box, c.p), c.want, 1e-4f) << c.name;
}

// With the program's camera: what the requests do to the view.
TEST(MouseAndCamera, PanFollowsTheCursorZoomKeepsThePointAndAQuarterCircleTurnsBy90Degrees) {
  // Uses a Rig of its own because the camera plugin acts on the requests. The test therefore looks
  // at where page points end up and does not call take().
  Rig rig(true);
  rig.open();
  rig.frame();
  struct Pan {
    const char* name;
    // Upright, a pan that ignored the camera's rotation would pass as well. The quarter turn
    // exposes it, because a sideways drag then has to move the camera along the other world axis.
    float rotation;  // set first, radians
  } pans[] = {{"upright", 0.0f}, {"turned a quarter", 1.5707964f}};
  for (const Pan& c : pans) {
    SCOPED_TRACE(c.name);
    rig.app.world().resource_mut<u::Action<u::SetCameraRotation>>().set({c.rotation});
    rig.frame();
    // A right drag in Select mode; the first pixel stays below the threshold and is not applied.
    rig.move_to({500, 300});
    rig.buttons().press(MouseButton::Right);
    rig.frame();
    rig.move_to({501, 300});
    rig.frame();
    // Measured at 501 and not at the press position, since the pixel before it is never applied
    // and would show up as an error of one pixel.
    const kd::render::Vec2 grabbed = rig.under({501, 300});
    // A detour by way of height 340 and back makes the pan work in both axes, and both steps have
    // to add up exactly.
    rig.move_to({551, 340});
    rig.frame();
    rig.move_to({601, 300});
    rig.frame();
    const kd::render::Vec2 now = rig.under({601, 300});
    rig.buttons().release(MouseButton::Right);
    rig.frame();
    EXPECT_NEAR(now.x, grabbed.x, 1e-3f) << "the page point stays under the cursor";
    EXPECT_NEAR(now.y, grabbed.y, 1e-3f);
  }
  // One wheel step off-centre in Pan mode keeps the page point under the cursor.
  rig.set_mode(MouseMode::Pan);
  // Well away from the view's centre at (500, 300); at the centre, a zoom that ignored the cursor
  // would pass too.
  rig.move_to({800, 150});
  rig.frame();
  const kd::render::Vec2 before = rig.under({800, 150});
  const float scale_before = rig.scale();
  rig.wheel(0, 1);
  rig.frame();
  const kd::render::Vec2 after = rig.under({800, 150});
  // A smaller scale shows less of the world, so zooming in divides it. The tolerance grows with
  // the scale because the plugin picks the starting value.
  EXPECT_NEAR(rig.scale(), scale_before / 1.1f, 1e-5f * scale_before) << "one line zooms in by 1.1";
  EXPECT_NEAR(after.x, before.x, 1e-3f);
  EXPECT_NEAR(after.y, before.y, 1e-3f);
  rig.set_mode(MouseMode::Select);

  // Ctrl + right drag along a quarter circle about the view's centre, from its right to its top.
  rig.app.world().resource_mut<u::Action<u::SetCameraRotation>>().set({0.0f});
  rig.frame();
  rig.keys().press(SDL_SCANCODE_LCTRL);
  std::vector<Pos> arc;
  // Eighteen steps of 5 degrees, with the start at 0 degrees passed to drag() as the press
  // position. At a radius of 100 each step is about 8.7 pixels long, over the drag threshold, so
  // no part of the turn is dropped.
  for (int deg = 5; deg <= 90; deg += 5) {
    const float r = float(deg) * 3.14159265f / 180.0f;
    // The sine is subtracted because window y grows downwards: at 90 degrees the point is (500,
    // 200), above the centre.
    arc.push_back({500 + 100 * std::cos(r), 300 - 100 * std::sin(r)});
  }
  rig.drag(MouseButton::Right, {600, 300}, arc);
  const float turned = rig.angle();
  // Cosine and sine are compared instead of the angle, so -90 and 270 degrees are equally right.
  EXPECT_NEAR(std::cos(turned), 0.0f, 2e-3f) << turned;
  EXPECT_NEAR(std::sin(turned), -1.0f, 2e-3f) << "a quarter circle anticlockwise on screen is -90 degrees: " << turned;
  // A drag straight through the centre leaves the camera finite.
  rig.move_to({600, 300});
  rig.buttons().press(MouseButton::Right);
  rig.frame();
  // The point at 500 is exactly the view's centre, where the direction from the centre has no
  // length and so no angle, and the next step comes out on the opposite side. A NaN produced there
  // would stay in the camera's rotation.
  for (float x : {550.0f, 500.0f, 450.0f, 400.0f}) {
    rig.move_to({x, 300});
    rig.frame();
  }
  rig.buttons().release(MouseButton::Right);
  rig.keys().release(SDL_SCANCODE_LCTRL);
  rig.frame();
  EXPECT_TRUE(std::isfinite(rig.angle()));
  // Checks the full mapping from window to world as well, since it depends on the camera's
  // position and scale and not just on its angle.
  EXPECT_TRUE(std::isfinite(rig.under({500, 300}).x));
}

}  // namespace
