#include "plugins/document/tessellation/tessellation.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "plugins/document/assets/glyph_builds.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "plugins/document/tessellation/batch_tessellator.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::tessellation"};

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  // A page's first batch (often its only one) hands its lists over whole:
  // the items are large, and moving them one by one costs a copy of each.
  if (to.empty()) {
    to.swap(from);
    from.clear();
    return;
  }
  // One growth for the run, geometric: reserving the exact sum would move
  // every item gathered so far once more for each batch of the page.
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

/// Appends a batch's display list to the page's, the two kept in paint order
/// when the batch's whole list comes first (a page's large first batch often
/// ends after its small last one): only the shorter list's items move, and
/// post-processing finds the list already sorted.
void append_in_paint_order(std::vector<RawTransparentItem>& to, std::vector<RawTransparentItem>& from) {
  if (!to.empty() && !from.empty() && from.back().order_key < to.front().order_key) {
    append_moved(from, to);
    to.swap(from);
    return;
  }
  append_moved(to, from);
}

/// Updates a page's collected results under its slot's lock; when that made
/// every expected batch finished, takes them out for post-processing.
template <class F>
std::optional<PageResults> update_page_results(TessellationShared& shared, uint64_t page, F&& update) {
  auto& slot = shared.slot(page);
  std::lock_guard entry(slot.entry_lock);
  if (!slot.results) {
    slot.results.emplace();
    slot.results->page_index = page;
  }
  update(*slot.results);
  if (slot.results->finished_batches != slot.results->expected_batches) return std::nullopt;
  std::optional<PageResults> complete = std::move(slot.results);
  slot.results.reset();
  return complete;
}

}  // namespace

TessellationShared::TessellationShared(uint64_t pages, const TessellationSettings& settings, PagePostProcessor post)
    : page_count(pages),
      max_texture_size(settings.max_texture_size),
      max_storage_buffer_size(std::clamp<uint32_t>(settings.max_storage_buffer_size, 16777216u, 268435456u)),
      post_process(std::move(post)),
      page_results(new PageSlot[pages]),
      glyph_cache(settings.desired_glyph_size),
      image_cache(max_texture_size[0], max_texture_size[1], max_storage_buffer_size),
      page_texts(pages),
      max_runners(settings.tessellation_runners > 0 ? settings.tessellation_runners
                                                    : tessellation_runner_limit(kd::app::logical_processors())) {}

TessellationShared::PageSlot& TessellationShared::slot(uint64_t page) const {
  KD_ASSERT(page < page_count, "index out of bounds: the len is {} but the index is {}", page_count, page);
  return page_results[page];
}

void finish_page_without_assets(PostProcessInput input) {
  if (input.progress && input.results.page_index < input.progress->size())
    (*input.progress)[input.results.page_index].post_processed.store(true, std::memory_order_release);
}

void finish_page_text_only(PostProcessInput input) {
  const uint64_t page = input.results.page_index;
  if (!input.cookie->aborted())
    build_page_text(page, std::move(input.results.text_pieces), *input.cookie, input.shared->page_texts,
                    input.sender);
  finish_page_without_assets(std::move(input));
}

OpaqueMeshRecord page_background(std::array<float, 4> b) {
  OpaqueMeshRecord m;
  auto v = [](float x, float y) { return kd_tess::ColorVertex{x, y, 1, 255, 255, 255, 255}; };
  m.vertices = {v(b[0], b[1]), v(b[2], b[1]), v(b[2], b[3]), v(b[0], b[3])};
  m.indices = {0, 1, 2, 0, 2, 3};
  m.layer = 0;
  m.z = 1;
  return m;
}

void tessellation_task(TessellationTaskInput in) {
  TessellationShared& shared = *in.shared;
  const uint64_t batch_number = in.batch.initial_state.batch_number;
  TimelineScope span(TimelineStep::Tessellation, in.page_index, batch_number);
  BatchOutput out;
  bool failed = false;
  {
    Arena task_arena = shared.task_arenas.take_arena();
    Arena scratch = shared.scratch_arenas.take_arena();
    try {
      // The batch's new glyphs are spread over the free workers (most were
      // queued as the loader met them); the walk waits only for the one it
      // needs next: building them one by one as it meets them would leave a
      // page of text to one thread.
      {
        TimelineScope glyphs(TimelineStep::BatchGlyphs, in.page_index);
        glyphs.set_b(
            queue_batch_glyphs(in.batch, shared.glyph_cache, in.shared, in.cookie, page_task_priority(in.page_index)));
      }
      TimelineScope walk(TimelineStep::Walk, in.page_index, batch_number);
      out = tessellate_batch(in.batch, *in.cookie, in.settings, in.page_bounds, task_arena, scratch,
                             &shared.glyph_cache, &shared.image_cache);
    } catch (...) {
      failed = true;
    }
    shared.task_arenas.return_arena(std::move(task_arena));
    shared.scratch_arenas.return_arena(std::move(scratch));
  }
  if (failed) {
    log.error("<p.{}:{}> TessellationJob panicked", in.page_index, batch_number);
    out = BatchOutput{};
  }
  // The batch goes back to the loader with its MuPDF references: released
  // there, they neither take MuPDF's allocation lock against the loader nor
  // free the loader's memory from this thread.
  {
    std::lock_guard guard(shared.batch_pool_mutex);
    if (shared.batch_pool_open) shared.batch_pool.push_back(std::move(in.batch));
  }
  in.batch.clear();
  (*in.progress)[in.page_index].batches_done.fetch_add(1, std::memory_order_acq_rel);

  std::optional<PageResults> complete = update_page_results(shared, in.page_index, [&](PageResults& r) {
    append_moved(r.opaque_solids, out.opaque_solids);
    append_moved(r.opaque_lines, out.opaque_lines);
    append_moved(r.images, out.images);
    append_moved(r.glyphs, out.glyphs);
    append_in_paint_order(r.transparent, out.transparent);
    if (!out.text.clusters.empty()) r.text_pieces.push_back(PageTextPiece{batch_number, std::move(out.text)});
    r.finished_batches += 1;
  });
  if (complete) {
    shared.post_process(PostProcessInput{in.handles(), std::move(*complete)});
  }
  // The page's glyph meshes wait for their texels, not the batch: the page is
  // post-processed while its fields are still made. This thread makes them
  // too before it walks a batch of a later page.
  {
    TimelineScope fields(TimelineStep::FinishFields, in.page_index, 0);
    finish_glyph_fields(shared.glyph_cache, {}, *in.cookie, page_task_priority(in.page_index));
  }
}

uint32_t tessellation_runner_limit(size_t processors) { return uint32_t(std::clamp<size_t>(processors / 3, 3, 64)); }

namespace {

/// One of a load's tessellation tasks: its first batch, then whatever waits.
/// A runner the pool drops unrun (the pool stopping) gives up its place, and
/// the last one releases the waiting batches, which hold the shared state.
class BatchRunner {
 public:
  explicit BatchRunner(TessellationTaskInput first) : first_(std::move(first)), shared_(first_.shared) {}
  BatchRunner(BatchRunner&&) noexcept = default;
  BatchRunner& operator=(BatchRunner&&) = delete;
  ~BatchRunner() {
    if (!shared_) return;  // moved from, or ran to the end
    std::vector<TessellationTaskInput> dropped;
    {
      std::lock_guard guard(shared_->runner_mutex);
      if (--shared_->runners == 0) {
        dropped.swap(shared_->waiting_batches);
        shared_->waiting_head = 0;
      }
    }
  }

  void run() {
    std::optional<TessellationTaskInput> next(std::move(first_));
    while (next) {
      tessellation_task(std::move(*next));
      next.reset();
      std::lock_guard guard(shared_->runner_mutex);
      TessellationShared& s = *shared_;
      if (s.waiting_head == s.waiting_batches.size()) {
        s.waiting_batches.clear();
        s.waiting_head = 0;
        --s.runners;
        break;
      }
      next.emplace(std::move(s.waiting_batches[s.waiting_head++]));
    }
    shared_.reset();
  }

 private:
  TessellationTaskInput first_;
  SharedTessellation shared_;
};

}  // namespace

void submit_batch(TessellationTaskInput input) {
  TessellationShared& shared = *input.shared;
  const uint64_t page = input.page_index;
  {
    std::lock_guard guard(shared.runner_mutex);
    if (shared.runners >= shared.max_runners) {
      shared.waiting_batches.push_back(std::move(input));
      return;
    }
    ++shared.runners;
  }
  kd::app::spawn_prioritized(page_task_priority(page),
                             [runner = BatchRunner(std::move(input))]() mutable { runner.run(); });
}

void page_finish_task(PageFinishInput in) {
  if (in.cookie->aborted()) return;
  TimelineScope span(TimelineStep::PageFinish, in.page_index);
  TessellationShared& shared = *in.shared;
  std::optional<PageResults> complete = update_page_results(shared, in.page_index, [&](PageResults& r) {
    r.expected_batches = in.expected;
    // First in the list: content painted in the starting black shares the
    // background's depth, so a renderer drawing in list order must meet the
    // background first.
    r.opaque_solids.insert(r.opaque_solids.begin(), page_background(in.page_bounds));
  });
  if (complete) {
    shared.post_process(PostProcessInput{in.handles(), std::move(*complete)});
  }
}

}  // namespace kd_core::plugins::document
