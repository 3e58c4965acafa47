// The settings panel driven through the UI toolkit: its rows' Discard, Reset
// and Save against a real settings file, typed values corrected, a save that
// fails, duplicated chords and the keybinding editor's capture.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/scratch_folder.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "plugins/telvo_app/settings/settings_storage.hpp"
#include "plugins/telvo_app/ui/keybinding_editor.hpp"
#include "plugins/telvo_app/ui/settings_panel.hpp"
#include "ui_driver.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

using settings::AppSettings;
using settings::ButtonKind;
using settings::Keybinding;
using settings::KeybindingButton;
using settings::kDefaultAppSettings;
namespace fs = std::filesystem;

Keybinding key(ButtonKind kind, bool control = false, bool alt = false, bool shift = false) {
  return Keybinding{control, alt, shift, false, KeybindingButton::key(kind)};
}

// The panel's world: the record in force, the saved copy, the request, the
// settings store's report, the input of the frame, and a settings file.
class SettingsPanel : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = edited_ = settings::load_settings_from(file_); }

  SettingsPanelInputs inputs() {
    return {edited_, saved_, show_, duplicates_, error_, serial_, &request_, &report_, &keys_, &mouse_};
  }
  std::function<void()> body() {
    return [this] {
      SettingsPanelInputs in = inputs();
      capturing_ = settings_panel_contents(in);
      keys_.clear();
      mouse_.clear();
      // The settings store runs after the UI in the same frame.
      if (request_.take()) {
        const auto outcome = settings::store_settings_to(file_, edited_);
        report_ = {report_.serial + 1, outcome.saved, outcome.reason, edited_};
      }
    };
  }
  void frame() { ui_.frame(body()); }
  void click(const std::string& name, bool ctrl = false) { ui_.click(name, body(), ctrl); }
  void open_section(const std::string& title) {
    frame();
    click(title);
  }

  kd_test::ScratchFolder dir_;
  std::optional<fs::path> file_ = dir_ / "Kelvadon/Settings.toml";
  AppSettings edited_, saved_;
  bool show_ = true;
  KeybindingDuplicates duplicates_;
  std::optional<std::string> error_;
  uint64_t serial_ = 0;
  utils::Action<utils::SaveAppSettings> request_;
  settings::SettingsSaveReport report_;
  keybindings::Keys keys_;
  keybindings::MouseButtons mouse_;
  bool capturing_ = false;
  kd_test::UiDriver ui_;
};

// Each row: change it, Discard brings the saved value back, Reset the default,
// Save writes it and a fresh load reads it back.
TEST_F(SettingsPanel, RowsDiscardResetSaveAndReload) {
  struct Row {
    const char* section;
    const char* label;
    std::function<void(AppSettings&)> change;
    std::function<void(AppSettings&, const AppSettings&)> copy;  // the row's field only
  };
#define KD_ROW(section, label, field, value)                                          \
  Row {                                                                               \
    section, label, [](AppSettings& s) { s.field = value; },                          \
        [](AppSettings& to, const AppSettings& from) { to.field = from.field; }       \
  }
  const Row rows[] = {
      KD_ROW("General", "Screen DPI", screen_dpi, 120.0f),
      KD_ROW("General", "Maximum Recent Files", max_recent_files, 7),
      KD_ROW("General", "Enable Dark Mode By Default", enable_dark_mode_by_default, true),
      KD_ROW("General", "Background Color", background_color, (settings::Srgb{1, 2, 3})),
      KD_ROW("Navigation", "Keybindings Zoom Step", keybindings_zoom_step, 2.0f),
      KD_ROW("Find", "Selected Match Highlight Color", find_highlight_active_color, (settings::Srgba{9, 8, 7, 6})),
      KD_ROW("Graphics", "Text Quality", desired_glyph_size, 64),
      KD_ROW("Keybindings", "Toolbar", kb_toggle_toolbar, key(ButtonKind::Digit1, false, false, true)),
  };
#undef KD_ROW
  std::string open;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (open != row.section) {
      if (!open.empty()) click(open);  // one section at a time keeps the rows in view
      open_section(row.section);
      open = row.section;
    }
    AppSettings changed = saved_;
    row.change(changed);
    ASSERT_FALSE(settings_equal(changed, saved_));

    row.change(edited_);
    click(std::string(row.label) + "/Discard");
    EXPECT_TRUE(settings_equal(edited_, saved_));

    row.change(edited_);
    click(std::string(row.label) + "/Reset");
    AppSettings reset = saved_;
    row.copy(reset, kDefaultAppSettings);
    EXPECT_TRUE(settings_equal(edited_, reset));

    row.change(edited_);
    const AppSettings before = saved_;
    click("Save");
    EXPECT_TRUE(settings_equal(saved_, edited_));
    EXPECT_FALSE(settings_equal(saved_, before));
    EXPECT_FALSE(error_.has_value());
    EXPECT_TRUE(settings_equal(settings::load_settings_from(file_), edited_));

    // Discard all after Reset all brings the saved copy back exactly.
    click("Reset all settings to their default value");
    EXPECT_TRUE(settings_equal(edited_, kDefaultAppSettings));
    click("Discard all changes made to the settings");
    EXPECT_TRUE(settings_equal(edited_, saved_));
  }
}

// Typed numbers go through the settings' correction; a typed "-0" equals the
// saved 0 and is no change at all.
TEST_F(SettingsPanel, TypedValuesAreCorrectedAndComparedByValue) {
  open_section("General");
  click("Screen DPI", true);
  ui_.type("1e39", body());
  EXPECT_EQ(edited_.screen_dpi, 65535.0f);

  click("Fit Margin", true);
  ui_.type("-0", body());
  EXPECT_EQ(edited_.fit_margin, 0.0f);
  edited_.screen_dpi = saved_.screen_dpi;
  EXPECT_TRUE(settings_equal(edited_, saved_));
  click("Save");  // disabled: nothing differs
  EXPECT_EQ(report_.serial, 0u);

  click("General");
  open_section("Graphics");
  click("Maximum Approximation Error", true);
  ui_.type("0", body());
  EXPECT_EQ(edited_.max_error, 0.001f);
  click("Maximum Approximation Error", true);
  ui_.type("inf", body());
  EXPECT_TRUE(std::isfinite(edited_.max_error));
  EXPECT_LE(edited_.max_error, 0.5f);
}

// What a typed number becomes in the field's setting.
TEST_F(SettingsPanel, TypedNumbersAreConvertedAndLimitedPerField) {
  struct Case {
    const char* section;
    const char* label;
    const char* typed;
    std::function<bool(const AppSettings&)> holds;
  } cases[] = {
      {"Navigation", "Keybindings Zoom Step", "1500", [](const AppSettings& s) { return s.keybindings_zoom_step == 10.0f; }},
      {"Navigation", "Keybindings Zoom Step", "0", [](const AppSettings& s) { return s.keybindings_zoom_step == 1.01f; }},
      {"Navigation", "Keybindings Rotation Step", "400", [](const AppSettings& s) { return s.keybindings_rotation_step == 359.9f; }},
      {"Navigation", "Keybindings Pan Step", "0", [](const AppSettings& s) { return s.keybindings_pan_step == 1; }},
      {"Graphics", "Text Quality", "1000", [](const AppSettings& s) { return s.desired_glyph_size == 192; }},
      {"Graphics", "Solids Merge Limit", "0", [](const AppSettings& s) { return s.max_edges_per_solid_batch == 0; }},
      {"Find", "Match Margin", "50", [](const AppSettings& s) { return s.find_match_margin == 0.5f; }},
  };
  std::string open;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " <- " + c.typed);
    if (open != c.section) {
      if (!open.empty()) click(open);
      open_section(c.section);
      open = c.section;
    }
    click(c.label, true);
    ui_.type(c.typed, body());
    EXPECT_TRUE(c.holds(edited_));
  }
}

// The recent-files field takes typed text only once it lets go of the keyboard.
TEST_F(SettingsPanel, RecentFilesTakesTypedTextWhenTheFieldIsLeft) {
  open_section("General");
  click("Maximum Recent Files", true);
  ImGui::GetIO().AddInputCharactersUTF8("300");
  frame();
  frame();
  EXPECT_EQ(edited_.max_recent_files, 40u);
  ui_.type("", body());  // Enter
  EXPECT_EQ(edited_.max_recent_files, 256u);
}

TEST_F(SettingsPanel, FloatsCompareByIeeeEquality) {
  AppSettings a = kDefaultAppSettings, b = kDefaultAppSettings;
  a.fit_margin = -0.0f;
  EXPECT_TRUE(settings_equal(a, b));
  a.fit_margin = NAN;
  b.fit_margin = NAN;
  EXPECT_FALSE(settings_equal(a, b));  // a NaN equals nothing, itself included
  EXPECT_FALSE(settings_equal(a, a));
  b = kDefaultAppSettings;
  b.kb_toggle_toolbar.mac_cmd = true;  // not shown, but a difference
  EXPECT_FALSE(settings_equal(b, kDefaultAppSettings));
}

// A save that cannot be written leaves the saved copy and the file as they
// were, says why, and Save stays usable.
TEST_F(SettingsPanel, FailedSaveKeepsTheSavedCopyAndSaysWhy) {
  // The data folder's place is taken by a file: nothing can be written there,
  // whoever runs the test.
  fs::remove_all(file_->parent_path());
  std::ofstream(file_->parent_path()) << "in the way";
  open_section("General");
  edited_.screen_dpi = 120.0f;
  click("Save");
  ASSERT_TRUE(error_.has_value());
  EXPECT_FALSE(error_->empty());
  EXPECT_EQ(saved_.screen_dpi, kDefaultAppSettings.screen_dpi);
  EXPECT_FALSE(settings_equal(edited_, saved_));
  std::ifstream in(file_->parent_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "in the way");
  in.close();
  click("Save");  // still enabled: the request goes out again
  EXPECT_EQ(report_.serial, 2u);

  // The folder back: the same Save now goes through and clears the message.
  fs::remove(file_->parent_path());
  fs::create_directories(file_->parent_path());
  click("Save");
  EXPECT_FALSE(error_.has_value());
  EXPECT_EQ(saved_.screen_dpi, 120.0f);
  EXPECT_EQ(settings::load_settings_from(file_).screen_dpi, 120.0f);
}

TEST(KeybindingDuplicates, MarksEveryHolderOfASharedChord) {
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> change;
    std::vector<Keybinding> marked;
  } cases[] = {
      {"defaults", [](AppSettings&) {}, {}},
      {"two equal", [](AppSettings& s) { s.kb_toggle_toolbar = s.kb_toggle_settings; }, {kDefaultAppSettings.kb_toggle_settings}},
      {"primary equals its secondary",
       [](AppSettings& s) { s.kb_jump_backward_secondary = s.kb_jump_backward; },
       {kDefaultAppSettings.kb_jump_backward}},
      {"Ctrl makes a difference", [](AppSettings& s) { s.kb_toggle_toolbar = key(ButtonKind::KeyO); }, {}},
      {"the command flag makes a difference",
       [](AppSettings& s) {
         s.kb_toggle_toolbar = s.kb_pick_document;
         s.kb_toggle_toolbar.mac_cmd = true;
       },
       {}},
      {"other mouse buttons by number",
       [](AppSettings& s) {
         s.kb_toggle_toolbar = {false, false, false, false, KeybindingButton::mouse_other(7)};
         s.kb_toggle_layers = {false, false, false, false, KeybindingButton::mouse_other(7)};
         s.kb_toggle_outline = {false, false, false, false, KeybindingButton::mouse_other(8)};
       },
       {{false, false, false, false, KeybindingButton::mouse_other(7)}}},
  };
  KeybindingDuplicates map;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppSettings s = kDefaultAppSettings;
    c.change(s);
    mark_duplicate_keybindings(map, s);
    size_t flagged = 0;
    for (const auto& [binding, twice] : map) flagged += twice;
    EXPECT_EQ(flagged, c.marked.size());
    for (const Keybinding& b : c.marked) EXPECT_TRUE(map.at(b));
  }
}

// The editor cell of the Toolbar row: clicked, it captures the next press.
TEST_F(SettingsPanel, EditorCellCapturesKeysChordsAndMouseButtons) {
  struct Case {
    const char* what;
    std::function<void(keybindings::Keys&, keybindings::MouseButtons&)> press;
    std::optional<Keybinding> bound;  // none: the binding stays and the press is left
    kd::window::KeyCode left_key = SDL_SCANCODE_UNKNOWN;
  } cases[] = {
      {"a key", [](auto& k, auto&) { k.press(SDL_SCANCODE_F5); }, key(ButtonKind::F5)},
      {"a modified key",
       [](auto& k, auto&) {
         k.press(SDL_SCANCODE_LSHIFT);
         k.press(SDL_SCANCODE_1, {false, false, true, false});
       },
       key(ButtonKind::Digit1, false, false, true)},
      {"a chord let go before the frame",
       [](auto& k, auto&) {
         k.press(SDL_SCANCODE_LCTRL);
         k.press(SDL_SCANCODE_K, {true, false, false, false});
         k.release(SDL_SCANCODE_K);
         k.release(SDL_SCANCODE_LCTRL);
       },
       key(ButtonKind::KeyK, true)},
      {"a mouse button", [](auto&, auto& m) { m.press(kd::window::MouseButton::Middle); },
       Keybinding{false, false, false, false, KeybindingButton::key(ButtonKind::MouseMiddle)}},
      {"Escape", [](auto& k, auto&) { k.press(SDL_SCANCODE_ESCAPE); }, std::nullopt, SDL_SCANCODE_ESCAPE},
  };
  open_section("Keybindings");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edited_ = saved_;
    keys_.reset_all();
    mouse_.reset_all();
    click("Toolbar");
    ASSERT_TRUE(capturing_);
    // A modifier alone is no chord: the cell goes on capturing.
    keys_.press(SDL_SCANCODE_LCTRL);
    keys_.release(SDL_SCANCODE_LCTRL);
    frame();
    EXPECT_TRUE(capturing_);
    EXPECT_EQ(edited_.kb_toggle_toolbar, saved_.kb_toggle_toolbar);

    c.press(keys_, mouse_);
    bool seen_after = false;
    ui_.frame([&] {
      SettingsPanelInputs in = inputs();
      settings_panel_contents(in);
      // What the handlers after the UI see of this frame's press.
      if (c.left_key != SDL_SCANCODE_UNKNOWN) seen_after = keys_.just_pressed(c.left_key);
      if (c.bound) seen_after = keybindings::just_pressed(*c.bound, &keys_, &mouse_);
      keys_.clear();
      mouse_.clear();
    });
    if (c.bound) {
      EXPECT_EQ(edited_.kb_toggle_toolbar, *c.bound);
      EXPECT_FALSE(seen_after) << "the captured press must not reach the bindings";
    } else {
      EXPECT_EQ(edited_.kb_toggle_toolbar, saved_.kb_toggle_toolbar);
      EXPECT_TRUE(seen_after) << "Escape stays for the rest of the UI";
    }
    frame();
    EXPECT_FALSE(capturing_);
  }
}

// A chord bound twice is marked on both rows from the next frame on.
TEST_F(SettingsPanel, BindingAChordTwiceMarksBothRows) {
  open_section("Keybindings");
  edited_.kb_toggle_toolbar = edited_.kb_toggle_settings;
  frame();
  EXPECT_TRUE(duplicates_.at(edited_.kb_toggle_settings));
  click("Toolbar/Discard");
  frame();
  EXPECT_FALSE(duplicates_.at(edited_.kb_toggle_settings));
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app::ui
