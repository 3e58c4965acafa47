// The Find panel over documents the tests write and the real loader reads:
// the query typed into its field reaches the search, the counter and the
// rows show what was found, and Enter, Shift+Enter and the keys of the
// results area step through the matches.
#include <gtest/gtest.h>

#include <string>

#include "kd/app/global_task_pools.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/loaded_document.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/ui/find_panel.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "ui/ui_shell_fixture.hpp"
#include "support/wait_until.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

namespace u = kd_core::utils;
namespace pc = kd_testing::content;
namespace ts = ui::text_search;
using document::Document;
using settings::ButtonKind;
using settings::Keybinding;
using settings::KeybindingButton;

// `words` on each page, in that order, one page each.
std::string pages_pdf(const std::vector<std::string>& lines) {
  kd_testing::PdfWriter w;
  for (const std::string& line : lines) w.add_page({400, 300, pc::text(20, 250, 12, kd_testing::winansi(line)), {}});
  return w.build();
}

class FindPanel : public UiShellWithPools {
 protected:

  Document& open(const std::string& pdf) { return kd_test::load_document(app_.world(), pdf, "find.pdf"); }
  Document& doc() { return app_.world().resource_mut<Document>(); }

  // The document side's per-frame update until the search has settled.
  void settle() {
    u::Action<u::FitRect> fit;
    document::UpdateModeFlags flags;
    EXPECT_TRUE(kd_test::wait_until([&] { return !doc().text_changed && !doc().search_pending(); },
                                    [&] { document::document_update(doc(), 0.0f, false, fit, flags); }));
  }

  // Ctrl+F as the bindings raise it, then the query typed into the field.
  void find(std::string_view query) {
    action<u::ShowFind>().set();
    frames(3);
    type(query);
    settle();
    frames(1);
  }
};

TEST_F(FindPanel, AWordOnThreePagesIsCountedListedAndSteppedThrough) {
  open(pages_pdf({"a zebra here", "none", "two zebra", "none", "last zebra"}));
  find("zebra");
  EXPECT_EQ(doc().find_query, "zebra");
  ASSERT_EQ(doc().search.results.matches.size(), 3u);
  EXPECT_EQ(ts::counter_text(doc(), state().find_query), "Matches: 3");
  EXPECT_TRUE(doc().find_highlights_shown);

  // Enter steps on from the current page and wraps at the end; Shift+Enter back.
  struct Step {
    SDL_Scancode key;
    bool shift;
    uint64_t active, page;
    const char* counter;
  } steps[] = {{SDL_SCANCODE_RETURN, false, 0, 0, "Match: 1 / 3"}, {SDL_SCANCODE_RETURN, false, 1, 2, "Match: 2 / 3"},
               {SDL_SCANCODE_RETURN, false, 2, 4, "Match: 3 / 3"}, {SDL_SCANCODE_RETURN, false, 0, 0, "Match: 1 / 3"},
               {SDL_SCANCODE_RETURN, true, 2, 4, "Match: 3 / 3"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.counter);
    action<u::FitRect>().take();
    action<u::SavePageLocationInHistory>().take();
    if (s.shift) press(s.key, {SDL_SCANCODE_LSHIFT});
    else press(s.key);
    EXPECT_EQ(doc().search.active_match, s.active);
    EXPECT_EQ(doc().requested_page, s.page);
    EXPECT_EQ(ts::counter_text(doc(), state().find_query), s.counter);
    const auto fit = action<u::FitRect>().take();
    ASSERT_TRUE(fit.has_value());
    const auto& m = doc().search.results.matches[s.active];
    EXPECT_EQ(fit->rect, (std::array<float, 4>{m.min[0], m.min[1], m.max[0], m.max[1]}));
    EXPECT_TRUE(action<u::SavePageLocationInHistory>().take());
    EXPECT_EQ(ui::text_search::page_label(m.page, doc().page_count), "p" + std::to_string(m.page + 1));
  }

  // Shift+Enter let go before the frame that sees it still steps back, and
  // two presses in one frame step twice.
  tap(SDL_SCANCODE_RETURN, {SDL_SCANCODE_LSHIFT});
  EXPECT_EQ(doc().search.active_match, 1u);
  auto& keys = app_.world().resource_mut<keybindings::Keys>();
  for (int i = 0; i < 2; ++i) {
    keys.press(SDL_SCANCODE_RETURN);
    keys.release(SDL_SCANCODE_RETURN);
  }
  frames(1);
  EXPECT_EQ(doc().search.active_match, 0u);

  // Escape leaves the field, a second one closes the panel and the highlights go.
  press(SDL_SCANCODE_ESCAPE);
  EXPECT_TRUE(state().show_find);
  press(SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(state().show_find);
  EXPECT_FALSE(doc().find_highlights_shown);
  EXPECT_FALSE(doc().search.active_match.has_value());
}

// The field's clipboard and editing keys belong to it while it has the focus:
// the page's copy binding would overwrite what the field just copied.
TEST_F(FindPanel, TheFocusedQueryFieldKeepsItsKeysFromTheBindings) {
  open(pages_pdf({"copy this"}));
  find("copy");
  const auto key = [](ButtonKind k, bool ctrl, bool shift = false) {
    return Keybinding{ctrl, false, shift, false, KeybindingButton::key(k)};
  };
  const settings::AppSettings& s = app_settings();
  struct Case {
    Keybinding binding;
    bool masked;
  } cases[] = {{s.kb_copy_selected_text, true},    {key(ButtonKind::KeyV, true), true},
               {key(ButtonKind::KeyX, true), true}, {key(ButtonKind::Insert, false, true), true},
               {s.kb_select_all_text, true},        {key(ButtonKind::KeyC, false), true},
               {s.kb_show_find, false},             {s.kb_pick_document, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "button " << int(c.binding.button.kind) << " ctrl " << c.binding.control);
    EXPECT_EQ(mask().is_masked(c.binding), c.masked);
  }
}

TEST_F(FindPanel, WithoutAnActiveMatchBothDirectionsStartOnTheCurrentPage) {
  open(pages_pdf({"cat", "no", "cat cat", "no", "cat"}));
  find("cat");
  ASSERT_EQ(doc().search.results.matches.size(), 4u);
  const settings::AppSettings& s = app_settings();
  struct Case {
    uint64_t current;
    ts::Direction direction;
    uint64_t active;
  } cases[] = {{2, ts::Direction::Next, 1}, {2, ts::Direction::Previous, 1}, {3, ts::Direction::Next, 3},
               {4, ts::Direction::Previous, 3}, {0, ts::Direction::Previous, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    doc().search.active_match.reset();
    doc().current_page = c.current;
    ts::select_match(doc(), c.direction, s, action<u::FitRect>(), action<u::SavePageLocationInHistory>());
    EXPECT_EQ(doc().search.active_match, c.active);
  }
  // All matches before the current page: the document's first match.
  doc().search.results.matches.resize(3);
  doc().search.active_match.reset();
  doc().current_page = 4;
  ts::select_match(doc(), ts::Direction::Next, s, action<u::FitRect>(), action<u::SavePageLocationInHistory>());
  EXPECT_EQ(doc().search.active_match, 0u);
}

TEST_F(FindPanel, NoMatchesShowsACountOfZeroAndEnterDoesNothing) {
  open(pages_pdf({"nothing here"}));
  find("zebra");
  EXPECT_EQ(ts::counter_text(doc(), state().find_query), "Matches: 0");
  press(SDL_SCANCODE_RETURN);
  EXPECT_FALSE(doc().search.active_match.has_value());
  EXPECT_FALSE(action<u::FitRect>().is_pending());
  EXPECT_FALSE(doc().requested_page.has_value());
}

// Context walks code points, never bytes, and stops at the match's segment.
TEST_F(FindPanel, RowContextStaysOnCharacterBoundaries) {
  open(pages_pdf({"\u00e9t\u00e9 \u00e0 Z\u00fcrich: zebra \u00fc\u00f6\u00e4\u00e9\u00e8\u00e0\u00e7\u00ee\u00f4\u00fb\u00ef\u00eb end",
                  "zebra first"}));
  find("zebra");
  ASSERT_EQ(doc().search.results.matches.size(), 2u);
  const auto& m0 = doc().search.results.matches[0];
  const auto& m1 = doc().search.results.matches[1];
  struct Case {
    const document::SearchMatch* match;
    uint64_t context;
    std::string before, after;
  } cases[] = {
      {&m0, 12, "\u00e9 \u00e0 Z\u00fcrich: ", " \u00fc\u00f6\u00e4\u00e9\u00e8\u00e0\u00e7\u00ee\u00f4\u00fb\u00ef"},
      {&m0, 3, "h: ", " \u00fc\u00f6"},
      {&m0, 0, "", ""},
      {&m1, 12, "", " first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    const ts::RowText t = ts::row_text(doc(), *c.match, c.context);
    EXPECT_EQ(t.match, "zebra");
    EXPECT_EQ(t.before, c.before);
    EXPECT_EQ(t.after, c.after);
  }
}

TEST_F(FindPanel, PageLabelsArePaddedToThePageCount) {
  // "p005" on the fifth page of 120, found through the panel.
  std::vector<std::string> lines(120, "filler");
  lines[4] = "page five";
  open(pages_pdf(lines));
  find("five");
  ASSERT_EQ(doc().search.results.matches.size(), 1u);
  EXPECT_EQ(ts::page_label(doc().search.results.matches[0].page, doc().page_count), "p005");
  struct Case {
    uint64_t page, count;
    const char* label;
  } cases[] = {{4, 9, "p5"}, {0, 0, "p1"}, {9, 10, "p10"}, {0, 10, "p01"}, {99, 1000, "p0100"}};
  for (const Case& c : cases) EXPECT_EQ(ts::page_label(c.page, c.count), c.label);
}

// The option reverses the query by code points before it reaches the search.
TEST_F(FindPanel, RightToLeftSearchesTheReversedQuery) {
  open(pages_pdf({"the word olleh is hello backwards"}));
  state().find_right_to_left = true;
  find("hello");
  EXPECT_EQ(doc().find_query, "olleh");
  ASSERT_EQ(doc().search.results.matches.size(), 1u);
  EXPECT_EQ(ts::row_text(doc(), doc().search.results.matches[0], 0).match, "olleh");

}

// The search is held back by not running the document side: Enter pressed
// after the last letter, while the lengthened query's search runs, must wait
// for its matches and not step through those of the query before it.
TEST_F(FindPanel, EnterBeforeTheQuerysMatchesAreInActsOnThoseMatches) {
  open(pages_pdf({"zeb one", "zeb two", "zeb three", "zebu four", "zebu five"}));
  find("zeb");
  ASSERT_EQ(doc().search.results.matches.size(), 5u);
  action<u::FitRect>().take();
  type("u");
  press(SDL_SCANCODE_RETURN);
  EXPECT_EQ(doc().find_query, "zebu");
  EXPECT_FALSE(doc().search.active_match.has_value()) << "an active match of the earlier query's list";
  EXPECT_FALSE(action<u::FitRect>().is_pending());
  EXPECT_FALSE(doc().requested_page.has_value());

  settle();
  frames(1);
  ASSERT_EQ(doc().search.results.matches.size(), 2u);
  EXPECT_EQ(doc().search.active_match, 0u);
  EXPECT_EQ(ts::counter_text(doc(), state().find_query), "Match: 1 / 2");
  const document::SearchMatch& m = doc().search.results.matches[0];
  EXPECT_EQ(m.page, 3u);
  EXPECT_EQ(doc().requested_page, 3u);
  const auto fit = action<u::FitRect>().take();
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->rect, (std::array<float, 4>{m.min[0], m.min[1], m.max[0], m.max[1]}));

  // Results of another query never keep an active match of the old list.
  document::TextSearch search;
  search.results = doc().search.results;
  search.results.query = "zeb";
  search.active_match = 1;
  document::SearchResults other = doc().search.results;
  other.query = "zebu four";
  search.set_results(std::move(other));
  EXPECT_FALSE(search.active_match.has_value());
}

// After every step the active row lies inside the list's visible area, and
// a quick Enter that the toolkit sees a frame after the bindings leaves the
// focus in the query field.
TEST_F(FindPanel, StepsKeepTheActiveRowInViewAndTheFieldFocused) {
  std::vector<std::string> lines(70, "a zebra here");
  open(pages_pdf(lines));
  find("zebra");
  ASSERT_EQ(doc().search.results.matches.size(), 70u);
  ui::ItemPlaces places;
  ui::record_item_places(&places);
  auto& keys = app_.world().resource_mut<keybindings::Keys>();
  const auto area = [] {
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (w->Active && std::string_view(w->Name).find("##find_results") != std::string_view::npos) return w->InnerClipRect;
    return ImRect();
  };
  const auto query_focused = [] {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
  };
  for (int step = 0; step < 69; ++step) {
    SCOPED_TRACE(step);
    // The bindings see the press in one frame, the toolkit in the next.
    keys.press(SDL_SCANCODE_RETURN);
    app_.update();
    keys.release(SDL_SCANCODE_RETURN);
    ImGui::GetIO().KeysDown[SDL_SCANCODE_RETURN] = true;
    app_.update();
    ImGui::GetIO().KeysDown[SDL_SCANCODE_RETURN] = false;
    places.rects.clear();
    frames(2);
    ASSERT_EQ(doc().search.active_match, uint64_t(step));
    EXPECT_TRUE(query_focused());
    const auto row = places.rects.find("Find/Active row");
    ASSERT_NE(row, places.rects.end()) << "the active row was not built";
    const ImRect view = area();
    EXPECT_GE(row->second.Min.y, view.Min.y - 0.5f);
    EXPECT_LE(row->second.Max.y, view.Max.y + 0.5f);
  }
  ui::record_item_places(nullptr);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app
