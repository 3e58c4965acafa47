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
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/links.hpp"
#include "plugins/document/common/loader_message.hpp"
#include "plugins/document/common/progress.hpp"
#include "plugins/document/assets/page_assets.hpp"
#include "plugins/document/common/segments.hpp"
#include "plugins/document/common/text_index.hpp"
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

/// The packed results of one page and how many of them are unpacked in its
/// `PageAssets` record (or on their way there).
struct ParkedPage {
  std::vector<SharedParkedResult> results;
  size_t restored = 0;
  uint64_t epoch = 0;            // raised when the record is emptied: restores begun before are dropped
  bool restoring = false;
  bool failed = false;           // a result could not be unpacked: the page draws none of them
  bool holds_unpacked = false;   // results that came unpacked stay, so the record is never emptied
  /// Results of the page shown as the load started, which came unpacked: in
  /// the record, and packed on a worker once the page is away from the view.
  std::vector<PageResult> unparked;
  size_t parking = 0;            // results being packed on a worker, to join `results`
  /// `unparked` as it was when the view last left the page, kept (sharing
  /// its lists) until its packed copy arrives: a return before then draws
  /// these at once instead of an empty page.
  std::vector<PageResult> leaving;
  uint64_t leaves = 0;  // counts the times `leaving` was taken, to tell a stale packed copy
};

/// What a packing task sends back: a page's results, packed, to join its list.
struct ParkedResults {
  uint64_t page = 0;
  std::vector<SharedParkedResult> results;
  /// Set: the packed copy of the page's `leaving` as it was after that many
  /// leaves; a later count means it was drawn again and is packed anew.
  uint64_t leave = 0;
};

/// What a restore task sends back: results [first, end) of a page.
struct RestoredResults {
  uint64_t page = 0;
  uint64_t epoch = 0;
  size_t end = 0;
  std::vector<PageResult> results;
  std::string error;  // set: a result could not be unpacked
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
  std::vector<PageAssets> page_assets;  // one per page; unpacked only near the view
  std::vector<ParkedPage> parked_pages;  // one per page
  kd::app::Sender<RestoredResults> restore_sender;
  kd::app::Receiver<RestoredResults> restored;
  kd::app::Sender<ParkedResults> park_sender;
  kd::app::Receiver<ParkedResults> parked;
  std::vector<uint64_t> unpacked_pages;  // whose records hold unpacked results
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

  /// A mesh result that came unpacked: into its record, to stay.
  void apply_unpacked(PageResult result);
  /// A mesh result into its record.
  void put_result(PageResult result);
  /// A result of the shown page that came unpacked: into its record while
  /// the page is near the view, else packed on a worker.
  void apply_shown(PageResult result);
  /// Packs results on a worker; they join the page's packed list. `leave`:
  /// as in ParkedResults.
  void park_later(uint64_t page, std::vector<PageResult> results, uint64_t leave = 0);
  /// Puts a page's `leaving` results back into its record and unparked list.
  void bring_back(uint64_t page);

  /// The record of a page a mesh result arrived for; marks the shown page's
  /// assets and draw records for rebuilding when it is the current page.
  PageAssets& page_result(uint64_t page);

  /// Unpacks the results of the pages next to the current one on workers
  /// and empties the records of the pages away from it.
  void keep_pages_near_view();
  /// Puts unpacked results into their records and packed ones into their lists.
  void poll_restores();
  /// Unpacks a page's results here when that takes no more than a part of
  /// a frame (a page switch), else leaves them to a worker.
  void unpack_now(uint64_t page);
  /// Logs why a page cannot be shown and empties its record.
  void fail_page(uint64_t page, const std::string& why);
  /// True while a page near the view waits for its results to be unpacked
  /// or packed.
  bool restores_pending() const;
  /// The pages whose results are kept unpacked: the current one, its two
  /// neighbours and the shown one.
  bool near_view(uint64_t page) const;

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

/// Hands the heap's free pages back to the system: a load frees far more
/// than it keeps, and the allocator would otherwise hold on to it.
void return_freed_memory();

}  // namespace kd_core::plugins::document
