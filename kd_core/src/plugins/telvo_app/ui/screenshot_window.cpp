/*
 * Keeps a screenshot's capture area, pixel size, factors and DPI in step, lets the user edit them,
 * and sends the renderer a request once a file is chosen. On each call screenshot_window refreshes
 * the area from the camera or page, draws the rows, whose edit functions change one value and
 * derive the others, and then polls the file dialog. A save spans several frames: the button opens
 * the dialog, a later poll sends the request, and its outcome is collected later still. Area
 * lengths count as 1/72 inch throughout.
 */
#include "plugins/telvo_app/ui/screenshot_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/events.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"
#include "plugins/telvo_render/screenshot/screenshot_dialog.hpp"

namespace kd_core::plugins::telvo_app::ui::screenshot {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::telvo_app::ui::screenshot"};
namespace shot = telvo_render::screenshot;

// The area is stored as min x, min y, max x, max y; these two give its width and height, which can
// be zero or not finite.
float ex(const ScreenshotWindowState& s) { return s.area[2] - s.area[0]; }
float ey(const ScreenshotWindowState& s) { return s.area[3] - s.area[1]; }

// A factor from a pixel count over a base; a base of nothing leaves it.
float ratio(float p, uint32_t base, float old) { return base == 0 ? old : p / float(base); }

void set_area(ScreenshotWindowState& s, const float (&area)[4]) { std::copy(area, area + 4, s.area); }

// Starts over at factor 1, one image pixel for each pixel of the base size. The area must be set
// first, since the DPI is measured over its width: 1,224 pixels over 612 units (8.5 inches) is
// 144. A width of zero leaves a DPI that is not finite, which dpi_row shows as a dash.
void reset_to(ScreenshotWindowState& s, uint32_t w, uint32_t h) {
  s.area_size[0] = s.size[0] = w;
  s.area_size[1] = s.size[1] = h;
  s.scale[0] = s.scale[1] = 1.0f;
  s.dpi = float(s.size[0]) / (ex(s) / 72.0f);
}

// The factors lead and the pixel sizes follow, so a new base size keeps the user's scaling.
void sizes_from_factors(ScreenshotWindowState& s) {
  s.size[0] = round_size(float(s.area_size[0]) * s.scale[0]);
  s.size[1] = round_size(float(s.area_size[1]) * s.scale[1]);
}

struct Camera {
  kd::app::Entity entity;
  ViewArea view;
};

// The document camera (the one with the view effects) and what it shows.
std::optional<Camera> document_camera(kd::app::World& world) {
  const auto cameras =
      world.query<kd::render::Camera, kd::render::Transform, telvo_render::camera_effects::TelvoCameraEffects>();
  // With no match or several there is no single view to capture, so callers get none and must cope
  // without a camera.
  if (cameras.size() != 1) return std::nullopt;
  const kd::app::Entity e = std::get<0>(cameras.front());
  const auto* projection = world.get<kd::render::OrthographicProjection>(e);
  const auto* camera = world.get<kd::render::Camera>(e);
  const auto* transform = world.get<kd::render::Transform>(e);
  if (projection == nullptr || camera == nullptr || transform == nullptr) return std::nullopt;
  Camera out{e, {}};
  const kd::render::Rect& a = projection->area;
  const float x = transform->translation.x, y = transform->translation.y;
  // The projection's area is relative to the camera; adding the translation puts it in the same
  // coordinates as the page bounds. The viewport stays 0 by 0 if the camera has no size yet.
  out.view = {{x + a.min.x, y + a.min.y, x + a.max.x, y + a.max.y}, {0, 0}};
  if (auto size = camera->physical_viewport_size()) out.view.viewport[0] = size->x, out.view.viewport[1] = size->y;
  return out;
}

// A proposed name from the document's path: its last component up to the first dot.
std::optional<std::filesystem::path> document_path(const document::Document& doc) {
  if (doc.path.empty()) return std::nullopt;
  return std::filesystem::path(doc.path);
}

bool drag_u32(const char* id, uint32_t& v, const char* hover) {
  const uint32_t low = 1, high = std::numeric_limits<uint32_t>::max();
  // The drag works on a copy, so the caller's value changes only on a real edit. The lower limit
  // of 1 applies to typed numbers too, because of AlwaysClamp.
  uint32_t edited = v;
  ImGui::SetNextItemWidth(110.0f);
  const bool changed = ImGui::DragScalar(id, ImGuiDataType_U32, &edited, 50.0f, &low, &high, "%upx",
                                         ImGuiSliderFlags_AlwaysClamp);
  if (hovered_long_enough()) ImGui::SetTooltip("%s", hover);
  if (changed) v = edited;
  return changed;
}

bool drag_factor(const char* id, float& v, float speed, const char* format, const char* hover) {
  // The smallest value is just above zero, because edit_dpi divides one factor by the other.
  const float low = std::numeric_limits<float>::epsilon(), high = std::numeric_limits<float>::max();
  ImGui::SetNextItemWidth(110.0f);
  // A value that is not finite cannot be dragged, so the field starts from the largest float
  // instead; v itself keeps its value until an edit.
  float edited = std::isfinite(v) ? v : high;
  const bool changed = ImGui::DragFloat(id, &edited, speed, low, high, format, ImGuiSliderFlags_AlwaysClamp);
  if (hovered_long_enough()) ImGui::SetTooltip("%s", hover);
  if (changed) v = edited;
  return changed;
}

void capture_area_row(ScreenshotWindowState& s, const ViewArea& view, const document::Document& doc) {
  ImGui::TextUnformatted("Capture Area");
  ImGui::SameLine();
  // Clicking the target that is already chosen does nothing; otherwise reset_to would throw away
  // the factors the user has set.
  if (ImGui::Selectable("Window", s.target == ScreenshotTarget::Window, 0, ImGui::CalcTextSize("Window")) &&
      s.target != ScreenshotTarget::Window) {
    s.target = ScreenshotTarget::Window;
    set_area(s, view.area);
    reset_to(s, view.viewport[0], view.viewport[1]);
  }
  if (hovered_long_enough()) ImGui::SetTooltip("Capture everything currently visible");
  if (auto bounds = current_page_bounds(doc)) {
    ImGui::SameLine();
    if (ImGui::Selectable("Page", s.target == ScreenshotTarget::Page, 0, ImGui::CalcTextSize("Page")) &&
        s.target != ScreenshotTarget::Page) {
      s.target = ScreenshotTarget::Page;
      const float area[4] = {(*bounds)[0], (*bounds)[1], (*bounds)[2], (*bounds)[3]};
      set_area(s, area);
      // One pixel for each page unit: a 612 by 792 page starts as 612 by 792 pixels at 72 DPI.
      // set_area has to come before, as ex and ey read the new area.
      reset_to(s, round_size(ex(s)), round_size(ey(s)));
    }
    note_item("Screenshot/Page");
    if (hovered_long_enough()) ImGui::SetTooltip("Capture the entire page");
  }
}

void size_rows(ScreenshotWindowState& s) {
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Width");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Height");
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::BeginGroup();
  uint32_t w = s.size[0], h = s.size[1];
  if (drag_u32("##width", w, "Final width of the screenshot in pixels")) edit_width(s, w);
  note_item("Screenshot/Width");
  if (drag_u32("##height", h, "Final height of the screenshot in pixels")) edit_height(s, h);
  note_item("Screenshot/Height");
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::BeginGroup();
  // Read after the pixel fields, so an edit made there shows in the factor fields in the same
  // frame.
  float fw = s.scale[0], fh = s.scale[1];
  if (drag_factor("##width_factor", fw, 0.1f, "%.2fx", "How much wider the screenshot is compared to the capture area"))
    edit_width_factor(s, fw);
  note_item("Screenshot/Width factor");
  if (drag_factor("##height_factor", fh, 0.1f, "%.2fx", "How much taller the screenshot is compared to the capture area"))
    edit_height_factor(s, fh);
  ImGui::EndGroup();
  ImGui::SameLine();
  // The icon and the tooltip both show the lock as it was before this click; the toggle comes last
  // so that they agree within the frame.
  const bool clicked = icon_glyph_button(s.lock_aspect ? 0xE2E2 : 0xE2E4);
  if (hovered_long_enough()) ImGui::SetTooltip("%s", s.lock_aspect ? "Unlock Aspect Ratio" : "Lock Aspect Ratio");
  if (clicked) s.lock_aspect = !s.lock_aspect;
}

void dpi_row(ScreenshotWindowState& s) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("DPI");
  ImGui::SameLine();
  if (!std::isfinite(s.dpi)) {
    // Nothing to measure against: an empty capture area.
    ImGui::TextUnformatted("\u2014");
    return;
  }
  float d = s.dpi;
  if (drag_factor("##dpi", d, 1.0f, "%.2f", "The number of pixels per inch of the capture area")) edit_dpi(s, d);
}

void save_row(ScreenshotWindowState& s, ScreenshotWindowResources& r, const document::Document& doc) {
  // Asked once, so the disabled state, the message and the click test below rest on the same
  // answer.
  const std::optional<std::string> refusal = save_refusal(s);
  const bool pending = r.dialog && r.dialog->pending();
  ImGui::BeginDisabled(refusal.has_value());
  const bool clicked = ImGui::Button("Save");
  note_item("Screenshot/Save");
  ImGui::EndDisabled();
  if (refusal) {
    ImGui::SameLine();
    ImGui::TextColored(ImVec4(1.0f, 0.5f, 0.0f, 1.0f), "%s", refusal->c_str());
  }
  // While a dialog is open, a further click is ignored and no second one is opened.
  if (clicked && !refusal && !pending && r.dialog) {
    const auto path = document_path(doc);
    r.dialog->open([&] { return shot::screenshot_save_dialog_request(path); });
  }
}

// Draws the notice and the outcomes; while saves are under way, the longest
// the next frame may wait: the notice shows after a delay and the outcomes
// come from the pool's workers, neither with an input of its own.
std::optional<std::chrono::nanoseconds> saving_notice(ScreenshotSaveState& save, ScreenshotWindowResources& r) {
  // A warning goes in ahead of its own outcome and in white; red is kept for saves that failed.
  for (shot::ScreenshotSaveOutcome& o : r.outcomes->take()) {
    if (o.warning) r.messages.push_back({*o.warning, false});
    r.messages.push_back({o.message, !o.saved});
  }
  const shot::ScreenshotSavesInFlight in_flight{save.in_flight};
  const std::size_t n = in_flight.count() > 0 ? in_flight.count() - 1 : 0;  // less the copy just made
  const auto now = std::chrono::steady_clock::now();
  // saving_since marks when the count last left zero. A save that joins others does not restart
  // the delay, and the mark is cleared once none is left.
  if (n == 0) {
    save.saving_since.reset();
  } else if (!save.saving_since) {
    save.saving_since = now;
  }
  // Saves that finish within this time show no notice, which avoids a flicker.
  constexpr auto kNoticeDelay = std::chrono::milliseconds(150);
  std::optional<std::chrono::nanoseconds> wait;
  if (save.saving_since && now - *save.saving_since >= kNoticeDelay) {
    if (auto text = shot::saving_notice(n)) ImGui::TextUnformatted(text->c_str());
  }
  if (save.saving_since) {
    const auto to_notice = kNoticeDelay - (now - *save.saving_since);
    // Waits until the notice is due, within 1 to 100 ms: 30 ms into a save 120 ms remain, so the
    // wait is 100; at 130 ms it is 20.
    wait = std::clamp<std::chrono::nanoseconds>(to_notice, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
    // Once the notice is due the clamp would give 1 ms and redraw almost without pause; finished
    // saves are looked for every 100 ms instead.
    if (to_notice <= std::chrono::nanoseconds::zero()) wait = std::chrono::milliseconds(100);
  }
  // The last few outcomes stay in view; older ones are in the log.
  constexpr std::size_t kShown = 3;
  if (r.messages.size() > kShown) r.messages.erase(r.messages.begin(), r.messages.end() - kShown);
  for (const auto& m : r.messages) {
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24.0f);
    ImGui::TextColored(m.bad ? ImVec4(1, 0, 0, 1) : ImVec4(1, 1, 1, 1), "%s", m.text.c_str());
    ImGui::PopTextWrapPos();
  }
  return wait;
}

void request_screenshot(ScreenshotWindowState& s, ScreenshotSaveState& save, ScreenshotWindowResources& r,
                        const document::Document& doc, kd::app::World& world, const std::optional<Camera>& camera) {
  if (!r.dialog) return;
  utils::file_dialog::PollResult answer = r.dialog->poll();
  if (answer.kind == utils::file_dialog::PollResult::Kind::Failed) {
    log.error("Failed to show the save dialog: {}", answer.error);
    r.messages.push_back({"The file dialog could not be shown: " + answer.error, true});
    return;
  }
  if (answer.kind != utils::file_dialog::PollResult::Kind::Chosen || !camera) return;
  // The window target captures through the camera as it stands; the page target builds a view from
  // the page's bounds, which can be refused.
  shot::ScreenshotView view = shot::ScreenshotView::camera();
  if (s.target == ScreenshotTarget::Page) {
    auto bounds = current_page_bounds(doc);
    if (!bounds) return;
    auto page = shot::page_capture_view(kd::render::Rect{{(*bounds)[0], (*bounds)[1]}, {(*bounds)[2], (*bounds)[3]}});
    if (!page) {
      r.messages.push_back({page.error().message, true});
      return;
    }
    view = *page;
  }
  shot::ScreenshotDestination destination = shot::screenshot_destination(std::move(answer.path));
  // An existing file is not replaced on the first answer. A second dialog opens, and its answer
  // comes back through poll in a later call and takes this same path.
  if (destination.ask_again) {
    r.messages.push_back({"\"" + destination.path.filename().string() + "\" exists already: choose it again to replace it", false});
    r.dialog->open([&] { return shot::screenshot_ask_again_request(destination.path); });
    return;
  }
  const std::filesystem::path path = std::move(destination.path);
  // The success and failure callbacks get the same path, in-flight counter and outcome store, so
  // either ending can be reported by saving_notice.
  auto callback = shot::make_save_callback(path, shot::ScreenshotSavesInFlight{save.in_flight}, r.outcomes);
  auto failed = shot::make_save_failure(path, shot::ScreenshotSavesInFlight{save.in_flight}, r.outcomes);
  auto* requests = world.get_resource_mut<shot::ScreenshotRequests>();
  if (requests == nullptr) {
    r.messages.push_back({"Screenshots cannot be taken without the renderer", true});
    return;
  }
  // The pixel size is read now, when the dialog answers, so edits made since the click on Save
  // count.
  auto sent = requests->insert(camera->entity, {view, shot::ScreenshotCallback::make(std::move(callback), std::move(failed)),
                                               {s.size[0], s.size[1]}});
  if (!sent) r.messages.push_back({sent.error().message, true});
}

}  // namespace

// Turns a computed length into a pixel count: NaN, zero and negatives give 0, halves round up
// (612.5 gives 613), and large values stop at the 32-bit maximum. The limit is tested in double,
// because a float cannot hold 4294967295 exactly and converting a value out of range is undefined.
uint32_t round_size(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  const double r = std::round(double(v));
  return r >= 4294967295.0 ? 4294967295u : uint32_t(r);
}

// The DPI is measured along the axis with the smaller factor, the width on a tie. With a 720 by
// 720 area and base and factors 2 and 1, the image is 1440 by 720; the height decides, and 720
// pixels over 10 inches is 72 DPI, not 144.
void apply_dpi_rule(ScreenshotWindowState& s) {
  if (s.scale[1] < s.scale[0]) {
    s.dpi = float(s.size[1]) / (ey(s) / 72.0f);
  } else {
    s.dpi = float(s.size[0]) / (ex(s) / 72.0f);
  }
}

// Opening goes back to the window target at factor 1, whatever was set before; the aspect lock is
// left as it was.
void open_window(ScreenshotWindowState& s, const ViewArea& view) {
  s.show = true;
  s.target = ScreenshotTarget::Window;
  set_area(s, view.area);
  reset_to(s, view.viewport[0], view.viewport[1]);
}

std::optional<std::array<float, 4>> current_page_bounds(const document::Document& doc) {
  if (doc.current_page >= doc.page_bounds.size()) return std::nullopt;
  return doc.page_bounds[doc.current_page];
}

// Takes over a moved, zoomed or resized area while the factors stay: at factor 2, a viewport that
// grows from 1,000 to 1,200 pixels gives 2,400. If the page has no bounds, the last values are
// kept.
void follow_capture_area(ScreenshotWindowState& s, const ViewArea& view, const document::Document& doc) {
  if (s.target == ScreenshotTarget::Window) {
    set_area(s, view.area);
    s.area_size[0] = view.viewport[0];
    s.area_size[1] = view.viewport[1];
  } else {
    auto bounds = current_page_bounds(doc);
    if (!bounds) return;
    const float area[4] = {(*bounds)[0], (*bounds)[1], (*bounds)[2], (*bounds)[3]};
    set_area(s, area);
    s.area_size[0] = round_size(ex(s));
    s.area_size[1] = round_size(ey(s));
  }
  // The sizes must come first, since the DPI is computed from them.
  sizes_from_factors(s);
  apply_dpi_rule(s);
}

void edit_width_factor(ScreenshotWindowState& s, float f) {
  s.scale[0] = f;
  s.size[0] = round_size(float(s.area_size[0]) * f);
  if (s.lock_aspect) {
    s.scale[1] = f;
    s.size[1] = round_size(float(s.area_size[1]) * f);
    s.dpi = float(s.size[0]) / (ex(s) / 72.0f);
  } else if (f <= s.scale[1]) {
    s.dpi = float(s.size[0]) / (ex(s) / 72.0f);
  }
}

void edit_height_factor(ScreenshotWindowState& s, float f) {
  s.scale[1] = f;
  s.size[1] = round_size(float(s.area_size[1]) * f);
  if (s.lock_aspect) {
    s.scale[0] = f;
    s.size[0] = round_size(float(s.area_size[0]) * f);
  }
  // Read after the lock has copied f, so a locked edit lands in the equal case and measures the
  // width. If f is larger, the width still decides and the DPI stands.
  const float g = s.scale[0];
  if (f < g) {
    s.dpi = float(s.size[1]) / (ey(s) / 72.0f);
  } else if (f == g) {
    s.dpi = float(s.size[0]) / (ex(s) / 72.0f);
  }
}

void edit_width(ScreenshotWindowState& s, uint32_t p) {
  s.size[0] = p;
  // The reverse of a factor edit: 1,224 pixels over a base of 612 is factor 2, and when locked a
  // base height of 792 becomes 1,584. With a base of 0 the old factor stays.
  s.scale[0] = ratio(float(p), s.area_size[0], s.scale[0]);
  if (s.lock_aspect) {
    s.scale[1] = s.scale[0];
    s.size[1] = round_size(float(s.area_size[1]) * s.scale[0]);
    s.dpi = float(p) / (ex(s) / 72.0f);
  } else if (s.scale[0] <= s.scale[1]) {
    s.dpi = float(p) / (ex(s) / 72.0f);
  }
}

void edit_height(ScreenshotWindowState& s, uint32_t p) {
  s.size[1] = p;
  s.scale[1] = ratio(float(p), s.area_size[1], s.scale[1]);
  if (s.lock_aspect) {
    s.scale[0] = s.scale[1];
    s.size[0] = round_size(float(s.area_size[0]) * s.scale[1]);
  }
  // Compares the factors after the lock has been applied: a smaller height factor measures the
  // height, a tie the width, and a larger one leaves the DPI alone.
  if (s.scale[1] < s.scale[0]) {
    s.dpi = float(p) / (ey(s) / 72.0f);
  } else if (s.scale[1] == s.scale[0]) {
    s.dpi = float(s.size[0]) / (ex(s) / 72.0f);
  }
}

// Runs the DPI rule backwards: inches times DPI gives the pixels of the deciding axis, and the
// other axis follows. A width of 612 units is 8.5 inches, so 300 DPI asks for 2,550 pixels and a
// factor of about 4.17 over a base of 612.
void edit_dpi(ScreenshotWindowState& s, float d) {
  if (s.lock_aspect) {
    const float q = (ex(s) / 72.0f) * d;
    s.size[0] = round_size(q);
    s.scale[0] = ratio(q, s.area_size[0], s.scale[0]);
    s.scale[1] = s.scale[0];
    s.size[1] = round_size(float(s.area_size[1]) * s.scale[1]);
  } else if (s.scale[1] < s.scale[0]) {
    // The proportion between the factors, taken before either changes. With factors 2 and 1 it is
    // 2, so a height factor of 3 brings the width to 6.
    const float k = s.scale[0] / s.scale[1];
    const float q = d * (ey(s) / 72.0f);
    s.size[1] = round_size(q);
    // Uses the unrounded q, so rounding to whole pixels does not creep into the factors.
    s.scale[1] = ratio(q, s.area_size[1], s.scale[1]);
    s.scale[0] = s.scale[1] * k;
    s.size[0] = round_size(float(s.area_size[0]) * s.scale[0]);
  } else {
    const float k = s.scale[1] / s.scale[0];
    const float q = d * (ex(s) / 72.0f);
    s.size[0] = round_size(q);
    s.scale[0] = ratio(q, s.area_size[0], s.scale[0]);
    s.scale[1] = s.scale[0] * k;
    s.size[1] = round_size(float(s.area_size[1]) * s.scale[1]);
  }
  s.dpi = d;
}

std::optional<std::string> save_refusal(const ScreenshotWindowState& s) {
  // Written as negated comparisons so that a NaN side also counts as empty. This comes before the
  // pixel checks, so the message names the cause and not its effect.
  if (!(ex(s) > 0.0f) || !(ey(s) > 0.0f) || !std::isfinite(ex(s)) || !std::isfinite(ey(s))) {
    return "The capture area is empty";
  }
  const uint32_t side = shot::MaxScreenshotSide;
  if (s.size[0] == 0 || s.size[1] == 0) return std::string("The image has no pixels");
  if (s.size[0] > side || s.size[1] > side) {
    return "Each side can be at most " + std::to_string(side) + " pixels";
  }
  // Multiplied in 64 bits: 70,000 by 70,000 is 4,900,000,000, which would wrap around in 32.
  if (uint64_t(s.size[0]) * s.size[1] > shot::MaxScreenshotPixels) {
    return "The image can have at most " + std::to_string(shot::MaxScreenshotPixels) + " pixels";
  }
  return std::nullopt;
}

void screenshot_window(kd::app::SystemContext& ctx, UiState& state, document::Document& doc) {
  auto* resources = ctx.get_resource_mut<ScreenshotWindowResources>();
  const std::optional<Camera> camera = document_camera(ctx.world());
  ScreenshotWindowState& s = state.screenshot;
  // Done before the rows are drawn, so they show and edit values for the current area, and done
  // even while the window is closed.
  if (camera) follow_capture_area(s, camera->view, doc);
  if (s.show && resources != nullptr) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                            ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(100.0f, 0.0f), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Screenshot", &s.show, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
      // A window that sizes itself is shown from its second frame: that frame must come.
      if (ImGui::IsWindowAppearing()) ctx.send_event(kd::window::RequestRedraw{});
      capture_area_row(s, camera ? camera->view : ViewArea{}, doc);
      ImGui::Separator();
      size_rows(s);
      ImGui::Separator();
      dpi_row(s);
      ImGui::Separator();
      save_row(s, *resources, doc);
      // The wait is passed on so that the app wakes for the notice and the outcomes without any
      // input.
      if (const auto wait = saving_notice(state.screenshot_save, *resources))
        ctx.world().init_resource<window::UpdateModeManager>().write().wake_within(*wait);
    }
    ImGui::End();
  }
  // Outside the window's block, so a dialog answered after the window was closed still leads to a
  // save.
  if (resources != nullptr) request_screenshot(s, state.screenshot_save, *resources, doc, ctx.world(), camera);
}

void open_screenshot_window(kd::app::SystemContext& ctx, UiState& state) {
  if (const std::optional<Camera> camera = document_camera(ctx.world())) open_window(state.screenshot, camera->view);
  else state.screenshot.show = true;
}

void add_screenshot_window(kd::app::App& app, std::shared_ptr<utils::file_dialog::FileDialogService> service) {
  // A second call leaves the existing dialog and messages untouched.
  if (app.world().contains_resource<ScreenshotWindowResources>()) return;
  ScreenshotWindowResources r;
  // Without an event loop proxy there is no dialog, and save_row and request_screenshot then do
  // nothing on a click. A null service selects the system's own dialog.
  if (const auto* proxy = app.world().get_resource<kd::window::EventLoopProxy>()) {
    r.dialog.emplace(*proxy, service ? std::move(service) : utils::file_dialog::system_file_dialog());
  }
  app.insert_resource(std::move(r));
}

}  // namespace kd_core::plugins::telvo_app::ui::screenshot
