#pragma once
// The Dear ImGui context of one window: the SDL2 platform backend for input,
// clipboard and cursors, fonts from memory, and what the UI took this frame.
#include <imgui.h>

#include <atomic>
#include <bitset>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <SDL2/SDL_events.h>

#include "kd/ui/ui_renderer.hpp"

struct SDL_Window;

namespace kd::ui {

/// Frees an atlas through the toolkit's allocator, as a context frees its own.
struct FontAtlasDeleter {
  void operator()(ImFontAtlas* atlas) const;
};
using FontAtlasPtr = std::unique_ptr<ImFontAtlas, FontAtlasDeleter>;

/// An empty atlas made with the toolkit's allocator; it may be filled and built
/// on any thread while no context uses it.
FontAtlasPtr make_font_atlas();

/// The mouse cursor shapes the UI can ask for.
enum class CursorIcon : int8_t { none = -1, arrow = 0, text_input, resize_all, resize_ns, resize_ew, resize_nesw, resize_nwse, hand, not_allowed };

class UiContext {
 public:
  /// A context for `window` (SDL created, SDL_WINDOW_VULKAN), or a headless one
  /// (nullptr) whose display size is set with `set_display_size`.
  explicit UiContext(SDL_Window* window);
  UiContext(const UiContext&) = delete;
  UiContext& operator=(const UiContext&) = delete;
  ~UiContext();

  /// Makes this context current for ImGui calls on this thread.
  void make_current();
  ImGuiContext* imgui() { return context_; }

  /// Hands one SDL event to the UI; true when the UI used it. A key released
  /// (or pressed again) in the frame that pressed (or released) it is held
  /// back, with the keyboard events after it, until the next frame, so that
  /// the UI sees every tap.
  bool process_event(const SDL_Event& event);
  /// Headless contexts: the display size and the frame's time step.
  void set_display_size(float width, float height, float scale = 1.0f);

  /// Starts a frame: after it, ImGui widgets may be submitted.
  void new_frame(float delta_seconds = 1.0f / 60.0f);
  /// Ends the frame and returns its draw data (owned by the context).
  ImDrawData* render();

  /// Whether the UI takes the pointer (hover, drag) or the keyboard this frame.
  bool wants_pointer() const;
  bool wants_keyboard() const;
  /// Whether a text field has focus (text input is on).
  bool wants_text_input() const;
  /// Keyboard events held back for a later frame (a release that came in the
  /// frame of its press, and what followed it): that frame must come.
  bool holds_input() const { return !held_.empty(); }
  /// A window of the last frame was measured, not drawn (new, or fitted to
  /// its contents): the next frame shows it.
  bool measures_windows() const;

  /// Adds a font from bytes in memory (embedded data, not copied: it must
  /// outlive the context). The first font added becomes the default.
  /// Returns the font, or nothing when the data is not a font.
  ImFont* add_font_from_memory(std::span<const std::byte> ttf, float size_pixels, const std::string& name,
                               bool merge = false, const ImWchar* glyph_ranges = nullptr);

  /// Puts `atlas` (built, or to be built at the next frame) in place of the
  /// context's own, whose fonts are gone after it; the next `font_atlas` hands
  /// it on. Only between frames: while a frame is open it is refused (logged)
  /// and the context keeps its atlas.
  bool replace_font_atlas(FontAtlasPtr atlas);

  /// Builds the font atlas if fonts changed since it was last built, names it
  /// `kFontTextureId` and returns its pixels for a renderer, then frees the
  /// context's copy of them; nothing (logged) when it cannot be built.
  std::optional<FontAtlasImage> font_atlas();
  /// Whether fonts were added since the atlas was last built, or it was
  /// built (or replaced) but not yet handed on by `font_atlas`.
  bool font_atlas_stale() const;
  /// Whether an atlas handed on since the last call could not be copied or
  /// made a texture (memory ran out): the caller gives a smaller one.
  bool take_font_atlas_failure();

  /// The clipboard, through SDL.
  static std::optional<std::string> clipboard_text();
  static bool set_clipboard_text(const std::string& text);

  /// The cursor the UI asks for this frame, and a way to ask for one.
  CursorIcon cursor_icon() const;
  void set_cursor_icon(CursorIcon icon);

 private:
  ImGuiContext* context_ = nullptr;
  bool feed(const SDL_Event& event);
  void feed_held();
  bool must_wait(const SDL_Event& event) const;

  SDL_Window* window_ = nullptr;
  bool backend_ = false;
  /// Keys down as fed to the backend, and those that went down or up since
  /// the last frame began.
  std::bitset<SDL_NUM_SCANCODES> down_;
  std::bitset<SDL_NUM_SCANCODES> changed_this_frame_;
  /// Keyboard events waiting for the next frame, in their order.
  std::deque<SDL_Event> held_;
  /// Shared with each atlas handed on; the renderer raises it.
  std::shared_ptr<std::atomic<bool>> atlas_failed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kd::ui
