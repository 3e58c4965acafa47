#pragma once
// Drives the UI toolkit without a window: a context of the display's size,
// frames run one by one with the pointer, keys and typed text set by hand,
// and the places of the named widgets the last frame drew.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <SDL2/SDL_scancode.h>

#include <functional>
#include <memory>
#include <string>

#include "kd/ui/ui_context.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"

namespace kd_test {

class UiDriver {
 public:
  explicit UiDriver(float width = 1600, float height = 1000) : context_(std::make_unique<kd::ui::UiContext>(nullptr)) {
    context_->set_display_size(width, height);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
    kd_core::plugins::telvo_app::ui::record_item_places(&places_);
  }
  ~UiDriver() { kd_core::plugins::telvo_app::ui::record_item_places(nullptr); }

  /// One frame with `body` inside a window over the whole display.
  void frame(const std::function<void()>& body) {
    places_.rects.clear();
    context_->new_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("driver", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    context_->render();
  }
  /// Runs frames until the UI settles (a click takes a press and a release frame).
  void frames(int n, const std::function<void()>& body) {
    for (int i = 0; i < n; ++i) frame(body);
  }

  bool has(const std::string& name) const { return places_.rects.contains(name); }
  ImVec2 centre(const std::string& name) const {
    auto it = places_.rects.find(name);
    if (it == places_.rects.end()) {
      ADD_FAILURE() << "no widget named " << name << " was drawn";
      return ImVec2(-1, -1);
    }
    return it->second.GetCenter();
  }

  /// A primary click on the named widget (with Ctrl held when `ctrl`): press, release, settle.
  void click(const std::string& name, const std::function<void()>& body, bool ctrl = false) {
    frame(body);  // a panel that grew to its contents takes its width in the next frame
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centre(name);
    io.KeyCtrl = ctrl;
    frame(body);
    io.MouseDown[0] = true;
    frame(body);
    io.MouseDown[0] = false;
    frame(body);
    io.KeyCtrl = false;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame(body);
  }
  /// Types `text` into the focused field and presses Enter.
  void type(const std::string& text, const std::function<void()>& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharactersUTF8(text.c_str());
    frame(body);
    io.KeysDown[SDL_SCANCODE_RETURN] = true;
    frame(body);
    io.KeysDown[SDL_SCANCODE_RETURN] = false;
    frame(body);
  }

 private:
  std::unique_ptr<kd::ui::UiContext> context_;
  kd_core::plugins::telvo_app::ui::ItemPlaces places_;
};

}  // namespace kd_test
