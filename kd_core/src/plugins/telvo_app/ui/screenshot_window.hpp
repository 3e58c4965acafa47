#pragma once
// The screenshot window: what to capture (the view or the current page), the
// image's size as pixels, factors of the capture area or pixels per inch, and
// Save, which asks for a file and places the request for the document camera.
// The numbers are kept in step with the view every frame; the factors are
// what persists while the view changes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kd/app/app.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "plugins/telvo_render/screenshot/screenshot_save.hpp"
#include "utils/file_dialog.hpp"

namespace kd_core::plugins::telvo_app::ui::screenshot {

/// What the window reads of the document view: its visible world rectangle
/// (min x, min y, max x, max y) and its viewport size in physical pixels.
struct ViewArea {
  float area[4] = {0, 0, 0, 0};
  uint32_t viewport[2] = {0, 0};
};

/// The window's dialog, the outcomes of its saves and what it shows of them
/// (main-world resource).
struct ScreenshotWindowResources {
  std::optional<utils::file_dialog::FileDialogSlot> dialog;
  std::shared_ptr<telvo_render::screenshot::ScreenshotSaveOutcomes> outcomes =
      std::make_shared<telvo_render::screenshot::ScreenshotSaveOutcomes>();
  /// The finished saves' messages, newest last, and whether each is a failure or a warning.
  struct Message {
    std::string text;
    bool bad = false;
  };
  std::vector<Message> messages;
};

/// R(v): rounded half away from zero into 0 … 4294967295, NaN 0.
uint32_t round_size(float v);

/// The DPI rule: along the axis whose factor is the smaller (the width on a tie).
void apply_dpi_rule(ScreenshotWindowState& s);

void open_window(ScreenshotWindowState& s, const ViewArea& view);
/// The current page's bounds when known.
std::optional<std::array<float, 4>> current_page_bounds(const document::Document& doc);
void follow_capture_area(ScreenshotWindowState& s, const ViewArea& view, const document::Document& doc);

/// The edit rules, each for a field that reported a new value.
void edit_width_factor(ScreenshotWindowState& s, float f);
void edit_height_factor(ScreenshotWindowState& s, float f);
void edit_width(ScreenshotWindowState& s, uint32_t p);
void edit_height(ScreenshotWindowState& s, uint32_t p);
void edit_dpi(ScreenshotWindowState& s, float d);

/// Why Save cannot be used now (an empty capture area, a size past the caps); none when it can.
std::optional<std::string> save_refusal(const ScreenshotWindowState& s);

/// The window for this frame (while a document is open), with the dialog's
/// poll and the request after it.
void screenshot_window(kd::app::SystemContext& ctx, UiState& state, document::Document& doc);

/// `ShowScreenshot` and the toolbar's button: opens the window on the document view.
void open_screenshot_window(kd::app::SystemContext& ctx, UiState& state);

/// Inserts `ScreenshotWindowResources` with `service` (the system's dialogs when null).
void add_screenshot_window(kd::app::App& app, std::shared_ptr<utils::file_dialog::FileDialogService> service);

}  // namespace kd_core::plugins::telvo_app::ui::screenshot
