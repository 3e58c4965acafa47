// The history's rules on its own type, and its systems on a real framework
// world with a document loaded from a generated PDF.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/app/channel.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/loaded_document.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/loading/loader.hpp"
#include "plugins/document/location_history.hpp"
#include "plugins/telvo_app/location_history/location_history_plugin.hpp"
#include "support/telvo_schedules.hpp"
#include "utils/actions.hpp"

namespace {
namespace lh = kd_core::plugins::telvo_app::location_history;
namespace u = kd_core::utils;
using kd_core::plugins::document::Document;
using lh::Location;
using namespace std::chrono_literals;

// A distinct view per number: page, a pan and a zoom of its own.
Location view(int n, uint64_t page = 0) {
  Location l;
  l.page = page;
  l.projection_scale = 1.0f + 0.25f * static_cast<float>(n);
  l.translation = {10.0f * static_cast<float>(n), -5.0f * static_cast<float>(n), 0.0f};
  l.rotation = {0.0f, 0.0f, std::sin(0.1f * n), std::cos(0.1f * n)};
  return l;
}

TEST(LocationHistory, WalksTheWorkedSequence) {
  lh::LocationHistory h;
  const Location a = view(1, 0), b = view(2, 3), c = view(3, 7);
  h.push(a);  // jump from A
  h.push(b);  // jump from B
  EXPECT_EQ(h.entries(), (std::deque<Location>{a, b}));
  // Back from C at the live end: C is kept, B shown.
  auto t = h.back(c);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, b);
  EXPECT_EQ(h.cursor(), 1u);
  EXPECT_EQ(h.entries(), (std::deque<Location>{a, b, c}));
  // Pan to B', back: B' refreshes the entry, A shown.
  Location b2 = b;
  b2.translation[0] += 40.0f;
  t = h.back(b2);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, a);
  EXPECT_EQ(h.cursor(), 0u);
  EXPECT_FALSE(h.back(a)) << "nothing before the first";
  Location a2 = a;
  a2.projection_scale *= 2.0f;
  t = h.forward(a2);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, b2);
  t = h.forward(b2);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, c);
  EXPECT_FALSE(h.forward(c)) << "at the last entry";
  EXPECT_EQ(h.entries(), (std::deque<Location>{a2, b2, c}));
  // A save in the middle drops what lay forward.
  h.back(c);
  h.push(view(9));
  EXPECT_EQ(h.entries(), (std::deque<Location>{a2, view(9)}));
  EXPECT_EQ(h.cursor(), 2u);
}

TEST(LocationHistory, BackAtTheLiveEndWithTheSameViewAddsNothing) {
  lh::LocationHistory h;
  h.push(view(1));
  h.push(view(2));
  auto t = h.back(view(2));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, view(1));
  EXPECT_EQ(h.entries().size(), 2u);

  lh::LocationHistory one;
  one.push(view(5));
  t = one.back(view(5));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, view(5));
  EXPECT_EQ(one.cursor(), 0u);
}

TEST(LocationHistory, KeepsTheNewest1024) {
  lh::LocationHistory h;
  for (int i = 0; i < 1025; ++i) h.push(view(i));
  EXPECT_EQ(h.entries().size(), 1024u);
  EXPECT_EQ(h.cursor(), 1024u);
  EXPECT_EQ(h.entries().front(), view(1));
  EXPECT_EQ(h.entries().back(), view(1024));
  // Back with a new view at the live end: the oldest goes, the view stays.
  auto t = h.back(view(5000));
  ASSERT_TRUE(t);
  EXPECT_EQ(h.entries().size(), 1024u);
  EXPECT_EQ(h.cursor(), 1022u);
  EXPECT_EQ(h.entries().back(), view(5000));
  EXPECT_EQ(*t, view(1024));
}

TEST(LocationHistory, NeverKeepsAViewThatCannotBeShownAgain) {
  struct Case {
    const char* what;
    float scale;
  };
  for (const Case& c : std::vector<Case>{{"zero", 0.0f},
                                         {"negative", -2.0f},
                                         {"NaN", std::numeric_limits<float>::quiet_NaN()},
                                         {"infinite", std::numeric_limits<float>::infinity()}}) {
    lh::LocationHistory h;
    h.push(view(1));
    Location bad = view(2);
    bad.projection_scale = c.scale;
    h.push(bad);
    EXPECT_EQ(h.entries().size(), 1u) << c.what;
    // Back from such a view still reaches the saved one and keeps nothing new.
    auto t = h.back(bad);
    ASSERT_TRUE(t) << c.what;
    EXPECT_EQ(*t, view(1)) << c.what;
    EXPECT_EQ(h.entries().size(), 1u) << c.what;
  }
  // A fresh history's own snapshot is one of them.
  lh::LocationHistory fresh;
  fresh.push(fresh.current_location);
  EXPECT_TRUE(fresh.entries().empty());
}

TEST(LocationHistory, ANaNPoseIsRefusedAndSignedZerosAreEqual) {
  lh::LocationHistory h;
  Location l = view(1);
  l.translation[2] = 0.0f;
  h.push(l);
  Location m = l;
  m.translation[2] = -0.0f;
  h.push(m);
  EXPECT_EQ(h.entries().size(), 1u);
  Location n = l;
  n.translation[0] = std::numeric_limits<float>::quiet_NaN();
  h.push(n);
  EXPECT_EQ(h.entries().size(), 1u);
}

class LocationHistorySystems : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }

  kd::app::App app;
  void SetUp() override {
    kd_test::add_telvo_schedules(app);
    app.add_plugin(lh::LocationHistoryPlugin{});
  }
  // A generated five-page document, loaded for real.
  Document& open() {
    Document& d = kd_test::load_document(app.world(), kd_testing::mixed_document(5), "five.pdf");
    EXPECT_EQ(d.page_count, 5u);
    return d;
  }
  template <class T>
  void request() {
    app.world().resource_mut<u::Action<T>>().set();
  }
};

TEST_F(LocationHistorySystems, RequestsWaitForADocumentAndJumpsRestoreThePage) {
  request<u::JumpBackward>();
  app.update();
  EXPECT_TRUE(app.world().resource<u::Action<u::JumpBackward>>().is_pending()) << "kept until a document is open";
  Document& d = open();
  d.location_history.push(view(1, 4));
  d.location_history.push(view(2, 9));  // past the last page
  d.current_page = 2;
  app.update();  // the pending back: from the live end to the second entry
  EXPECT_FALSE(app.world().resource<u::Action<u::JumpBackward>>().is_pending());
  EXPECT_EQ(d.requested_page, std::optional<uint64_t>(4)) << "clamped to the last page";
  EXPECT_EQ(d.location_history.current_location, view(2, 9));
  // Both directions at once: both consumed, nothing moves.
  d.requested_page.reset();
  const size_t cursor = d.location_history.cursor();
  request<u::JumpBackward>();
  request<u::JumpForward>();
  app.update();
  EXPECT_FALSE(d.requested_page);
  EXPECT_EQ(d.location_history.cursor(), cursor);
  EXPECT_FALSE(app.world().resource<u::Action<u::JumpForward>>().is_pending());
}

TEST_F(LocationHistorySystems, ASaveRightAfterADocumentOpensStoresNoBlankView) {
  Document& d = open();
  d.location_history.push(view(3, 1));
  // Another document into the same resource: the history is emptied and a
  // save then, before any view was read, keeps nothing.
  auto [tx, rx] = kd::app::channel<kd_core::plugins::document::LoaderMessage>();
  d.reset("other.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
  EXPECT_TRUE(d.location_history.entries().empty());
  request<u::SavePageLocationInHistory>();
  app.update();
  EXPECT_TRUE(d.location_history.entries().empty());
  EXPECT_FALSE(app.world().resource<u::Action<u::SavePageLocationInHistory>>().is_pending());
}

}  // namespace
