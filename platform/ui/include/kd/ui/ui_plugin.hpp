#pragma once
// Dear ImGui in the application framework: one UI context for the primary
// window, fed SDL's raw events; a frame opened before `Update` and closed in
// `Last`, so any system in between may submit widgets; the draw lists copied
// into the render world and drawn over the window's image after the document
// view, before it is presented. The font atlas goes the same way: rebuilt in
// the main world when fonts change, its pixels extracted and uploaded by the
// render world, which never touches an ImGui context.
#include <imgui.h>

#include <memory>
#include <optional>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/window_surfaces.hpp"
#include "kd/ui/ui_context.hpp"
#include "kd/ui/ui_renderer.hpp"

namespace kd::ui {

/// The UI of the primary window (main world). `context` is empty until the
/// window exists; add fonts through it before or between frames.
struct UiToolkitState {
  std::shared_ptr<std::unique_ptr<UiContext>> context = std::make_shared<std::unique_ptr<UiContext>>();
  bool frame_open = false;
  ImDrawData* draw_data = nullptr;  ///< of the last closed frame, owned by the context
  /// The font atlas rebuilt since the render world last took it.
  std::shared_ptr<const FontAtlasImage> font_atlas;
  UiContext* get() const { return context->get(); }
};

/// What the UI takes of this frame's input (main world), for the systems that
/// would otherwise act on the same keys and pointer.
struct UiInputCapture {
  bool pointer = false;
  bool keyboard = false;
  bool text_input = false;
};

/// The frame's draw lists, copied for the render world.
struct ExtractedUiFrame {
  struct ListDeleter {
    void operator()(ImDrawList* l) const { IM_DELETE(l); }
  };
  std::vector<std::unique_ptr<ImDrawList, ListDeleter>> lists;
  std::vector<ImDrawList*> list_pointers;
  ImDrawData data;
  /// A font atlas rebuilt in this frame, shared with the main world.
  std::shared_ptr<const FontAtlasImage> font_atlas;
};

/// The UI's renderer in the render world, made for the primary surface's format.
struct UiRenderState {
  std::optional<UiRenderer> renderer;
  gpu::TextureFormat format = gpu::TextureFormat::bgra8unorm;
  std::shared_ptr<const FontAtlasImage> font_atlas;  ///< an atlas waiting for a renderer to upload it
};

/// Where the UI is drawn: after the render set (the document view), before presentation.
inline const app::SystemSet UiDrawSet{"UiDraw"};
/// Where the primary window's context is made, before any frame of it opens;
/// a system after this set and before `UiBeginSet` may add its fonts.
inline const app::SystemSet UiContextSet{"UiContext"};
/// The main-world systems that open and close the UI frame.
inline const app::SystemSet UiBeginSet{"UiBegin"};
inline const app::SystemSet UiEndSet{"UiEnd"};

/// See the file comment. Needs the window plugin, `RenderPlugin` and `WindowSurfacePlugin`.
class UiToolkitPlugin final : public app::Plugin {
 public:
  void build(app::App& app) override;
};

}  // namespace kd::ui
