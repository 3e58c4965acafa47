// Loads a document through the program's loader with no window and compares
// the time until every page is tessellated, and until every page's meshes and
// atlases are built, with MuPDF interpreting every page through an empty
// device on one thread; the time until the first page's assets are built with
// MuPDF opening the document and running its first page, and how long the
// document then takes to unpack what came packed of that page; then prints
// the bytes the load leaves, by part.
//
//   kd_bench_load FILE
//   kd_bench_load --load-only FILE       (only the real load, for profiling)
//   kd_bench_load --record-only FILE     (only recording, batches handed back)
//   kd_bench_load --interpret-only FILE  (only MuPDF through an empty device)
//   kd_bench_load --generate PAGES OUT   (writes a typeset manual first: embedded
//                                         fonts, kerned TJ arrays, short runs,
//                                         a page group on every page)
//   kd_bench_load --generate-vector PAGES OUT  (writes a vector-heavy manual first)
//   kd_bench_load --generate-type3 PAGES OUT   (writes a plot whose text is all in
//                                               Type 3 fonts first, a page per copy)
//   kd_bench_load --generate-outline ENTRIES OUT  (writes the typeset manual with
//                                               ENTRIES / 2 pages and an outline of
//                                               ENTRIES entries first)
//   kd_bench_load --write-sample OUT     (writes the project's sample document)
//   kd_bench_load --write-stroked-text LINES MODE OUT  (writes a page of LINES lines
//                                         of text in render mode MODE, 1 or 2)
//
// KD_BENCH_ROUNDS sets the rounds, KD_BENCH_THREADS the async pool's workers,
// KD_BENCH_RUNNERS the tasks that tessellate at once, KD_BENCH_LOADER_CPU the
// CPU the loader is pinned to; KD_BENCH_MESH_HASH prints a hash of every
// mesh and of every glyph's distance field of the last load, to show that a
// change leaves the output alone; KD_BENCH_TIMELINE=FILE writes every step
// of the last load (thread, start, end, CPU) to FILE and prints where the
// first page's time went to standard error.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/assets/glyph_builds.hpp"
#include "plugins/document/assets/post_processing.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/document/tessellation/tessellation.hpp"
#include "plugins/document/common/text_index.hpp"

using namespace kd_core::plugins::document;
using Clock = std::chrono::steady_clock;

namespace {

/// CPU time of the whole process so far, all threads.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

/// CPU time of the calling thread so far.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

/// The calling thread's scheduler figures: time spent runnable but waiting
/// for a CPU, and context switches it asked for (blocking) or suffered.
struct ThreadSched {
  double runqueue_wait_ms = 0;
  long voluntary = 0;
  long involuntary = 0;
  long page_faults = 0;
  static ThreadSched now() {
    ThreadSched t;
    if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
      unsigned long long run = 0, wait = 0;
      if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) t.runqueue_wait_ms = double(wait) / 1e6;
      std::fclose(f);
    }
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    t.voluntary = u.ru_nvcsw;
    t.involuntary = u.ru_nivcsw;
    t.page_faults = u.ru_minflt + u.ru_majflt;
    return t;
  }
  ThreadSched operator-(const ThreadSched& o) const {
    return {runqueue_wait_ms - o.runqueue_wait_ms, voluntary - o.voluntary, involuntary - o.involuntary,
            page_faults - o.page_faults};
  }
};

/// Where the loader's own thread reports its CPU time once the task returns.
struct LoaderTimes {
  std::atomic<bool> done{false};
  double cpu_ms = 0;
  double wall_ms = 0;
  ThreadSched sched;
  /// Waits for the loader task's report: the channel can close before it.
  void wait() const {
    while (!done.load(std::memory_order_acquire)) done.wait(false, std::memory_order_acquire);
  }
};

/// KD_BENCH_LOADER_CPU=N pins the loader's thread to CPU N for the load (run
/// the process under `taskset` to keep the workers off it); returns the mask
/// to restore.
std::optional<cpu_set_t> pin_loader_thread() {
  const char* cpu = std::getenv("KD_BENCH_LOADER_CPU");
  if (!cpu) return std::nullopt;
  cpu_set_t old;
  if (pthread_getaffinity_np(pthread_self(), sizeof old, &old) != 0) return std::nullopt;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::atoi(cpu), &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) {
    std::fprintf(stderr, "cannot pin the loader to CPU %s\n", cpu);
    return std::nullopt;
  }
  return old;
}

/// Spawns the loader as `spawn_loader` does, timing the task on its thread.
void spawn_timed_loader(LoaderInput in, LoaderTimes& times, Clock::time_point start) {
  kd::app::spawn_prioritized(kLoaderPriority, [in = std::move(in), &times, start]() mutable {
    const std::optional<cpu_set_t> unpinned = pin_loader_thread();
    const double cpu = thread_cpu_ms();
    const ThreadSched sched = ThreadSched::now();
    loader_task(std::move(in));
    times.cpu_ms = thread_cpu_ms() - cpu;
    times.sched = ThreadSched::now() - sched;
    if (unpinned) pthread_setaffinity_np(pthread_self(), sizeof *unpinned, &*unpinned);
    times.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    times.done.store(true, std::memory_order_release);
    times.done.notify_all();
  });
}

/// Takes every message until the loader's senders are gone, as the program's
/// frame loop does: polling, never waiting on the channel, since a waiting
/// receiver has the loader wake it for every message it sends. `on_idle`
/// runs whenever nothing is waiting and says how long to sleep.
template <class F, class I>
void drain(const kd::app::Receiver<LoaderMessage>& rx, F&& on_message, I&& on_idle) {
  while (true) {
    auto m = rx.try_recv();
    if (!m.ok()) {
      if (m.error() == kd::app::TryRecvError::Disconnected) return;
      std::this_thread::sleep_for(on_idle());
      continue;
    }
    on_message(m.value());
  }
}
template <class F>
void drain(const kd::app::Receiver<LoaderMessage>& rx, F&& on_message) {
  drain(rx, on_message, [] { return std::chrono::microseconds(1000); });
}

fz_document* open(const char* path) {
  kd_mupdf::ErrorSlot slot;
  fz_document* doc = try_open_document(kd_mupdf::thread_context(), path, slot.out());
  if (auto e = slot.take()) {
    std::fprintf(stderr, "cannot open %s: %s\n", path, e->display().c_str());
    return nullptr;
  }
  return doc;
}

/// The loader with every batch handed straight back to the pool: the cost of
/// interpretation plus recording, with no tessellation competing for the CPU.
double record_only(const char* path, LoaderTimes& times) {
  fz_document* doc = open(path);
  if (!doc) return -1;
  auto start = Clock::now();
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  LoaderInput in{std::move(tx), kd_mupdf::share_document(doc), TessellationSettings{},
                 std::make_shared<kd_mupdf::CookieHolder>(), {}};
  in.batch_sink = [](TessellationTaskInput t) {
    std::lock_guard guard(t.shared->batch_pool_mutex);
    if (t.shared->batch_pool_open) t.shared->batch_pool.push_back(std::move(t.batch));
  };
  spawn_timed_loader(std::move(in), times, start);
  drain(rx, [](const LoaderMessage&) {});
  times.wait();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// MuPDF alone until the first page could be shown: the document opened, its
/// first page loaded and run through an empty device.
double mupdf_first_page(const char* path) {
  fz_context* ctx = kd_mupdf::thread_context();
  auto start = Clock::now();
  fz_document* doc = open(path);
  if (!doc) return -1;
  const auto opened = Clock::now();
  kd_mupdf::ErrorSlot slot;
  fz_device* dev = try_new_device_of_size(ctx, int(sizeof(fz_device)), slot.out());
  const fz_matrix flip{1, 0, 0, -1, 0, 0};
  auto loaded = opened;
  if (fz_page* page = try_load_page(ctx, doc, 0, slot.out())) {
    loaded = Clock::now();
    (void)try_bound_page(ctx, page, slot.out());
    try_run_page_contents(ctx, page, dev, &flip, nullptr, slot.out());
    try_run_page_annots(ctx, page, dev, &flip, nullptr, slot.out());
    try_run_page_widgets(ctx, page, dev, &flip, nullptr, slot.out());
    fz_drop_page(ctx, page);
  }
  (void)slot.take();
  try_close_device(ctx, dev, slot.out());
  fz_drop_device(ctx, dev);
  const auto end = Clock::now();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  if (std::getenv("KD_BENCH_TIMELINE"))
    std::fprintf(stderr, "timeline: mupdf alone: open %.2f ms, load page 0 %.2f ms, run it %.2f ms\n",
                 ms(opened - start), ms(loaded - opened), ms(end - loaded));
  fz_drop_document(ctx, doc);
  return ms(end - start);
}

double interpret_with_empty_device(const char* path) {
  fz_context* ctx = kd_mupdf::thread_context();
  fz_document* doc = open(path);
  if (!doc) return -1;
  auto start = Clock::now();
  uint64_t pages = count_pages(ctx, doc).total;
  kd_mupdf::ErrorSlot slot;
  fz_device* dev = try_new_device_of_size(ctx, int(sizeof(fz_device)), slot.out());
  const fz_matrix flip{1, 0, 0, -1, 0, 0};
  for (uint64_t p = 0; p < pages; ++p) {
    fz_page* page = try_load_page(ctx, doc, int32_t(p), slot.out());
    if (slot.take()) continue;
    (void)try_bound_page(ctx, page, slot.out());
    try_run_page_contents(ctx, page, dev, &flip, nullptr, slot.out());
    try_run_page_annots(ctx, page, dev, &flip, nullptr, slot.out());
    try_run_page_widgets(ctx, page, dev, &flip, nullptr, slot.out());
    (void)slot.take();
    fz_drop_page(ctx, page);
  }
  try_close_device(ctx, dev, slot.out());
  fz_drop_device(ctx, dev);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fz_drop_document(ctx, doc);
  return ms;
}

/// A hash of a mesh's bytes (FNV-1a), and its sum over a load: the order in
/// which batches finish must not change the figure.
/// Glyph and image meshes count their geometry only: their font and image
/// keys are addresses.
template <class M>
uint64_t mesh_hash(const M& m) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  add(m.vertices.data(), m.vertices.size() * sizeof(m.vertices[0]));
  add(m.indices.data(), m.indices.size() * sizeof(m.indices[0]));
  add(&m.layer, sizeof m.layer);
  return h;
}

uint64_t page_mesh_hash(const PageResults& r) {
  uint64_t sum = 0;
  for (const auto& m : r.opaque_solids) sum += mesh_hash(m) + m.z;
  for (const auto& m : r.opaque_lines) sum += 3 * mesh_hash(m) + m.z;
  for (const auto& m : r.images) sum += 7 * mesh_hash(m);
  for (const auto& m : r.glyphs) sum += 11 * mesh_hash(m);
  for (const auto& t : r.transparent) {
    if (t.tag == RawTransparentItem::Tag::Solid || t.tag == RawTransparentItem::Tag::Line)
      sum += 5 * mesh_hash(t.mesh.mesh) + t.order_key;
    if (t.tag == RawTransparentItem::Tag::Glyph) sum += 13 * mesh_hash(t.glyph.mesh) + t.order_key;
    if (t.tag == RawTransparentItem::Tag::Image) sum += 17 * mesh_hash(t.image.geometry) + t.order_key;
  }
  return sum;
}

/// A hash of the distance fields of every glyph a page draws, summed as the
/// meshes' are: the fields must not change with the order they are built in.
uint64_t page_glyph_field_hash(const PostProcessInput& in) {
  GlyphCache& cache = in.shared->glyph_cache;
  // The page comes to post-processing before its fields are all made.
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const auto& m : in.results.glyphs) keys.emplace_back(m.font, m.glyph);
  for (const auto& t : in.results.transparent)
    if (t.tag == RawTransparentItem::Tag::Glyph) keys.emplace_back(t.glyph.mesh.font, t.glyph.mesh.glyph);
  finish_glyph_fields(cache, keys, *in.cookie, INT64_MIN);
  auto field = [&](const GlyphMesh& m) -> uint64_t {
    auto entry = cache.get(m.font, m.glyph);
    if (!entry || !(*entry)->image) return 0;
    const GlyphImage& image = *(*entry)->image;
    uint64_t h = 1469598103934665603ull;
    auto add = [&](const void* data, size_t bytes) {
      const auto* p = static_cast<const unsigned char*>(data);
      for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    add(image.pixels->data(), image.pixels->size());
    add(&image.width, sizeof image.width);
    add(&image.height, sizeof image.height);
    add(image.bounds.data(), sizeof image.bounds);
    return h;
  };
  uint64_t sum = 0;
  for (const auto& m : in.results.glyphs) sum += field(m);
  for (const auto& t : in.results.transparent)
    if (t.tag == RawTransparentItem::Tag::Glyph) sum += field(t.glyph.mesh);
  return sum;
}

/// Heap bytes in use now, all arenas: what allocations hold, not what the
/// allocator keeps for reuse (which the resident size counts).
double heap_in_use_mib() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

/// Until nothing waits in the pools and a little after, for the last task to end.
void wait_for_pools() {
  const kd::app::TaskPool* a = kd::app::AsyncComputeTaskPool::try_get();
  const kd::app::TaskPool* c = kd::app::ComputeTaskPool::try_get();
  while ((a && a->queued_count() > 0) || (c && c->queued_count() > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

/// What a load leaves for the document to hold, by part, in bytes.
struct HeldBytes {
  double meshes = 0, glyph_atlases = 0, image_atlases = 0, mask_buffers = 0, text_index = 0;
  double parked = 0;  // the packed frames the document keeps of them
  template <class M>
  void mesh(const M& m) {
    meshes += double(m.vertex_bytes() + m.index_bytes());
  }
  void glyph_pages(const std::vector<GlyphAtlasPage>& pages) {
    for (const auto& p : pages) glyph_atlases += double(p.image.bytes());
  }
  void image_pages(const std::vector<ImageAtlasPage>& pages) {
    for (const auto& p : pages) {
      image_atlases += double(p.image.bytes());
      mask_buffers += double(p.mask_buffer.bytes());
    }
  }
  void add(const LoaderMessage& m) {
    if (auto* p = std::get_if<ParkedResultMessage>(&m)) {
      const ResultBytes& b = p->result->gpu_bytes;
      meshes += double(b.meshes);
      glyph_atlases += double(b.glyph_atlases);
      image_atlases += double(b.image_atlases);
      mask_buffers += double(b.mask_buffers);
      parked += double(p->result->packed.size());
    }
    if (auto* p = std::get_if<ShownPageResultMessage>(&m)) {
      const ResultBytes b = result_bytes(p->result);
      meshes += double(b.meshes);
      glyph_atlases += double(b.glyph_atlases);
      image_atlases += double(b.image_atlases);
      mask_buffers += double(b.mask_buffers);
    }
    if (auto* s = std::get_if<SolidMeshMessage>(&m)) mesh(s->mesh);
    if (auto* s = std::get_if<LineMeshMessage>(&m)) mesh(s->mesh);
    if (auto* s = std::get_if<ImageMeshesMessage>(&m)) mesh(s->mesh), image_pages(s->images);
    if (auto* s = std::get_if<GlyphMeshesMessage>(&m)) mesh(s->mesh), glyph_pages(s->glyph_images);
    if (auto* s = std::get_if<TransparentMeshesMessage>(&m)) {
      const auto& a = s->assets;
      for (const auto& x : a.solid_meshes) mesh(x);
      for (const auto& x : a.line_meshes) mesh(x);
      for (const auto& x : a.image_meshes) mesh(x);
      for (const auto& x : a.glyph_meshes) mesh(x);
      image_pages(a.image_atlas_pages);
      glyph_pages(a.glyph_atlas_pages);
    }
  }
  /// What the GPU is given for all pages.
  double gpu() const { return meshes + glyph_atlases + image_atlases + mask_buffers; }
};

/// The bytes of a text index's lists (the trees at their entries' size).
double text_index_bytes(const TextIndex& t) {
  double b = double(t.search.capacity() + t.text.capacity() + t.suffixes.capacity() * 4 +
                    t.byte_clusters.capacity() * 4 + t.boxes.capacity() * sizeof(ClusterBox) +
                    t.clusters.capacity() * sizeof(TextCluster) + t.segments.capacity() * sizeof(TextSegment));
  for (const auto& tree : t.trees)
    if (tree) b += double(tree->size() * sizeof(ClusterBoxEntry));
  return b;
}

/// One measured load and its figures; the last round's are printed in full.
struct LoadRun {
  uint64_t pages = 0;
  std::atomic<uint64_t> finished{0};
  uint64_t batches = 0;
  std::atomic<uint64_t> mesh_hash{0};
  std::atomic<uint64_t> glyph_field_hash{0};
  double load_ms = 0, last_bounds_ms = 0, load_cpu = 0;
  /// Until the first page's bounds arrive, as the loader starts running it,
  /// and until its assets are built (every mesh task reported); negative
  /// when that never happened.
  double first_page_started_ms = -1, first_page_ms = -1;
  /// The steps of the load, when a timeline was asked for, and its start on their clock.
  std::vector<TimelineSpan> timeline;
  int64_t timeline_start_ns = 0;
  double record_ms = 0, interpret_ms = 0, interpret_cpu = 0;
  LoaderTimes load_times, record_times;
  double postprocessed_ms = 0;
  /// What the document still unpacks of the first page before it can draw
  /// it, after its assets are built: the results that came packed.
  double first_page_unpack_ms = 0;
  PostProcessCounts counts;
  HeldBytes held;
  double rss_before_mib = 0, rss_after_mib = 0;
};

/// The load's settings, results packed as the program has them (but the
/// first page's, which the view shows);
/// KD_BENCH_RUNNERS=N sets how many tasks tessellate at once.
TessellationSettings load_settings() {
  TessellationSettings settings;
  settings.park_results = true;
  settings.shown_page = 0;
  if (const char* r = std::getenv("KD_BENCH_RUNNERS")) settings.tessellation_runners = uint32_t(std::max(1, std::atoi(r)));
  return settings;
}

/// The real load of `path`, timed until every page is tessellated.
bool load_once(const std::string& path, LoadRun& run) {
  // Hashing every mesh costs the workers a tenth more: only when asked.
  static const bool hash_meshes = std::getenv("KD_BENCH_MESH_HASH") != nullptr;
  fz_document* doc = open(path.c_str());
  if (!doc) return false;
  run.pages = count_pages(kd_mupdf::thread_context(), doc).total;
  run.rss_before_mib = heap_in_use_mib();
  std::atomic<int64_t> last_finish_ns{0};
  const double cpu_before = process_cpu_ms();
  static const bool timeline = std::getenv("KD_BENCH_TIMELINE") != nullptr;
  if (timeline) start_load_timeline();
  auto start = Clock::now();
  run.timeline_start_ns = start.time_since_epoch().count();
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  spawn_timed_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), load_settings(),
                                 std::make_shared<kd_mupdf::CookieHolder>(),
                                 [&](PostProcessInput in) {
                                   last_finish_ns.store((Clock::now() - start).count());
                                   run.finished.fetch_add(1);
                                   if (hash_meshes) {
                                     run.mesh_hash.fetch_add(page_mesh_hash(in.results));
                                     run.glyph_field_hash.fetch_add(page_glyph_field_hash(in));
                                   }
                                   post_process_page(std::move(in), &run.counts);
                                 }},
                     run.load_times, start);
  // The last page's bounds arrive just before the loader records that page.
  SharedProgress progress;
  // What the document keeps: every page's results and the whole text.
  auto document = std::make_unique<Document>(path, nullptr, LoaderReceiver{});
  SharedTextIndex text;
  // The first page's last mesh task counts itself done after its message:
  // watched between messages too, and closely until it is.
  auto watch_first_page = [&] {
    if (run.first_page_ms < 0 && progress && is_page_complete((*progress)[0]))
      run.first_page_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  drain(
      rx,
      [&](const LoaderMessage& m) {
        if (auto* b = std::get_if<PageBoundsMessage>(&m)) {
          run.last_bounds_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          if (b->page == 0) run.first_page_started_ms = run.last_bounds_ms;
        }
        if (auto* p = std::get_if<PagesMessage>(&m)) progress = p->progress;
        if (auto* d = std::get_if<DocumentTextMessage>(&m)) text = d->text;
        run.held.add(m);
        document->apply(m);
        watch_first_page();
      },
      [&] {
        watch_first_page();
        return std::chrono::microseconds(run.first_page_ms < 0 ? 100 : 1000);
      });
  watch_first_page();
  // The channel closes when the last task of the load lets go of it.
  run.postprocessed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (timeline) {
    run.load_times.wait();
    wait_for_pools();
    run.timeline = take_load_timeline();
  }
  if (text) run.held.text_index = text_index_bytes(*text);
  wait_for_pools();  // the document drops the pages' own text indexes on a task
  run.rss_after_mib = heap_in_use_mib();
  if (!document->parked_pages.empty()) {
    const auto unpack_start = Clock::now();
    for (const SharedParkedResult& r : document->parked_pages[0].results) (void)restore(*r);
    run.first_page_unpack_ms = std::chrono::duration<double, std::milli>(Clock::now() - unpack_start).count();
  }
  document.reset();
  wait_for_pools();
  return_freed_memory();
  for (uint64_t i = 0; progress && i < progress->size(); ++i)
    run.batches += (*progress)[i].batches_spawned.load(std::memory_order_relaxed);
  run.load_times.wait();
  run.load_ms = double(last_finish_ns.load()) / 1e6;
  run.load_cpu = process_cpu_ms() - cpu_before;
  return true;
}

const char* step_name(TimelineStep s) {
  static const char* const names[] = {"page_tree",     "load_page",   "run_page",      "run_annotations",
                                      "page_links",    "outline",     "flush",         "tessellation",
                                      "batch_glyphs",  "walk",        "finish_fields", "glyph_entry",
                                      "glyph_outline", "glyph_field", "entry_wait",    "field_wait",
                                      "page_finish",   "post_process", "mesh_task",     "park",
                                      "merge_transparency"};
  const size_t i = size_t(s);
  return i < std::size(names) ? names[i] : "?";
}

/// Writes the load's steps to `file` and prints to standard error where the
/// time until the first page was complete went: the loader's steps on its
/// thread, and what the other threads did in the meantime, by step.
void write_timeline(const LoadRun& run, const char* file) {
  const double t0 = double(run.timeline_start_ns);
  auto ms = [&](int64_t ns) { return (double(ns) - t0) / 1e6; };
  if (FILE* f = std::fopen(file, "w")) {
    std::fprintf(f, "step thread start_ms end_ms cpu_ms a b\n");
    for (const TimelineSpan& s : run.timeline)
      std::fprintf(f, "%s %u %.3f %.3f %.3f %llu %llu\n", step_name(s.step), s.thread, ms(s.start_ns), ms(s.end_ns),
                   double(s.cpu_ns) / 1e6, static_cast<unsigned long long>(s.a), static_cast<unsigned long long>(s.b));
    std::fclose(f);
  } else {
    std::fprintf(stderr, "cannot write %s\n", file);
  }
  const double until = run.first_page_ms;
  std::fprintf(stderr, "timeline: first page complete at %.2f ms\n", until);
  // The loader's own steps, and the first page's, in order.
  for (const TimelineSpan& s : run.timeline) {
    const bool page0 = s.step == TimelineStep::PageTree || s.step == TimelineStep::Outline ||
                       ((s.step == TimelineStep::LoadPage || s.step == TimelineStep::RunPage ||
                         s.step == TimelineStep::RunAnnotations || s.step == TimelineStep::PageLinks ||
                         s.step == TimelineStep::Flush || s.step == TimelineStep::Tessellation ||
                         s.step == TimelineStep::PageFinish || s.step == TimelineStep::PostProcess ||
                         s.step == TimelineStep::MeshTask || s.step == TimelineStep::Park ||
                         s.step == TimelineStep::MergeTransparency) &&
                        s.a == 0);
    if (page0 && ms(s.start_ns) <= until)
      std::fprintf(stderr, "timeline:   %-16s thread %2u  %7.2f .. %7.2f ms  cpu %6.2f  (%llu, %llu)\n", step_name(s.step),
                   s.thread, ms(s.start_ns), ms(s.end_ns), double(s.cpu_ns) / 1e6,
                   static_cast<unsigned long long>(s.a), static_cast<unsigned long long>(s.b));
  }
  // Every step's share of the threads' time before the first page was complete.
  struct Sum {
    size_t n = 0;
    double wall = 0, cpu = 0;
  };
  std::vector<Sum> sums(32);
  for (const TimelineSpan& s : run.timeline) {
    if (ms(s.start_ns) > until) continue;
    Sum& x = sums[size_t(s.step)];
    x.n += 1;
    x.wall += (std::min(double(s.end_ns), t0 + until * 1e6) - double(s.start_ns)) / 1e6;
    x.cpu += double(s.cpu_ns) / 1e6;
  }
  for (size_t i = 0; i < sums.size(); ++i)
    if (sums[i].n)
      std::fprintf(stderr, "timeline: before it, %-14s %5zu spans, wall %8.2f ms, cpu %8.2f ms\n",
                   step_name(TimelineStep(i)), sums[i].n, sums[i].wall, sums[i].cpu);
}

// The pools the program itself makes on this machine.
kd::app::TaskPoolSizes program_pool_sizes() {
  const std::size_t n = kd::app::logical_processors();
  const auto counts = kd_core::telvo_task_pool_options(n).thread_counts(n);
  return kd::app::TaskPoolSizes{counts.async_compute, counts.compute};
}

}  // namespace

int main(int argc, char** argv) {
  kd::log::use_stderr();  // standard output holds the figures only
  std::string path;
  bool load_only = false;
  if (argc == 3 && std::string(argv[1]) == "--write-sample") {
    return kd_testing::write_file(argv[2], kd_testing::sample_document()) ? 0 : 1;
  }
  if (argc == 5 && std::string(argv[1]) == "--write-stroked-text") {
    const std::string pdf = kd_testing::stroked_text_page(std::max(1, std::atoi(argv[2])), std::atoi(argv[3]));
    return kd_testing::write_file(argv[4], pdf) ? 0 : 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && (mode == "--generate" || mode == "--generate-vector" || mode == "--generate-type3" ||
                    mode == "--generate-outline")) {
    path = argv[3];
    const int n = std::atoi(argv[2]);
    const std::string pdf = mode == "--generate"          ? kd_testing::typeset_manual(n)
                            : mode == "--generate-vector" ? kd_testing::vector_manual(n, 400)
                            : mode == "--generate-type3"  ? kd_testing::type3_document(n)
                                                          : kd_testing::outlined_manual(std::max(1, n / 2), std::max(1, n));
    if (!kd_testing::write_file(path, pdf)) {
      std::fprintf(stderr, "cannot write %s\n", argv[3]);
      return 1;
    }
  } else if (argc == 3 && std::string(argv[1]) == "--record-only") {
    kd::app::init_task_pools(program_pool_sizes());
    LoaderTimes times;
    const double ms = record_only(argv[2], times);
    kd::app::shutdown_task_pools();
    std::printf("record_only_wall_ms: %.1f\n", ms);
    std::printf("record_only_loader_cpu_ms: %.1f\n", times.cpu_ms);
    std::printf("record_only_loader_page_faults: %ld\n", times.sched.page_faults);
    return ms < 0 ? 1 : 0;
  } else if (argc == 3 && std::string(argv[1]) == "--interpret-only") {
    int rounds = 1;
    if (const char* r = std::getenv("KD_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    double ms = 0;
    for (int round = 0; round < rounds && ms >= 0; ++round) {
      ms = interpret_with_empty_device(argv[2]);
      std::printf("interpret_wall_ms: %.1f\n", ms);
    }
    return ms < 0 ? 1 : 0;
  } else if (argc == 3 && std::string(argv[1]) == "--load-only") {
    path = argv[2];
    load_only = true;
  } else if (argc == 2) {
    path = argv[1];
  } else {
    std::fprintf(stderr,
                 "usage: kd_bench_load [--load-only | --record-only | --interpret-only] FILE\n"
                 "       kd_bench_load --generate PAGES OUT | --generate-vector PAGES OUT | --generate-type3 PAGES OUT |\n"
                 "                     --generate-outline ENTRIES OUT | --write-sample OUT |\n"
                 "                     --write-stroked-text LINES MODE OUT\n");
    return 2;
  }
  kd::app::TaskPoolSizes sizes = program_pool_sizes();
  // KD_BENCH_THREADS=N sets the async pool's workers, the loader's among them.
  if (const char* t = std::getenv("KD_BENCH_THREADS")) sizes.async_compute_threads = std::max(2, std::atoi(t));
  kd::app::init_task_pools(sizes);
  // The machine's other work makes single timings noisy, and its speed drifts
  // within seconds: each round interprets just before and just after the load
  // and compares the load with the mean of the two; the rounds are repeated
  // and the best of each kind is compared as well.
  int rounds = load_only ? 1 : 3;
  if (const char* r = std::getenv("KD_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<double> loads, interprets, ratios;
  // The first page's figures of every round, the program's and MuPDF's.
  std::vector<double> first_pages_started, first_pages, mupdf_first_pages, first_page_ratios, first_page_unpacks;
  std::unique_ptr<LoadRun> last;
  for (int round = 0; round < rounds; ++round) {
    last = std::make_unique<LoadRun>();
    LoadRun& run = *last;
    double before_ms = 0, mupdf_first_before_ms = 0;
    if (!load_only) {
      before_ms = interpret_with_empty_device(path.c_str());
      mupdf_first_before_ms = mupdf_first_page(path.c_str());
    }
    if (!load_once(path, run)) return 1;
    if (const char* file = std::getenv("KD_BENCH_TIMELINE"); file && round + 1 == rounds) write_timeline(run, file);
    first_pages_started.push_back(run.first_page_started_ms);
    first_pages.push_back(run.first_page_ms);
    first_page_unpacks.push_back(run.first_page_unpack_ms);
    if (!load_only) {
      const double mupdf_first_ms = (mupdf_first_before_ms + mupdf_first_page(path.c_str())) / 2;
      mupdf_first_pages.push_back(mupdf_first_ms);
      first_page_ratios.push_back(mupdf_first_ms > 0 ? run.first_page_ms / mupdf_first_ms : 0.0);
      const double cpu_mid = process_cpu_ms();
      const double after_ms = interpret_with_empty_device(path.c_str());
      run.interpret_cpu = process_cpu_ms() - cpu_mid;
      run.interpret_ms = (before_ms + after_ms) / 2;
      run.record_ms = record_only(path.c_str(), run.record_times);
      interprets.push_back(before_ms);
      interprets.push_back(after_ms);
      ratios.push_back(run.interpret_ms > 0 ? run.load_ms / run.interpret_ms : 0.0);
      if (std::getenv("KD_BENCH_VERBOSE"))
        std::fprintf(stderr,
                     "round %d: interpret %.0f ms, load %.0f ms (loader cpu %.0f), interpret %.0f ms, "
                     "record %.0f ms (cpu %.0f)\n",
                     round, before_ms, run.load_ms, run.load_times.cpu_ms, after_ms, run.record_ms,
                     run.record_times.cpu_ms);
    }
    loads.push_back(run.load_ms);
  }
  kd::app::shutdown_task_pools();
  const LoadRun& run = *last;
  const uint64_t pages = run.pages;
  const std::atomic<uint64_t>& finished = run.finished;
  const double load_ms = run.load_ms, last_bounds_ms = run.last_bounds_ms, load_cpu = run.load_cpu;
  const double record_ms = run.record_ms, interpret_ms = run.interpret_ms, interpret_cpu = run.interpret_cpu;
  const uint64_t batches = run.batches;
  const LoaderTimes& load_times = run.load_times;
  const LoaderTimes& record_times = run.record_times;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("pages: %llu\n", static_cast<unsigned long long>(pages));
  std::printf("pages_tessellated: %llu\n", static_cast<unsigned long long>(finished.load()));
  std::printf("batches: %llu\n", static_cast<unsigned long long>(batches));
  std::printf("tessellated_wall_ms: %.1f\n", load_ms);
  std::printf("last_page_started_ms: %.1f\n", last_bounds_ms);
  std::printf("loader_wall_ms: %.1f\n", load_times.wall_ms);
  std::printf("loader_cpu_ms: %.1f\n", load_times.cpu_ms);
  std::printf("loader_runqueue_wait_ms: %.1f\n", load_times.sched.runqueue_wait_ms);
  std::printf("loader_blocking_switches: %ld\n", load_times.sched.voluntary);
  std::printf("loader_preemptions: %ld\n", load_times.sched.involuntary);
  std::printf("loader_page_faults: %ld\n", load_times.sched.page_faults);
  std::printf("load_cpu_ms: %.1f\n", load_cpu);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("first_page_started_ms: %.1f\n", median(first_pages_started));
  std::printf("first_page_ms: %.1f\n", median(first_pages));
  std::printf("first_page_unpack_ms: %.2f\n", median(first_page_unpacks));
  if (!load_only) {
    std::printf("mupdf_first_page_ms: %.1f\n", median(mupdf_first_pages));
    std::printf("first_page_ratio: %.3f\n", median(first_page_ratios));
    std::printf("first_page_ratios:");
    for (double r : first_page_ratios) std::printf(" %.3f", r);
    std::printf("\n");
  }
  if (std::getenv("KD_BENCH_MESH_HASH")) {
    std::printf("mesh_hash: %016llx\n", static_cast<unsigned long long>(run.mesh_hash.load()));
    std::printf("glyph_field_hash: %016llx\n", static_cast<unsigned long long>(run.glyph_field_hash.load()));
  }
  if (!load_only) {
    std::printf("interpret_wall_ms: %.1f\n", interpret_ms);
    std::printf("record_only_wall_ms: %.1f\n", record_ms);
    std::printf("record_only_loader_cpu_ms: %.1f\n", record_times.cpu_ms);
    std::printf("interpret_cpu_ms: %.1f\n", interpret_cpu);
    std::printf("ratio: %.3f\n", interpret_ms > 0 ? load_ms / interpret_ms : 0.0);
    std::printf("record_ratio: %.3f\n", interpret_ms > 0 ? record_ms / interpret_ms : 0.0);
    std::sort(ratios.begin(), ratios.end());
    const double best_load = *std::min_element(loads.begin(), loads.end());
    const double best_interpret = *std::min_element(interprets.begin(), interprets.end());
    std::printf("rounds: %d\n", rounds);
    std::printf("best_tessellated_wall_ms: %.1f\n", best_load);
    std::printf("best_interpret_wall_ms: %.1f\n", best_interpret);
    std::printf("best_ratio: %.3f\n", best_interpret > 0 ? best_load / best_interpret : 0.0);
    std::printf("median_ratio: %.3f\n", ratios[ratios.size() / 2]);
    std::printf("ratios:");
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("\n");
  }
  const double mib = 1024.0 * 1024.0;
  const HeldBytes& held = run.held;
  std::printf("postprocessed_wall_ms: %.1f\n", run.postprocessed_ms);
  if (!load_only) std::printf("full_ratio: %.3f\n", interpret_ms > 0 ? run.postprocessed_ms / interpret_ms : 0.0);
  const uint64_t items = run.counts.items.load();
  std::printf("transparent_items_pct: %.2f\n",
              items ? 100.0 * double(run.counts.transparent_items.load()) / double(items) : 0.0);
  std::printf("meshes_mib: %.1f\n", held.meshes / mib);
  std::printf("glyph_images_mib: %.1f\n", held.glyph_atlases / mib);
  std::printf("image_tiles_and_masks_mib: %.1f\n", (held.image_atlases + held.mask_buffers) / mib);
  std::printf("text_index_mib: %.1f\n", held.text_index / mib);
  std::printf("parked_mib: %.1f\n", held.parked / mib);
  const double grown = run.rss_after_mib - run.rss_before_mib;
  std::printf("everything_else_mib: %.1f\n", grown - (held.parked + held.text_index) / mib);
  std::printf("gpu_assets_mib: %.1f\n", held.gpu() / mib);
  std::printf("held_after_load_mib: %.1f\n", grown);
  std::printf("held_to_gpu_ratio: %.3f\n", held.gpu() > 0 ? grown * mib / held.gpu() : 0.0);
  std::printf("peak_rss_mib: %.1f\n", double(usage.ru_maxrss) / 1024.0);
  return finished.load() == pages ? 0 : 1;
}
