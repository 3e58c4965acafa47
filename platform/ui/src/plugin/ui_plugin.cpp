#include "kd/ui/ui_plugin.hpp"

#include <cstring>

#include "kd/app/core_plugins.hpp"
#include "kd/log.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/events.hpp"
#include "kd/window/window_plugin.hpp"

namespace kd::ui {
namespace {

constexpr kd::log::Target log{"kd_ui::plugin"};

// Made in a system of its own so that systems between it and the frame's
// start can give the new context its fonts while no frame is open.
void create_ui_context(app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<UiToolkitState>();
  if (state.get()) return;
  auto primary = window::primary_window(ctx.world());
  if (!primary) return;
  const auto* handle = ctx.world().get<window::SdlWindowHandle>(*primary);
  if (handle == nullptr || handle->window == nullptr) return;
  *state.context = std::make_unique<UiContext>(handle->window);
}

void begin_ui_frame(app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<UiToolkitState>();
  if (!state.get()) return;
  UiContext& ui = *state.get();
  ui.make_current();
  if (ui.font_atlas_stale()) {
    // Fonts were added (or none built yet): rebuild and hand the pixels on.
    if (auto atlas = ui.font_atlas()) state.font_atlas = std::make_shared<const FontAtlasImage>(std::move(*atlas));
  }
  const auto* time = ctx.get_resource<app::Time>();
  ui.new_frame(time != nullptr ? float(time->delta_seconds()) : 1.0f / 60.0f);
  state.frame_open = true;
  auto& capture = ctx.resource_mut<UiInputCapture>();
  capture.pointer = ui.wants_pointer();
  capture.keyboard = ui.wants_keyboard();
  capture.text_input = ui.wants_text_input();
}

void end_ui_frame(app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<UiToolkitState>();
  if (!state.frame_open || !state.get()) return;
  state.draw_data = state.get()->render();
  state.frame_open = false;
  // An idle window would otherwise sleep on a held key release until the
  // next input, or on a window measured in this frame to be drawn in the next.
  if (state.get()->holds_input() || state.get()->measures_windows()) {
    if (auto* redraw = ctx.world().get_resource_untracked<app::Events<window::RequestRedraw>>())
      redraw->send(window::RequestRedraw{});
  }
}

void extract_ui_frame(app::SystemContext& ctx) {
  const UiToolkitState* state = ctx.main_world().get_resource<UiToolkitState>();
  ExtractedUiFrame out;
  if (state != nullptr && state->draw_data != nullptr && state->draw_data->Valid) {
    const ImDrawData& dd = *state->draw_data;
    for (int i = 0; i < dd.CmdListsCount; ++i) {
      out.lists.emplace_back(dd.CmdLists[i]->CloneOutput());
      out.list_pointers.push_back(out.lists.back().get());
    }
    out.data = dd;
    out.data.CmdLists = out.list_pointers.data();
    out.data.CmdListsCount = int(out.list_pointers.size());
  }
  if (state != nullptr) out.font_atlas = state->font_atlas;
  ctx.world().insert_resource(std::move(out));
}

// The atlas went to the render world in this frame's extract.
void release_font_atlas(app::SystemContext& ctx) {
  auto& state = ctx.resource_mut<UiToolkitState>();
  state.font_atlas.reset();
}

// Uploads a waiting atlas; its pixels go once they are on the GPU.
void upload_font_atlas(UiRenderState& rs) {
  if (!rs.font_atlas || !rs.renderer) return;
  if (auto s = rs.renderer->set_font_atlas(*rs.font_atlas); !s) {
    log.error("{}", s.error().message);
    if (rs.font_atlas->failed) rs.font_atlas->failed->store(true);
  }
  rs.font_atlas.reset();
}

void draw_ui(app::SystemContext& ctx) {
  auto& frame = ctx.resource_mut<ExtractedUiFrame>();
  auto& rs = ctx.resource_mut<UiRenderState>();
  if (frame.font_atlas) rs.font_atlas = std::move(frame.font_atlas);
  upload_font_atlas(rs);
  render::WindowSurface* ws = ctx.resource_mut<render::WindowSurfaces>().primary();
  if (ws == nullptr || frame.data.CmdListsCount == 0) return;
  const gpu::Device& device = ctx.resource<render::RenderDevice>().device;
  if (!rs.renderer || rs.format != ws->config.format) {
    auto r = UiRenderer::create(device, ws->config.format);
    if (!r) {
      log.error("{}", r.error().message);
      return;
    }
    std::optional<UiRenderer> old = std::move(rs.renderer);
    rs.renderer = std::move(*r);
    rs.format = ws->config.format;
    // A renderer for a new format draws with the texture the old one uploaded.
    if (old && old->has_font_atlas()) {
      if (auto s = rs.renderer->share_font_atlas(*old); !s) log.error("{}", s.error().message);
    }
    upload_font_atlas(rs);
  }
  gpu::CommandEncoder enc = device.create_command_encoder("UiFrame");
  if (auto s = rs.renderer->render(&frame.data, enc, ws->view); !s) {
    log.error("{}", s.error().message);
    return;
  }
  auto cb = enc.finish();
  if (!cb) return;  // logged by the layer
  (void)ctx.resource<render::RenderQueue>().queue.submit({*cb});
}

}  // namespace

void UiToolkitPlugin::build(app::App& app) {
  app.init_resource<UiToolkitState>();
  app.init_resource<UiInputCapture>();
  // Every raw SDL event reaches the UI's platform backend first.
  std::shared_ptr<std::unique_ptr<UiContext>> holder = app.world().resource<UiToolkitState>().context;
  auto* hooks = app.world().get_resource_mut<window::SdlEventHooks>();
  KD_ASSERT(hooks != nullptr, "UiToolkitPlugin needs the window plugin first");
  hooks->add([holder](const SDL_Event& e) {
    if (*holder) (*holder)->process_event(e);
  });
  app.configure_sets(app::PreUpdate, app::configure(UiContextSet).before(UiBeginSet));
  app.add_systems(app::PreUpdate, KD_SYSTEM(create_ui_context).in_set(UiContextSet).on_main_thread());
  app.add_systems(app::PreUpdate, KD_SYSTEM(begin_ui_frame).in_set(UiBeginSet).on_main_thread());
  app.add_systems(app::Last, KD_SYSTEM(end_ui_frame).in_set(UiEndSet).on_main_thread());
  app.add_systems(app::First, KD_SYSTEM(release_font_atlas));

  app::SubApp& render = app.render_app();
  render.init_resource<ExtractedUiFrame>();
  render.init_resource<UiRenderState>();
  render.configure_sets(app::RenderSchedule,
                        app::configure(UiDrawSet).after(app::RenderSet::Render).before(render::WindowPresentSet));
  render.add_systems(app::ExtractSchedule, KD_SYSTEM(extract_ui_frame));
  render.add_systems(app::RenderSchedule, KD_SYSTEM(draw_ui).in_set(UiDrawSet).on_main_thread());
}

}  // namespace kd::ui
