#include "plugins/telvo_app/ui/side_panels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "plugins/telvo_app/ui/utils/widgets.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// A pixel count that fits 32 bits: negative and NaN give 0.
uint32_t saturate(double v) {
  if (!(v > 0.0)) return 0;
  return v >= 4294967295.0 ? UINT32_MAX : uint32_t(v);
}

}  // namespace

FreeRect free_rect(const UiState& state) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ViewInsets& in = state.view_insets;
  FreeRect r{{vp->WorkPos.x + in.left, vp->WorkPos.y + in.top},
             {vp->WorkPos.x + vp->WorkSize.x - in.right, vp->WorkPos.y + vp->WorkSize.y - in.bottom}};
  r.max.x = std::max(r.max.x, r.min.x);
  r.max.y = std::max(r.max.y, r.min.y);
  return r;
}

namespace {

// The side panels that may be open at once, and how many of them were begun
// in this frame.
int open_left_panels(const UiState& s) {
  return int(s.show_settings) + int(s.show_about) + int(s.outline.show) + int(s.layers.show) + int(s.show_find);
}
int begun_this_frame() {
  static int frame = -1, begun = 0;
  if (frame != ImGui::GetFrameCount()) frame = ImGui::GetFrameCount(), begun = 0;
  return begun++;
}

}  // namespace

float left_panel_cap(const UiState& state, int begun_before) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // With several panels open, two thirds of the window at most go to them, so
  // that the page keeps a third; what is left is shared by the panels still
  // to come. A panel alone takes the width its contents need.
  const int open = open_left_panels(state);
  if (open <= 1) return FLT_MAX;
  const float room = free_rect(state).width() - vp->WorkSize.x / 3.0f;
  const int to_come = std::max(1, open - begun_before);
  return std::max(points(24.0f), room / float(to_come));
}

bool begin_left_panel(const UiState& state, const char* id, float default_width, bool resizable) {
  const FreeRect r = free_rect(state);
  const float h = std::max(1.0f, r.height());
  const float cap = left_panel_cap(state, begun_this_frame());
  const float min_width = std::min(points(96.0f), cap);
  ImGui::SetNextWindowPos(r.min);
  if (resizable) {
    ImGui::SetNextWindowSize(ImVec2(std::min(points(default_width), cap), h), ImGuiCond_FirstUseEver);
    // Only the width follows the user's drag; the height is the free area's.
    ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, h), ImVec2(cap, h));
  } else {
    ImGui::SetNextWindowSize(ImVec2(std::min(std::max(min_width, points(default_width)), cap), h));
  }
  return ImGui::Begin(id, nullptr, kPanelFlags | (resizable ? 0 : ImGuiWindowFlags_NoResize));
}

void end_left_panel(UiState& state) {
  const float width = ImGui::GetWindowWidth();
  ImGui::End();
  state.view_insets.left += width;
}

bool begin_top_panel(const UiState& state, const char* id, float height, ImGuiWindowFlags flags) {
  const FreeRect r = free_rect(state);
  ImGui::SetNextWindowPos(r.min);
  ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, r.width()), std::max(1.0f, height)));
  return ImGui::Begin(id, nullptr, (kPanelFlags & ~ImGuiWindowFlags_NoScrollbar) | ImGuiWindowFlags_NoResize | flags);
}

void end_top_panel(UiState& state) {
  const float height = ImGui::GetWindowHeight();
  ImGui::End();
  state.view_insets.top += height;
}

bool begin_bottom_panel(const UiState& state, const char* id) {
  const FreeRect r = free_rect(state);
  ImGui::SetNextWindowPos(ImVec2(r.min.x, r.max.y), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
  // A height of 0 fits the contents (from the last frame's layout).
  ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, r.width()), 0.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, points(20.0f)), ImVec2(FLT_MAX, FLT_MAX));
  return ImGui::Begin(id, nullptr, kPanelFlags | ImGuiWindowFlags_NoResize);
}

void end_bottom_panel(UiState& state) {
  const float height = ImGui::GetWindowHeight();
  ImGui::End();
  state.view_insets.bottom += height;
}

std::optional<kd::render::Viewport> viewport_for(FreeRect free, float ppp, kd::render::UVec2 target, ImVec2 screen) {
  if (target.x == 0 || target.y == 0) return std::nullopt;
  const double tw = target.x, th = target.y;
  // NaN counts as 0, so that the size stays at least one pixel.
  auto edge = [](double v, double hi) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, hi); };
  const double x0 = edge(std::floor(double(free.min.x) * ppp), tw);
  const double y0 = edge(std::floor(double(free.min.y) * ppp), th);
  const double x1 = edge(std::ceil(double(free.max.x) * ppp), tw);
  const double y1 = edge(std::ceil(double(free.max.y) * ppp), th);
  const double w = std::max(x1 - x0, 1.0), h = std::max(y1 - y0, 1.0);
  const double px = std::min(x0, double(screen.x) * ppp - w), py = std::min(y0, double(screen.y) * ppp - h);
  kd::render::Viewport v;
  v.physical_position = {saturate(px), saturate(py)};
  v.physical_size = {saturate(w), saturate(h)};
  v.min_depth = 0.0f;
  v.max_depth = 1.0f;
  return v;
}

}  // namespace kd_core::plugins::telvo_app::ui
