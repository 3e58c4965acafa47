#include <gtest/gtest.h>

#include "plugins/document/document.hpp"

using namespace kd_core::plugins::document;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  LoaderSender tx;
  Document doc;
  static Fixture make() {
    auto [tx, rx] = kd::app::channel<LoaderMessage>();
    return Fixture{std::move(tx), Document("a.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx))};
  }
  void frame(UpdateModeFlags& mode, kd_core::utils::Action<kd_core::utils::FitRect>& fit, bool ready = true) {
    document_update(doc, 0.1f, ready, fit, mode);
  }
};

}  // namespace

TEST(Document, ResetLeavesOnlyTheBuiltInLayers) {
  Fixture f = Fixture::make();
  ASSERT_EQ(f.doc.layers.size(), 2u);
  EXPECT_EQ(f.doc.layers.at(kRootLayer).name, "Root");
  EXPECT_EQ(f.doc.layers.at(kAnnotationsLayer).name, "Annotations");
  f.doc.apply(NewLayerMessage{"A", 1, 0});
  f.doc.apply(NewLayerMessage{"B", 2, 1});
  EXPECT_EQ(f.doc.layers.at(1).children, std::vector<uint64_t>{2});
  // A second announcement of an id replaces the entry and appends it again.
  f.doc.apply(NewLayerMessage{"A again", 1, 0});
  EXPECT_EQ(f.doc.layers.at(1).name, "A again");
  EXPECT_TRUE(f.doc.layers.at(1).children.empty());
  EXPECT_EQ(f.doc.layers.at(0).children, (std::vector<uint64_t>{1, 1}));
  auto old_cookie = f.doc.cookie;
  auto [tx, rx] = kd::app::channel<LoaderMessage>();
  f.doc.reset("b.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
  EXPECT_TRUE(old_cookie->aborted());
  EXPECT_EQ(f.doc.layers.size(), 2u);
  EXPECT_EQ(f.doc.path, "b.pdf");
  // The old load's reports now go nowhere.
  EXPECT_TRUE(f.tx.is_disconnected());
}

TEST(Document, MessagesFillPagesBoundsLinksAndOutline) {
  Fixture f = Fixture::make();
  auto progress = std::make_shared<ProgressArray>(3);
  report(f.tx, PagesMessage{progress});
  report(f.tx, OutlineMessage{});
  report(f.tx, PageBoundsMessage{{0, -792, 612, 0}, 1});
  report(f.tx, PageBoundsMessage{{0, -100, 100, 0}, 0});
  report(f.tx, LinksMessage{std::make_shared<PageLinkTree>(), 2});
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  UpdateModeFlags mode;
  f.frame(mode, fit);
  EXPECT_EQ(f.doc.page_count, 3u);
  ASSERT_TRUE(f.doc.outline.has_value());
  EXPECT_TRUE(f.doc.outline->empty());
  EXPECT_FALSE(f.doc.links[0]);
  EXPECT_TRUE(f.doc.links[2]);
  // The first bounds to arrive decide the first fit.
  EXPECT_EQ(f.doc.initial_fit, InitialFit::Fitted);
  EXPECT_EQ(f.doc.initial_fit_page, 1u);
  auto first = fit.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rect, (std::array<float, 4>{0, -792, 612, 0}));
  EXPECT_FLOAT_EQ(first->margin, 0.1f);
  EXPECT_TRUE(mode.continuous);  // the shown page is not complete

  // Page 1 completes: the second fit goes out once the window is ready.
  PageProgress& p1 = (*progress)[1];
  p1.recorded = true;
  p1.post_processed = true;
  UpdateModeFlags m2;
  f.frame(m2, fit, false);
  EXPECT_FALSE(fit.is_pending());
  f.frame(m2, fit, true);
  EXPECT_TRUE(fit.take());
  EXPECT_EQ(f.doc.initial_fit, InitialFit::Refitted);

  // Page 0 (shown) complete, still loading: a short wait; after the end: rest.
  PageProgress& p0 = (*progress)[0];
  p0.recorded = true;
  p0.post_processed = true;
  UpdateModeFlags m3;
  f.frame(m3, fit);
  EXPECT_FALSE(m3.continuous);
  EXPECT_TRUE(m3.short_wait);
  f.tx.reset();
  UpdateModeFlags m4;
  f.frame(m4, fit);
  EXPECT_EQ(f.doc.load_state, LoadState::Loaded);
  EXPECT_FALSE(m4.continuous);
  EXPECT_FALSE(m4.short_wait);
}

// The next document's count comes in a message of its own: a page asked for
// in between (PageDown against the old count) is brought into the new count
// when it arrives, and the frames after it run.
TEST(Document, APageAskedForBeforeTheCountArrivesIsClampedToIt) {
  Fixture f = Fixture::make();
  report(f.tx, PagesMessage{std::make_shared<ProgressArray>(5)});
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  UpdateModeFlags mode;
  f.frame(mode, fit);
  ASSERT_EQ(f.doc.page_count, 5u);
  struct Case {
    const char* name;
    std::optional<uint64_t> requested;
    uint64_t current;
  };
  const Case cases[] = {
      {"shown past the end", std::nullopt, 3},
      {"asked past the end", 4, 0},
      {"both", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = kd::app::channel<LoaderMessage>();
    f.doc.reset("one-page.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
    f.frame(mode, fit);  // the count is held back
    f.doc.requested_page = c.requested;
    f.doc.current_page = c.current;
    auto progress = std::make_shared<ProgressArray>(1);
    (*progress)[0].recorded = true;
    (*progress)[0].post_processed = true;
    report(tx, PagesMessage{progress});
    report(tx, OutlineMessage{});
    UpdateModeFlags after;
    f.frame(after, fit);
    EXPECT_EQ(f.doc.page_count, 1u);
    EXPECT_EQ(f.doc.current_page, 0u);
    EXPECT_EQ(f.doc.requested_page.value_or(0), 0u);
    f.frame(after, fit);
  }
}

TEST(Document, ACancelledLoadEndsAsCancelled) {
  Fixture f = Fixture::make();
  f.doc.cookie->abort();
  f.tx.reset();
  kd_core::utils::Action<kd_core::utils::FitRect> fit;
  UpdateModeFlags mode;
  f.frame(mode, fit);
  EXPECT_EQ(f.doc.load_state, LoadState::Cancelled);
}

TEST(Document, DurationsPrintInTheirLargestUnit) {
  EXPECT_EQ(format_duration(2500ms), "2.5s");
  EXPECT_EQ(format_duration(std::chrono::microseconds(845200)), "845.2ms");
  EXPECT_EQ(format_duration(3s), "3s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(12)), "12ns");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(-5)), "0ns");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(1000000001)), "1.000000001s");
}
