#pragma once
// The render statistics strip: the smoothed frame rate, the shown page's
// geometry, image and text bytes, and its transparent draw records, each
// coloured from cheap (green) to expensive (red).
#include <array>
#include <cstdint>
#include <string>

#include "kd/app/assets.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/storage_buffer.hpp"

namespace kd_core::plugins::telvo_app::ui {

using Rgb = std::array<uint8_t, 3>;

/// One piece of a label: its text and colour.
struct TextPiece {
  std::string text;
  Rgb colour;
  bool operator==(const TextPiece&) const = default;
};

/// A memory row: "{name}: " in white, then the size in decimal units
/// (1 KB = 1,000 bytes, truncated; one decimal only for gigabytes), coloured by size.
std::array<TextPiece, 2> memory_size_label(const std::string& name, uint64_t bytes);

/// The frame rate as four characters for common rates, and its colour.
TextPiece frame_rate_text(float fps);
/// The count of transparent draw records, coloured by how many.
TextPiece transparent_count_text(uint64_t count);

struct RenderStats {
  float fps = 0.0f;
  uint64_t geometry_bytes = 0;
  uint64_t image_bytes = 0;
  uint64_t text_bytes = 0;
  uint64_t transparent_objects = 0;
};

/// The stores the figures are summed over; a missing one counts nothing.
struct RenderStatsSources {
  const kd::app::Assets<telvo_render::mesh::ColorMesh>* color_meshes = nullptr;
  const kd::app::Assets<telvo_render::image::TelvoImage>* images = nullptr;
  const kd::app::Assets<telvo_render::storage_buffer::TelvoStorageBuffer>* storage_buffers = nullptr;
  const telvo_render::rend::TransparentRends* transparent = nullptr;
};

/// Folds this frame into the frame rate and sums the shown page's assets.
RenderStats update_render_stats(UiState& state, const RenderStatsSources& sources, Instant now);

/// The strip's one row.
void render_stats_row(const RenderStats& stats);

}  // namespace kd_core::plugins::telvo_app::ui
