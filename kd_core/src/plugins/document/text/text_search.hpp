#pragma once
// Finding a query in the document's text, case-insensitively for ASCII
// letters, on a background task.
//
// The task looks the lowered query up in each index's suffix table (two
// binary searches per index) and turns every occurrence into a match with its
// page, bytes and bounding rectangle, and into highlight quads: one mesh per
// page, with one index range per match. `TextSearch::set_results` installs a
// new result set and keeps the active match where the user left it:
//
//   active: page 5, 12 bytes into the page's text; new results: page 5 at 3,
//   page 5 at 12, page 7 at 0   ->  the second one is active
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kd/app/channel.hpp"
#include "plugins/document/common/asset_storage.hpp"
#include "plugins/document/common/text_index.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/rends.hpp"

namespace kd_core::plugins::document {

using telvo_render::mesh::HighlightMesh;
using telvo_render::vertex::HighlightVertex;

/// One occurrence of the query.
struct SearchMatch {
  std::array<float, 2> min{};  // bounding rectangle in page space
  std::array<float, 2> max{};
  uint64_t segment = 0;  // of its index
  uint64_t page = 0;
  uint32_t byte_start = 0;  // in its index's text, end exclusive
  uint32_t byte_end = 0;
};

/// Every match of one page: one mesh, one index range per match.
struct PageHighlights {
  std::vector<telvo_render::rend::IndexRange> ranges;  // in match order; empty for a match without quads
  AssetStorage<HighlightMesh> mesh;
  uint64_t first_match = 0;  // position of the page's first match in the match list
};

/// What one search returns.
struct SearchResults {
  std::vector<SearchMatch> matches;  // by page, then by byte
  TextSource source;                 // what was searched, for each match's index
  std::map<uint64_t, PageHighlights> highlights;
  std::string query;                 // as it was asked for
};

/// A running search; dropping it cancels the task.
class SearchHandle {
 public:
  SearchHandle(std::shared_ptr<std::atomic<bool>> cancel, kd::app::Receiver<SearchResults> receiver)
      : cancel_(std::move(cancel)), receiver_(std::move(receiver)) {}
  SearchHandle(SearchHandle&&) = default;
  SearchHandle& operator=(SearchHandle&& o) noexcept {
    if (this != &o) {
      stop();
      cancel_ = std::move(o.cancel_);
      receiver_ = std::move(o.receiver_);
    }
    return *this;
  }
  ~SearchHandle() { stop(); }
  kd::app::Receiver<SearchResults>& receiver() { return receiver_; }

 private:
  void stop() {
    if (cancel_) cancel_->store(true, std::memory_order_release);
  }
  std::shared_ptr<std::atomic<bool>> cancel_;
  kd::app::Receiver<SearchResults> receiver_;
};

/// The layers whose text a search leaves out: hidden text is neither drawn
/// nor copied, so it is not found either.
using HiddenLayers = std::unordered_set<uint64_t>;

/// A search waiting for the running one to end.
struct SearchRequest {
  std::string query;
  TextSource source;
  HiddenLayers hidden;
};

/// Starts `run_search` on the async compute pool.
SearchHandle spawn_search(std::string query, TextSource source, HiddenLayers hidden = {});

/// The task body: every match of `query` in `source` none of whose
/// clusters lies on a layer of `hidden`; none when cancelled.
std::optional<SearchResults> run_search(std::string query, TextSource source, const std::atomic<bool>& cancel,
                                        const HiddenLayers& hidden = {});

/// A mesh of highlight quads that asks for its GPU buffers at once.
HighlightMesh new_highlight_mesh(const std::vector<HighlightVertex>& vertices, const std::vector<uint32_t>& indices);

/// The installed results and the match the user stepped to.
struct TextSearch {
  SearchResults results;
  std::optional<uint64_t> active_match;  // into results.matches

  /// Replaces the results. For the same query the active match stays on the
  /// same page and byte of the page's text, else moves to the next match after
  /// it, else none; the results of another query have no active match.
  void set_results(SearchResults next);
};

}  // namespace kd_core::plugins::document
