// Keys tapped faster than a frame (a press and its release polled together, as
// a typing tool or a quick typist gives them) reach a focused text field, in
// the order they were typed. Needs DISPLAY: the SDL backend needs a window.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kd/ui/ui_context.hpp"
#include "kd_testing/private_x_server.hpp"
// Last: Xlib's macros.
#include <SDL2/SDL_syswm.h>

namespace kd::ui {
namespace {

SDL_Event key(Uint32 type, SDL_Scancode code, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = code;
  e.key.keysym.sym = SDL_GetKeyFromScancode(code);
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event text(const char* s) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof(e.text.text), "%s", s);
  return e;
}

/// A press and release of `code` in one go.
std::vector<SDL_Event> tap(SDL_Scancode code, Uint16 mod = KMOD_NONE) {
  return {key(SDL_KEYDOWN, code, mod), key(SDL_KEYUP, code, mod)};
}

std::vector<SDL_Event> operator+(std::vector<SDL_Event> a, const std::vector<SDL_Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// One frame of a window with one text field; frame 0 asks focus for it.
template <size_t N>
void field_frame(UiContext& ui, int frame, char (&buffer)[N], bool& submitted) {
  ui.new_frame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::Begin("Field", nullptr, ImGuiWindowFlags_NoSavedSettings);
  if (frame == 0) ImGui::SetKeyboardFocusHere();
  if (ImGui::InputText("##field", buffer, N, ImGuiInputTextFlags_EnterReturnsTrue)) submitted = true;
  ImGui::End();
  ui.render();
}

class UiKeyTapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("Kelvadon", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 400, 300, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }
  SDL_Window* window_ = nullptr;
};

TEST_F(UiKeyTapsTest, KeysTappedWithinOneFrameReachAFocusedTextField) {
  const Uint16 ctrl = KMOD_LCTRL;
  struct Case {
    const char* name;
    const char* start;
    std::vector<SDL_Event> events;  ///< all polled before one frame
    const char* want;
    bool submitted;
  };
  const Case cases[] = {
      {"Enter submits", "12", tap(SDL_SCANCODE_RETURN), "12", true},
      {"Backspace deletes", "abc", tap(SDL_SCANCODE_BACKSPACE), "ab", false},
      {"two taps of one key", "abc", tap(SDL_SCANCODE_BACKSPACE) + tap(SDL_SCANCODE_BACKSPACE), "a", false},
      {"typed order kept", "ab", std::vector{text("x")} + tap(SDL_SCANCODE_BACKSPACE) + std::vector{text("y")}, "aby",
       false},
      {"a chord, then a key",
       "abc",
       std::vector{key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, ctrl), key(SDL_KEYDOWN, SDL_SCANCODE_A, ctrl),
                   key(SDL_KEYUP, SDL_SCANCODE_LCTRL), key(SDL_KEYUP, SDL_SCANCODE_A)} +
           tap(SDL_SCANCODE_DELETE),
       "", false},
      {"typing, then Enter", "", std::vector{text("4"), text("2")} + tap(SDL_SCANCODE_RETURN), "42", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiContext ui(window_);
    ui.make_current();
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%s", c.start);
    bool submitted = false;
    // Frame 0 asks for focus, which the field takes soon after with its text
    // selected; End, pressed and released in frames of their own, puts the
    // cursor after the text; the taps come before frame 5; the frames after
    // it let held releases through.
    for (int frame = 0; frame < 12; ++frame) {
      if (frame == 2) ui.process_event(key(SDL_KEYDOWN, SDL_SCANCODE_END));
      if (frame == 3) ui.process_event(key(SDL_KEYUP, SDL_SCANCODE_END));
      if (frame == 5)
        for (const SDL_Event& e : c.events) ui.process_event(e);
      field_frame(ui, frame, buffer, submitted);
    }
    EXPECT_STREQ(buffer, c.want);
    EXPECT_EQ(submitted, c.submitted);
    // Every release got through: no key is left down, no modifier held.
    const ImGuiIO& io = ImGui::GetIO();
    for (size_t k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) EXPECT_FALSE(io.KeysDown[k]) << "key " << k;
    EXPECT_FALSE(io.KeyCtrl);
  }
}

TEST_F(UiKeyTapsTest, AKeyHeldAcrossFramesIsReleasedInTheFrameItsReleaseArrives) {
  UiContext ui(window_);
  ui.make_current();
  const int enter = ImGui::GetIO().KeyMap[ImGuiKey_Enter];
  ui.process_event(key(SDL_KEYDOWN, SDL_SCANCODE_RETURN));
  ui.new_frame();
  EXPECT_TRUE(ImGui::IsKeyPressed(enter, false));
  ui.render();
  EXPECT_FALSE(ui.holds_input());
  // Pressed in an earlier frame: nothing to hold back.
  ui.process_event(key(SDL_KEYUP, SDL_SCANCODE_RETURN));
  EXPECT_FALSE(ui.holds_input());
  ui.new_frame();
  EXPECT_FALSE(ImGui::IsKeyDown(enter));
  EXPECT_TRUE(ImGui::IsKeyReleased(enter));
  ui.render();
}

// A release held back says so until a frame has let it through, so an idle
// window is asked for that frame instead of sleeping on it.
TEST_F(UiKeyTapsTest, AHeldReleaseIsReportedUntilTheFrameThatTakesIt) {
  UiContext ui(window_);
  ui.make_current();
  const int enter = ImGui::GetIO().KeyMap[ImGuiKey_Enter];
  ui.process_event(key(SDL_KEYDOWN, SDL_SCANCODE_RETURN));
  ui.process_event(key(SDL_KEYUP, SDL_SCANCODE_RETURN));
  EXPECT_TRUE(ui.holds_input());
  ui.new_frame();
  EXPECT_TRUE(ImGui::IsKeyPressed(enter, false));
  ui.render();
  EXPECT_TRUE(ui.holds_input()) << "the release waits for the next frame";
  ui.new_frame();
  EXPECT_TRUE(ImGui::IsKeyReleased(enter));
  ui.render();
  EXPECT_FALSE(ui.holds_input());
}

bool run(const std::vector<std::string>& args) { return kd_testing::run(args) == 0; }

// The same through an X server of the test's own: xdotool types each key at
// its own default speed (release 12 ms after press), all before the next poll
// of SDL's queue.
TEST(UiKeyTapsX, KeysTypedByXdotoolReachAFocusedTextField) {
  if (!kd_testing::on_private_x_server()) return;
  ASSERT_TRUE(run({"xdotool", "version"})) << "xdotool is needed";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window =
      SDL_CreateWindow("Kelvadon", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 400, 300, SDL_WINDOW_SHOWN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info)) << SDL_GetError();
  ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
  const std::string id = std::to_string(info.info.x11.window);
  struct Case {
    const char* keys;
    const char* want;
    bool submitted;
  } cases[] = {{"BackSpace", "ab", false}, {"Return", "abc", true}, {"BackSpace BackSpace", "a", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    UiContext ui(window);
    ui.make_current();
    char buffer[64] = "abc";
    bool submitted = false;
    int downs_polled_with_their_release = 0;
    auto frame = [&](int n) {
      SDL_Event e;
      int downs = 0;
      while (SDL_PollEvent(&e)) {
        if (e.type == SDL_KEYDOWN) ++downs;
        if (e.type == SDL_KEYUP && downs > 0) ++downs_polled_with_their_release;
        ui.process_event(e);
      }
      field_frame(ui, n, buffer, submitted);
    };
    int n = 0;
    for (; n < 4; ++n) frame(n);
    ASSERT_TRUE(run({"xdotool", "key", "--window", id, "End"}));
    for (int i = 0; i < 6; ++i, ++n) {
      frame(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> args{"xdotool", "key", "--window", id};
    for (const char* k = c.keys; *k != 0;) {
      const char* end = std::strchr(k, ' ');
      args.emplace_back(k, end != nullptr ? size_t(end - k) : std::strlen(k));
      k = end != nullptr ? end + 1 : k + std::strlen(k);
    }
    ASSERT_TRUE(run(args));
    downs_polled_with_their_release = 0;
    // Until the text settles, for at most five seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((std::strcmp(buffer, c.want) != 0 || submitted != c.submitted) && std::chrono::steady_clock::now() < give_up) {
      frame(n++);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 4; ++i) frame(n++);
    EXPECT_STREQ(buffer, c.want);
    EXPECT_EQ(submitted, c.submitted);
    EXPECT_GT(downs_polled_with_their_release, 0) << "every key came in a poll of its own: nothing was tapped";
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
}  // namespace kd::ui
