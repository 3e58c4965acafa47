#pragma once
// The open document in the main world: what the background tasks reported.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "plugins/document/loading/device_items.hpp"
#include "plugins/document/loading/links.hpp"
#include "plugins/document/loading/loader_message.hpp"
#include "plugins/document/loading/progress.hpp"
#include "plugins/document/assets/page_assets.hpp"
#include "plugins/document/assets/segments.hpp"
#include "plugins/document/text/text_index.hpp"
#include "plugins/document/text/text_search.hpp"
#include "plugins/document/text/text_selection.hpp"
#include "plugins/document/location_history.hpp"
#include "plugins/telvo_render/material.hpp"

namespace kd_core::plugins::document {

enum class InitialFit : uint8_t { None = 0, BoundsKnown = 1, Fitted = 2, Refitted = 3 };
enum class LoadState : uint8_t { Loading = 0, Loaded = 1, Cancelled = 2 };


/// The two update-mode flags a frame's systems may raise.
struct UpdateModeFlags {
  bool continuous = false;
  bool short_wait = false;
};

/// The open document.
struct Document {
  // Page navigation and first fit.
  std::optional<uint64_t> requested_page;
  InitialFit initial_fit = InitialFit::None;
  uint64_t initial_fit_page = 0;
  std::array<float, 4> initial_fit_rect{};
  uint64_t current_page = 0;

  // Pages.
  std::vector<std::optional<std::array<float, 4>>> page_bounds;
  uint64_t page_count = 0;
  SharedProgress progress;

  // The views jumped away from; emptied when another document opens.
  LocationHistory location_history;

  // Text, search and selection.
  TextSource page_text;      // what the search runs on
  std::string find_query;    // the Find panel's query; empty: no search
  TextSearch search;         // the installed results and the active match
  std::optional<SearchRequest> pending_search;  // waits for the running one
  std::optional<SearchHandle> running_search;
  std::optional<TextSelection> selection;

  // The shown page: only its assets are in the stores.
  std::optional<uint64_t> shown_page;
  std::vector<PageAssets> page_assets;  // one per page
  std::optional<uint64_t> highlighted_page;  // whose highlight meshes were published last
  bool find_highlights_shown = false;        // the Find panel is open
  /// Selection, find match, active find match: the colours the materials were made from.
  std::array<std::array<uint8_t, 4>, 3> highlight_colors{};
  std::array<kd::app::Handle<material::TelvoHighlightMaterial>, 3> highlight_materials;
  /// Solid (triangle list), line (line list).
  std::array<kd::app::Handle<material::TelvoVertexColorMaterial>, 2> vertex_color_materials;
  std::array<kd::app::Handle<material::TelvoBlendVertexColorMaterial>, 2> blend_vertex_color_materials;
  /// The kinds of draw records the pages built so far make, for their pipelines.
  telvo_render::rend::DocumentDrawKinds draw_kinds;

  // Layers, links and outline.
  std::unordered_map<uint64_t, LayerEntry> layers;
  std::vector<std::shared_ptr<PageLinkTree>> links;
  std::optional<std::vector<OutlineEntry>> outline;

  // Loading.
  std::string path;
  std::chrono::steady_clock::time_point load_started;
  kd_mupdf::SharedCookie cookie;
  LoaderReceiver messages;
  LoadState load_state = LoadState::Loading;

  // Flags.
  bool text_changed = true;    // the search must run again
  bool layers_changed = true;  // the selection must be rebuilt
  bool page_dirty = true;      // the shown page's assets must be published
  bool highlights_dirty = true;
  bool rends_dirty = true;
  bool draw_kinds_dirty = true;  // `draw_kinds` must be published

  /// A fresh document for a load of `path` reporting on `messages`.
  Document(std::string path, kd_mupdf::SharedCookie cookie, LoaderReceiver messages);
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  /// Aborts the load before anything is released.
  ~Document();

  /// Resets in place for a new load; the old cookie is aborted first.
  void reset(std::string path, kd_mupdf::SharedCookie cookie, LoaderReceiver messages);

  /// Applies one report of the load.
  void apply(LoaderMessage message);

  /// The record of a page a mesh result arrived for; marks the shown page's
  /// assets and draw records for rebuilding when it is the current page.
  PageAssets& page_result(uint64_t page);

  /// Re-issues the search after a change of text or query.
  void refresh_search();
  /// Installs waiting search results; starts the pending search when the
  /// running one has ended.
  void poll_search();
  /// True while a search runs or more text for one is still to come.
  bool search_pending() const;

  /// Pages complete out of the page count, once `Pages` has arrived.
  std::optional<std::pair<uint64_t, uint64_t>> loading_progress() const;
};

/// Formats a duration in the largest unit in which it is at least 1 (s, ms, µs,
/// ns), without trailing zeros: "2.5s", "845.2ms".
std::string format_duration(std::chrono::nanoseconds d);

/// The per-frame update: drains the loader channel, notes the end of loading,
/// asks for the first fit and chooses the update mode.
void document_update(Document& doc, float fit_margin, bool primary_window_ready,
                     utils::Action<utils::FitRect>& fit_request, UpdateModeFlags& update_mode);

}  // namespace kd_core::plugins::document
