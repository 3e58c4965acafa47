#include <gtest/gtest.h>

#include "support/pdf_documents.hpp"
#include "support/wait_until.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_mupdf/outline.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/telvo_app/mouse/mouse_plugin.hpp"
#include "utils/follow_link.hpp"

using namespace kd_core::plugins::document;
using namespace std::chrono_literals;

namespace {

class LoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{6, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

using kd_test::open_pdf;

/// Counts post-processing per page, as the page-asset side would run it.
struct FinishCounter {
  std::mutex counts_mutex;  // guards counts and solids
  std::vector<int> counts;
  std::vector<size_t> solids;
  explicit FinishCounter(size_t pages) : counts(pages, 0), solids(pages, 0) {}
  PagePostProcessor processor() {
    return [this](PostProcessInput in) {
      {
        std::lock_guard g(counts_mutex);
        counts[in.results.page_index] += 1;
        solids[in.results.page_index] = in.results.opaque_solids.size() + in.results.transparent.size();
      }
      finish_page_without_assets(std::move(in));
    };
  }
};

struct Load {
  Document doc;
  std::optional<kd_core::utils::FitRect> fit;
  int frames = 0;
};

/// Starts a load of `bytes` and returns the document fed by its channel.
std::unique_ptr<Load> start(const std::string& bytes, PagePostProcessor post, TessellationSettings settings = {}) {
  fz_document* raw = open_pdf(bytes);
  EXPECT_NE(raw, nullptr);
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  auto load = std::make_unique<Load>(Load{Document("generated.pdf", cookie, std::move(rx)), {}, 0});
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(raw), settings, cookie, std::move(post)});
  return load;
}

/// Every message of a whole load of `bytes`, in the order it arrived.
std::vector<LoaderMessage> load_messages(const std::string& bytes) {
  fz_document* raw = open_pdf(bytes);
  EXPECT_NE(raw, nullptr);
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(raw), {},
                           std::make_shared<kd_mupdf::CookieHolder>(), finish_page_without_assets});
  std::vector<LoaderMessage> out;
  for (auto m = rx.recv(); m.ok(); m = rx.recv()) out.push_back(std::move(m).value());
  return out;
}

/// What converting the document's outline gives, with no load around it.
std::vector<OutlineEntry> outline_of(const std::string& bytes) {
  fz_context* ctx = kd_mupdf::thread_context();
  fz_document* doc = open_pdf(bytes);
  const PageCount counted = count_pages(ctx, doc);
  kd_mupdf::ErrorSlot slot;
  fz_outline* outline = try_load_outline(ctx, doc, slot.out());
  std::vector<OutlineEntry> entries;
  if (!slot.take() && outline) {
    entries = flatten_outline(kd_mupdf::convert_outline(ctx, doc, outline), counted.chapter_first_pages, counted.total);
    fz_drop_outline(ctx, outline);
  }
  fz_drop_document(ctx, doc);
  return entries;
}

void expect_same_entries(const std::vector<OutlineEntry>& got, const std::vector<OutlineEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(got[i].title, want[i].title);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].uri, want[i].uri);
    EXPECT_EQ(got[i].subtree_end, want[i].subtree_end);
    EXPECT_EQ(got[i].level, want[i].level);
    EXPECT_EQ(got[i].expanded, want[i].expanded);
    EXPECT_EQ(got[i].target.kind, want[i].target.kind);
    EXPECT_EQ(got[i].target.page, want[i].target.page);
    for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(same(got[i].target.params[k], want[i].target.params[k])) << k;
  }
}

/// A PDF of the given objects, numbered from 1, with object 1 the catalog.
std::string raw_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

/// Runs frames of `document_update` until loading ends (or a generous limit).
void run_frames(Load& l, std::chrono::seconds limit = 120s) {
  auto until = std::chrono::steady_clock::now() + limit;
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  while (l.doc.load_state == LoadState::Loading && std::chrono::steady_clock::now() < until) {
    UpdateModeFlags mode;
    document_update(l.doc, 0.0f, true, fit, mode);
    if (auto f = fit.take()) l.fit = f;
    ++l.frames;
    std::this_thread::sleep_for(2ms);
  }
  UpdateModeFlags mode;
  document_update(l.doc, 0.0f, true, fit, mode);
  if (auto f = fit.take()) l.fit = f;
}

}  // namespace

TEST_F(LoaderTest, FiftyPagesLoadCompletely) {
  std::string log;
  kd::log::capture_into(&log);
  FinishCounter finished(50);
  auto l = start(kd_testing::mixed_document(50), finished.processor());
  run_frames(*l);
  kd::log::capture_into(nullptr);
  Document& d = l->doc;
  ASSERT_EQ(d.load_state, LoadState::Loaded);
  EXPECT_NE(log.find("Document loaded in "), std::string::npos);
  ASSERT_TRUE(d.progress);
  EXPECT_EQ(d.page_count, 50u);
  // Outline: one entry per ten pages, each with one child.
  ASSERT_TRUE(d.outline.has_value());
  ASSERT_EQ(d.outline->size(), 10u);
  EXPECT_EQ((*d.outline)[0].title, "Chapter 1");
  EXPECT_EQ((*d.outline)[1].level, 1u);
  EXPECT_EQ((*d.outline)[2].target.page, 10u);
  uint64_t spawned = 0;
  for (uint64_t p = 0; p < 50; ++p) {
    const PageProgress& pp = (*d.progress)[p];
    EXPECT_TRUE(is_page_complete(pp)) << p;
    EXPECT_GT(pp.batches_spawned.load(), 0u) << p;
    EXPECT_EQ(pp.batches_spawned.load(), pp.batches_done.load()) << p;
    spawned += pp.batches_spawned.load();
    EXPECT_EQ(finished.counts[p], 1) << "page " << p << " finished " << finished.counts[p] << " times";
    EXPECT_GT(finished.solids[p], 1u) << p;  // the background and the page's own geometry
    ASSERT_TRUE(d.page_bounds[p].has_value());
    EXPECT_EQ(*d.page_bounds[p], (std::array<float, 4>{0, -792, 612, 0}));
    // Every page has one link: even pages to the next page, odd ones to the web.
    ASSERT_TRUE(d.links[p]) << p;
    ASSERT_EQ(d.links[p]->size(), 1u);
    const PageLink& link = *d.links[p]->begin();
    if (p % 2 == 0) {
      EXPECT_EQ(link.kind, 0u);
      EXPECT_EQ(link.target.page, (p + 1) % 50);
    } else {
      EXPECT_EQ(link.kind, 1u);
    }
  }
  EXPECT_GT(spawned, 50u);
  // Layers met on the pages that use them, under the root.
  EXPECT_EQ(d.layers.size(), 4u);
  EXPECT_EQ(d.layers.at(kRootLayer).children.size(), 2u);
  ASSERT_TRUE(l->fit.has_value());
  EXPECT_EQ(l->fit->rect, (std::array<float, 4>{0, -792, 612, 0}));
  EXPECT_EQ(d.initial_fit, InitialFit::Refitted);
  auto prog = d.loading_progress();
  ASSERT_TRUE(prog);
  EXPECT_EQ(prog->first, 50u);
  // At rest once loaded: no flag raised.
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  UpdateModeFlags mode;
  document_update(d, 0, true, fit, mode);
  EXPECT_FALSE(mode.continuous);
  EXPECT_FALSE(mode.short_wait);
}

TEST_F(LoaderTest, UnsupportedFunctionsAreLoggedOncePerPageWithTheirCount) {
  // Every soft-masked paint calls begin_mask and end_mask: 45 on the first page,
  // none on the second, one on the third.
  std::string many;
  for (int i = 0; i < 45; ++i) many += kd_testing::content::soft_masked_fill(10 + i, 10, 5, 5);
  kd_testing::PdfWriter w;
  w.add_page({612, 792, many, {}});
  w.add_page({612, 792, kd_testing::content::fill_rect(10, 10, 5, 5, 1, 0, 0), {}});
  w.add_page({612, 792, kd_testing::content::soft_masked_fill(10, 10, 5, 5), {}});
  const std::string bytes = w.build();
  const std::vector<std::string> expected = {
      " WARN <p.0> Unsupported function: begin_mask (45 times)", " WARN <p.0> Unsupported function: end_mask (45 times)",
      " WARN <p.2> Unsupported function: begin_mask (1 time)", " WARN <p.2> Unsupported function: end_mask (1 time)"};
  // A second load of the same document says it all again.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    std::string log;
    kd::log::capture_into(&log);
    FinishCounter finished(3);
    auto l = start(bytes, finished.processor());
    run_frames(*l);
    kd::log::capture_into(nullptr);
    ASSERT_EQ(l->doc.load_state, LoadState::Loaded);
    std::vector<std::string> unsupported;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Unsupported function") != std::string::npos) unsupported.push_back(line);
    EXPECT_EQ(unsupported, expected) << log;
  }
}

TEST_F(LoaderTest, NamedDestinationsResolveWhileLaterPagesLoad) {
  // Each target is looked up in the name tree and then by page object, and
  // most targets are pages the loader has not reached yet.
  constexpr int kPages = 60;
  kd_testing::PdfWriter w;
  for (int p = 0; p < kPages; ++p) {
    kd_testing::PdfPage page;
    page.content = kd_testing::content::vector_art(40, p);
    const int target = (p * 7 + 3) % kPages;
    page.links.push_back({72, 700, 300, 760, target, "", "section-" + std::to_string(target)});
    page.links.push_back({72, 600, 300, 660, kPages - 1 - p, "", ""});
    w.add_page(std::move(page));
  }
  FinishCounter finished(kPages);
  auto l = start(w.build(), finished.processor());
  run_frames(*l);
  Document& d = l->doc;
  ASSERT_EQ(d.load_state, LoadState::Loaded);
  for (int p = 0; p < kPages; ++p) {
    ASSERT_TRUE(d.links[size_t(p)]) << p;
    ASSERT_EQ(d.links[size_t(p)]->size(), 2u) << p;
    std::vector<uint64_t> targets;
    for (const PageLink& link : *d.links[size_t(p)]) {
      EXPECT_EQ(link.kind, 0u) << p;
      targets.push_back(link.target.page);
    }
    std::sort(targets.begin(), targets.end());
    std::vector<uint64_t> expected{uint64_t((p * 7 + 3) % kPages), uint64_t(kPages - 1 - p)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(targets, expected) << "page " << p;
  }
}

TEST_F(LoaderTest, RepeatedLoadsGiveBackWhatTheyTook) {
  // A reference MuPDF keeps per page would hold on to every page's objects
  // once the document is gone: some 1.4 KB a page here, 840 KB over three
  // loads, where the worker threads' own caches settle within about 200 KB.
  constexpr int kPages = 200;
  const std::string bytes = kd_testing::mixed_document(kPages);
  auto load_once = [&] {
    FinishCounter finished(kPages);
    auto l = start(bytes, finished.processor());
    run_frames(*l);
    EXPECT_EQ(l->doc.load_state, LoadState::Loaded);
    l.reset();
    // The last links and page tasks let go of their handles.
    EXPECT_TRUE(kd_test::settle_task_pools());
    return mallinfo2().uordblks;
  };
  load_once();
  const size_t after_first = load_once();
  size_t after_last = 0;
  for (int i = 0; i < 3; ++i) after_last = load_once();
  const double grown = double(after_last) - double(after_first);
  EXPECT_LT(grown, 600.0 * 1024) << "in use grew by " << grown << " bytes over three loads";
}

TEST_F(LoaderTest, APageTreeTooBrokenToCacheStillLoadsItsPages) {
  // A missing kid and a cycle: MuPDF refuses to cache this tree, yet finds
  // the first three pages by walking it, as the load must too.
  const std::string pdf = raw_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 99 0 R 4 0 R 5 0 R] /Count 4 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 500] >>",
      "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>",
  });
  std::string log;
  kd::log::capture_into(&log);
  FinishCounter finished(4);
  auto l = start(pdf, finished.processor());
  run_frames(*l);
  kd::log::capture_into(nullptr);
  Document& d = l->doc;
  ASSERT_EQ(d.page_count, 4u);
  ASSERT_TRUE(d.page_bounds[0] && d.page_bounds[2]);
  EXPECT_EQ(*d.page_bounds[0], (std::array<float, 4>{0, -300, 200, 0}));
  EXPECT_EQ(*d.page_bounds[2], (std::array<float, 4>{0, -500, 400, 0}));
  EXPECT_FALSE(d.page_bounds[3]);
  EXPECT_NE(log.find("Failed to cache the page tree"), std::string::npos);
  EXPECT_NE(log.find("Failed to load page 3"), std::string::npos);
}

namespace {

/// A document as most producers have written them since PDF 1.5: its
/// catalog, page tree and page dictionaries in one object stream, found
/// through a cross-reference stream. Each page fills a square.
std::string object_stream_document(int pages) {
  // Objects: 1 catalog, 2 page tree, 3.. pages, then their contents, the
  // object stream and the cross-reference stream.
  const int contents = 3 + pages, stream = 3 + 2 * pages, xref = stream + 1;
  std::vector<std::string> inner = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids ["};
  for (int i = 0; i < pages; ++i) inner[1] += std::to_string(3 + i) + " 0 R ";
  inner[1] += "] /Count " + std::to_string(pages) + " >>";
  for (int i = 0; i < pages; ++i)
    inner.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                    std::to_string(contents + i) + " 0 R >>");
  std::string index, body;
  for (size_t k = 0; k < inner.size(); ++k) {
    index += std::to_string(k + 1) + " " + std::to_string(body.size()) + " ";
    body += inner[k] + "\n";
  }
  index += "\n";
  std::string pdf = "%PDF-1.5\n";
  std::vector<size_t> offsets(size_t(xref) + 1, 0);
  for (int i = 0; i < pages; ++i) {
    const std::string c = "0 0 1 rg 20 20 " + std::to_string(10 * (i + 1)) + " 40 re f";
    offsets[size_t(contents + i)] = pdf.size();
    pdf += std::to_string(contents + i) + " 0 obj\n<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c +
           "\nendstream\nendobj\n";
  }
  offsets[size_t(stream)] = pdf.size();
  pdf += std::to_string(stream) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(inner.size()) + " /First " +
         std::to_string(index.size()) + " /Length " + std::to_string(index.size() + body.size()) + " >>\nstream\n" +
         index + body + "\nendstream\nendobj\n";
  offsets[size_t(xref)] = pdf.size();
  // Rows of one type byte, four bytes of offset or stream number, two of
  // generation or index.
  std::string rows;
  auto row = [&](int type, uint32_t a, uint16_t b) {
    rows += char(type);
    for (int s = 24; s >= 0; s -= 8) rows += char((a >> s) & 0xFF);
    rows += char(b >> 8), rows += char(b & 0xFF);
  };
  for (int k = 0; k <= xref; ++k) {
    if (k == 0)
      row(0, 0, 0xFFFF);
    else if (k < contents)
      row(2, uint32_t(stream), uint16_t(k - 1));
    else
      row(1, uint32_t(offsets[size_t(k)]), 0);
  }
  pdf += std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) +
         " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(offsets[size_t(xref)]) + "\n%%EOF\n";
  return pdf;
}

}  // namespace

TEST_F(LoaderTest, ADamagedDocumentIsCountedAfterMuPdfRepairsIt) {
  // One flipped byte in a page dictionary inside the object stream: MuPDF's
  // first count of the pages meets the damage, repairs the document and
  // says 0; asked again it counts them all, and shows every page.
  constexpr int kPages = 5;
  const std::string intact = object_stream_document(kPages);
  auto flipped = [&](const std::string& near, size_t at) {
    std::string pdf = intact;
    const size_t i = pdf.find(near);
    EXPECT_NE(i, std::string::npos) << near;
    pdf[i + at] = char(pdf[i + at] ^ 0x5A);
    return pdf;
  };
  struct Case {
    const char* name;
    std::string pdf;
    bool damaged;
  } cases[] = {
      {"intact", intact, false},
      {"a page's type", flipped("<< /Type /Page /", 10), true},
      {"a page dictionary's start", flipped("<< /Type /Page /", 0), true},
      {"a page's parent", flipped("/Parent 2 0 R", 8), true},
  };
  fz_context* ctx = kd_mupdf::thread_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What MuPDF does on its own: the first count is 0 for the damaged files.
    fz_document* raw = open_pdf(c.pdf);
    ASSERT_NE(raw, nullptr);
    kd_mupdf::ErrorSlot slot;
    const int32_t first = try_count_chapter_pages(ctx, raw, 0, slot.out());
    (void)slot.take();
    EXPECT_EQ(first, c.damaged ? 0 : kPages);
    std::vector<bool> shows(kPages);
    for (int p = 0; p < kPages; ++p) {
      fz_page* page = try_load_page(ctx, raw, p, slot.out());
      shows[size_t(p)] = !slot.take();
      if (page) fz_drop_page(ctx, page);
    }
    EXPECT_EQ(std::count(shows.begin(), shows.end(), true), kPages);
    fz_drop_document(ctx, raw);

    // The open and the load count after the repair.
    fz_document* doc = open_pdf(c.pdf);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(check_has_pages(ctx, doc).ok());
    fz_drop_document(ctx, doc);
    FinishCounter finished(kPages);
    auto l = start(c.pdf, finished.processor());
    run_frames(*l);
    Document& d = l->doc;
    ASSERT_EQ(d.load_state, LoadState::Loaded);
    ASSERT_EQ(d.page_count, uint64_t(kPages));
    ASSERT_TRUE(d.progress);
    for (uint64_t p = 0; p < uint64_t(kPages); ++p) {
      EXPECT_TRUE(is_page_complete((*d.progress)[p])) << p;
      EXPECT_EQ(d.page_bounds[p].has_value(), shows[p]) << p;
      EXPECT_EQ(finished.counts[p], 1) << p;
    }
  }
}

TEST_F(LoaderTest, CancellingStopsTheOldLoad) {
  // Long enough that the load cannot finish before it is cancelled.
  constexpr uint64_t kPages = 2000;
  FinishCounter finished(kPages);
  auto l = start(kd_testing::mixed_document(int(kPages)), finished.processor());
  // Let it get going, then replace it as a new open would.
  while (!l->doc.progress || complete_pages(*l->doc.progress) < 3) {
    kd_core::utils::Action<kd_core::utils::FitRect> fit;
    UpdateModeFlags mode;
    document_update(l->doc, 0, true, fit, mode);
    std::this_thread::sleep_for(1ms);
  }
  SharedProgress old_progress = l->doc.progress;
  kd_mupdf::SharedCookie old_cookie = l->doc.cookie;
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  auto new_cookie = std::make_shared<kd_mupdf::CookieHolder>();
  // Keep a receiver on the old channel to see every old sender go.
  l->doc.cookie->abort();
  LoaderReceiver old_rx = std::move(l->doc.messages);
  l->doc.reset("next.pdf", new_cookie, std::move(rx));
  EXPECT_TRUE(old_cookie->aborted());
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!old_rx.is_disconnected() && std::chrono::steady_clock::now() < until) {
    while (old_rx.try_recv().ok()) {
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(old_rx.is_disconnected());
  uint64_t recorded = 0;
  for (uint64_t p = 0; p < old_progress->size(); ++p) recorded += (*old_progress)[p].recorded.load();
  EXPECT_LT(recorded, kPages);
  std::lock_guard g(finished.counts_mutex);
  for (int c : finished.counts) EXPECT_LE(c, 1);
  EXPECT_EQ(l->doc.page_count, kPages);  // kept until the next Pages arrives
  EXPECT_FALSE(l->doc.progress);
}

TEST_F(LoaderTest, BrokenFilesGiveErrorsAndNothingElse) {
  std::string good = kd_testing::mixed_document(3);
  std::optional<kd_mupdf::MuPdfError> err;
  EXPECT_EQ(open_pdf("%PDF-1.7\ngarbage garbage\n", &err), nullptr);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(open_pdf(std::string(1000, '\0'), &err), nullptr);
  EXPECT_TRUE(err.has_value());

  // A truncated file: MuPDF may repair it; whatever opens loads without a crash.
  for (size_t cut : {good.size() / 2, good.size() / 4, good.size() - 40}) {
    fz_document* doc = open_pdf(good.substr(0, cut), &err);
    if (!doc) {
      EXPECT_TRUE(err.has_value());
      continue;
    }
    FinishCounter finished(64);
    auto [tx, rx] = kd::app::channel<LoaderMessage>();
    auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
    Load l{Document("cut.pdf", cookie, std::move(rx)), {}, 0};
    spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), {}, cookie, finished.processor()});
    run_frames(l);
    EXPECT_EQ(l.doc.load_state, LoadState::Loaded) << cut;
  }

  // An encrypted file asks for its password; loading it unauthenticated ends
  // without pages and without a crash.
  std::string enc = kd_testing::encrypt_pdf(good, "secret", "owner");
  fz_document* doc = open_pdf(enc);
  ASSERT_NE(doc, nullptr);
  kd_mupdf::ErrorSlot slot;
  EXPECT_TRUE(try_needs_password(kd_mupdf::thread_context(), doc, slot.out()));
  EXPECT_FALSE(try_authenticate_password(kd_mupdf::thread_context(), doc, "wrong", slot.out()));
  fz_drop_document(kd_mupdf::thread_context(), doc);
}

TEST_F(LoaderTest, ADocumentWithoutPagesIsAnOpenError) {
  kd_testing::PdfWriter w;
  fz_document* doc = open_pdf(w.build());
  if (!doc) return;  // MuPDF may refuse it outright, which is an open error too
  auto status = check_has_pages(kd_mupdf::thread_context(), doc);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(kd_mupdf::document_error_to_string(status.error()), "Error 0: The document has no pages");
  // Run as a load anyway: it ends, sends no pages, and the frame loop rests.
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  Load l{Document("empty.pdf", cookie, std::move(rx)), {}, 0};
  spawn_loader(LoaderInput{std::move(tx), kd_mupdf::share_document(doc), {}, cookie, {}});
  run_frames(l);
  EXPECT_EQ(l.doc.load_state, LoadState::Loaded);
  EXPECT_FALSE(l.doc.progress);
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  UpdateModeFlags mode;
  document_update(l.doc, 0, true, fit, mode);
  EXPECT_FALSE(mode.continuous);
  EXPECT_FALSE(fit.is_pending());
}

// Stroked and fake-bold text draws every glyph's cached outline many times,
// from batches that several tasks tessellate at once: each reads the shared
// outline, and none may change it under the others (the sanitizer build
// reports the reallocation such a change makes).
TEST_F(LoaderTest, StrokedTextSharesItsCachedGlyphOutlinesBetweenTessellationTasks) {
  for (int mode : {2, 1}) {
    const std::string pdf = kd_testing::stroked_text_page(200, mode);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("render mode " + std::to_string(mode) + ", round " + std::to_string(round));
      TessellationSettings settings;
      settings.tessellation_runners = 4;
      FinishCounter finished(1);
      auto l = start(pdf, finished.processor(), settings);
      run_frames(*l);
      ASSERT_EQ(l->doc.load_state, LoadState::Loaded);
      ASSERT_TRUE(l->doc.progress);
      const PageProgress& pp = (*l->doc.progress)[0];
      EXPECT_TRUE(is_page_complete(pp));
      EXPECT_GT(pp.batches_spawned.load(), 1u) << "one batch alone never shares an outline between tasks";
      EXPECT_EQ(finished.counts[0], 1);
      EXPECT_GT(finished.solids[0], 1u);  // the background and the strokes
    }
  }
}

// However many batches are handed over at once, no more than the load's
// chosen number of tasks tessellate them, and every batch is tessellated.
TEST_F(LoaderTest, BatchesAreTessellatedByAtMostTheChosenNumberOfTasks) {
  constexpr uint64_t kPages = 24;
  for (uint32_t runners : {1u, 2u, 4u}) {
    std::atomic<int> busy{0}, most{0}, finished{0};
    TessellationSettings settings;
    settings.tessellation_runners = runners;
    // Each page expects one batch, so each batch's task post-processes its page
    // on the task's own thread: a slow post-processor keeps the task busy.
    auto shared = std::make_shared<TessellationShared>(kPages, settings, [&](PostProcessInput) {
      const int now = busy.fetch_add(1) + 1;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(3ms);
      busy.fetch_sub(1);
      finished.fetch_add(1);
    });
    for (uint64_t p = 0; p < kPages; ++p) {
      shared->slot(p).results.emplace();
      shared->slot(p).results->page_index = p;
      shared->slot(p).results->expected_batches = 1;
    }
    auto progress = std::make_shared<ProgressArray>(kPages);
    auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
    auto [tx, rx] = kd::app::channel<LoaderMessage>();
    for (uint64_t p = 0; p < kPages; ++p)
      submit_batch(TessellationTaskInput{{tx, {}, settings, shared, cookie, progress}, DeviceBatch{}, p, {0, 0, 10, 10}});
    for (int i = 0; i < 2000 && finished.load() < int(kPages); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(finished.load(), int(kPages)) << runners << " runners";
    EXPECT_LE(most.load(), int(runners)) << runners << " runners";
    EXPECT_GE(most.load(), 1);
    for (uint64_t p = 0; p < kPages; ++p) EXPECT_EQ((*progress)[p].batches_done.load(), 1u) << p;
  }
}

// The outline is read once the first page has been run, however that page
// ended, and before the second page starts; it holds what converting the
// document's outline gives on its own.
TEST_F(LoaderTest, TheOutlineArrivesWholeOnceTheFirstPageHasRun) {
  kd_testing::PdfWriter one_page;
  one_page.add_page({});
  one_page.add_outline({"Only page", 0, "", false, {{"Web", std::nullopt, "https://example.org/", false, {}}}});
  kd_testing::PdfWriter without_outline;
  for (int i = 0; i < 3; ++i) without_outline.add_page({});
  struct Case {
    const char* name;
    std::string pdf;
    size_t entries;
    bool first_page_measured;
  } cases[] = {
      {"chapters with sections", kd_testing::mixed_document(30), 6, true},
      {"one page", one_page.build(), 2, true},
      {"a long nested outline", kd_testing::outlined_manual(30, 600), 600, true},
      {"no outline", without_outline.build(), 0, true},
      // The first kid leads back to the root: page 0 cannot be loaded, the
      // two after it can, and MuPDF, walking the whole tree first, gives no
      // outline.
      {"a first page that cannot be loaded",
       raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>",
                "<< /Type /Pages /Kids [5 0 R 3 0 R 4 0 R] /Count 3 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 500] >>",
                "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>",
                "<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                "<< /Title (Last page) /Parent 6 0 R /Dest [4 0 R /Fit] >>"}),
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LoaderMessage> messages = load_messages(c.pdf);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::holds_alternative<PagesMessage>(messages.front()));
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    size_t outline_at = kNone, first_bounds_at = kNone, later_bounds_at = kNone, outlines = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (std::holds_alternative<OutlineMessage>(messages[i])) outline_at = i, ++outlines;
      if (const auto* b = std::get_if<PageBoundsMessage>(&messages[i])) {
        if (b->page == 0) first_bounds_at = i;
        if (b->page > 0 && later_bounds_at == kNone) later_bounds_at = i;
      }
    }
    ASSERT_EQ(outlines, 1u);
    if (c.first_page_measured)
      EXPECT_LT(first_bounds_at, outline_at);
    else
      EXPECT_EQ(first_bounds_at, kNone);
    if (later_bounds_at != kNone) EXPECT_LT(outline_at, later_bounds_at);
    const auto& entries = std::get<OutlineMessage>(messages[outline_at]).entries;
    EXPECT_EQ(entries.size(), c.entries);
    expect_same_entries(entries, outline_of(c.pdf));
  }
  // The long outline as its generator lays it out: chapters every ten pages,
  // sections and subsections under them, entry k on page k * 30 / 600.
  const auto messages = load_messages(kd_testing::outlined_manual(30, 600));
  for (const LoaderMessage& m : messages) {
    const auto* o = std::get_if<OutlineMessage>(&m);
    if (!o) continue;
    ASSERT_EQ(o->entries.size(), 600u);
    size_t chapters = 0;
    for (size_t k = 0; k < o->entries.size(); ++k) {
      const OutlineEntry& e = o->entries[k];
      EXPECT_EQ(e.kind, 0u) << k;
      EXPECT_EQ(e.target.page, k * 30 / 600) << k;
      EXPECT_LE(e.level, 2u) << k;
      chapters += e.level == 0;
    }
    EXPECT_EQ(chapters, 3u);
    EXPECT_EQ(o->entries[0].title, "Chapter 1");
    EXPECT_EQ(o->entries[1].level, 1u);
    EXPECT_EQ(o->entries[2].level, 2u);
  }
}

// Until the outline arrives a document is as any load under way leaves it:
// the first page's links are found and followed, its target page may not be
// measured yet, there is no outline to look up, and the frame loop keeps
// running so that the outline is taken in as soon as it comes.
TEST_F(LoaderTest, LinksServeAndTheLoopRunsBeforeTheOutlineArrives) {
  std::vector<LoaderMessage> messages = load_messages(kd_testing::typeset_manual(12));
  auto [tx, rx] = kd::app::channel<LoaderMessage>();  // kept open: the load is under way
  Document doc("manual.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
  auto outline = std::find_if(messages.begin(), messages.end(),
                              [](const LoaderMessage& m) { return std::holds_alternative<OutlineMessage>(m); });
  ASSERT_NE(outline, messages.end());
  // The loader's messages before the outline, with the first page's links,
  // which its links task may send on either side of it.
  std::vector<LoaderMessage> after;
  bool links_in = false;
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    const auto* links = std::get_if<LinksMessage>(&*it);
    if (it < outline || (links && links->page == 0)) {
      links_in |= links && links->page == 0;
      doc.apply(std::move(*it));
    } else {
      after.push_back(std::move(*it));
    }
  }
  ASSERT_TRUE(links_in);
  ASSERT_TRUE(doc.progress && is_page_complete((*doc.progress)[0]));

  // The link of the first page's header leads to page 1; in page space y
  // runs up from the page's top edge.
  const std::array<float, 2> on_link{100, -68};
  auto look_up = [&](const char* when) {
    SCOPED_TRACE(when);
    namespace u = kd_core::utils;
    const PageLink* link = kd_core::plugins::telvo_app::mouse::link_at_point(doc, on_link);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->kind, 0u);
    EXPECT_EQ(link->target.page, 1u);
    u::Action<u::FitLinkTarget> fit;
    u::follow_link(*link, fit);
    auto request = fit.take();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->page, 1u);
  };
  auto frame = [&] {
    kd_core::utils::Action<kd_core::utils::FitRect> fit;
    UpdateModeFlags mode;
    document_update(doc, 0, true, fit, mode);
    return mode;
  };
  EXPECT_FALSE(doc.outline.has_value());
  EXPECT_FALSE(doc.page_bounds[1].has_value());
  look_up("before the outline");
  EXPECT_TRUE(frame().continuous);

  for (LoaderMessage& m : after) doc.apply(std::move(m));
  ASSERT_TRUE(doc.outline.has_value());
  expect_same_entries(*doc.outline, outline_of(kd_testing::typeset_manual(12)));
  look_up("after the outline");
  const UpdateModeFlags mode = frame();
  EXPECT_FALSE(mode.continuous);
  EXPECT_TRUE(mode.short_wait);
}
