#include "plugins/telvo_app/ui/ui_plugin.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <SDL2/SDL_scancode.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cfloat>
#include <optional>
#include <cmath>
#include <string>
#include <vector>

#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/events.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/keybindings/keybinding_plugin.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/load_windows.hpp"
#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "plugins/telvo_app/ui/about_panel.hpp"
#include "plugins/telvo_app/ui/find_panel.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/copy_link_menu.hpp"
#include "plugins/telvo_app/ui/loading_display.hpp"
#include "plugins/telvo_app/ui/render_stats.hpp"
#include "plugins/telvo_app/ui/screenshot_window.hpp"
#include "plugins/telvo_app/ui/settings_panel.hpp"
#include "plugins/telvo_app/ui/side_panels.hpp"
#include "plugins/telvo_app/ui/tree_panels.hpp"
#include "plugins/telvo_app/ui/toolbar/toolbar.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "plugins/telvo_app/ui/user_notice.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "utils/actions.hpp"
#include "utils/user_notices.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

namespace u = utils;
using keybindings::UiInputMask;

constexpr kd::log::Target log{"kd_core::plugins::telvo_app::ui"};

// The font list the plugin was given, the context last configured and the
// scale its fonts and style have, the whole atlas on its way to that context,
// and builds for an older scale still winding down.
struct UiSetup {
  FontSource fonts = nullptr;
  ImGuiContext* configured = nullptr;
  float scale = 0.0f;
  WholeAtlasBuild whole;
  std::vector<WholeAtlasBuild> retired;
  /// The context draws with the first frames' atlas for good: a larger one
  /// could not be allocated at this scale.
  bool fell_back = false;
};

constexpr settings::KeybindingButton kEscapeKey = settings::KeybindingButton::key(settings::ButtonKind::Escape);

// This thread's processor time.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

float ui_scale(const settings::AppSettings* s) {
  return s == nullptr ? 1.0f : 1.0f + 0.25f * float(static_cast<uint8_t>(s->ui_scaling));
}

void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_Text] = ImVec4(240 / 255.0f, 240 / 255.0f, 240 / 255.0f, 1.0f);
  // Windows, menus and hover texts are opaque: a page's text must not show
  // through their own.
  style.Colors[ImGuiCol_WindowBg].w = 1.0f;
  style.Colors[ImGuiCol_PopupBg] = style.Colors[ImGuiCol_WindowBg];
  // The light text stays readable on every state of a widget: the toolkit's
  // bright blues give it about 2.6 : 1.
  for (ImGuiCol c : kTextBackgrounds)
    style.Colors[c] = readable_fill(style.Colors[c], style.Colors[ImGuiCol_WindowBg], style.Colors[ImGuiCol_Text]);
}

// Escape on the UI's side, from an empty mask: keys alone are taken.
void take_escape(UiInputMask& mask) {
  if (mask.state == UiInputMask::State::Everything) return;
  if (mask.state == UiInputMask::State::Nothing) {
    mask.state = UiInputMask::State::Partial;
    mask.control = mask.alt = mask.shift = mask.command = false;
  }
  mask.keys.push_back(kEscapeKey);
}

void reset(UiInputMask& mask) {
  mask.keys.clear();
  mask.state = UiInputMask::State::Nothing;
}

// A text field holds the keyboard in this frame (the toolkit's own flags
// are computed at the frame's start and lag a focus change by one frame).
bool text_field_active() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

// The time until the focused text field's cursor next shows or hides, none
// without one: an idle window wakes for the blink and for nothing else.
std::optional<std::chrono::nanoseconds> next_cursor_blink() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.ActiveId == 0 || g.ActiveId != g.InputTextState.ID || !g.IO.ConfigInputTextCursorBlink) return std::nullopt;
  // The toolkit shows the cursor for 0.8 s of every 1.2 s, and steadily for a
  // moment after each edit (while its clock is below zero).
  const float anim = g.InputTextState.CursorAnim;
  const float phase = anim <= 0.0f ? anim : std::fmod(anim, 1.2f);
  const float left = phase <= 0.8f ? 0.8f - phase : 1.2f - phase;
  // A little late rather than early: a frame before the change shows nothing new.
  return std::chrono::nanoseconds(int64_t((double(left) + 0.005) * 1e9));
}

// Closes the first open item of the Escape order; false when none was open.
bool close_first_open(UiState& s) {
  for (bool* flag : {&s.screenshot.show, &s.show_find, &s.layers.show, &s.outline.show, &s.show_about,
                     &s.show_settings}) {
    if (*flag) {
      *flag = false;
      return true;
    }
  }
  return false;
}

// A window over the whole free area that stays behind every other.
bool begin_central_area(const UiState& s, const char* id) {
  const FreeRect free = free_rect(s);
  ImGui::SetNextWindowPos(free.min);
  ImGui::SetNextWindowSize(ImVec2(free.width(), free.height()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  const bool open = ImGui::Begin(id, nullptr,
                                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PopStyleVar(2);
  return open;
}

void drop_hint() {
  const UiFonts& fonts = current_fonts();
  if (fonts.hint != nullptr) ImGui::PushFont(fonts.hint);
  const char* text = "Drag and drop a file here";
  const ImVec2 size = ImGui::CalcTextSize(text);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 at = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (avail.x - size.x) * 0.5f), at.y + std::max(0.0f, (avail.y - size.y) * 0.5f)));
  ImGui::TextColored(ImVec4(1, 1, 1, 1), "%s", text);
  if (fonts.hint != nullptr) ImGui::PopFont();
}

void recent_files_list(RecentFiles& recent, u::Action<u::LoadDocument>& load) {
  const UiFonts& fonts = current_fonts();
  if (fonts.title != nullptr) ImGui::PushFont(fonts.title);
  ImGui::TextUnformatted("Recent");
  if (fonts.title != nullptr) ImGui::PopFont();
  ImGui::Separator();
  ImGui::BeginChild("recent_files", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, points(4.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, points(8.0f)));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  // The file's name in the heading font above its whole path in the body
  // font and the weak colour.
  ImFont* name_font = fonts.heading != nullptr ? fonts.heading : ImGui::GetFont();
  ImFont* path_font = fonts.body != nullptr ? fonts.body : ImGui::GetFont();
  const ImU32 primary = ImGui::GetColorU32(ImGuiCol_Text), secondary = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  std::optional<size_t> remove;
  const auto& paths = recent.paths();
  const float side = points(14.0f);
  for (size_t i = 0; i < paths.size(); ++i) {
    ImGui::PushID(int(i));
    const std::string full = paths[i].string();
    const std::string name = paths[i].has_filename() ? paths[i].filename().string() : std::string();
    const ImVec2 name_size = name.empty() ? ImVec2(0, 0)
                                          : name_font->CalcTextSizeA(name_font->FontSize, FLT_MAX, 0.0f, name.c_str());
    const ImVec2 path_size = path_font->CalcTextSizeA(path_font->FontSize, FLT_MAX, 0.0f, full.c_str());
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    const ImVec2 text{std::max(name_size.x, path_size.x), name_size.y + path_size.y};
    const float h = text.y + 2 * pad.y;
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const ImVec2 min{row.x, row.y + (h - side) * 0.5f};
    if (close_button("remove", min, ImVec2(min.x + side, min.y + side))) remove = i;
    ImGui::SetCursorScreenPos(ImVec2(row.x + side + ImGui::GetStyle().ItemSpacing.x, row.y));
    const ImVec2 at{ImGui::GetCursorScreenPos().x + pad.x, ImGui::GetCursorScreenPos().y + pad.y};
    if (ImGui::Button("##file", ImVec2(text.x + 2 * pad.x, h))) load.set(u::LoadDocument{paths[i]});
    // The weak grey is unreadable on the hovered row's blue.
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (!name.empty()) draw->AddText(name_font, name_font->FontSize, at, primary, name.c_str());
    draw->AddText(path_font, path_font->FontSize, ImVec2(at.x, at.y + name_size.y), hot ? primary : secondary,
                  full.c_str());
    ImGui::PopID();
  }
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  ImGui::EndChild();
  if (remove) recent.remove(*remove);
}

void central_area_without_document(kd::app::SystemContext& ctx, const UiState& s) {
  auto* recent = ctx.get_resource_mut<RecentFiles>();
  auto* load = ctx.get_resource_mut<u::Action<u::LoadDocument>>();
  if (begin_central_area(s, "##central")) {
    if (recent != nullptr && load != nullptr && !recent->paths().empty()) {
      recent_files_list(*recent, *load);
    } else {
      drop_hint();
    }
  }
  ImGui::End();
}

template <class T>
bool take(kd::app::SystemContext& ctx) {
  auto* a = ctx.get_resource_mut<u::Action<T>>();
  return a != nullptr && a->take();
}

// The places of the panels the later builds fill in; each is drawn while its
// flag is set.
void render_stats_panel(kd::app::SystemContext& ctx, UiState& s) {
  RenderStatsSources sources;
  sources.color_meshes = ctx.get_resource<kd::app::Assets<telvo_render::mesh::ColorMesh>>();
  sources.images = ctx.get_resource<kd::app::Assets<telvo_render::image::TelvoImage>>();
  sources.storage_buffers = ctx.get_resource<kd::app::Assets<telvo_render::storage_buffer::TelvoStorageBuffer>>();
  sources.transparent = ctx.get_resource<telvo_render::rend::TransparentRends>();
  const RenderStats stats = update_render_stats(s, sources, std::chrono::steady_clock::now());
  if (begin_bottom_panel(s, "##render_stats")) render_stats_row(stats);
  end_bottom_panel(s);
}
// True while a keybinding cell captures.
bool settings_panel(kd::app::SystemContext& ctx, UiState& s) {
  bool capturing = false;
  if (begin_left_panel(s, "##settings_panel", settings_panel_width(), false)) {
    SettingsPanelInputs in{ctx.resource_mut<settings::AppSettings>(),
                           s.saved_settings,
                           s.show_settings,
                           s.keybinding_duplicates,
                           s.settings_save_error,
                           s.settings_save_serial,
                           ctx.get_resource_mut<u::Action<u::SaveAppSettings>>(),
                           ctx.get_resource<settings::SettingsSaveReport>(),
                           ctx.get_resource_mut<keybindings::Keys>(),
                           ctx.get_resource_mut<keybindings::MouseButtons>()};
    capturing = settings_panel_contents(in);
    if (in.redraw) ctx.send_event(kd::window::RequestRedraw{});
  }
  end_left_panel(s);
  return capturing;
}
void about_panel(kd::app::SystemContext&, UiState& s) {
  if (begin_left_panel(s, "##about_panel", 300.0f, true)) about_panel_contents(s.show_about);
  end_left_panel(s);
}

// Whether the document camera's viewport has a size; until it has (the first
// frame, a minimised window) the UI draws nothing and its requests wait.
bool camera_sized(kd::app::SystemContext& ctx) {
  auto cameras = ctx.world().query<kd::render::Camera, telvo_render::camera_effects::TelvoCameraEffects>();
  if (cameras.size() != 1) return true;  // no page to give an area to
  auto& [entity, cam, effects] = cameras.front();
  // A minimised window loses its target but keeps the viewport last given.
  const std::optional<kd::render::UVec2> size = cam->physical_viewport_size();
  const auto sized = [](const std::optional<kd::render::UVec2>& v) { return v && v->x > 0 && v->y > 0; };
  return sized(size) && cam->computed_target && sized(cam->computed_target->physical_size);
}

// The document camera draws the page into what the panels left free.
void fit_camera_viewport(kd::app::SystemContext& ctx, const UiState& s) {
  auto cameras = ctx.world().query<kd::render::Camera, telvo_render::camera_effects::TelvoCameraEffects>();
  if (cameras.size() != 1) return;
  auto& [entity, cam, effects] = cameras.front();
  if (!cam->computed_target) return;
  const ImGuiIO& io = ImGui::GetIO();
  const std::optional<kd::render::Viewport> viewport =
      viewport_for(free_rect(s), io.DisplayFramebufferScale.x, cam->computed_target->physical_size, io.DisplaySize);
  if (viewport && cam->viewport != viewport) cam.write().viewport = viewport;
}

}  // namespace

namespace {

// Fonts and style at `scale`: a first-frames atlas at once, the whole one from
// the async pool. A build for another scale is left to stop on its own, so a
// change never waits for seconds of rasterising.
uint32_t texture_limit(kd::app::SystemContext& ctx) {
  if (const auto* device = ctx.get_resource<kd::render::RenderDevice>())
    return device->device.limits().max_texture_dimension_2d;
  return 8192;
}

// Builds the atlas of `scope` at `scale` and makes it the context's.
void install_atlas_now(kd::ui::UiContext& context, const FontTable& table, float scale, uint32_t limit,
                       AtlasScope scope) {
  kd::ui::FontAtlasPtr atlas = kd::ui::make_font_atlas();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_ms();
  UiFonts fonts = build_font_atlas(*atlas, table, scale, limit, scope);
  // The processor's time too: on a busy machine the wall time says little.
  log.info("the first UI font atlas is built ({}x{}, in {} ms, {:.0f} ms of processor time)", atlas->TexWidth,
           atlas->TexHeight,
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
           thread_cpu_ms() - cpu0);
  if (context.replace_font_atlas(std::move(atlas))) set_current_fonts(std::move(fonts));
}

void scale_ui(kd::app::SystemContext& ctx, UiSetup& setup, kd::ui::UiContext& context, float scale) {
  context.make_current();
  const uint32_t limit = texture_limit(ctx);
  const FontTable table = setup.fonts != nullptr ? font_definitions(setup.fonts()) : FontTable{};
  // Rasterising every script takes seconds: the first frames draw with Latin
  // and the icons, and the rest follows from the async pool.
  const bool later = !table.proportional.empty();
  install_atlas_now(context, table, scale, limit, later ? AtlasScope::first_frame : AtlasScope::whole);
  setup.fell_back = false;
  if (setup.whole.pending()) {
    setup.whole.cancel();
    setup.retired.push_back(std::move(setup.whole));
  }
  setup.whole = {};
  if (later) {
    kd::window::EventLoopProxy wake;
    if (const auto* proxy = ctx.get_resource<kd::window::EventLoopProxy>()) wake = *proxy;
    setup.whole = WholeAtlasBuild::start(table, scale, limit, [wake] { (void)wake.send_wake_up(); });
  }
  // Sizes scale from the toolkit's own, never from an already scaled style.
  ImGui::GetStyle() = ImGuiStyle();
  apply_style();
  ImGui::GetStyle().ScaleAllSizes(scale);
  setup.scale = scale;
}

}  // namespace

namespace {

// An atlas could not be allocated (an address-space limit, a small GPU): the
// UI goes on with the first frames' atlas, rather than with glyphs that point
// into a texture that was never made.
void fall_back_to_first_atlas(kd::app::SystemContext& ctx, UiSetup& setup, kd::ui::UiContext& context) {
  if (setup.fell_back) {
    log.error("the UI font atlas could not be allocated even with Latin alone");
    return;
  }
  log.error("the UI font atlas could not be allocated: the UI goes on with the Latin atlas");
  setup.fell_back = true;
  if (setup.whole.pending()) {
    setup.whole.cancel();
    setup.retired.push_back(std::move(setup.whole));
  }
  setup.whole = {};
  context.make_current();
  const FontTable table = setup.fonts != nullptr ? font_definitions(setup.fonts()) : FontTable{};
  install_atlas_now(context, table, setup.scale, texture_limit(ctx), AtlasScope::first_frame);
}

}  // namespace

void configure_ui(kd::app::SystemContext& ctx) {
  auto& toolkit = ctx.resource_mut<kd::ui::UiToolkitState>();
  auto& setup = ctx.resource_mut<UiSetup>();
  kd::ui::UiContext* context = toolkit.get();
  std::erase_if(setup.retired, [](const WholeAtlasBuild& b) { return b.idle(); });
  if (context == nullptr) return;
  const float scale = ui_scale(ctx.get_resource<settings::AppSettings>());
  if (setup.configured == context->imgui() && setup.scale == scale) {
    if (context->take_font_atlas_failure()) {
      fall_back_to_first_atlas(ctx, setup, *context);
      return;
    }
    (void)install_whole_atlas(setup.whole, *context);
    return;
  }
  if (setup.configured == context->imgui()) {
    log.info("the UI scale is now {:.0f} %", scale * 100.0f);
  } else if (const auto* proxy = ctx.get_resource<kd::window::EventLoopProxy>()) {
    // A notice posted from another thread wakes an idle window to show it.
    utils::on_user_notice([wake = *proxy] { (void)wake.send_wake_up(); });
  }
  // The panels take their new sizes in the frame after: no input brings it.
  ctx.send_event(kd::window::RequestRedraw{});
  setup.configured = context->imgui();
  context->make_current();
  // A click in a number field starts typing into it with its text selected;
  // a drag past the threshold still drags.
  ImGui::GetIO().ConfigDragClickToInputText = true;
  scale_ui(ctx, setup, *context, scale);
}

void ui(kd::app::SystemContext& ctx) {
  kd::ui::UiContext* context = primary_ui_context(ctx);
  auto* state = ctx.get_resource_mut<UiState>();
  if (context == nullptr || state == nullptr || !camera_sized(ctx)) return;
  UiState& s = *state;
  UiInputMask& mask = ctx.resource_mut<UiInputMask>();
  reset(mask);
  s.view_insets = {};

  if (take<u::ToggleRenderStats>(ctx)) s.show_render_stats = !s.show_render_stats;
  if (take<u::ToggleToolbar>(ctx)) s.show_toolbar = !s.show_toolbar;
  if (take<u::ToggleSettings>(ctx)) s.show_settings = !s.show_settings;
  document::Document* doc = ctx.get_resource_mut<document::Document>();
  // Without a document these are taken and dropped.
  const bool outline = take<u::ToggleOutline>(ctx);
  const bool layers = take<u::ToggleLayers>(ctx);
  const bool find = take<u::ShowFind>(ctx);
  const bool screenshot = take<u::ShowScreenshot>(ctx);
  if (doc != nullptr) {
    if (outline) s.outline.show = !s.outline.show;
    if (layers) s.layers.show = !s.layers.show;
    if (find) open_find(s);
    if (screenshot) screenshot::open_screenshot_window(ctx, s);
  } else {
    (void)take<u::JumpToPage>(ctx);
  }

  const auto* keys = ctx.get_resource<keybindings::Keys>();
  const bool escape = keys != nullptr && keys->just_pressed(SDL_SCANCODE_ESCAPE);
  if (escape && !s.had_focus_last_frame) {
    take_escape(mask);
    if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) || s.copy_link_menu.open) {
      // Without keyboard navigation the toolkit leaves its popups open on
      // Escape; the copy-link menu opens its popup again while its flag is set.
      ImGui::ClosePopupToLevel(0, true);
      s.copy_link_menu.open = false;
    } else if (!close_first_open(s)) {
      reset(mask);
    }
  }

  if (s.show_toolbar) toolbar::toolbar(ctx, s);
  else s.toolbar_height = 0.0f;
  if (s.show_render_stats) render_stats_panel(ctx, s);
  const bool capturing = s.show_settings && ctx.get_resource<settings::AppSettings>() != nullptr && settings_panel(ctx, s);
  if (s.show_about) about_panel(ctx, s);
  if (doc != nullptr) {
    if (s.outline.show) {
      if (begin_left_panel(s, "##outline", 300.0f, true))
        outline_panel(s.outline, *doc, ctx.resource_mut<u::Action<u::FitLinkTarget>>());
      end_left_panel(s);
    }
    if (s.layers.show) {
      if (begin_left_panel(s, "##layers", 300.0f, true)) layers_panel(s.layers, *doc);
      end_left_panel(s);
    }
    if (s.show_find) find_panel(ctx, s, *doc);
    sync_find_shown(s, *doc);
  }
  bool link_requested = false;
  if (auto* link = ctx.get_resource_mut<u::Action<u::ShowCopyLinkContextMenu>>()) {
    if (auto text = link->take()) {
      s.copy_link_text = std::move(text->text);
      link_requested = true;
    }
  }
  if (doc == nullptr) {
    central_area_without_document(ctx, s);
  } else {
    const FreeRect free = free_rect(s);
    if (!loading_display(*doc, free.min, free.max)) copy_link_menu(s, link_requested);
  }
  if (doc != nullptr) screenshot::screenshot_window(ctx, s, *doc);
  if (user_notice(s, std::chrono::steady_clock::now())) {
    ctx.world().init_resource<window::UpdateModeManager>().write().short_wait = true;
  }

  const ImGuiIO& io = ImGui::GetIO();
  mask.pointer = io.WantCaptureMouse || ImGui::IsWindowHovered(ImGuiHoveredFlags_AnyWindow);
  // A capturing keybinding cell owns every press, from the frame it takes the focus.
  const bool typing = text_field_active() || capturing;
  if (capturing) {
    mask.state = UiInputMask::State::Everything;
  } else if (mask.state == UiInputMask::State::Nothing && typing) {
    mask.state = UiInputMask::State::Everything;
  } else if (s.had_focus_last_frame && escape) {
    take_escape(mask);
  }
  s.had_focus_last_frame = typing;

  // The toolkit finishes a click in the frame after the press (it polls the
  // pointer at a frame's start): while a button or a widget is held, or one
  // was let go, or a hover text waits for its delay, or a window (a menu, a
  // hover text) is measured in this frame to be drawn in the next, the next
  // frame must come without waiting for more input.
  // A text field or a capturing keybinding cell keeps the focus with no
  // button held: it waits for keys, which wake the loop themselves.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const bool held_widget = g.ActiveId != 0 && !(typing && !g.ActiveIdIsJustActivated && !io.MouseDown[0]);
  bool busy = held_widget || hover_delay_pending();
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    busy = busy || (w->Active && (w->Appearing || w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0));
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) busy = busy || io.MouseDown[b] || io.MouseReleased[b];
  if (busy) ctx.send_event(kd::window::RequestRedraw{});
  if (const auto blink = next_cursor_blink())
    ctx.world().init_resource<window::UpdateModeManager>().write().wake_within(*blink);

  fit_camera_viewport(ctx, s);
}

void UiPlugin::build(kd::app::App& app) {
  app.insert_resource(UiSetup{fonts_, nullptr, {}});
  app.init_resource<UiInputMask>();
  app.init_resource<u::Action<u::ShowCopyLinkContextMenu>>();
  app.init_resource<u::Action<u::LoadDocument>>();
  app.init_resource<u::Action<u::SaveAppSettings>>();
  screenshot::add_screenshot_window(app, nullptr);
  app.init_resource<u::Action<u::FitLinkTarget>>();
  // What the Find panel and the toolbar ask of the camera and the history.
  app.init_resource<u::Action<u::FitRect>>();
  app.init_resource<u::Action<u::SavePageLocationInHistory>>();
  app.add_systems(kd::app::Startup, KD_SYSTEM(setup_ui_state));
  // Named here too, so that the order holds with a context made by hand.
  app.configure_sets(kd::app::PreUpdate, kd::app::configure(kd::ui::UiContextSet).before(kd::ui::UiBeginSet));
  app.add_systems(kd::app::PreUpdate, KD_SYSTEM(configure_ui)
                                          .after(kd::ui::UiContextSet)
                                          .before(kd::ui::UiBeginSet)
                                          .on_main_thread());
  app.add_systems(UiSchedule, KD_SYSTEM(ui).in_set(keybindings::UiSystemSet).on_main_thread());
}

}  // namespace kd_core::plugins::telvo_app::ui
