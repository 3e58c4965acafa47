// The shell's UI on a headless UI context with set input: its state at start,
// the Escape order and the input mask, and the fonts it draws with (the
// first frames' atlas, the whole one swapped in from the async pool).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <SDL2/SDL_scancode.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/window.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/ui_plugin.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "plugins/telvo_app/password_prompt.hpp"
#include "plugins/telvo_app/ui/find_panel.hpp"
#include "plugins/telvo_app/ui/keybinding_editor.hpp"
#include "plugins/telvo_app/ui/side_panels.hpp"
#include "ui/ui_driver.hpp"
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

// Text on every state of a widget (at rest, hovered, held; buttons, menu rows,
// fields, tabs, a duplicated chord's cell) reads at 4.5 : 1 or better.
TEST_F(UiShell, TextOnEveryWidgetStateIsReadable) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec4 text = style.Colors[ImGuiCol_Text], under = style.Colors[ImGuiCol_WindowBg];
  auto drawn = [&](ImVec4 c) {
    return ImVec4(c.x * c.w + under.x * (1 - c.w), c.y * c.w + under.y * (1 - c.w), c.z * c.w + under.z * (1 - c.w), 1);
  };
  const ImGuiCol states[] = {ImGuiCol_Button,        ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive,  ImGuiCol_Header,
                             ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive,  ImGuiCol_FrameBg,       ImGuiCol_FrameBgHovered,
                             ImGuiCol_FrameBgActive, ImGuiCol_Tab,           ImGuiCol_TabHovered,    ImGuiCol_TabActive,
                             ImGuiCol_WindowBg,      ImGuiCol_PopupBg};
  for (ImGuiCol c : states) {
    SCOPED_TRACE(ImGui::GetStyleColorName(c));
    EXPECT_GE(ui::contrast_ratio(text, drawn(style.Colors[c])), 4.5f);
  }
  EXPECT_GE(ui::contrast_ratio(style.Colors[ImGuiCol_TextDisabled], under), 4.5f);
  for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
    SCOPED_TRACE(ImGui::GetStyleColorName(c));
    EXPECT_GE(ui::contrast_ratio(text, ui::duplicate_cell_fill(c)), 4.5f);
    // Still marked red: red leads its channels.
    const ImVec4 fill = ui::duplicate_cell_fill(c);
    EXPECT_GT(fill.x, 2 * fill.y);
  }
}

// With every side panel open the panels give way: the page keeps a third of
// the window, and each panel, its header's close cross included, is on screen.
TEST_F(UiShellWithPools, AllSidePanelsOpenLeaveThePageAThirdOfTheWindow) {
  open_document();
  state().show_settings = state().show_about = state().outline.show = state().layers.show = true;
  state().show_find = true;
  frames(4);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  int panels = 0;
  for (const char* name : {"##settings_panel", "##about_panel", "##outline", "##layers", ui::kFindWindow}) {
    SCOPED_TRACE(name);
    const ImGuiWindow* w = ImGui::FindWindowByName(name);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Active);
    EXPECT_GT(w->Size.x, 0.0f);
    EXPECT_LE(w->Pos.x + w->Size.x, display.x * 2.0f / 3.0f + 0.5f);
    ++panels;
  }
  EXPECT_EQ(panels, 5);
  const ui::FreeRect free = ui::free_rect(state());
  EXPECT_GE(free.width(), display.x / 3.0f - 0.5f);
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
    if (c.cjk_in_body) {
      EXPECT_EQ(fonts.body->FindGlyphNoFallback(0x4E00) != nullptr, *c.cjk_in_body);
    }
    EXPECT_NE(fonts.body->FindGlyphNoFallback('A'), nullptr);
    EXPECT_NE(fonts.icons->FindGlyphNoFallback(0xE2F0), nullptr);  // the file menu's icon
    EXPECT_EQ(fonts.icons->FindGlyphNoFallback('A'), nullptr);       // no text font stands in the icon family
    if (c.limit == 16384) {
      EXPECT_NE(fonts.heading->FindGlyphNoFallback(0xAC00), nullptr);
    }
    // The large sizes only ever draw ASCII.
    EXPECT_NE(fonts.hint->FindGlyphNoFallback('~'), nullptr);
    EXPECT_EQ(fonts.hint->FindGlyphNoFallback(0xE9), nullptr);
    EXPECT_EQ(fonts.large_monospace->FindGlyphNoFallback(0xE9), nullptr);
  }
}


// Every font of a whole atlas, as the UI code reaches them.
std::vector<ImFont*> all_fonts(const ui::UiFonts& f) {
  return {f.body, f.monospace, f.small, f.heading, f.title, f.hint, f.large_monospace, f.icons};
}

// The first frames draw with a small atlas made at once; the whole one is built
// on the async pool and swapped in between frames, and every font the UI holds
// follows it. At 250 % the atlas still fits the texture limit with CJK and icons.
TEST(UiFontSwap, TheWholeAtlasArrivesWhileFramesRunAndTheFontsFollowIt) {
  kd::app::init_task_pools(kd::app::TaskPoolSizes{2, 1});
  struct Case {
    settings::UiScaling scaling;
    float scale;
  } cases[] = {{settings::UiScaling::X100, 1.0f}, {settings::UiScaling::X250, 2.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    kd::app::App app;
    settings::AppSettings settings;
    settings.ui_scaling = c.scaling;
    build_shell(app, &kd_core::fonts::embedded_fonts, settings);
    // Each frame checks that it draws with the current fonts of the current atlas.
    int frames = 0, mismatched = 0;
    app.world().resource_mut<BeforeUi>().body = [&] {
      ++frames;
      const ui::UiFonts& f = ui::current_fonts();
      if (ImGui::GetFont() != f.body) ++mismatched;
      for (ImFont* font : all_fonts(f)) {
        if (font == nullptr || font->ContainerAtlas != ImGui::GetIO().Fonts) ++mismatched;
      }
    };
    app.update();
    kd::ui::UiContext& context = *app.world().resource<kd::ui::UiToolkitState>().get();
    context.make_current();
    const ImFontAtlas* first = ImGui::GetIO().Fonts;
    {
      const ui::UiFonts& f = ui::current_fonts();
      ASSERT_NE(f.body, nullptr);
      EXPECT_NE(f.body->FindGlyphNoFallback('A'), nullptr);
      EXPECT_EQ(f.body->FindGlyphNoFallback(0x4E00), nullptr);
      EXPECT_NE(f.icons->FindGlyphNoFallback(0xE2F0), nullptr);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (ImGui::GetIO().Fonts == first && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      app.update();
      context.make_current();
    }
    ASSERT_NE(ImGui::GetIO().Fonts, first) << "the whole atlas never came";
    EXPECT_GE(frames, 3) << "frames waited for the build";
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_LE(atlas.TexWidth, 8192);  // the limit without a device
    EXPECT_LE(atlas.TexHeight, 8192);
    const ui::UiFonts& f = ui::current_fonts();
    for (ImFont* font : all_fonts(f)) {
      ASSERT_NE(font, nullptr);
      EXPECT_EQ(font->ContainerAtlas, &atlas);
    }
    EXPECT_NE(f.body->FindGlyphNoFallback(0x4E00), nullptr);
    EXPECT_NE(f.monospace->FindGlyphNoFallback(0x4E00), nullptr);
    for (ImWchar icon : {0xE2F0, 0xE220, 0xE222, 0xE760}) EXPECT_NE(f.icons->FindGlyphNoFallback(icon), nullptr) << icon;
    // The next frames draw with it, and it goes to the renderer whole.
    EXPECT_TRUE(context.font_atlas_stale());
    app.update();
    app.update();
    EXPECT_EQ(mismatched, 0);
    auto image = context.font_atlas();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, uint32_t(atlas.TexWidth));
    EXPECT_EQ(image->height, uint32_t(atlas.TexHeight));
  }
}

// The scale setting is read every frame: a change rebuilds the fonts through the
// same two steps and scales the style from the toolkit's own sizes, even while
// the whole atlas for the old scale is still being built.
TEST(UiFontSwap, AChangedUiScaleRebuildsFontsAndStyleAtTheNewScale) {
  kd::app::init_task_pools(kd::app::TaskPoolSizes{2, 1});
  kd::app::App app;
  build_shell(app, &kd_core::fonts::embedded_fonts);
  app.update();
  kd::ui::UiContext& context = *app.world().resource<kd::ui::UiToolkitState>().get();
  const ImGuiStyle plain;
  struct Step {
    settings::UiScaling scaling;
    float scale;
  } steps[] = {{settings::UiScaling::X250, 2.5f}, {settings::UiScaling::X150, 1.5f}, {settings::UiScaling::X100, 1.0f}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.scale);
    app.world().resource_mut<settings::AppSettings>().ui_scaling = step.scaling;
    app.update();
    context.make_current();
    // The next frame already draws at the new size, with the first frames' fonts.
    ASSERT_NE(ui::current_fonts().body, nullptr);
    EXPECT_FLOAT_EQ(ui::current_fonts().body->FontSize, ui::kBodySize * step.scale);
    EXPECT_FLOAT_EQ(ui::current_fonts().icons->FontSize, ui::kIconSize * step.scale);
    EXPECT_EQ(ui::current_fonts().body->ContainerAtlas, ImGui::GetIO().Fonts);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, std::floor(plain.FramePadding.x * step.scale));
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.y, std::floor(plain.WindowPadding.y * step.scale));
    EXPECT_FLOAT_EQ(ImGui::GetStyle().Colors[ImGuiCol_Text].x, 240 / 255.0f);
    EXPECT_FLOAT_EQ(ui::points(96.0f), 96.0f * step.scale);
  }
  // Only the last scale's whole atlas comes in.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (ui::current_fonts().body->FindGlyphNoFallback(0x4E00) == nullptr && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.update();
    context.make_current();
  }
  const ui::UiFonts& f = ui::current_fonts();
  ASSERT_NE(f.body->FindGlyphNoFallback(0x4E00), nullptr) << "the whole atlas never came";
  EXPECT_FLOAT_EQ(f.body->FontSize, ui::kBodySize);
  EXPECT_EQ(f.body->ContainerAtlas, ImGui::GetIO().Fonts);
  for (int i = 0; i < 3; ++i) app.update();
  context.make_current();
  EXPECT_FLOAT_EQ(ui::current_fonts().body->FontSize, ui::kBodySize);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, plain.FramePadding.x);
}

// An atlas the renderer could not make a texture of (memory ran out) is not
// left in place with its glyphs pointing nowhere: the UI goes on with the
// first frames' atlas at the same scale, and asks for no larger one again.
TEST(UiFontSwap, AnAtlasThatCannotBeAllocatedFallsBackToTheLatinAtlas) {
  kd::app::init_task_pools(kd::app::TaskPoolSizes{2, 1});
  kd::app::App app;
  settings::AppSettings settings;
  settings.ui_scaling = settings::UiScaling::X200;
  build_shell(app, &kd_core::fonts::embedded_fonts, settings);
  app.update();
  kd::ui::UiContext& context = *app.world().resource<kd::ui::UiToolkitState>().get();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (ui::current_fonts().body->FindGlyphNoFallback(0x4E00) == nullptr && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.update();
  }
  ASSERT_NE(ui::current_fonts().body->FindGlyphNoFallback(0x4E00), nullptr) << "the whole atlas never came";
  // The renderer's side of a failed upload.
  context.make_current();
  std::optional<kd::ui::FontAtlasImage> image = context.font_atlas();
  ASSERT_TRUE(image.has_value());
  ASSERT_NE(image->failed, nullptr);
  image->failed->store(true);
  for (int i = 0; i < 3; ++i) app.update();
  context.make_current();
  const ui::UiFonts& f = ui::current_fonts();
  ASSERT_NE(f.body, nullptr);
  EXPECT_EQ(f.body->ContainerAtlas, ImGui::GetIO().Fonts);
  EXPECT_FLOAT_EQ(f.body->FontSize, ui::kBodySize * 2.0f);
  EXPECT_NE(f.body->FindGlyphNoFallback('A'), nullptr);
  EXPECT_NE(f.icons->FindGlyphNoFallback(0xE2F0), nullptr);
  EXPECT_EQ(f.body->FindGlyphNoFallback(0x4E00), nullptr);
  // No whole atlas comes back in for this scale.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app.update();
  }
  context.make_current();
  EXPECT_EQ(ui::current_fonts().body->FindGlyphNoFallback(0x4E00), nullptr);
}

// The password prompt's show/hide control draws the eye of the icon font,
// which the text font lacks: the glyph's texels are among those drawn.
TEST(UiFonts, ThePasswordToggleDrawsTheEyeIcon) {
  kd_test::UiDriver driver;
  const ui::FontTable table = ui::font_definitions(kd_core::fonts::embedded_fonts());
  ui::set_current_fonts(ui::build_font_atlas(*ImGui::GetIO().Fonts, table, 1.0f, 16384, ui::AtlasScope::first_frame));
  PasswordFields fields;
  PasswordAnswer answer = PasswordAnswer::None;
  for (bool show : {false, true}) {
    SCOPED_TRACE(show);
    fields.show = show;
    driver.frames(2, [&] { password_visibility_toggle(fields, answer); });
    const ImFontGlyph* eye = ui::current_fonts().icons->FindGlyphNoFallback(show ? 0xE220 : 0xE222);
    ASSERT_NE(eye, nullptr);
    const ImGuiWindow* window = ImGui::FindWindowByName("driver");
    ASSERT_NE(window, nullptr);
    bool drawn = false;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) drawn = drawn || (v.uv.x == eye->U0 && v.uv.y == eye->V0);
    EXPECT_TRUE(drawn);
  }
  ui::set_current_fonts(ui::UiFonts{});
}

// The first frames' atlas is small: the main face's scripts and the shell's icons.
TEST(UiFonts, FirstFrameAtlasHoldsTheMainFacesScriptsAndTheIcons) {
  const ui::FontTable table = ui::font_definitions(kd_core::fonts::embedded_fonts());
  ImFontAtlas atlas;
  const ui::UiFonts f = ui::build_font_atlas(atlas, table, 1.0f, 16384, ui::AtlasScope::first_frame);
  ASSERT_TRUE(atlas.IsBuilt());
  for (ImFont* font : all_fonts(f)) ASSERT_NE(font, nullptr);
  EXPECT_LE(atlas.TexWidth * atlas.TexHeight, 1024 * 1024);
  // Latin, Greek and Cyrillic are all in the main face: none waits for the whole atlas.
  for (ImWchar c : {ImWchar('A'), ImWchar(0xE9), ImWchar(0x2026), ImWchar(0x3B1), ImWchar(0x3A9), ImWchar(0x416),
                    ImWchar(0x44F), ImWchar(0x1EA0)}) {
    EXPECT_NE(f.body->FindGlyphNoFallback(c), nullptr) << c;
    EXPECT_NE(f.heading->FindGlyphNoFallback(c), nullptr) << c;
  }
  EXPECT_NE(f.monospace->FindGlyphNoFallback(0xE9), nullptr);
  EXPECT_EQ(f.body->FindGlyphNoFallback(0x4E00), nullptr);
  for (ImWchar icon : {0xE2F0, 0xE220, 0xE222, 0xE760}) EXPECT_NE(f.icons->FindGlyphNoFallback(icon), nullptr) << icon;
  EXPECT_NE(f.hint->FindGlyphNoFallback('~'), nullptr);
}

// Monospace rasterises only its own font and takes the body's glyphs after the
// build: every glyph must be the one a font merged from its fallbacks would
// have, at the same place and with the same pixels.
TEST(UiFonts, MonospaceMatchesAFontMergedFromItsFallbacks) {
  // Noto Sans and Noto Sans Mono share their ascent; a body led by another
  // font places the borrowed glyphs apart from where it has them.
  using Keys = std::vector<std::string_view>;
  const Keys orders[] = {{"NotoSans", "NotoSansHebrew", "NotoSansMono", "NotoSansSymbols2", "Phosphor"},
                         {"NotoSansSymbols2", "NotoSansHebrew", "NotoSans", "NotoSansMono", "Phosphor"}};
  for (const Keys& order : orders) {
    for (float scale : {1.0f, 2.5f}) {
      SCOPED_TRACE(testing::Message() << order[0] << " " << scale);
      std::vector<ui::EmbeddedFont> fonts;
      for (std::string_view key : order) {
        for (const ui::EmbeddedFont& f : kd_core::fonts::embedded_fonts()) {
          if (f.key == key) fonts.push_back(f);
        }
      }
      ASSERT_EQ(fonts.size(), 5u);
      const ui::FontTable table = ui::font_definitions(fonts);
      ImFontAtlas ours;
      const ui::UiFonts f = ui::build_font_atlas(ours, table, scale, 16384);
      ASSERT_TRUE(ours.IsBuilt());
      ASSERT_FALSE(f.monospace_scripts_dropped);

      // The toolkit's merge: each character from the first font of the list that has it.
      ImFontAtlas merged;
      merged.FontBuilderIO = ours.FontBuilderIO;
      static const ImWchar every[] = {0x1, 0xFFFF, 0};
      ImFont* reference = nullptr;
      for (std::string_view key : table.monospace) {
        const ui::EmbeddedFont* font = table.find(key);
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.MergeMode = reference != nullptr;
        config.OversampleH = config.OversampleV = 1;
        ImFont* added = merged.AddFontFromMemoryTTF(const_cast<std::byte*>(font->bytes.data()), int(font->bytes.size()),
                                                    ui::kBodySize * scale, &config, every);
        if (reference == nullptr) reference = added;
      }
      ASSERT_TRUE(merged.Build());

      unsigned char *a = nullptr, *b = nullptr;
      int aw = 0, ah = 0, bw = 0, bh = 0;
      ours.GetTexDataAsAlpha8(&a, &aw, &ah);
      merged.GetTexDataAsAlpha8(&b, &bw, &bh);
      const ImFont& mono = *f.monospace;
      EXPECT_EQ(mono.Ascent, reference->Ascent);
      EXPECT_EQ(mono.FallbackChar, reference->FallbackChar);
      EXPECT_EQ(mono.EllipsisChar, reference->EllipsisChar);
      EXPECT_EQ(mono.DotChar, reference->DotChar);
      EXPECT_EQ(mono.FallbackAdvanceX, reference->FallbackAdvanceX);
      int compared = 0, differing = 0;
      for (unsigned c = 1; c <= 0xFFFF; ++c) {
        const ImFontGlyph* g = mono.FindGlyphNoFallback(ImWchar(c));
        const ImFontGlyph* r = reference->FindGlyphNoFallback(ImWchar(c));
        ASSERT_EQ(g != nullptr, r != nullptr) << std::hex << c;
        if (g == nullptr) continue;
        ++compared;
        const bool same_place = g->X0 == r->X0 && g->Y0 == r->Y0 && g->X1 == r->X1 && g->Y1 == r->Y1 &&
                                g->AdvanceX == r->AdvanceX && g->Visible == r->Visible;
        const int w = int(std::lround((g->U1 - g->U0) * aw)), h = int(std::lround((g->V1 - g->V0) * ah));
        bool same_pixels = w == int(std::lround((r->U1 - r->U0) * bw)) && h == int(std::lround((r->V1 - r->V0) * bh));
        const int ax = int(std::lround(g->U0 * aw)), ay = int(std::lround(g->V0 * ah));
        const int bx = int(std::lround(r->U0 * bw)), by = int(std::lround(r->V0 * bh));
        for (int y = 0; same_pixels && y < h; ++y)
          for (int x = 0; same_pixels && x < w; ++x) same_pixels = a[(ay + y) * aw + ax + x] == b[(by + y) * bw + bx + x];
        if (!same_place || !same_pixels) {
          ADD_FAILURE_AT(__FILE__, __LINE__) << "glyph " << std::hex << c << (same_place ? " pixels" : " place");
          if (++differing > 5) break;
        }
      }
      // The body's Hebrew and symbols are among them.
      EXPECT_NE(mono.FindGlyphNoFallback(0x5D0), nullptr);
      EXPECT_GT(compared, 3000);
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
