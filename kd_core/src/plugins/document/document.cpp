#include "plugins/document/document.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kd/app/global_task_pools.hpp"
#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "utils/background_drop.hpp"
#include "utils/user_notices.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::document"};
// Unpacking the pages near the view goes before the load and the search.
constexpr kd::app::TaskPriority kRestorePriority = 1024;
// What a page switch unpacks in its own frame: a few milliseconds' work. A
// page of more waits for a worker.
constexpr uint64_t kUnpackNowBytes = 16u << 20;

/// Releases a large value on a pool task when the pool runs, else here.
template <class T>
void release(T& value) {
  if (kd::app::AsyncComputeTaskPool::try_get() != nullptr) utils::drop::drop_in_background(std::move(value));
  value = T{};
}

/// Hands every value waiting on a receiver to `f`, in order.
template <class T, class F>
void take_waiting(kd::app::Receiver<T>& receiver, F&& f) {
  while (receiver) {
    auto next = receiver.try_recv();
    if (!next.ok()) return;
    f(std::move(next).value());
  }
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void builtin_layers(std::unordered_map<uint64_t, LayerEntry>& layers) {
  layers.clear();
  layers.emplace(kRootLayer, LayerEntry{"Root", {}, true, true});
  layers.emplace(kAnnotationsLayer, LayerEntry{"Annotations", {}, true, true});
}

utils::FitRect first_fit(const Document& doc, float margin) {
  utils::FitRect f;
  f.rect = doc.initial_fit_rect;
  f.margin = margin;
  f.horizontal_centering = utils::FindMatchCentering::Always;
  f.vertical_centering = utils::FindMatchCentering::Always;
  f.maintain_rotation = false;
  f.maintain_zoom = false;
  return f;
}

namespace rend = telvo_render::rend;
using material::PrimitiveTopology;

/// The kind of record that art.cpp makes of mesh type `Mesh` with material type
/// `Material` (whose values the document makes with these primitives).
template <class Mesh, class Material>
rend::DrawKind draw_kind(PrimitiveTopology topology = PrimitiveTopology::TriangleList) {
  return {kd::app::type_key<Mesh>(), kd::app::type_key<Material>(), topology, material::PolygonMode::Fill};
}

// The kinds a page result adds; true when one is new.
bool note_draw_kinds(rend::DocumentDrawKinds& kinds, const SolidMeshMessage&) {
  return kinds.add(kinds.opaque, draw_kind<ColorMesh, material::TelvoVertexColorMaterial>());
}
bool note_draw_kinds(rend::DocumentDrawKinds& kinds, const LineMeshMessage&) {
  return kinds.add(kinds.opaque, draw_kind<ColorMesh, material::TelvoVertexColorMaterial>(PrimitiveTopology::LineList));
}
bool note_draw_kinds(rend::DocumentDrawKinds& kinds, const ImageMeshesMessage& m) {
  return !m.images.empty() && kinds.add(kinds.opaque, draw_kind<ImageMesh, material::TelvoImageMaterial>());
}
bool note_draw_kinds(rend::DocumentDrawKinds& kinds, const GlyphMeshesMessage& m) {
  return !m.glyph_images.empty() && kinds.add(kinds.opaque, draw_kind<ImageMesh, material::TelvoMsdfMaterial>());
}
bool note_draw_kinds(rend::DocumentDrawKinds& kinds, const TransparentMeshesMessage& m) {
  bool added = false;
  for (const TransparentCommand& c : m.assets.commands) {
    using Kind = TransparentCommand::Kind;
    switch (c.kind) {
      case Kind::Solid:
        added |= kinds.add(kinds.transparent, draw_kind<ColorMesh, material::TelvoBlendVertexColorMaterial>());
        break;
      case Kind::Line:
        added |= kinds.add(kinds.transparent, draw_kind<ColorMesh, material::TelvoBlendVertexColorMaterial>(
                                                  PrimitiveTopology::LineList));
        break;
      case Kind::Image:
        added |= kinds.add(kinds.transparent, draw_kind<ImageMesh, material::TelvoBlendImageMaterial>());
        break;
      case Kind::Glyph:
        added |= kinds.add(kinds.transparent, draw_kind<ImageMesh, material::TelvoBlendMsdfMaterial>());
        break;
      case Kind::BeginGroup:
      case Kind::EndGroup: break;
    }
  }
  return added;
}

}  // namespace

Document::Document(std::string p, kd_mupdf::SharedCookie c, LoaderReceiver m) {
  reset(std::move(p), std::move(c), std::move(m));
}

Document::~Document() {
  if (cookie) cookie->abort();
}

void Document::reset(std::string p, kd_mupdf::SharedCookie c, LoaderReceiver m) {
  if (cookie) cookie->abort();
  requested_page.reset();
  initial_fit = InitialFit::None;
  current_page = 0;
  page_bounds.clear();
  progress.reset();
  builtin_layers(layers);
  links.clear();
  outline.reset();
  page_text = {};
  running_search.reset();  // cancels it
  pending_search.reset();
  search = {};
  selection.reset();
  location_history.clear();
  shown_page.reset();
  highlighted_page.reset();
  release(page_assets);
  release(parked_pages);
  unpacked_pages.clear();
  // Restores of the old load still running report to a receiver that is gone.
  std::tie(restore_sender, restored) = kd::app::channel<RestoredResults>();
  std::tie(park_sender, parked) = kd::app::channel<ParkedResults>();
  draw_kinds = {};
  path = std::move(p);
  load_started = std::chrono::steady_clock::now();
  cookie = std::move(c);
  messages = std::move(m);  // the old receiver goes: later reports of the old load are dropped
  load_state = LoadState::Loading;
  text_changed = page_dirty = highlights_dirty = rends_dirty = draw_kinds_dirty = true;
}

void Document::apply(LoaderMessage message) {
  std::visit(
      Overload{
          [&](PagesMessage& m) {
            KD_ASSERT(m.progress != nullptr, "Pages without a progress array");
            progress = std::move(m.progress);
            page_count = progress->size();
            page_bounds.assign(page_count, std::nullopt);
            initial_fit = InitialFit::None;
            links.assign(page_count, nullptr);
            page_text = {};
            page_text.pages.assign(page_count, nullptr);
            page_assets.assign(page_count, PageAssets{});
            parked_pages.assign(page_count, ParkedPage{});
            // A page asked for before the count came was measured against the
            // previous document's count.
            const uint64_t last = page_count == 0 ? 0 : page_count - 1;
            if (requested_page && *requested_page > last) requested_page = last;
            if (current_page > last) {
              current_page = last;
              page_dirty = highlights_dirty = rends_dirty = true;
            }
          },
          [&](PageBoundsMessage& m) {
            KD_ASSERT(m.page < page_bounds.size(), "index out of bounds: the len is {} but the index is {}",
                      page_bounds.size(), m.page);
            if (initial_fit == InitialFit::None) {
              initial_fit = InitialFit::BoundsKnown;
              initial_fit_page = m.page;
              initial_fit_rect = m.rect;
            }
            page_bounds[m.page] = m.rect;
          },
          [&](NewLayerMessage& m) {
            layers.insert_or_assign(m.id, LayerEntry{std::move(m.name), {}, true, false});
            auto parent = layers.find(m.parent);
            KD_ASSERT(parent != layers.end(), "layer {} announced under unknown parent {}", m.id, m.parent);
            parent->second.children.push_back(m.id);
          },
          [&](PageTextMessage& m) {
            text_changed = true;
            if (page_text.is_document()) return;  // the document's index holds every page
            KD_ASSERT(m.page < page_text.pages.size(), "index out of bounds: the len is {} but the index is {}",
                      page_text.pages.size(), m.page);
            page_text.pages[m.page] = std::move(m.text);
          },
          [&](DocumentTextMessage& m) {
            text_changed = true;
            release(page_text.pages);
            page_text.document = std::move(m.text);
          },
          [&](SolidMeshMessage& m) { apply_unpacked(std::move(m)); },
          [&](LineMeshMessage& m) { apply_unpacked(std::move(m)); },
          [&](ImageMeshesMessage& m) { apply_unpacked(std::move(m)); },
          [&](GlyphMeshesMessage& m) { apply_unpacked(std::move(m)); },
          [&](TransparentMeshesMessage& m) { apply_unpacked(std::move(m)); },
          [&](ParkedResultMessage& m) {
            KD_ASSERT(m.page < parked_pages.size(), "index out of bounds: the len is {} but the index is {}",
                      parked_pages.size(), m.page);
            // The kinds are known from the record alone, so pipelines compile before the page is unpacked.
            std::visit([&](const auto& shell) { draw_kinds_dirty |= note_draw_kinds(draw_kinds, shell); },
                       m.result->shell);
            parked_pages[m.page].results.push_back(std::move(m.result));
          },
          [&](ShownPageResultMessage& m) { apply_shown(std::move(m.result)); },
          [&](LinksMessage& m) {
            KD_ASSERT(m.page < links.size(), "index out of bounds: the len is {} but the index is {}",
                      links.size(), m.page);
            links[m.page] = std::move(m.links);
          },
          [&](OutlineMessage& m) { outline = std::move(m.entries); },
      },
      message);
}

void Document::apply_unpacked(PageResult result) {
  const uint64_t page = page_of(result);
  if (page < parked_pages.size()) parked_pages[page].holds_unpacked = true;
  put_result(std::move(result));
}

void Document::put_result(PageResult result) {
  std::visit(
      [&](auto& m) {
        draw_kinds_dirty |= note_draw_kinds(draw_kinds, m);
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, TransparentMeshesMessage>)
          page_result(m.page).replace(std::move(m));
        else
          page_result(m.page).append(std::move(m));
      },
      result);
}

void Document::apply_shown(PageResult result) {
  const uint64_t page = page_of(result);
  KD_ASSERT(page < parked_pages.size(), "index out of bounds: the len is {} but the index is {}",
            parked_pages.size(), page);
  ParkedPage& p = parked_pages[page];
  if (!near_view(page) || p.failed) {
    std::visit([&](const auto& m) { draw_kinds_dirty |= note_draw_kinds(draw_kinds, m); }, result);
    std::vector<PageResult> one;
    one.push_back(std::move(result));
    park_later(page, std::move(one));
    return;
  }
  if (std::find(unpacked_pages.begin(), unpacked_pages.end(), page) == unpacked_pages.end())
    unpacked_pages.push_back(page);
  p.unparked.push_back(result);  // shares the record's lists
  put_result(std::move(result));
}

void Document::park_later(uint64_t page, std::vector<PageResult> results, uint64_t leave) {
  if (results.empty()) return;
  parked_pages[page].parking += results.size();
  kd::app::spawn_prioritized(kRestorePriority, [results = std::move(results), tx = park_sender, page, leave]() mutable {
    ParkedResults out{page, {}, leave};
    for (PageResult& r : results) out.results.push_back(std::make_shared<const ParkedResult>(park(std::move(r))));
    (void)tx.send(std::move(out));  // a receiver gone: another document is open
  });
}

void Document::bring_back(uint64_t page) {
  ParkedPage& parked = parked_pages[page];
  if (parked.leaving.empty()) return;
  ++parked.leaves;  // the copy being packed is dropped; these are packed again when left
  for (const PageResult& r : parked.leaving) put_result(r);
  parked.unparked = std::exchange(parked.leaving, {});
  if (std::find(unpacked_pages.begin(), unpacked_pages.end(), page) == unpacked_pages.end())
    unpacked_pages.push_back(page);
}

bool Document::near_view(uint64_t page) const {
  return page + 1 >= current_page && page <= current_page + 1 ? true : shown_page == page;
}

void Document::keep_pages_near_view() {
  for (uint64_t p = current_page == 0 ? 0 : current_page - 1; p <= current_page + 1 && p < parked_pages.size(); ++p) {
    ParkedPage& parked = parked_pages[p];
    // Before what was packed: those came first.
    bring_back(p);
    if (parked.restoring || parked.failed || parked.restored == parked.results.size()) continue;
    parked.restoring = true;
    if (std::find(unpacked_pages.begin(), unpacked_pages.end(), p) == unpacked_pages.end()) unpacked_pages.push_back(p);
    std::vector<SharedParkedResult> todo(parked.results.begin() + ptrdiff_t(parked.restored), parked.results.end());
    // Above the load's tasks: the view waits for these.
    kd::app::spawn_prioritized(
        kRestorePriority, [todo = std::move(todo), tx = restore_sender, page = p, epoch = parked.epoch,
                           end = parked.results.size()]() mutable {
          RestoredResults out{page, epoch, end, {}, {}};
          for (const SharedParkedResult& r : todo) {
            auto unpacked = restore(*r);
            if (!unpacked) {
              out.error = std::move(unpacked).error();
              out.results.clear();
              break;
            }
            out.results.push_back(std::move(unpacked).value());
          }
          (void)tx.send(std::move(out));  // a receiver gone: another document is open
        });
  }
  // The others give their unpacked assets back; their packed results stay.
  std::erase_if(unpacked_pages, [&](uint64_t p) {
    if (p < parked_pages.size() && near_view(p)) return false;
    if (p >= parked_pages.size()) return true;
    ParkedPage& parked = parked_pages[p];
    if (!parked.unparked.empty()) {
      // Emptied from the record below, so kept to draw a return before the packed copy is in.
      if (!parked.holds_unpacked) parked.leaving = parked.unparked;  // shares the lists
      park_later(p, std::exchange(parked.unparked, {}), parked.holds_unpacked ? 0 : ++parked.leaves);
    }
    if (!parked.holds_unpacked) {
      release(page_assets[p]);
      parked.restored = 0;
      parked.restoring = false;
      ++parked.epoch;
    }
    return true;
  });
}

void Document::poll_restores() {
  // Packed results join their page's list, after those it had: the ones
  // unpacked into its record stay a prefix.
  take_waiting(parked, [&](ParkedResults r) {
    if (r.page >= parked_pages.size()) return;
    ParkedPage& page = parked_pages[r.page];
    page.parking -= std::min(page.parking, r.results.size());
    if (r.leave != 0) {
      if (r.leave != page.leaves) return;  // drawn again since: packed anew when left
      page.leaving.clear();
    }
    for (SharedParkedResult& p : r.results) page.results.push_back(std::move(p));
  });
  take_waiting(restored, [&](RestoredResults r) {
    if (r.page >= parked_pages.size()) return;
    ParkedPage& page = parked_pages[r.page];
    if (r.epoch != page.epoch) return;  // its record was emptied since
    page.restoring = false;
    page.restored = r.end;
    if (!r.error.empty()) {
      fail_page(r.page, r.error);
      return;
    }
    for (PageResult& result : r.results) put_result(std::move(result));
  });
}

void Document::fail_page(uint64_t page, const std::string& why) {
  parked_pages[page].failed = true;
  parked_pages[page].unparked.clear();
  parked_pages[page].leaving.clear();
  log.error("Page {} cannot be shown: its assets cannot be unpacked: {}", page + 1, why);
  utils::post_user_notice(fmt::format("Page {} cannot be shown", page + 1));
  // Nothing of it is drawn rather than a part.
  page_result(page) = PageAssets{};
}

void Document::unpack_now(uint64_t page) {
  if (page >= parked_pages.size()) return;
  ParkedPage& parked = parked_pages[page];
  if (!parked.failed) bring_back(page);
  if (parked.failed || parked.restored == parked.results.size()) return;
  uint64_t bytes = 0;
  for (size_t i = parked.restored; i < parked.results.size(); ++i)
    bytes += parked.results[i]->unpacked_bytes + parked.results[i]->gpu_bytes.glyph_atlases;
  if (bytes > kUnpackNowBytes) return;  // a worker's, in the frames to come
  ++parked.epoch;  // a restore on its way is done here instead
  parked.restoring = false;
  if (std::find(unpacked_pages.begin(), unpacked_pages.end(), page) == unpacked_pages.end())
    unpacked_pages.push_back(page);
  for (size_t i = parked.restored; i < parked.results.size(); ++i) {
    auto unpacked = restore(*parked.results[i]);
    if (!unpacked) {
      parked.restored = parked.results.size();
      fail_page(page, unpacked.error());
      return;
    }
    put_result(std::move(unpacked).value());
  }
  parked.restored = parked.results.size();
}

bool Document::restores_pending() const {
  for (uint64_t p = current_page == 0 ? 0 : current_page - 1; p <= current_page + 1 && p < parked_pages.size(); ++p)
    if (parked_pages[p].restoring || parked_pages[p].parking > 0) return true;
  return false;
}

PageAssets& Document::page_result(uint64_t page) {
  KD_ASSERT(page < page_assets.size(), "index out of bounds: the len is {} but the index is {}", page_assets.size(),
            page);
  if (page == current_page) page_dirty = rends_dirty = true;
  return page_assets[page];
}

void Document::refresh_search() {
  text_changed = false;
  if (find_query.empty() || (!page_text.is_document() && page_text.pages.empty())) {
    pending_search.reset();
    running_search.reset();
    SearchResults none;
    none.query = find_query;
    search.set_results(std::move(none));
    highlights_dirty = rends_dirty = true;
    return;
  }
  // Shares the indexes; hidden layers as they are now.
  SearchRequest request{find_query, page_text, LayerVisibility(layers).hidden()};
  if (running_search) {
    pending_search = std::move(request);
  } else {
    running_search = spawn_search(std::move(request.query), std::move(request.source), std::move(request.hidden));
  }
}

void Document::poll_search() {
  while (running_search) {
    auto next = running_search->receiver().try_recv();
    if (next.ok()) {
      search.set_results(std::move(next).value());
      highlights_dirty = rends_dirty = true;
      continue;
    }
    if (next.error() == kd::app::TryRecvError::Empty) return;
    // The task has ended.
    if (pending_search) {
      SearchRequest request = std::move(*pending_search);
      pending_search.reset();
      running_search = spawn_search(std::move(request.query), std::move(request.source), std::move(request.hidden));
    } else {
      running_search.reset();
    }
    return;
  }
}

bool Document::search_pending() const {
  if (find_query.empty()) return false;
  // No more text comes once the document's index is in, or once the load has
  // ended without it (a document too large for one index keeps its pages).
  return running_search.has_value() || (!page_text.is_document() && load_state == LoadState::Loading);
}

std::optional<std::pair<uint64_t, uint64_t>> Document::loading_progress() const {
  if (!progress) return std::nullopt;
  return std::pair{complete_pages(*progress), progress->size()};
}

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    int64_t scale;
    const char* name;
  } units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}, {1, "ns"}};
  for (const Unit& u : units) {
    if (ns >= u.scale || u.scale == 1) {
      int64_t whole = ns / u.scale, frac = ns % u.scale;
      std::string s = std::to_string(whole);
      if (frac) {
        std::string f = std::to_string(frac);
        f.insert(0, std::to_string(u.scale).size() - 1 - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += "." + f;
      }
      return s + u.name;
    }
  }
  return "0ns";
}

void return_freed_memory() { malloc_trim(0); }

void document_update(Document& doc, float fit_margin, bool primary_window_ready,
                     utils::Action<utils::FitRect>& fit_request, UpdateModeFlags& update_mode) {
  // 1. Take every waiting message while loading.
  if (doc.load_state == LoadState::Loading && doc.messages) {
    for (;;) {
      auto next = doc.messages.try_recv();
      if (next.ok()) {
        doc.apply(std::move(next).value());
        continue;
      }
      if (next.error() == kd::app::TryRecvError::Empty) break;
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                           doc.load_started);
      if (doc.cookie && doc.cookie->aborted()) {
        doc.load_state = LoadState::Cancelled;
        log.info("Document loading canceled in {}", format_duration(elapsed));
      } else {
        doc.load_state = LoadState::Loaded;
        log.info("Document loaded in {}", format_duration(elapsed));
      }
      fz_empty_store(kd_mupdf::thread_context());
      // The load's scratch is free by now; handing it back takes a while, so not here.
      if (auto* pool = kd::app::AsyncComputeTaskPool::try_get())
        pool->spawn_detached(kRestorePriority, [] { return_freed_memory(); });
      break;
    }
  }

  // 2. First fit, then once more when that page is complete and the window shows.
  if (doc.initial_fit == InitialFit::BoundsKnown) {
    doc.initial_fit = InitialFit::Fitted;
    fit_request.set(first_fit(doc, fit_margin));
  }
  if (doc.initial_fit == InitialFit::Fitted && doc.progress) {
    KD_ASSERT(doc.initial_fit_page < doc.page_count, "index out of bounds: the len is {} but the index is {}",
              doc.page_count, doc.initial_fit_page);
    if (is_page_complete((*doc.progress)[doc.initial_fit_page]) && primary_window_ready) {
      doc.initial_fit = InitialFit::Refitted;
      fit_request.set(first_fit(doc, fit_margin));
    }
  }

  // Only the pages near the view are kept unpacked.
  doc.poll_restores();
  doc.keep_pages_near_view();

  // 3. and 4. The search follows the text and the query.
  if (doc.text_changed) doc.refresh_search();
  doc.poll_search();

  // 5. The next frame: continuous until the shown page and the outline are in.
  // A load that ended without pages has nothing left to wait for.
  bool at_rest = doc.progress != nullptr ? doc.outline.has_value() : doc.load_state != LoadState::Loading;
  at_rest = at_rest && !doc.search_pending() && !doc.restores_pending();
  if (at_rest && doc.progress) {
    KD_ASSERT(doc.current_page < doc.page_count, "index out of bounds: the len is {} but the index is {}",
              doc.page_count, doc.current_page);
    at_rest = is_page_complete((*doc.progress)[doc.current_page]);
  }
  if (!at_rest) {
    update_mode.continuous = true;
  } else if (doc.load_state == LoadState::Loading) {
    update_mode.short_wait = true;
  }
}

}  // namespace kd_core::plugins::document
