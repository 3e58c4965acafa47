#include "kd/ui/ui_context.hpp"

#include <SDL2/SDL.h>
#include <imgui_impl_sdl.h>
#include <imgui_internal.h>

#include <malloc.h>

#include <cstdio>
#include <new>
#include <cstring>

#include "kd/log.hpp"

namespace kd::ui {
namespace {
constexpr kd::log::Target log{"kd_ui"};
}  // namespace

void FontAtlasDeleter::operator()(ImFontAtlas* atlas) const { IM_DELETE(atlas); }

FontAtlasPtr make_font_atlas() { return FontAtlasPtr(IM_NEW(ImFontAtlas)()); }

UiContext::UiContext(SDL_Window* window) : window_(window) {
  IMGUI_CHECKVERSION();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // window layout is not kept between runs
  io.LogFilename = nullptr;
  UiRenderer::declare_backend(io);
  if (window_ != nullptr) {
    // The backend handles input, the clipboard (through SDL) and cursor shapes.
    backend_ = ImGui_ImplSDL2_InitForVulkan(window_);
    if (!backend_) log.error("the UI could not attach to the window");
  }
  if (previous != nullptr) ImGui::SetCurrentContext(previous);
}

UiContext::~UiContext() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  if (backend_) ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(context_);
  if (previous != context_) ImGui::SetCurrentContext(previous);
}

void UiContext::make_current() { ImGui::SetCurrentContext(context_); }

namespace {
bool keyboard_event(const SDL_Event& e) {
  return e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT || e.type == SDL_TEXTEDITING;
}
}  // namespace

bool UiContext::process_event(const SDL_Event& event) {
  make_current();
  if (!backend_) return false;
  // The backend keeps only whether a key is down: a press and release within
  // one frame would leave no trace, so the release waits for the next frame.
  // What follows a held event waits behind it, to keep the order of typing.
  if (keyboard_event(event) && (!held_.empty() || must_wait(event))) {
    held_.push_back(event);
    return true;
  }
  return feed(event);
}

// A key going down or up a second time before a frame has seen the first.
bool UiContext::must_wait(const SDL_Event& event) const {
  if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return false;
  const auto code = size_t(event.key.keysym.scancode);
  if (code >= down_.size()) return false;
  return down_[code] != (event.type == SDL_KEYDOWN) && changed_this_frame_[code];
}

bool UiContext::feed(const SDL_Event& event) {
  const bool used = ImGui_ImplSDL2_ProcessEvent(&event);
  if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
    // The backend asks SDL for the modifiers, which by now are those after the
    // last event polled; the event's own are the ones that went with the key.
    ImGuiIO& io = ImGui::GetIO();
    const Uint16 mod = event.key.keysym.mod;
    io.KeyShift = (mod & KMOD_SHIFT) != 0;
    io.KeyCtrl = (mod & KMOD_CTRL) != 0;
    io.KeyAlt = (mod & KMOD_ALT) != 0;
    io.KeySuper = (mod & KMOD_GUI) != 0;
    const auto code = size_t(event.key.keysym.scancode);
    const bool down = event.type == SDL_KEYDOWN;
    if (code < down_.size() && down_[code] != down) {
      down_[code] = down;
      changed_this_frame_.set(code);
    }
  }
  return used;
}

// Feeds held events up to the next one that must wait for a later frame.
void UiContext::feed_held() {
  while (!held_.empty() && !must_wait(held_.front())) {
    feed(held_.front());
    held_.pop_front();
  }
}

void UiContext::set_display_size(float width, float height, float scale) {
  make_current();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  io.DisplayFramebufferScale = ImVec2(scale, scale);
}

void UiContext::new_frame(float delta_seconds) {
  make_current();
  ImGuiIO& io = ImGui::GetIO();
  if (!io.Fonts->IsBuilt()) io.Fonts->Build();  // no renderer has uploaded it yet
  if (backend_) {
    // Last frame saw the presses; now their releases, and what came after.
    feed_held();
    changed_this_frame_.reset();
    ImGui_ImplSDL2_NewFrame();
  } else {
    io.DeltaTime = delta_seconds > 0 ? delta_seconds : 1.0f / 60.0f;
  }
  ImGui::NewFrame();
}

ImDrawData* UiContext::render() {
  make_current();
  ImGui::Render();
  return ImGui::GetDrawData();
}

bool UiContext::measures_windows() const {
  for (const ImGuiWindow* w : context_->Windows) {
    if (!w->Active) continue;
    if (w->Appearing || w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0) return true;
    // A window fitted to its contents takes the size of this frame's contents
    // in the next frame (a hover text whose words changed).
    if ((w->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0) {
      const float x = w->ContentSizeExplicit.x != 0.0f
                          ? w->ContentSizeExplicit.x
                          : IM_FLOOR(ImMax(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x);
      const float y = w->ContentSizeExplicit.y != 0.0f
                          ? w->ContentSizeExplicit.y
                          : IM_FLOOR(ImMax(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y);
      if (x != w->ContentSizeIdeal.x || y != w->ContentSizeIdeal.y) return true;
    }
  }
  return false;
}

bool UiContext::wants_pointer() const { return ImGui::GetCurrentContext() && ImGui::GetIO().WantCaptureMouse; }
bool UiContext::wants_keyboard() const { return ImGui::GetCurrentContext() && ImGui::GetIO().WantCaptureKeyboard; }
bool UiContext::wants_text_input() const { return ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput; }

ImFont* UiContext::add_font_from_memory(std::span<const std::byte> ttf, float size_pixels, const std::string& name,
                                        bool merge, const ImWchar* glyph_ranges) {
  make_current();
  // A TrueType or OpenType file starts with one of these tags.
  auto tag = [&](const char* t) { return ttf.size() >= 4 && std::memcmp(ttf.data(), t, 4) == 0; };
  const bool sfnt = tag("\x00\x01\x00\x00") || tag("OTTO") || tag("true") || tag("ttcf");
  if (!sfnt || size_pixels <= 0) {
    log.error("font {} is not a TrueType or OpenType font", name);
    return nullptr;
  }
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // embedded data stays where it is
  config.MergeMode = merge;
  std::snprintf(config.Name, sizeof(config.Name), "%s", name.c_str());
  ImFont* font = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<std::byte*>(ttf.data()), int(ttf.size()),
                                                            size_pixels, &config, glyph_ranges);
  if (font == nullptr) log.error("font {} could not be loaded", name);
  return font;
}

bool UiContext::replace_font_atlas(FontAtlasPtr atlas) {
  make_current();
  ImGuiContext& g = *context_;
  if (atlas == nullptr || g.WithinFrameScope || !g.FontStack.empty()) {
    log.error("the UI font atlas cannot be replaced {}", atlas == nullptr ? "by nothing" : "inside a frame");
    return false;
  }
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* old = io.Fonts;
  io.Fonts = atlas.release();
  io.FontDefault = nullptr;  // pointed into the old atlas
  if (io.Fonts->IsBuilt() && !io.Fonts->Fonts.empty()) {
    ImGui::SetCurrentFont(io.Fonts->Fonts[0]);
  } else {
    g.Font = nullptr;  // set again once the next frame has built the atlas
  }
  if (g.FontAtlasOwnedByContext) IM_DELETE(old);
  g.FontAtlasOwnedByContext = true;
  return true;
}

std::optional<FontAtlasImage> UiContext::font_atlas() {
  make_current();
  ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  fonts.GetTexDataAsAlpha8(&pixels, &w, &h);
  if (pixels == nullptr || w <= 0 || h <= 0) {
    log.error("the UI font atlas could not be built");
    return std::nullopt;
  }
  fonts.SetTexID(kFontTextureId);
  FontAtlasImage image;
  try {
    image.alpha.assign(pixels, pixels + size_t(w) * size_t(h));
  } catch (const std::bad_alloc&) {
    log.error("the UI font atlas ({}x{}) could not be copied for the renderer", w, h);
    fonts.ClearTexData();
    atlas_failed_->store(true);
    return std::nullopt;
  }
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.failed = atlas_failed_;
  // The glyphs' places stay; the pixels now live in the upload.
  fonts.ClearTexData();
  // Building the atlas freed far more than it keeps (every glyph's raster at
  // four bytes a texel): the pages go back to the system.
  malloc_trim(0);
  return image;
}

bool UiContext::take_font_atlas_failure() { return atlas_failed_->exchange(false); }

bool UiContext::font_atlas_stale() const {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  // Built elsewhere (fonts given before the first frame) but not handed on yet.
  const ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  const bool stale = !fonts.IsBuilt() || fonts.TexID != kFontTextureId;
  ImGui::SetCurrentContext(previous);
  return stale;
}

std::optional<std::string> UiContext::clipboard_text() {
  if (!SDL_HasClipboardText()) return std::nullopt;
  char* text = SDL_GetClipboardText();
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  SDL_free(text);
  return out;
}

bool UiContext::set_clipboard_text(const std::string& text) {
  if (SDL_SetClipboardText(text.c_str()) != 0) {
    log.warn("setting the clipboard failed: {}", SDL_GetError());
    return false;
  }
  return true;
}

CursorIcon UiContext::cursor_icon() const { return static_cast<CursorIcon>(ImGui::GetMouseCursor()); }

void UiContext::set_cursor_icon(CursorIcon icon) { ImGui::SetMouseCursor(static_cast<ImGuiMouseCursor>(icon)); }

}  // namespace kd::ui
