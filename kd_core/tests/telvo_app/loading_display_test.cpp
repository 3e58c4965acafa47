// What the loading display shows for a document's state and the shown page's
// progress, including a shown page past the progress list.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "plugins/document/document.hpp"
#include "plugins/telvo_app/ui/loading_display.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

using document::Document;
using document::LoadState;
using document::ProgressArray;
using namespace std::chrono_literals;

// The sending end dies when this returns, so no loader message can reach the document; each test
// sets the fields it needs by hand.
Document make_document() {
  auto [tx, rx] = kd::app::channel<document::LoaderMessage>();
  return Document("a.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx));
}

TEST(LoadingDisplay, DotsCycleEveryHalfSecondUntilThePageCountIsKnown) {
  Document doc = make_document();
  doc.load_state = LoadState::Loading;
  const auto start = std::chrono::steady_clock::now();
  doc.load_started = start;
  // One dot per whole half second, starting over after three: 1600 ms holds three halves and gives
  // three dots, 2100 ms holds four and gives none. A time before the start, as in the last row,
  // must also read as no dots.
  struct Case {
    std::chrono::milliseconds at;
    const char* text;
  } cases[] = {{0ms, "Loading"}, {600ms, "Loading."}, {1100ms, "Loading.."}, {1600ms, "Loading..."},
               {2100ms, "Loading"}, {-5000ms, "Loading"}};
  // doc.progress stays unset here, which is what makes the page count unknown.
  for (const Case& c : cases) {
    const LoadingText t = loading_text(doc, start + c.at);
    EXPECT_TRUE(t.shown);
    EXPECT_EQ(t.block, c.text) << c.at.count();
  }
}

TEST(LoadingDisplay, ShowsTheShownPagesStageUntilItIsFinished) {
  struct Case {
    const char* name;
    LoadState state;
    uint64_t page;
    uint64_t sent, done;
    // Decides whether stage 1's total is final: the first two rows both print "/ 3", but only the
    // recorded one expects final_total.
    bool recorded;
    uint64_t meshes, expected;
    bool post;
    bool shown;
    int stage;
    // "Stage" is padded by four spaces to line its colon up with "Processed".
    const char* block;
    bool final_total;
  } cases[] = {
      {"stage 1 running", LoadState::Loading, 1, 3, 1, false, 0, 0, false, true, 1, "    Stage: 1 / 2\nProcessed: 1 / 3", false},
      {"stage 1 sent whole", LoadState::Loading, 1, 3, 2, true, 0, 0, false, true, 1, "    Stage: 1 / 2\nProcessed: 2 / 3", true},
      {"stage 2", LoadState::Loading, 1, 3, 3, true, 2, 5, false, true, 2, "    Stage: 2 / 2\nProcessed: 2 / 5", false},
      {"finished page", LoadState::Loading, 1, 3, 3, true, 5, 5, true, false, 0, "", false},
      {"page past the list", LoadState::Loading, 7, 3, 1, false, 0, 0, false, false, 0, "", false},
      {"canceled", LoadState::Cancelled, 1, 3, 1, false, 0, 0, false, false, 0, "", false},
  };
  for (const Case& c : cases) {
    Document doc = make_document();
    doc.load_state = c.state;
    doc.load_started = std::chrono::steady_clock::now();
    // Entries 0 and 1 only, so page 7 is past the end. Entry 0 keeps its defaults, so reading the
    // wrong page would fail the visible rows.
    auto progress = std::make_shared<ProgressArray>(2);
    auto& p = (*progress)[1];
    p.batches_spawned = c.sent;
    p.batches_done = c.done;
    p.recorded = c.recorded;
    p.meshes_done = c.meshes;
    p.meshes_expected = c.expected;
    p.post_processed = c.post;
    doc.progress = progress;
    doc.current_page = c.page;
    const LoadingText t = loading_text(doc, doc.load_started);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.shown, c.shown);
    // Hidden rows carry filler for stage, block and final_total, so those are not compared.
    if (!c.shown) continue;
    EXPECT_EQ(t.stage, c.stage);
    EXPECT_EQ(t.block, c.block);
    EXPECT_EQ(t.total_final, c.final_total);
  }
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app::ui
