// The shell's UI on a headless UI context with set input: its state at start,
// the Escape order and the input mask, and the fonts it draws with.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <SDL2/SDL_scancode.h>

#include <functional>
#include <optional>

#include "kd/app/app.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/window.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_app_plugin.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/ui_plugin.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "ui/ui_shell_fixture.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

using keybindings::UiInputMask;
using ui::UiState;
namespace u = kd_core::utils;

TEST_F(UiShell, StartsWithTheToolbarAloneAndTheLoadedSettingsSaved) {
  const UiState& s = state();
  EXPECT_TRUE(s.show_toolbar);
  for (bool flag : {s.show_settings, s.show_about, s.show_render_stats, s.outline.show, s.layers.show, s.show_find,
                    s.screenshot.show, s.had_focus_last_frame}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_TRUE(s.saved_settings == app_.world().resource<settings::AppSettings>());
  EXPECT_FALSE(s.copy_link_text.has_value());
}

// Each press closes the first open item only; with nothing open the press is
// left to the global bindings (fullscreen).
TEST_F(UiShell, EscapeClosesOneItemAtATimeThenPassesThrough) {
  state().show_find = true;
  state().show_settings = true;
  state().outline.show = true;
  const settings::Keybinding escape{false, false, false, false,
                                    settings::KeybindingButton::key(settings::ButtonKind::Escape)};
  const settings::Keybinding ctrl_escape{true, false, false, false, escape.button};
  const settings::Keybinding ctrl_f{true, false, false, false,
                                    settings::KeybindingButton::key(settings::ButtonKind::KeyF)};
  struct Step {
    bool find, outline, settings, masked;
  } steps[] = {{false, true, true, true}, {false, false, true, true}, {false, false, false, true},
               {false, false, false, false}};
  for (const Step& step : steps) {
    press_escape();
    EXPECT_EQ(state().show_find, step.find);
    EXPECT_EQ(state().outline.show, step.outline);
    EXPECT_EQ(state().show_settings, step.settings);
    EXPECT_EQ(mask().is_masked(escape), step.masked);
    EXPECT_EQ(mask().is_masked(ctrl_escape), step.masked);
    EXPECT_FALSE(mask().is_masked(ctrl_f));
  }
}

TEST_F(UiShell, EscapeLeavesAFocusedWidgetWithoutClosingAPanel) {
  state().show_settings = true;
  state().had_focus_last_frame = true;
  press_escape();
  EXPECT_TRUE(state().show_settings);
  const settings::Keybinding escape{false, false, false, false,
                                    settings::KeybindingButton::key(settings::ButtonKind::Escape)};
  EXPECT_TRUE(mask().is_masked(escape));
  EXPECT_FALSE(state().had_focus_last_frame);
  press_escape();
  EXPECT_FALSE(state().show_settings);
}

TEST_F(UiShell, DocumentRequestsWithoutADocumentAreDropped) {
  auto& w = app_.world();
  w.resource_mut<u::Action<u::ToggleOutline>>().set();
  w.resource_mut<u::Action<u::ToggleLayers>>().set();
  w.resource_mut<u::Action<u::ShowFind>>().set();
  w.resource_mut<u::Action<u::ShowScreenshot>>().set();
  w.resource_mut<u::Action<u::JumpToPage>>().set();
  w.resource_mut<u::Action<u::ToggleSettings>>().set();
  app_.update();
  EXPECT_FALSE(state().outline.show || state().layers.show || state().show_find || state().screenshot.show);
  EXPECT_TRUE(state().show_settings);
  EXPECT_FALSE(w.resource<u::Action<u::ToggleOutline>>().is_pending());
  EXPECT_FALSE(w.resource<u::Action<u::JumpToPage>>().is_pending());
  w.resource_mut<u::Action<u::ShowCopyLinkContextMenu>>().set({"https://example.org/"});
  app_.update();
  EXPECT_EQ(state().copy_link_text, "https://example.org/");
}

// The toolkit's own keyboard flags lag one frame behind a focus change; the
// mask must hold the keyboard in the very frame a text field becomes active.
TEST_F(UiShell, ATextFieldTakesTheWholeKeyboardInTheFrameItIsFocused) {
  int frame = 0;
  static char text[32] = "";
  app_.world().resource_mut<BeforeUi>().body = [&] {
    ImGui::Begin("field");
    if (frame == 0) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("query", text, sizeof(text));
    ImGui::End();
  };
  app_.update();  // the focus request is taken by the next frame's field
  ++frame;
  app_.update();
  EXPECT_EQ(mask().state, UiInputMask::State::Everything);
  EXPECT_TRUE(state().had_focus_last_frame);
  const settings::Keybinding ctrl_o{true, false, false, false,
                                    settings::KeybindingButton::key(settings::ButtonKind::KeyO)};
  EXPECT_TRUE(mask().is_masked(ctrl_o));
}

TEST(UiWidgets, ReverseCodePoints) {
  struct Case {
    bool reverse;
    std::string in, out;
  } cases[] = {{true, "abc", "cba"}, {true, "e\xCC\x81", "\xCC\x81" "e"}, {true, "", ""},
               {false, "abc", "abc"}, {true, "a\xE4\xB8\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xE4\xB8\x80" "a"}};
  for (const Case& c : cases) EXPECT_EQ(ui::reverse_code_points(c.reverse, c.in), c.out) << c.in;
}

TEST(UiFonts, FamiliesFollowTheTableOrder) {
  const ui::FontTable table = ui::font_definitions(kd_core::fonts::embedded_fonts());
  ASSERT_GE(table.proportional.size(), 3u);
  EXPECT_EQ(table.proportional[0], "NotoSans");
  EXPECT_EQ(table.proportional[1], "NotoSansCJK");
  for (std::string_view k : table.proportional) {
    EXPECT_NE(k, "NotoSansMono");
    EXPECT_NE(k, ui::ICON_FONT_FAMILY);
  }
  ASSERT_EQ(table.monospace.size(), table.proportional.size() + 1);
  EXPECT_EQ(table.monospace[0], "NotoSansMono");
  ASSERT_EQ(table.icons.size(), 1u);
  EXPECT_EQ(table.icons[0], ui::ICON_FONT_FAMILY);
}

// At 250 % with all of the basic plane's CJK, the atlas must stay within the
// GPU's limit and still hold U+4E00 and the icons; a tighter limit drops the
// scripts of the larger sizes first rather than failing.
TEST(UiFonts, AtlasFitsTheTextureLimitAndKeepsCjkAndIcons) {
  const ui::FontTable table = ui::font_definitions(kd_core::fonts::embedded_fonts());
  struct Case {
    float scale;
    uint32_t limit;
    std::optional<bool> cjk_in_body;  // none: whatever had to be dropped to fit
  } cases[] = {{1.0f, 16384, true}, {2.5f, 16384, true}, {2.5f, 8192, std::nullopt}};
  for (const Case& c : cases) {
    ImFontAtlas atlas;
    const ui::UiFonts fonts = ui::build_font_atlas(atlas, table, c.scale, c.limit);
    SCOPED_TRACE(testing::Message() << c.scale << " " << c.limit);
    ASSERT_TRUE(atlas.IsBuilt());
    EXPECT_LE(uint32_t(atlas.TexWidth), c.limit);
    EXPECT_LE(uint32_t(atlas.TexHeight), c.limit);
    ASSERT_NE(fonts.body, nullptr);
    ASSERT_NE(fonts.icons, nullptr);
    if (c.cjk_in_body) EXPECT_EQ(fonts.body->FindGlyphNoFallback(0x4E00) != nullptr, *c.cjk_in_body);
    EXPECT_NE(fonts.body->FindGlyphNoFallback('A'), nullptr);
    EXPECT_NE(fonts.icons->FindGlyphNoFallback(0xE2F0), nullptr);  // the file menu's icon
    EXPECT_EQ(fonts.icons->FindGlyphNoFallback('A'), nullptr);       // no text font stands in the icon family
    if (c.limit == 16384) {
      EXPECT_NE(fonts.heading->FindGlyphNoFallback(0xAC00), nullptr);
    }
  }
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app

namespace kd_core::plugins::telvo_app {
namespace {

// While a keybinding cell captures, the UI owns every press: F8 becomes the
// Toolbar's chord instead of showing the statistics, and from then on F8
// toggles the toolbar while H does nothing.
TEST_F(UiShell, ACapturingKeybindingCellTakesEveryPress) {
  ui::ItemPlaces places;
  ui::record_item_places(&places);
  state().show_settings = true;
  app_.update();
  auto click = [&](const char* name) {
    app_.update();  // a panel that grew to its contents takes its width in the next frame
    ImGuiIO& io = ImGui::GetIO();
    std::string seen;
    for (const auto& [n, r] : places.rects) seen += n + " ";
    ASSERT_TRUE(places.rects.contains(name)) << name << " among " << seen;
    io.MousePos = places.rects.at(name).GetCenter();
    app_.update();
    io.MouseDown[0] = true;
    app_.update();
    io.MouseDown[0] = false;
    app_.update();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    app_.update();
  };
  auto press = [&](SDL_Scancode key) {
    app_.world().resource_mut<keybindings::Keys>().press(key);
    app_.update();
    app_.world().resource_mut<keybindings::Keys>().release(key);
    app_.update();
  };
  click("Keybindings");
  click("Toolbar");
  EXPECT_EQ(mask().state, UiInputMask::State::Everything);
  press(SDL_SCANCODE_F8);
  EXPECT_FALSE(state().show_render_stats);
  const auto& settings = app_.world().resource<settings::AppSettings>();
  EXPECT_EQ(settings.kb_toggle_toolbar.button.kind, settings::ButtonKind::F8);
  EXPECT_EQ(mask().state, UiInputMask::State::Nothing);

  ASSERT_TRUE(state().show_toolbar);
  press(SDL_SCANCODE_H);
  EXPECT_TRUE(state().show_toolbar);
  press(SDL_SCANCODE_F8);
  EXPECT_FALSE(state().show_toolbar);
  ui::record_item_places(nullptr);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app
