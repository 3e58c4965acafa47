#pragma once
// Everything the UI remembers from one frame to the next, in one resource
// made at start-up from the loaded settings. Only the UI system touches it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kd/app/system.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::telvo_app::ui {

using Instant = std::chrono::steady_clock::time_point;

/// One tree panel (Outline or Layers).
struct TreePanelState {
  bool show = false;
  bool right_to_left = false;
  /// Scratch: the tops of the indented areas open while the panel lays its
  /// rows out; empty between frames, its storage kept.
  std::vector<float> levels;
};

/// How far the panels of this frame reach in from each edge of the window, in
/// the UI's units; what they leave free is where the page is drawn.
struct ViewInsets {
  float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
  bool operator==(const ViewInsets&) const = default;
};

/// The link menu: open at `position` (top left); `area` is where it was
/// drawn last, for the inside test of the next frame.
struct CopyLinkMenu {
  bool open = false;
  float position[2] = {0.0f, 0.0f};
  float area[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

enum class ScreenshotTarget : uint8_t { Window = 0, Page = 1 };

struct ScreenshotWindowState {
  bool show = false;
  ScreenshotTarget target = ScreenshotTarget::Window;
  bool lock_aspect = true;
  float area[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
  uint32_t area_size[2] = {2048, 2048};
  uint32_t size[2] = {2048, 2048};
  float scale[2] = {1.0f, 1.0f};
  float dpi = 72.0f;
};

struct ScreenshotSaveState {
  std::optional<Instant> saving_since;
  /// Each save holds a copy; holders minus one are the saves in flight.
  std::shared_ptr<const int> in_flight = std::make_shared<const int>(0);
};

/// A failure shown to the user along the bottom of the free area until `until`.
struct UserNotice {
  std::string text;
  Instant until{};
};

/// A toolbar number field's typed value until the typing ends.
struct FieldEdit {
  std::optional<double> value;
  bool enter = false;      ///< Enter was pressed while typing
  bool cancelled = false;  ///< Escape ended the typing
  /// Frames left for the asked focus to reach the field, and what was typed
  /// meanwhile (a digit right after the jump key), in order.
  int focus_frames = 0;
  std::u32string typed_early;
};

struct UiState {
  bool show_toolbar = true;
  bool show_settings = false;
  bool show_about = false;
  bool show_render_stats = false;
  TreePanelState outline;
  TreePanelState layers;

  bool show_find = false;
  bool find_was_shown = false;
  std::string find_query;
  bool find_right_to_left = false;
  std::optional<uint64_t> find_scrolled_match;
  std::optional<Instant> find_busy_since;
  /// Steps through the matches asked for while the query's search ran (true:
  /// forward); they are taken once its matches are in.
  std::vector<bool> find_waiting_steps;

  std::optional<std::string> copy_link_text;
  CopyLinkMenu copy_link_menu;
  std::optional<UserNotice> notice;

  /// Rebuilt every frame as the panels are placed; read for the camera's viewport.
  ViewInsets view_insets;

  Instant last_frame_instant{};
  float smoothed_fps = 0.0f;

  settings::AppSettings saved_settings;
  /// For each binding, whether two or more keybinding fields hold it (rebuilt
  /// while the Keybindings section is drawn).
  std::unordered_map<settings::Keybinding, bool> keybinding_duplicates;
  /// Why the last save failed; cleared by a save that succeeds.
  std::optional<std::string> settings_save_error;
  /// The settings store's last report the panel has taken.
  uint64_t settings_save_serial = 0;

  bool had_focus_last_frame = false;

  FieldEdit page_edit;
  FieldEdit zoom_edit;
  FieldEdit rotation_edit;
  /// The toolbar's height in points, which the page's view leaves free.
  float toolbar_height = 0.0f;
  /// The toolbar's hover text shown this frame, in words: the label and each chord.
  std::string toolbar_hover;

  ScreenshotWindowState screenshot;
  ScreenshotSaveState screenshot_save;
};

/// A fresh state for `settings`: toolbar shown, everything else hidden.
UiState make_ui_state(const settings::AppSettings& settings, Instant now);

/// Start-up: inserts `UiState` from `AppSettings`.
void setup_ui_state(kd::app::SystemContext& ctx);

/// Folds one frame into the frame-rate average; a sample of no time (or a
/// clock that went back) is skipped, so the average never becomes infinite.
void update_frame_rate(UiState& state, Instant now);

}  // namespace kd_core::plugins::telvo_app::ui
