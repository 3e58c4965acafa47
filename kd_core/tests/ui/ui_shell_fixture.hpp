#pragma once
// The shell's UI system on a headless UI context of 1024 x 768 points, driven
// frame by frame with set keys and pointer.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <SDL2/SDL_scancode.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/app/channel.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/telvo_app_plugin.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/ui_plugin.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app {

using keybindings::UiInputMask;
using ui::UiState;

// A test system's body, run in `UiSchedule` before the UI system.
struct BeforeUi {
  std::function<void()> body;
};

/// The toolkit's time step of each frame.
struct FrameStep {
  float seconds = 1.0f / 60.0f;
};

inline void ui_begin(kd::app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<kd::ui::UiToolkitState>();
  const FrameStep* step = ctx.get_resource<FrameStep>();
  state.get()->new_frame(step != nullptr ? step->seconds : 1.0f / 60.0f);
  state.frame_open = true;
}
inline void ui_end(kd::app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<kd::ui::UiToolkitState>();
  state.draw_data = state.get()->render();
  state.frame_open = false;
  ctx.resource_mut<keybindings::Keys>().clear();
}
inline void before_ui(kd::app::SystemContext& ctx) {
  if (auto& b = ctx.resource_mut<BeforeUi>(); b.body) b.body();
}

// The shell on a headless context of 1024 x 768; `fonts` as the program gives them.
inline void build_shell(kd::app::App& app, ui::FontSource fonts, settings::AppSettings settings = {}) {
  app.insert_resource(telvo_schedule_order());
  app.init_schedule(UiSchedule);
  app.init_schedule(HandleActions);
  app.insert_resource(kd::window::EventLoopProxy{});
  app.insert_resource(settings);
  app.add_plugin(keybindings::KeybindingPlugin{});
  kd::ui::UiToolkitState toolkit;
  *toolkit.context = std::make_unique<kd::ui::UiContext>(nullptr);
  toolkit.get()->set_display_size(1024, 768);
  app.insert_resource(std::move(toolkit));
  // After the toolkit's state, as in the program: a font build still running
  // is waited for before the context goes.
  app.add_plugin(ui::UiPlugin{fonts});
  app.init_resource<BeforeUi>();
  app.init_resource<FrameStep>();
  app.add_systems(kd::app::PreUpdate, KD_SYSTEM(ui_begin).in_set(kd::ui::UiBeginSet));
  app.add_systems(UiSchedule, KD_SYSTEM(before_ui).before(keybindings::UiSystemSet));
  app.add_systems(kd::app::Last, KD_SYSTEM(ui_end));
}

class UiShell : public ::testing::Test {
 protected:
  void SetUp() override {
    build_shell(app_, shell_fonts());
    app_.update();
    // The window backend maps the toolkit's keys; headless, the test does.
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
    io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
    io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
  }
  // The fonts of this context go with it: a test after this one must not
  // draw with them.
  void TearDown() override { ui::set_current_fonts(ui::UiFonts{}); }
  /// The fonts the shell is given: the toolkit's own, which cost nothing to
  /// build, unless a test needs the embedded ones.
  virtual ui::FontSource shell_fonts() const { return nullptr; }
  UiState& state() { return app_.world().resource_mut<UiState>(); }
  const UiInputMask& mask() { return app_.world().resource<UiInputMask>(); }
  void press_escape() {
    app_.world().resource_mut<keybindings::Keys>().press(SDL_SCANCODE_ESCAPE);
    app_.update();
    app_.world().resource_mut<keybindings::Keys>().release(SDL_SCANCODE_ESCAPE);
  }
  /// Moves the pointer to (x, y) and clicks the primary button there: the
  /// press in one frame, the release in the next (the toolkit reads the
  /// pointer at a frame's start).
  void click_at(float x, float y, int button = 0) {
    ImGuiIO& io = io_now();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[button] = true;
    app_.update();
    io.MouseDown[button] = false;
    app_.update();
  }
  void move_to(float x, float y) {
    io_now().MousePos = ImVec2(x, y);
    app_.update();
  }
  ImGuiIO& io_now() {
    app_.world().resource_mut<kd::ui::UiToolkitState>().get()->make_current();
    return ImGui::GetIO();
  }
  /// An open document with nothing loaded; its outline and layers are the test's.
  document::Document& open_document() {
    auto [tx, rx] = kd::app::channel<document::LoaderMessage>();
    senders_.push_back(std::move(tx));
    document::Document doc("test.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
    doc.load_state = document::LoadState::Loaded;
    app_.insert_resource(std::move(doc));
    return app_.world().resource_mut<document::Document>();
  }
  settings::AppSettings& app_settings() { return app_.world().resource_mut<settings::AppSettings>(); }
  template <class T>
  utils::Action<T>& action() {
    return app_.world().init_resource<utils::Action<T>>().write();
  }

  void frames(int n) {
    for (int i = 0; i < n; ++i) app_.update();
  }

  /// One key press of a frame, seen by the bindings and by the toolkit;
  /// `held` modifiers stay down during it.
  void press(SDL_Scancode key, std::initializer_list<SDL_Scancode> held = {}) { press_in_frame(key, held, false); }
  /// A chord pressed and let go before the frame that sees it: the key's
  /// press carries the modifiers, but none is held at the frame.
  void tap(SDL_Scancode key, std::initializer_list<SDL_Scancode> held) { press_in_frame(key, held, true); }

  void press_in_frame(SDL_Scancode key, std::initializer_list<SDL_Scancode> held, bool let_go) {
    auto& keys = app_.world().resource_mut<keybindings::Keys>();
    ImGuiIO& io = ImGui::GetIO();
    kd::window::Modifiers m;
    for (SDL_Scancode h : held) {
      keys.press(h);
      m.shift |= h == SDL_SCANCODE_LSHIFT;
      m.control |= h == SDL_SCANCODE_LCTRL;
    }
    io.KeyShift = m.shift;
    io.KeyCtrl = m.control;
    keys.press(key, m);
    io.KeysDown[key] = true;
    if (let_go)
      for (SDL_Scancode h : held) keys.release(h);
    app_.update();
    keys.release(key);
    io.KeysDown[key] = false;
    for (SDL_Scancode h : held) keys.release(h);
    io.KeyShift = io.KeyCtrl = false;
    app_.update();
  }

  void type(std::string_view text) {
    for (char c : text) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
      app_.update();
    }
  }

  void pointer(ImVec2 at) { move_to(at.x, at.y); }
  void click(ImVec2 at, int button = 0) { click_at(at.x, at.y, button); }

  // The middle of each row of the open menu at `level`, top to bottom, found
  // by the widget under the pointer; stops where a submenu opens.
  std::vector<ImVec2> menu_rows(int level) {
    std::vector<ImVec2> rows;
    frames(2);  // a new popup fits its size to its contents over two frames
    if (ImGui::GetCurrentContext()->OpenPopupStack.Size <= level) return rows;
    const ImGuiWindow* menu = ImGui::GetCurrentContext()->OpenPopupStack[level].Window;
    const ImVec2 pos = menu->Pos, size = menu->Size;
    const float x = pos.x + 12.0f;
    ImGuiID last = 0;
    float first_y = 0.0f;
    for (float y = pos.y + 1.0f; y < pos.y + size.y; y += 2.0f) {
      pointer({x, y});
      const ImGuiID hovered = ImGui::GetCurrentContext()->HoveredId;
      if (hovered != last) {
        if (last != 0) rows.push_back({x, (first_y + y - 2.0f) * 0.5f});
        first_y = y;
        last = hovered;
      }
      if (ImGui::GetCurrentContext()->OpenPopupStack.Size > level + 1) return rows.push_back({x, y}), rows;
    }
    if (last != 0) rows.push_back({x, (first_y + pos.y + size.y) * 0.5f});
    return rows;
  }
  ImGuiContext& g() { return *ImGui::GetCurrentContext(); }

  kd::app::App app_;
  std::vector<kd::app::Sender<document::LoaderMessage>> senders_;
};

/// The shell with the worker pools that loading and searching a document need.
class UiShellWithPools : public UiShell {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

}  // namespace kd_core::plugins::telvo_app
