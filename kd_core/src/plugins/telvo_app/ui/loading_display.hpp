#pragma once
// While the shown page of a loading document is not finished, the central
// area shows how far it has come: "Loading" with dots until the page count is
// known, then the page's stage and its counts.
#include <imgui.h>

#include <chrono>
#include <string>

#include "plugins/document/document.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// What the display shows for `doc` at `now`; empty lines when nothing is shown.
struct LoadingText {
  bool shown = false;
  std::string block;  ///< "Loading" and its dots, or the stage block
  std::string dots;   ///< under the stage block
  int stage = 0;      ///< 0 while the page count is unknown
  bool total_final = false;
};
LoadingText loading_text(const document::Document& doc, std::chrono::steady_clock::time_point now);

/// Draws it into the free area `min`..`max`; true when something was drawn.
bool loading_display(const document::Document& doc, ImVec2 min, ImVec2 max);

}  // namespace kd_core::plugins::telvo_app::ui
