// Text search over a whole document: loads FILE through the real loader,
// builds every page's text index and the document's, then searches QUERY as
// the Find panel does (a search task over the document index). Prints
// "name: value" lines.
//
//   kd_bench_search FILE QUERY
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/document/common/text_index.hpp"
#include "plugins/document/text/text_search.hpp"

using namespace kd_core::plugins::document;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

/// Every page's text pieces, from a real load.
bool load_text(const char* path, std::map<uint64_t, std::vector<PageTextPiece>>& pages) {
  kd_mupdf::ErrorSlot slot;
  fz_document* doc = try_open_document(kd_mupdf::thread_context(), path, slot.out());
  if (auto e = slot.take()) {
    std::fprintf(stderr, "cannot open %s: %s\n", path, e->display().c_str());
    return false;
  }
  // The callback below fills pages from wherever the loader runs it, so its write takes this lock.
  std::mutex m;
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  // The callback holds m and pages by reference, so this function must not return while the loader
  // can still call it.
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), {}, std::make_shared<kd_mupdf::CookieHolder>(),
                           [&](PostProcessInput in) {
                             {
                               std::lock_guard g(m);
                               // Keyed by page index, so the order of arrival does not matter and
                               // main later walks the pages in ascending order. The pieces have to
                               // be taken out before in is moved on below.
                               pages[in.results.page_index] = std::move(in.results.text_pieces);
                             }
                             finish_page_without_assets(std::move(in));
                           }});
  // The messages are not looked at: the loop just waits until recv fails, which ends the load.
  while (rx.recv().ok()) {
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kd::log::use_stderr();  // standard output holds the figures only
  if (argc != 3) {
    std::fprintf(stderr, "usage: kd_bench_search FILE QUERY\n");
    return 2;
  }
  kd::app::init_task_pools(kd::app::TaskPoolSizes{kd::app::logical_processors(), 2});
  std::map<uint64_t, std::vector<PageTextPiece>> loaded;
  if (!load_text(argv[1], loaded)) return 1;

  // The text steps of post-processing, one page after the other here.
  const auto build_start = Clock::now();
  TextSource pages;
  std::vector<PageTextPiece> joined;
  for (auto& [page, pieces] : loaded) {
    TextIndexBuilder b = join_page_spans(std::move(pieces));
    // Page numbers ascend, so the vector only grows. A number that is absent from loaded keeps a
    // default entry: pages 0 and 3 give four entries, with 1 and 2 unset.
    if (pages.pages.size() <= page) pages.pages.resize(page + 1);
    pages.pages[page] = std::make_shared<const TextIndex>(page_text_index(page, b));
    // page_text_index has to read b before this line moves it into the input of the document
    // index.
    joined.push_back({page, std::move(b)});
  }
  const double page_index_ms = ms_since(build_start);
  std::optional<TextIndex> whole = document_text_index(std::move(joined));
  // Counted from the same start as page_index_ms, so it includes it: 40 ms and then 65 ms mean 25
  // ms for the document index alone.
  const double index_build_ms = ms_since(build_start);
  TextSource document;
  // Moving the index out leaves the optional engaged, so the test of whole on the next line still
  // picks document. Without a document index the search gets the per-page ones.
  if (whole) document.document = std::make_shared<const TextIndex>(std::move(*whole));
  const TextSource& source = whole ? document : pages;

  const auto search_start = Clock::now();
  SearchHandle handle = spawn_search(argv[2], source);
  // Blocks until the first message, and the timer stops on it.
  auto results = handle.receiver().recv();
  const double search_ms = ms_since(search_start);
  if (!results.ok()) {
    std::fprintf(stderr, "the search sent nothing\n");
    return 1;
  }
  // Counts a page once however many matches it has: matches on pages 2, 2 and 5 are three matches
  // on two pages.
  std::set<uint64_t> with_matches;
  for (const SearchMatch& m : results.value().matches) with_matches.insert(m.page);

  // Null when the search ran over the per-page indexes; text_bytes is then printed as 0.
  const TextIndex* index = source.document ? source.document.get() : nullptr;
  std::printf("pages: %zu\n", loaded.size());
  std::printf("text_bytes: %zu\n", index ? index->text.size() : size_t(0));
  std::printf("matches: %zu\n", results.value().matches.size());
  std::printf("pages_with_matches: %zu\n", with_matches.size());
  std::printf("page_index_build_ms: %.2f\n", page_index_ms);
  std::printf("index_build_ms: %.2f\n", index_build_ms);
  std::printf("search_ms: %.3f\n", search_ms);
  kd::app::shutdown_task_pools();
  return 0;
}
