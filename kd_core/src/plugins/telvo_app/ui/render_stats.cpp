/*
 * Sums what the shown page costs to draw and shows it with the frame rate as one coloured row.
 * update_render_stats advances the smoothed rate in the UI state and adds up the asset stores into
 * a plain RenderStats; render_stats_row turns each figure into coloured text pieces and draws
 * them. The formatting functions in between depend on their arguments alone, so wording and colour
 * limits can change without touching the sums or the layout.
 */
#include "plugins/telvo_app/ui/render_stats.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>

#include "plugins/telvo_app/ui/fonts.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

constexpr Rgb kWhite{255, 255, 255}, kGood{0, 255, 0}, kNotice{255, 255, 0}, kWarning{255, 127, 0}, kBad{255, 0, 0};

ImVec4 to_imgui(Rgb c) { return ImVec4(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f); }

// Joins the pieces without a gap so they read as one text. A second_font applies to the pieces
// after the first; null leaves the current font in place.
void draw_pieces(std::initializer_list<const TextPiece*> pieces, ImFont* second_font = nullptr) {
  bool first = true;
  for (const TextPiece* p : pieces) {
    if (!first) ImGui::SameLine(0.0f, 0.0f);
    const bool mono = !first && second_font != nullptr;
    if (mono) ImGui::PushFont(second_font);
    ImGui::TextColored(to_imgui(p->colour), "%s", p->text.c_str());
    if (mono) ImGui::PopFont();
    first = false;
  }
}

}  // namespace

std::array<TextPiece, 2> memory_size_label(const std::string& name, uint64_t b) {
  std::string size;
  if (b < 1000) {
    size = std::to_string(b) + " B";
  } else if (b < 1000000) {
    size = std::to_string(b / 1000) + " KB";
  } else if (b < 1000000000) {
    size = std::to_string(b / 1000000) + " MB";
  } else {
    // The first decimal, cut and not rounded: 1,250,000,000 gives 12 % 10 = 2 and "1.2 GB", while
    // 2,050,000,000 gives 0 and plain "2 GB".
    const uint64_t tenths = (b / 100000000) % 10;
    size = std::to_string(b / 1000000000) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " GB";
  }
  // The limits are exclusive: exactly 250,000,000 bytes is already yellow, and a size shown in GB
  // is red.
  const Rgb colour = b < 250000000 ? kGood : b < 500000000 ? kNotice : b < 1000000000 ? kWarning : kBad;
  return {TextPiece{name + ": ", kWhite}, TextPiece{size, colour}};
}

TextPiece frame_rate_text(float fps) {
  const float v = std::fabs(fps);
  char buf[48];
  if (v < 10.0f) {
    std::snprintf(buf, sizeof buf, "%.2f", double(v));
  } else if (v < 100.0f) {
    std::snprintf(buf, sizeof buf, "%.1f", double(v));
  } else if (v < 1000.0f) {
    // The trailing space pads three digits to the four characters that "59.9" takes, which keeps
    // the row from shifting in a monospace font.
    std::snprintf(buf, sizeof buf, "%.0f ", double(v));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", double(v));
  }
  // A NaN fails every comparison above and below: the last format, green.
  const Rgb colour = v < 30.0f ? kBad : v < 55.0f ? kNotice : kGood;
  return {buf, colour};
}

TextPiece transparent_count_text(uint64_t n) {
  const Rgb colour = n < 32 ? kGood : n < 64 ? kNotice : n < 128 ? kWarning : kBad;
  return {std::to_string(n), colour};
}

RenderStats update_render_stats(UiState& state, const RenderStatsSources& src, Instant now) {
  update_frame_rate(state, now);
  RenderStats s;
  s.fps = state.smoothed_fps;
  if (src.color_meshes != nullptr) {
    src.color_meshes->for_each([&](auto, const telvo_render::mesh::ColorMesh& m) {
      // 16 bytes a vertex and 4 an index: 1,000 vertices with 3,000 indices count 28,000 bytes.
      // These sizes are written out here and do not follow a change of the mesh's element types.
      s.geometry_bytes += uint64_t(m.vertices->size()) * 16 + uint64_t(m.indices->size()) * 4;
    });
  }
  if (src.images != nullptr) {
    // Glyph atlases are the only textures magnified with linear filtering.
    src.images->for_each([&](auto, const telvo_render::image::TelvoImage& img) {
      if (img.sampler_descriptor.mag_filter == kd::gpu::FilterMode::linear) {
        s.text_bytes += img.bytes();
      } else {
        s.image_bytes += img.bytes();
      }
    });
  }
  if (src.storage_buffers != nullptr) {
    // Storage buffers have no label of their own in the row; their bytes are added to the images.
    src.storage_buffers->for_each(
        [&](auto, const telvo_render::storage_buffer::TelvoStorageBuffer& b) { s.image_bytes += b.bytes(); });
  }
  if (src.transparent != nullptr) s.transparent_objects = src.transparent->rends.size();
  return s;
}

void render_stats_row(const RenderStats& stats) {
  const TextPiece fps_label{"FPS: ", kWhite};
  const TextPiece fps = frame_rate_text(stats.fps);
  // SameLine on both sides keeps the vertical bar and the next label on the same row.
  auto separator = [] {
    ImGui::SameLine(0.0f, points(6.0f));
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine(0.0f, points(6.0f));
  };
  draw_pieces({&fps_label, &fps}, current_fonts().monospace);
  for (const auto& [name, bytes] : {std::pair<const char*, uint64_t>{"Geometry", stats.geometry_bytes},
                                    {"Images", stats.image_bytes},
                                    {"Text", stats.text_bytes}}) {
    separator();
    const auto label = memory_size_label(name, bytes);
    draw_pieces({&label[0], &label[1]});
  }
  separator();
  const TextPiece count_label{"Transparent Objects: ", kWhite};
  const TextPiece count = transparent_count_text(stats.transparent_objects);
  draw_pieces({&count_label, &count});
}

}  // namespace kd_core::plugins::telvo_app::ui
