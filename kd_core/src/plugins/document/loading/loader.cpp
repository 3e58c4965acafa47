#include "plugins/document/loading/loader.hpp"

#include <optional>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "plugins/document/assets/post_processing.hpp"
#include "plugins/document/loading/device.hpp"
#include "plugins/document/common/links.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "plugins/document/tessellation/tessellation.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::loader"};

/// Owns the device for the loader's lifetime; closes and drops it on exit.
struct DeviceHolder {
  fz_device* dev = nullptr;
  ~DeviceHolder() {
    if (!dev) return;
    fz_context* ctx = kd_mupdf::thread_context();
    kd_mupdf::ErrorSlot slot;
    try_close_device(ctx, dev, slot.out());
    fz_drop_device(ctx, dev);
  }
};

struct PageHolder {
  fz_page* page = nullptr;
  ~PageHolder() { reset(); }
  void reset() {
    if (page) fz_drop_page(kd_mupdf::thread_context(), std::exchange(page, nullptr));
  }
};

/// Closes the batch pool when the loader ends, however it ends, and releases
/// the idle batches on the loader's thread.
struct BatchPoolCloser {
  TessellationShared& shared;
  ~BatchPoolCloser() {
    std::vector<DeviceBatch> idle;
    {
      std::lock_guard guard(shared.batch_pool_mutex);
      shared.batch_pool_open = false;
      idle.swap(shared.batch_pool);
    }
  }
};

/// Holds MuPDF's page-tree cache for the load.
struct PageTreeHold {
  fz_context* ctx;
  fz_document* doc;
  KdPageTree tree{};
  PageTreeHold(fz_context* c, fz_document* d) : ctx(c), doc(d) {
    TimelineScope span(TimelineStep::PageTree);
    kd_mupdf::ErrorSlot slot;
    (void)try_load_page_tree(ctx, doc, &tree, slot.out());
    if (auto e = slot.take())
      log.warn("Failed to cache the page tree: {}", kd_mupdf::document_error_to_string(std::move(*e)));
  }
  PageTreeHold(const PageTreeHold&) = delete;
  PageTreeHold& operator=(const PageTreeHold&) = delete;
  ~PageTreeHold() { try_drop_page_tree(ctx, doc, &tree); }
};

void close_groups_and_flush(TessellationState& s) {
  while (!s.draw_state.groups.empty()) pop_group(s);
  flush_device_batch(s);
}

/// A page that cannot be run is complete at once; it gives an empty text, so
/// the document's text still arrives.
void skip_failed_page(TessellationShared& shared, PageProgress& pp, uint64_t page, const kd_mupdf::CookieHolder& cookie,
                      const LoaderSender& sender) {
  pp.recorded.store(true);
  pp.post_processed.store(true);
  contribute_empty_page_text(page, cookie, shared.page_texts, sender);
}

}  // namespace

namespace {

/// One count of every chapter's pages; `failed` tells whether a count failed.
PageCount count_pages_once(fz_context* ctx, fz_document* doc, bool& failed) {
  PageCount pc;
  failed = false;
  kd_mupdf::ErrorSlot slot;
  int32_t chapters = try_count_chapters(ctx, doc, slot.out());
  if (slot.take()) chapters = 0, failed = true;
  for (int32_t c = 0; c < chapters; ++c) {
    pc.chapter_first_pages.push_back(pc.total);
    int32_t n = try_count_chapter_pages(ctx, doc, c, slot.out());
    if (slot.take()) n = 0, failed = true;
    // A negative count would run the total backwards.
    if (n > 0) pc.total += uint64_t(n);
  }
  return pc;
}

}  // namespace

PageCount count_pages(fz_context* ctx, fz_document* doc) {
  bool failed = false;
  PageCount pc = count_pages_once(ctx, doc, failed);
  // A damaged document is repaired by MuPDF when a count first meets the
  // damage, and that count comes back as 0 or as a failure; asked again,
  // MuPDF counts the pages of the repaired document.
  if (pc.total == 0 || failed) pc = count_pages_once(ctx, doc, failed);
  return pc;
}

kd::Status<kd_mupdf::DocumentError> check_has_pages(fz_context* ctx, fz_document* doc) {
  if (count_pages(ctx, doc).total == 0)
    return kd::Err{kd_mupdf::DocumentError{kd_mupdf::MuPdfError{0, "The document has no pages"}}};
  return kd::Unit{};
}

void loader_task(LoaderInput in) {
  fz_context* ctx = kd_mupdf::thread_context();
  fz_document* doc = in.document.get();
  PageCount counted = count_pages(ctx, doc);
  if (counted.total == 0) {
    log.warn("Failed to open document because it had 0 pages");
    return;
  }
  const uint64_t pages = counted.total;
  auto chapter_first_pages = std::make_shared<const std::vector<uint64_t>>(std::move(counted.chapter_first_pages));
  auto progress = std::make_shared<ProgressArray>(pages);
  SharedProgress shared_progress = progress;
  report(in.sender, PagesMessage{shared_progress});

  // Every page load and every link and outline target looks a page up by
  // number or back; without the cache each lookup walks the page tree. The
  // cache is made once the first page has been read: a long document's takes
  // longer than that page, which needs one lookup.
  std::optional<PageTreeHold> page_tree;
  const KdPageTree no_tree{};
  auto tree = [&]() -> const KdPageTree* { return page_tree ? &page_tree->tree : &no_tree; };
  auto cache_page_tree = [&] {
    if (!page_tree) page_tree.emplace(ctx, doc);
  };

  // The outline is read once the first page has been run: a long one takes
  // longer than a page, and the page is what the reader waits for. A failure
  // or none gives an empty list.
  auto send_outline = [&] {
    TimelineScope span(TimelineStep::Outline);
    cache_page_tree();
    std::vector<OutlineEntry> entries;
    kd_mupdf::ErrorSlot slot;
    fz_outline* outline = try_load_outline_in_tree(ctx, doc, tree(), slot.out());
    if (!slot.take() && outline) {
      auto nodes = kd_mupdf::convert_outline(ctx, doc, outline, tree());
      fz_drop_outline(ctx, outline);
      entries = flatten_outline(std::move(nodes), *chapter_first_pages, pages);
    }
    report(in.sender, OutlineMessage{std::move(entries)});
  };

  auto shared = std::make_shared<TessellationShared>(
      pages, in.settings, in.post_process ? in.post_process
                                     : PagePostProcessor([](PostProcessInput p) { post_process_page(std::move(p)); }));
  shared->batch_sink = std::move(in.batch_sink);
  BatchPoolCloser pool_closer{*shared};
  DeviceHolder holder;
  holder.dev = new_tessellation_device(
      TessellationState(LoadHandles{in.sender, in.document, in.settings, shared, in.cookie, shared_progress}));
  if (!holder.dev) {
    log.error("Failed to create the tessellation device");
    return;
  }
  TessellationState& state = device_state(holder.dev);
  state.layer_names = std::make_shared<const kd_mupdf::LayerNames>(kd_mupdf::tag_layer_groups(ctx, doc));
  const fz_matrix flip{1, 0, 0, -1, 0, 0};

  for (uint64_t p = 0; p < pages; ++p) {
    if (p == 1 && !in.cookie->aborted()) send_outline();  // page 0 is done, however it ended
    if (in.cookie->aborted()) return;
    if (p > 0) cache_page_tree();  // made after page 0, or here when page 0 failed
    PageProgress& pp = (*progress)[p];
    kd_mupdf::ErrorSlot slot;
    PageHolder page;
    {
      TimelineScope span(TimelineStep::LoadPage, p);
      page.page = try_load_page_in_tree(ctx, doc, int32_t(p), tree(), slot.out());
    }
    if (auto e = slot.take()) {
      log.warn("Failed to load page {}: {}", p, kd_mupdf::document_error_to_string(std::move(*e)));
      skip_failed_page(*shared, pp, p, *in.cookie, in.sender);
      continue;
    }
    fz_rect r = try_bound_page(ctx, page.page, slot.out());
    if (auto e = slot.take()) {
      log.warn("Failed to get page {} bounds: {}", p, kd_mupdf::document_error_to_string(std::move(*e)));
      skip_failed_page(*shared, pp, p, *in.cookie, in.sender);
      continue;
    }
    std::array<float, 4> rect = flip_rect(r.x0, r.y0, r.x1, r.y1);
    report(in.sender, PageBoundsMessage{rect, p});

    state.start_page(p, rect);
    {
      TimelineScope span(TimelineStep::RunPage, p);
      try_run_page_contents(ctx, page.page, holder.dev, &flip, in.cookie->get(), slot.out());
      if (auto e = slot.take())
        log.warn("Failed to run page {} contents: {}", p, kd_mupdf::document_error_to_string(std::move(*e)));
      close_groups_and_flush(state);
    }
    if (in.cookie->aborted()) return;

    {
      TimelineScope span(TimelineStep::RunAnnotations, p);
      state.start_annotations();
      try_run_page_annots(ctx, page.page, holder.dev, &flip, in.cookie->get(), slot.out());
      if (auto e = slot.take())
        log.warn("Failed to run page {} annotations: {}", p, kd_mupdf::document_error_to_string(std::move(*e)));
      try_run_page_widgets(ctx, page.page, holder.dev, &flip, in.cookie->get(), slot.out());
      if (auto e = slot.take())
        log.warn("Failed to run page {} widgets: {}", p, kd_mupdf::document_error_to_string(std::move(*e)));
      close_groups_and_flush(state);
    }
    state.log_unsupported_calls();
    if (in.cookie->aborted()) return;

    const uint64_t batches = state.draw_state.batch_number;
    PageFinishInput finish{{in.sender, in.document, in.settings, shared, in.cookie, shared_progress}, p, rect, batches};
    kd::app::spawn_prioritized(page_task_priority(p),
                               [f = std::move(finish)]() mutable { page_finish_task(std::move(f)); });
    auto mark_recorded = [&] {
      pp.recorded.store(true, std::memory_order_release);
      if (batches == 0) pp.post_processed.store(true, std::memory_order_release);
    };
    // Page 0 is shown once its batches are in, whatever its links: it counts
    // as recorded now, and the cache is made while its batches are
    // tessellated, before its links, which may name many pages.
    if (p == 0) {
      mark_recorded();
      cache_page_tree();
    }

    TimelineScope links_span(TimelineStep::PageLinks, p);
    const LinkRef links = LinkRef::adopt(try_load_links(ctx, page.page, slot.out()));
    if (!slot.take() && links) {
      // Resolved here: a MuPDF document serves one thread at a time.
      LinksTaskInput li{in.sender, in.cookie,
                        convert_links(ctx, doc, page.page, links.get(), *chapter_first_pages, pages, tree()), p};
      kd::app::spawn_prioritized(page_task_priority(p), [l = std::move(li)]() mutable { links_task(std::move(l)); });
    }
    page.reset();
    if (p > 0) mark_recorded();
  }
  if (pages == 1) send_outline();
  fz_flush_warnings(ctx);
}

void spawn_loader(LoaderInput input) {
  kd::app::spawn_prioritized(kLoaderPriority, [in = std::move(input)]() mutable { loader_task(std::move(in)); });
}

void links_task(LinksTaskInput in) {
  if (in.cookie->aborted()) return;
  auto tree = std::make_shared<PageLinkTree>(in.links.begin(), in.links.end());  // packed bulk load
  report(in.sender, LinksMessage{std::move(tree), in.page});
}

}  // namespace kd_core::plugins::document
