// The toolbar over a loaded document, driven through the toolkit's pointer
// and keys: every button found by its hover text, clicked once, and checked
// for the request it makes; the chords in the hover texts follow the
// settings; typed values in the number fields become clamped requests.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "kd/app/global_task_pools.hpp"
#include "kd/render/camera.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/loaded_document.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/telvo_app/mouse/mouse_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_app/ui/toolbar/toolbar.hpp"
#include "ui/ui_shell_fixture.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

namespace u = kd_core::utils;
namespace pc = kd_testing::content;
using document::Document;
using telvo_render::camera_effects::TelvoCameraEffects;

// Each test starts from this state: twelve pages, so zero-based page numbers 0 to 11, and a camera
// of 1280 by 768. The helpers fetch resources again at each call instead of keeping references
// between frames.
class Toolbar : public UiShellWithPools {
 protected:
  void SetUp() override {
    UiShell::SetUp();
    // The Pan Mode row reads this resource back to see whether its click changed the selected
    // mode.
    app_.insert_resource(mouse::ActiveMouseMode{});
    kd::render::Camera cam;
    // The target size is set by hand because the UI draws nothing and takes no request while the
    // camera has no size; without it the scan would find no buttons.
    cam.computed_target = kd::render::RenderTargetInfo{{1280, 768}, 1.0f};
    kd::render::OrthographicProjection projection;
    projection.update(1280, 768);
    // The effects component has to be part of this entity: effects() dereferences the pointer it
    // gets for it without a null test.
    camera_ = app_.world().spawn(std::move(cam), projection, kd::render::Transform::from_xyz(0, 0, 1),
                                 TelvoCameraEffects{});
    kd_testing::PdfWriter w;
    for (int i = 0; i < 12; ++i) w.add_page({300, 400, pc::text(20, 350, 12, "page"), {}});
    kd_test::load_document(app_.world(), w.build(), "twelve.pdf");
    // Hover texts show after a rest; long frames make it a frame's.
    app_.world().resource_mut<FrameStep>().seconds = 0.5f;
    frames(2);
  }
  Document& doc() { return app_.world().resource_mut<Document>(); }
  TelvoCameraEffects& effects() { return *app_.world().get_mut<TelvoCameraEffects>(camera_); }

  // The hover text at each point along the toolbar's row, keyed by the text.
  std::map<std::string, ImVec2> scan_row() {
    // Sampling runs from x = 3 to 998 in steps of 5, at half the toolbar's height. The first point
    // that shows a text is kept, so a later click lands near the left edge of that button, and a
    // widget narrower than 5 points could be stepped over.
    std::map<std::string, ImVec2> found;
    const float y = state().toolbar_height * 0.5f;
    for (float x = 3.0f; x < 1000.0f; x += 5.0f) {
      pointer({x, y});
      frames(1);
      const std::string& text = state().toolbar_hover;
      if (!text.empty() && !found.contains(text)) found[text] = {x, y};
    }
    // Moves the pointer off the row, so that no hover text is left over from the last sample.
    pointer({640, 600});
    return found;
  }

  // Ctrl+click on a number field starts typing into it.
  void start_typing(ImVec2 at) {
    // The modifier is set for the whole click and dropped before the extra frame, so the
    // characters that follow are not typed with Ctrl down.
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    click(at);
    io.KeyCtrl = false;
    frames(1);
  }
  // Taking a request also removes it. Cases that share one document call this first, so that a
  // request left by one case cannot be counted for the next.
  void clear_requests() {
    doc().requested_page.reset();
    action<u::SavePageLocationInHistory>().take();
    action<u::SetCameraZoom>().take();
    action<u::SetCameraRotation>().take();
  }

  kd::app::Entity camera_;
};

TEST_F(Toolbar, EachButtonShowsItsChordsAndMakesItsRequestOncePerClick) {
  // A page with neighbours on both sides: Previous must ask for 4 and Next for 6, with no clamping
  // at either end.
  doc().current_page = 5;
  auto flag = [this]<class T>(std::type_identity<T>) {
    // The operands run left to right: the first take must find the request and the second must
    // find nothing left. The type_identity argument is there to let the lambda deduce T.
    return std::function<bool()>([this] { return action<T>().take() && !action<T>().take(); });
  };
  struct Row {
    std::string hover;
    std::function<bool()> made;
  };
  // Rows are clicked in this order at places from a single scan, and what a click switches on
  // stays on. A new row must therefore not leave anything lying over the toolbar for the rows
  // after it.
  const std::vector<Row> rows = {
      {"Outline Ctrl+T", [this] { return state().outline.show; }},
      {"Layers Ctrl+L", [this] { return state().layers.show; }},
      {"Hide Annotations", [this] { return !doc().layers.at(document::kAnnotationsLayer).visible && doc().layers_changed; }},
      {"Screenshot Ctrl+P", [this] {
         const bool open = state().screenshot.show;
         state().screenshot.show = false;  // its window would cover the row
         return open;
       }},
      {"Enable Dark Mode I", [this] { return effects().dark_mode; }},
      {"Pan Mode MouseMiddle", [this] { return app_.world().resource<mouse::ActiveMouseMode>().selected == settings::MouseMode::Pan; }},
      {"Previous Page PageUp", [this] { return doc().requested_page == 4u; }},
      {"Next Page PageDown", [this] { return doc().requested_page == 6u; }},
      {"Go Back Alt+ArrowLeft MouseBack", flag(std::type_identity<u::JumpBackward>{})},
      {"Go Forward Alt+ArrowRight MouseForward", flag(std::type_identity<u::JumpForward>{})},
      {"Fit page to window Ctrl+1", flag(std::type_identity<u::FitPage>{})},
      {"Fill window with page Ctrl+2", flag(std::type_identity<u::FillPage>{})},
      {"Center Horizontally Ctrl+3", flag(std::type_identity<u::CenterHorizontally>{})},
      {"Center Vertically Ctrl+4", flag(std::type_identity<u::CenterVertically>{})},
      {"Zoom Out Ctrl+-", [this] {
         // Zooming out uses the reciprocal of the zoom-in factor, about 0.6667, which is rounded
         // and so compared with a tolerance; 1.5 is exact in a float and is compared directly.
         auto z = action<u::ZoomCamera>().take();
         return z && std::abs(z->factor - 1.0f / 1.5f) < 1e-6f;
       }},
      {"Zoom In Ctrl+=", [this] {
         auto z = action<u::ZoomCamera>().take();
         return z && z->factor == 1.5f;
       }},
      {"Rotate 90° Counterclockwise", [this] {
         // Angles are radians: a quarter turn, negative for counterclockwise. The snap step stays
         // positive in both directions.
         auto r = action<u::RotateCamera>().take();
         return r && r->snap == 1.5707964f && r->delta == -1.5707964f;
       }},
      {"Rotate 90° Clockwise", [this] {
         auto r = action<u::RotateCamera>().take();
         return r && r->snap == 1.5707964f && r->delta == 1.5707964f;
       }},
      // Last: the panel it opens takes the keyboard.
      {"Find Ctrl+F", [this] {
         frames(1);
         return state().show_find && state().had_focus_last_frame;
       }},
  };
  // Scanned before any click, so the texts are those of the starting state, such as "Enable Dark
  // Mode I" while dark mode is still off.
  const auto found = scan_row();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hover);
    const auto at = found.find(row.hover);
    // Must stop the test, since the iterator is dereferenced for the click below.
    ASSERT_NE(at, found.end()) << "no button shows this hover text";
    // Drops the page asked for by an earlier row, so that Next Page cannot be judged by what
    // Previous Page left.
    doc().requested_page.reset();
    click(at->second);
    EXPECT_TRUE(row.made());
  }
  // These are looked for but not clicked; a click in a number field would start typing.
  EXPECT_TRUE(found.contains("Select Mode MouseMiddle"));
  EXPECT_TRUE(found.contains("Page Ctrl+G"));
  EXPECT_TRUE(found.contains("Zoom"));
  EXPECT_TRUE(found.contains("Rotation"));
}

TEST_F(Toolbar, HoverTextsFollowTheCurrentBindings) {
  // The first and third flags come out as Ctrl and Shift. MouseBack is a binding of its own, so it
  // stays in the text.
  app_settings().kb_jump_backward = settings::Keybinding{true, false, true, false,
                                                         settings::KeybindingButton::key(settings::ButtonKind::KeyB)};
  // Just the button is replaced; the modifier is kept, which turns Ctrl+1 into Ctrl+F5.
  app_settings().kb_fit_page.button = settings::KeybindingButton::key(settings::ButtonKind::F5);
  const auto found = scan_row();
  EXPECT_TRUE(found.contains("Go Back Ctrl+Shift+B MouseBack"));
  EXPECT_TRUE(found.contains("Fit page to window Ctrl+F5"));
  EXPECT_FALSE(found.contains("Go Back Alt+ArrowLeft MouseBack"));
}

// Typed text is taken on Enter only, finite and clamped to the field's range.
TEST_F(Toolbar, TypedValuesInTheNumberFieldsAreClampedOrRefused) {
  // No case below expects page 3, so each expected page differs from the current one.
  doc().current_page = 3;
  const auto found = scan_row();
  ASSERT_TRUE(found.contains("Zoom"));
  ASSERT_TRUE(found.contains("Rotation"));
  constexpr float kDeg = 0.017453292f;
  // One typed text is tried in three fields, and nullopt means that no request is made. Pages are
  // typed from 1 and requested from 0, zoom is typed in percent, and angles wrap into one turn:
  // "370" gives the last page 11, zoom 3.7 and 10 degrees. "1e39" exceeds the largest float, about
  // 3.4e38; the page still clamps to 11, but zoom and rotation refuse it.
  struct Case {
    const char* typed;
    std::optional<uint64_t> page;
    std::optional<float> zoom;
    std::optional<float> degrees;
  } cases[] = {
      {"-5", 0, 0.001f, 355.0f},           {"1e39", 11, std::nullopt, std::nullopt},
      // The view is not turned here: "0" is the angle it has, no change.
      {"370", 11, 3.7f, 10.0f},            {"0", 0, 0.001f, std::nullopt},
      {"abc", std::nullopt, std::nullopt, std::nullopt}, {"-0", 0, 0.001f, 0.0f},
      {"7", 6, 0.07f, 7.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    clear_requests();
    // The page field, focused by the jump-to-page request.
    action<u::JumpToPage>().set();
    frames(2);
    type(c.typed);
    EXPECT_FALSE(doc().requested_page.has_value()) << "taken while typing";
    press(SDL_SCANCODE_RETURN);
    // Compares two optionals, so for "abc" this checks that nothing was requested.
    EXPECT_EQ(doc().requested_page, c.page);
    EXPECT_EQ(action<u::SavePageLocationInHistory>().take(), c.page.has_value()) << "Enter records the jump";

    start_typing(found.at("Zoom"));
    type(c.typed);
    EXPECT_FALSE(action<u::SetCameraZoom>().is_pending()) << "taken while typing";
    press(SDL_SCANCODE_RETURN);
    const auto zoom = action<u::SetCameraZoom>().take();
    // From here both optionals agree, so testing zoom alone is enough before *c.zoom is read.
    ASSERT_EQ(zoom.has_value(), c.zoom.has_value());
    if (zoom) EXPECT_NEAR(zoom->zoom, *c.zoom, 1e-6f);

    start_typing(found.at("Rotation"));
    type(c.typed);
    press(SDL_SCANCODE_RETURN);
    const auto turn = action<u::SetCameraRotation>().take();
    ASSERT_EQ(turn.has_value(), c.degrees.has_value());
    // The request is in radians: for "-5" the expected angle is 355 * 0.017453292, about 6.1959.
    if (turn) EXPECT_NEAR(turn->angle, *c.degrees * kDeg, 1e-5f);
  }
}

// The fields' presets, on a right click: the half turn is pi itself.
TEST_F(Toolbar, PresetMenusSetTheRotationAndTheZoom) {
  const auto found = scan_row();
  ASSERT_TRUE(found.contains("Rotation"));
  struct Case {
    size_t row;
    // Radians, compared exactly below, so a preset worked out with rounding from degrees could
    // fail.
    float angle;
  } cases[] = {{0, 0.0f}, {1, 1.5707964f}, {2, 3.1415927f}, {3, 4.712389f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    click(found.at("Rotation"), 1);
    const auto rows = menu_rows(0);
    // Stops before rows is indexed; the cases use indices up to 3.
    ASSERT_EQ(rows.size(), 4u) << "0, 90, 180 and 270 degrees";
    click(rows[c.row]);
    const auto turn = action<u::SetCameraRotation>().take();
    ASSERT_TRUE(turn.has_value());
    EXPECT_EQ(turn->angle, c.angle);
    frames(1);
    // The menu must have closed by itself, or the next right click would start with a popup still
    // open.
    EXPECT_EQ(g().OpenPopupStack.Size, 0);
  }
  click(found.at("Zoom"), 1);
  const auto rows = menu_rows(0);
  ASSERT_EQ(rows.size(), 1u);
  click(rows[0]);
  const auto zoom = action<u::SetCameraZoom>().take();
  ASSERT_TRUE(zoom.has_value());
  // The single zoom preset is full size, a factor of 1.0 and not the percentage 100.
  EXPECT_EQ(zoom->zoom, 1.0f);
}

TEST_F(Toolbar, EscapeWhileTypingKeepsThePage) {
  action<u::JumpToPage>().set();
  frames(2);
  // A valid page of the twelve, so Escape is the one reason for no request.
  type("9");
  press(SDL_SCANCODE_ESCAPE);
  frames(1);
  EXPECT_FALSE(doc().requested_page.has_value());
}

// Keys as a quick typist gives them: a digit typed in the frame of the jump
// key reaches the page field, and a Return tapped within one frame (not held
// at the frame) still records the jump. A single click in a number field
// starts typing into it.
TEST_F(Toolbar, QuickKeysAndASingleClickReachTheNumberFields) {
  auto& keys = app_.world().resource_mut<keybindings::Keys>();
  // Return reaches the program by two ways. The Keys resource gets press and release before the
  // update, so the key is no longer held when the frame runs; ImGui sees it down for one update
  // and up in the next, which makes a later tap count as a new press.
  const auto tap_return = [&] {
    keys.press(SDL_SCANCODE_RETURN);
    keys.release(SDL_SCANCODE_RETURN);
    ImGui::GetIO().KeysDown[SDL_SCANCODE_RETURN] = true;
    app_.update();
    ImGui::GetIO().KeysDown[SDL_SCANCODE_RETURN] = false;
    app_.update();
  };
  clear_requests();
  action<u::JumpToPage>().set();
  // Queued before any frame has run since the request, so both arrive in the same frame.
  ImGui::GetIO().AddInputCharacter('5');
  frames(3);
  tap_return();
  EXPECT_EQ(doc().requested_page, 4u) << "the digit typed with the jump key was lost";
  EXPECT_TRUE(action<u::SavePageLocationInHistory>().take()) << "a tapped Return records the jump";

  const auto found = scan_row();
  ASSERT_TRUE(found.contains("Zoom"));
  clear_requests();
  click(found.at("Zoom"));
  frames(1);
  // The active widget is the one being edited as text; the test against 0 rules out a match when
  // nothing is active.
  EXPECT_TRUE(g().ActiveId != 0 && g().ActiveId == g().InputTextState.ID) << "a single click did not start typing";
  type("50");
  tap_return();
  const auto zoom = action<u::SetCameraZoom>().take();
  ASSERT_TRUE(zoom.has_value());
  // 50 percent, so the typed digits replaced the old text instead of being added to it.
  EXPECT_NEAR(zoom->zoom, 0.5f, 1e-6f);
}

// The pure rules behind the fields, at the edges the widget cannot reach.
TEST(ToolbarFields, CommittedValuesAreClampedAndNonFiniteOnesRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ui::toolbar::page_for_field(-5, 12), 0u);
  // Finite but far beyond any integer type, so it has to be clamped before it becomes a page
  // number.
  EXPECT_EQ(ui::toolbar::page_for_field(1e300, 12), 11u);
  EXPECT_EQ(ui::toolbar::page_for_field(nan, 12), std::nullopt);
  // With no pages there is no index to clamp to, so even an ordinary number is refused.
  EXPECT_EQ(ui::toolbar::page_for_field(3, 0), std::nullopt);
  EXPECT_EQ(ui::toolbar::zoom_for_field(inf), std::nullopt);
  EXPECT_EQ(ui::toolbar::zoom_for_field(150), 1.5f);
  EXPECT_EQ(ui::toolbar::rotation_for_field(nan), std::nullopt);
  // Negative angles wrap upwards, -90 to 270 degrees, and two full turns come back to 0.
  EXPECT_NEAR(*ui::toolbar::rotation_for_field(-90), 270 * 0.017453292f, 1e-5f);
  EXPECT_NEAR(*ui::toolbar::rotation_for_field(720), 0.0f, 1e-6f);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app
