// A window fitted to its contents takes their size one frame late: the frame
// that shows it at its new size must be asked for, or a hover text whose words
// changed stays cut to the old width until the next input.
#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

#include "kd/ui/ui_context.hpp"

namespace kd::ui {
namespace {

float tooltip_frame(UiContext& ui, const std::string& words) {
  ui.new_frame(1.0f / 60.0f);
  ImGui::SetTooltip("%s", words.c_str());
  ImGui::BeginTooltip();
  const float width = ImGui::GetWindowWidth();
  ImGui::EndTooltip();
  ui.render();
  return width;
}

TEST(UiMeasure, AHoverTextWhoseWordsChangeAsksForTheFrameThatFitsIt) {
  UiContext ui(nullptr);
  ui.set_display_size(800, 600, 1.0f);
  // Appeared and settled.
  for (int i = 0; i < 4; ++i) tooltip_frame(ui, "Page 2");
  ASSERT_FALSE(ui.measures_windows()) << "a settled hover text asks for nothing";

  struct Case {
    const char* words;
  } cases[] = {{"https://example.org/a-much-longer-link-address"}, {"Page 3"}};
  for (const Case& c : cases) {
    const float before = tooltip_frame(ui, c.words);
    EXPECT_TRUE(ui.measures_windows()) << c.words << ": the frame of the change asks for the next";
    const float after = tooltip_frame(ui, c.words);
    EXPECT_NE(after, before) << c.words << ": the next frame fits the new words";
    EXPECT_FALSE(ui.measures_windows()) << c.words << ": once fitted, nothing more";
  }
}

}  // namespace
}  // namespace kd::ui
