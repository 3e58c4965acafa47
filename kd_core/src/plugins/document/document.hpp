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
#include "plugins/document/text/text_index.hpp"

namespace kd_core::plugins::document {

enum class InitialFit : uint8_t { None = 0, BoundsKnown = 1, Fitted = 2, Refitted = 3 };
enum class LoadState : uint8_t { Loading = 0, Loaded = 1, Cancelled = 2 };


struct LayerEntry {
  std::string name;
  std::vector<uint64_t> children;
  bool visible = true;
  bool expanded = false;
};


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

  // Text.
  TextSource page_text;  // what the search runs on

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
  bool text_changed = true;
  bool layers_changed = true;
  bool page_dirty = true;
  bool highlights_dirty = true;
  bool rends_dirty = true;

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
