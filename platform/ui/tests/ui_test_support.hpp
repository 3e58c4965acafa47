#pragma once
// A fixed ImGui frame and its expected colours, shared by the offscreen and
// the window tests.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "kd/ui/ui_context.hpp"

namespace kd::ui::testing {

/// Hands the context's font atlas to the renderer, as the plugin's extraction does.
inline void give_font_atlas(UiContext& ui, UiRenderer& renderer) {
  auto atlas = ui.font_atlas();
  ASSERT_TRUE(atlas.has_value());
  auto uploaded = renderer.set_font_atlas(*atlas);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message;
}

/// The probe window's rectangle in display pixels.
struct ProbeWindow {
  float x = 40, y = 30, w = 160, h = 100;
};

/// Submits one window with a line of text at a fixed place.
inline void submit_probe_window(const ProbeWindow& p) {
  ImGui::SetNextWindowPos(ImVec2(p.x, p.y));
  ImGui::SetNextWindowSize(ImVec2(p.w, p.h));
  ImGui::Begin("Probe", nullptr, ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("Kelvadon");
  ImGui::End();
}

struct Rgb {
  int r, g, b;
};

/// `over` with straight alpha blended onto `under`, in 8-bit channels.
inline Rgb blend(const ImVec4& over, const Rgb& under) {
  auto ch = [&](float c, int u) { return int(std::lround(c * over.w * 255.0f + u * (1.0f - over.w))); };
  return {ch(over.x, under.r), ch(over.y, under.g), ch(over.z, under.b)};
}

/// Reads pixel (x, y) of tightly packed 4-byte texels; `bgra` swaps red and blue.
inline Rgb pixel(const std::vector<std::byte>& px, uint32_t width, uint32_t x, uint32_t y, bool bgra) {
  const std::byte* p = px.data() + (size_t(y) * width + x) * 4;
  Rgb c{int(p[0]), int(p[1]), int(p[2])};
  if (bgra) std::swap(c.r, c.b);
  return c;
}

inline void expect_near(const Rgb& got, const Rgb& want, int tolerance, const char* what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

/// Checks a frame of the probe window drawn over a clear colour.
inline void check_probe_frame(const std::vector<std::byte>& px, uint32_t width, uint32_t height, const ProbeWindow& p,
                              const Rgb& clear, bool bgra) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // Outside the window: the clear colour, untouched.
  expect_near(pixel(px, width, 2, 2, bgra), clear, 0, "corner");
  expect_near(pixel(px, width, uint32_t(p.x + p.w + 10), uint32_t(p.y + p.h / 2), bgra), clear, 0, "right of window");
  expect_near(pixel(px, width, uint32_t(p.x + p.w / 2), height - 3, bgra), clear, 0, "below window");
  // The body: the window background over the clear colour.
  const Rgb body = blend(style.Colors[ImGuiCol_WindowBg], clear);
  expect_near(pixel(px, width, uint32_t(p.x + p.w / 2), uint32_t(p.y + p.h - 12), bgra), body, 2, "window body");
  // The title bar: one of its two colours, with the title's letters on it.
  const float title_h = ImGui::GetFontSize() + style.FramePadding.y * 2;
  const uint32_t ty = uint32_t(p.y + title_h / 2);
  const Rgb active = blend(style.Colors[ImGuiCol_TitleBgActive], clear);
  const Rgb inactive = blend(style.Colors[ImGuiCol_TitleBg], clear);
  const Rgb bar = pixel(px, width, uint32_t(p.x + p.w - 8), ty, bgra);
  const bool is_active = std::abs(bar.r - active.r) <= 2 && std::abs(bar.g - active.g) <= 2 && std::abs(bar.b - active.b) <= 2;
  const bool is_inactive =
      std::abs(bar.r - inactive.r) <= 2 && std::abs(bar.g - inactive.g) <= 2 && std::abs(bar.b - inactive.b) <= 2;
  EXPECT_TRUE(is_active || is_inactive) << "title bar " << bar.r << "," << bar.g << "," << bar.b;
  // Text glyphs come from the font atlas: bright pixels in the title and body.
  int bright = 0;
  for (uint32_t y = uint32_t(p.y); y < uint32_t(p.y + p.h); ++y)
    for (uint32_t x = uint32_t(p.x); x < uint32_t(p.x + p.w); ++x) {
      const Rgb c = pixel(px, width, x, y, bgra);
      bright += c.r > 200 && c.g > 200 && c.b > 200;
    }
  EXPECT_GT(bright, 20) << "no text drawn";
}

}  // namespace kd::ui::testing
