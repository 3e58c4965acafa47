// The shell's panels on a headless UI context: the Outline and Layers trees
// (with hostile entry orders), the area the panels leave to the page and the
// camera's viewport, the link menu, and the render statistics.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kd/render/camera.hpp"
#include "plugins/document/layers.hpp"
#include "plugins/telvo_app/ui/copy_link_menu.hpp"
#include "plugins/telvo_app/ui/render_stats.hpp"
#include "plugins/telvo_app/ui/side_panels.hpp"
#include "plugins/telvo_app/ui/tree_panels.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "support/scratch_folder.hpp"
#include "ui/ui_shell_fixture.hpp"
#include "utils/actions.hpp"
#include "utils/follow_link.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

namespace u = kd_core::utils;
using document::LayerEntry;
using document::OutlineEntry;
constexpr uint32_t kNoEnd = OutlineEntry::kNoSubtreeEnd;

OutlineEntry entry(std::string title, std::optional<uint64_t> page, uint32_t end, uint32_t level, bool expanded) {
  OutlineEntry e;
  e.title = std::move(title);
  if (page) {
    e.kind = 0;
    e.target.page = *page;
  }
  e.subtree_end = end;
  e.level = level;
  e.expanded = expanded;
  return e;
}

TEST(OutlineOrder, SubtreeEndsStayWithinTheList) {
  struct Case {
    uint32_t end;
    size_t index, count, expected;
  } cases[] = {
      {3, 0, 5, 3},       // as written
      {1, 0, 5, 1},       // a leaf
      {kNoEnd, 2, 5, 5},  // still open at the end of the list
      {0, 3, 5, 4},       // points back: would loop for ever
      {3, 3, 5, 4},       // points at itself
      {99, 1, 5, 5},      // past the list
      {kNoEnd, 4, 5, 5},  // the last entry
  };
  for (const Case& c : cases) {
    std::vector<OutlineEntry> list(c.count);
    list[c.index].subtree_end = c.end;
    EXPECT_EQ(ui::outline_subtree_end(list, c.index), c.expected) << c.end << " at " << c.index;
  }
}

// Root 0 with the children [1, 2]; 1 holds 3, which holds 4. Hostile extras
// per case.
document::Document& add_layers(document::Document& doc) {
  doc.layers[0].children = {1, 2};
  doc.layers[1] = LayerEntry{"a", {3}, true, false};
  doc.layers[2] = LayerEntry{"b", {}, true, false};
  doc.layers[3] = LayerEntry{"a1", {4}, true, false};
  doc.layers[4] = LayerEntry{"a11", {}, true, false};
  return doc;
}

class UiPanels : public UiShell {
 protected:
  // The rows are laid out with the program's own fonts.
  ui::FontSource shell_fonts() const override { return &kd_core::fonts::embedded_fonts; }
  // Clicks down the column at `x` from `top` to `bottom`; one entry per row
  // that `changed` reports a change for, with what it reported. A row ends
  // where a click reports something else; `undo` puts a change back.
  template <class Changed, class Undo>
  std::vector<std::string> scan_rows(float x, float top, float bottom, Changed changed, Undo undo) {
    std::vector<std::string> rows;
    std::string last;
    for (float y = top; y < bottom; y += 3.0f) {
      click_at(x, y);
      std::string what = changed();
      if (!what.empty()) {
        undo();
        if (what != last) rows.push_back(what);
      }
      last = what;
    }
    move_to(900, 700);
    return rows;
  }
};

std::string hidden_layers(const document::Document& doc) {
  std::string out;
  for (uint64_t k : {1, 2, 3, 4})
    if (!doc.layers.at(k).visible) out += doc.layers.at(k).name + " ";
  return out;
}

// At every UI scale the settings grid's last column (the rows' Reset buttons)
// lies inside the panel's clip rectangle, and the toolbar over an open
// document shows no vertical scroll bar and none over its icons.
TEST_F(UiPanels, SettingsGridAndToolbarFitAtEveryUiScale) {
  using settings::UiScaling;
  open_document();
  ui::ItemPlaces places;
  ui::record_item_places(&places);
  state().show_settings = true;
  frames(2);
  click(places.rects.at("General").GetCenter());
  // (At 300 % the grid is wider than the test's 1024 points and scrolls sideways.)
  for (UiScaling scaling : {UiScaling::X100, UiScaling::X150, UiScaling::X200}) {
    SCOPED_TRACE(int(scaling));
    app_settings().ui_scaling = scaling;
    frames(4);  // the panel takes its contents' width in the next frame
    ASSERT_TRUE(places.rects.contains("Reset"));
    const ImGuiWindow* sections = nullptr;
    for (const ImGuiWindow* w : g().Windows)
      if (w->ParentWindow != nullptr && std::string_view(w->ParentWindow->Name) == "##settings_panel") sections = w;
    ASSERT_NE(sections, nullptr);
    const ImRect reset = places.rects.at("Reset");
    EXPECT_LE(reset.Max.x, sections->InnerClipRect.Max.x + 0.5f);
    EXPECT_GE(reset.Min.x, sections->InnerClipRect.Min.x - 0.5f);

    const ImGuiWindow* toolbar = ImGui::FindWindowByName("##toolbar");
    ASSERT_NE(toolbar, nullptr);
    EXPECT_FALSE(toolbar->ScrollbarY);
    EXPECT_LE(toolbar->ContentSize.y + 2 * toolbar->WindowPadding.y,
              toolbar->Size.y - (toolbar->ScrollbarX ? toolbar->ScrollbarSizes.y : 0.0f) + 0.5f);
  }
  ui::record_item_places(nullptr);
}

// The rows list a parent's children from the last stored; switching a layer
// switches everything inside it, drawn or collapsed, and asks the document to
// redraw, reselect and search again.
TEST_F(UiPanels, LayerRowsSwitchTheirSubtreesInTheStoredOrderReversed) {
  document::Document& doc = add_layers(open_document());
  state().layers.show = true;
  app_.update();
  auto undo = [&] {
    for (uint64_t k : {1, 2, 3, 4}) doc.layers[k].visible = true;
    doc.layers_changed = doc.text_changed = doc.highlights_dirty = doc.rends_dirty = false;
  };
  auto changed = [&] {
    const std::string hidden = hidden_layers(doc);
    const bool marked = doc.layers_changed && doc.text_changed && doc.highlights_dirty && doc.rends_dirty;
    return hidden.empty() || marked ? hidden : hidden + "(not marked)";
  };
  undo();
  EXPECT_EQ(scan_rows(250, 60, 400, changed, undo), (std::vector<std::string>{"b ", "a a1 a11 "}));
  doc.layers[1].expanded = true;
  EXPECT_EQ(scan_rows(250, 60, 400, changed, undo),
            (std::vector<std::string>{"b ", "a a1 a11 ", "a1 a11 "}));
  EXPECT_TRUE(state().layers.levels.empty());
}

// A cycle, a child named twice, a child without a record and the root among
// its own children: every layer is listed once and the walk ends.
TEST_F(UiPanels, AHostileLayerTreeIsWalkedOnceAndDrawn) {
  document::Document& doc = add_layers(open_document());
  doc.layers[4].children = {1, 77};  // back up to a, and a key with no record
  doc.layers[0].children = {1, 2, 2, 0};
  for (auto& [k, l] : doc.layers) l.expanded = true;
  const auto walk = document::layers::walk_layers(doc);
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (const auto& item : walk.order) order.push_back({item.key, item.depth});
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint32_t>>{{2, 0}, {1, 0}, {3, 1}, {4, 2}}));

  state().layers.show = true;
  app_.update();
  click_at(89, 70 + state().toolbar_height);  // "Hide All", below the toolbar
  auto undo = [&] {
    for (uint64_t k : {1, 2, 3, 4}) doc.layers[k].visible = true;
  };
  auto changed = [&] { return hidden_layers(doc); };
  EXPECT_EQ(hidden_layers(doc), "a b a1 a11 ");
  undo();
  EXPECT_EQ(scan_rows(250, 60, 400, changed, undo),
            (std::vector<std::string>{"b ", "a a1 a11 ", "a1 a11 ", "a11 "}));
}

TEST_F(UiPanels, ShowAndHideAllMarkTheDocumentOnlyWhenALayerChanged) {
  document::Document& doc = add_layers(open_document());
  struct Case {
    bool start, value, marked;
  } cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    for (uint64_t k : {1, 2, 3, 4}) doc.layers[k].visible = c.start;
    doc.layers_changed = doc.text_changed = doc.highlights_dirty = doc.rends_dirty = false;
    document::layers::set_all_visible(doc, c.value);
    for (uint64_t k : {1, 2, 3, 4}) EXPECT_EQ(doc.layers[k].visible, c.value);
    EXPECT_EQ(doc.layers_changed, c.marked);
    EXPECT_EQ(doc.rends_dirty, c.marked);
    EXPECT_TRUE(doc.layers.at(0).visible);
  }
}

// Titles with a target lead to it; a collapsed entry hides its subtree; ends
// that never closed or point back neither hang the panel nor read past the list.
TEST_F(UiPanels, OutlineRowsFollowTheirTargetsInAHostileOrder) {
  document::Document& doc = open_document();
  doc.outline = std::vector<OutlineEntry>{
      entry("One", 0, 3, 0, true),   entry("One.A", 1, 3, 1, false),
      entry("One.A.i", 2, 3, 2, false),  // a leaf
      entry("Two", 3, 1, 0, false),  // its end points back
      entry("Three", std::nullopt, 5, 0, false),
      entry("Four", 4, kNoEnd, 0, false),  // still open at the end
  };
  state().outline.show = true;
  app_.update();
  auto& fit = app_.world().resource_mut<u::Action<u::FitLinkTarget>>();
  auto changed = [&]() -> std::string {
    auto t = fit.take();
    return t ? std::to_string(t->page) : std::string();
  };
  auto undo = [] {};
  EXPECT_EQ(scan_rows(250, 60, 400, changed, undo), (std::vector<std::string>{"0", "1", "3", "4"}));
  (*doc.outline)[1].expanded = true;
  EXPECT_EQ(scan_rows(250, 60, 400, changed, undo), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  (*doc.outline)[0].expanded = false;
  EXPECT_EQ(scan_rows(250, 60, 400, changed, undo), (std::vector<std::string>{"0", "3", "4"}));
  EXPECT_TRUE(state().outline.levels.empty());

  // The triangle of "One" opens it again; the rows below it follow at once.
  for (float y = 60; y < 200 && !(*doc.outline)[0].expanded; y += 3.0f) click_at(10, y);
  EXPECT_TRUE((*doc.outline)[0].expanded);
  EXPECT_FALSE((*doc.outline)[3].expanded) << "only the clicked row's triangle flips";
}

// Until the camera's viewport has a size (the first frame, a minimised window)
// the UI draws nothing and takes no request; they wait for the frame that has one.
TEST_F(UiPanels, NothingIsDrawnOrTakenWhileTheCameraHasNoSize) {
  const kd::app::Entity camera =
      app_.world().spawn(kd::render::Camera{}, telvo_render::camera_effects::TelvoCameraEffects{});
  auto& stats = app_.world().resource_mut<u::Action<u::ToggleRenderStats>>();
  auto& link = app_.world().resource_mut<u::Action<u::ShowCopyLinkContextMenu>>();
  const ImDrawData* const* drawn = &app_.world().resource<kd::ui::UiToolkitState>().draw_data;
  struct Step {
    const char* name;
    std::optional<kd::render::RenderTargetInfo> target;
    std::optional<kd::render::UVec2> viewport;
    bool drawn;
  } steps[] = {
      {"no target yet", std::nullopt, std::nullopt, false},
      {"a target of no width", kd::render::RenderTargetInfo{{0, 768}, 1.0f}, std::nullopt, false},
      {"minimised, last viewport kept", std::nullopt, kd::render::UVec2{1024, 768}, false},
      {"a viewport of no height", kd::render::RenderTargetInfo{{1024, 768}, 1.0f}, kd::render::UVec2{1024, 0}, false},
      {"sized", kd::render::RenderTargetInfo{{1024, 768}, 1.0f}, std::nullopt, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    {
      kd::render::Camera& cam = *app_.world().get_mut<kd::render::Camera>(camera);
      cam.computed_target = step.target;
      cam.viewport.reset();
      if (step.viewport) cam.viewport = kd::render::Viewport{{0, 0}, *step.viewport, 0.0f, 1.0f};
    }
    stats.set();
    link.set({"Page 2"});
    app_.update();
    EXPECT_EQ(stats.is_pending(), !step.drawn);
    EXPECT_EQ(link.is_pending(), !step.drawn);
    EXPECT_EQ(state().show_render_stats, step.drawn);
    ASSERT_NE(*drawn, nullptr);
    // Without a document the recent-files area fills the window once drawn.
    EXPECT_EQ((*drawn)->CmdListsCount > 0, step.drawn);
  }
}

// Side panels stack from the left edge; the page's area and the camera's
// viewport are what they leave, and follow them in the same frame.
TEST_F(UiPanels, SidePanelsPushThePageAreaAndTheCameraViewportRight) {
  open_document();
  kd::render::Camera cam;
  cam.computed_target = kd::render::RenderTargetInfo{{1024, 768}, 1.0f};
  const kd::app::Entity camera =
      app_.world().spawn(std::move(cam), telvo_render::camera_effects::TelvoCameraEffects{});
  auto viewport = [&] { return app_.world().get<kd::render::Camera>(camera)->viewport; };
  struct Step {
    bool outline, layers, stats;
    float left;
  } steps[] = {{true, false, false, 300}, {true, true, false, 600}, {false, true, true, 300}, {false, false, false, 0}};
  for (const Step& step : steps) {
    state().outline.show = step.outline;
    state().layers.show = step.layers;
    state().show_render_stats = step.stats;
    app_.update();
    app_.update();  // the strip's height fits its contents from the second frame
    SCOPED_TRACE(testing::Message() << step.left);
    EXPECT_EQ(state().view_insets.left, step.left);
    EXPECT_EQ(state().view_insets.bottom > 0, step.stats);
    ASSERT_TRUE(viewport().has_value());
    // The toolbar takes the top.
    const uint32_t top = uint32_t(std::floor(state().view_insets.top));
    EXPECT_EQ(state().view_insets.top, state().toolbar_height);
    const uint32_t bottom = uint32_t(std::floor(768 - state().view_insets.bottom));
    EXPECT_EQ(viewport()->physical_position, (kd::render::UVec2{uint32_t(step.left), top}));
    EXPECT_EQ(viewport()->physical_size.x, 1024 - uint32_t(step.left));
    EXPECT_NEAR(double(viewport()->physical_size.y), double(bottom - top), 1.0);
  }
}

TEST(SidePanels, TheViewportKeepsToTheTargetAndAtLeastOnePixel) {
  using kd::render::UVec2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    ui::FreeRect free;
    float ppp;
    UVec2 target;
    ImVec2 screen;
    UVec2 position, size;
  } cases[] = {
      {{{300, 0}, {1024, 768}}, 1.0f, {1024, 768}, {1024, 768}, {300, 0}, {724, 768}},
      {{{300.4f, 20.6f}, {1024, 700.2f}}, 2.0f, {2048, 1536}, {1024, 768}, {600, 41}, {1448, 1360}},
      {{{-50, -10}, {2000, 2000}}, 1.0f, {1024, 768}, {1024, 768}, {0, 0}, {1024, 768}},
      {{{1024, 0}, {1024, 768}}, 1.0f, {1024, 768}, {1024, 768}, {1023, 0}, {1, 768}},  // no room left
      {{{nan, 0}, {nan, 768}}, 1.0f, {1024, 768}, {1024, 768}, {0, 0}, {1, 768}},
  };
  for (const Case& c : cases) {
    const auto v = ui::viewport_for(c.free, c.ppp, c.target, c.screen);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->physical_position, c.position) << c.free.min.x;
    EXPECT_EQ(v->physical_size, c.size) << c.free.min.x;
    EXPECT_EQ(v->min_depth, 0.0f);
    EXPECT_EQ(v->max_depth, 1.0f);
  }
  EXPECT_FALSE(ui::viewport_for({{0, 0}, {10, 10}}, 1.0f, {0, 768}, {10, 10}).has_value());
}

// The menu opens at the pointer on a request, stays while the pointer is on
// it, closes on a press elsewhere, and never opens while the loading display
// stands in for the page.
TEST_F(UiPanels, TheLinkMenuOpensAtThePointerAndClosesOnAPressElsewhere) {
  document::Document& doc = open_document();
  auto request = [&](const char* text) {
    app_.world().resource_mut<u::Action<u::ShowCopyLinkContextMenu>>().set({text});
  };
  move_to(400, 300);
  request("Page 5");
  app_.update();
  app_.update();
  const ui::CopyLinkMenu& menu = state().copy_link_menu;
  EXPECT_TRUE(menu.open);
  EXPECT_EQ(menu.position[0], 400.0f);
  EXPECT_EQ(menu.position[1], 300.0f);
  EXPECT_TRUE(app_.world().resource<UiInputMask>().pointer) << "the pointer is over the menu";

  click_at(700, 600, 2);  // a middle press outside
  EXPECT_FALSE(state().copy_link_menu.open);

  request("https://example.org/a");
  app_.update();
  app_.update();  // an auto-sized window has its size from its second frame
  ASSERT_TRUE(state().copy_link_menu.open);
  // Clicking "Copy Link" closes it whether or not the clipboard took the text.
  const float* area = state().copy_link_menu.area;
  click_at((area[0] + area[2]) * 0.5f, (area[1] + area[3]) * 0.5f);
  EXPECT_FALSE(state().copy_link_menu.open);
  EXPECT_EQ(state().copy_link_text, "https://example.org/a");

  // Without a pointer position nothing opens; the text is still kept.
  io_now().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  request("Page 2");
  app_.update();
  EXPECT_FALSE(state().copy_link_menu.open);
  EXPECT_EQ(state().copy_link_text, "Page 2");

  doc.load_state = document::LoadState::Loading;  // no page count yet: "Loading"
  move_to(400, 300);
  request("Page 3");
  app_.update();
  EXPECT_FALSE(state().copy_link_menu.open);
  EXPECT_EQ(state().copy_link_text, "Page 3");
}

// Find puts the cursor in its query field with the old query selected, so
// that typing replaces it; again while the field is already focused.
TEST_F(UiPanels, FindFocusesTheQueryFieldWithItsWholeTextSelected) {
  open_document();
  static char query[64] = "old query";
  app_.world().resource_mut<BeforeUi>().body = [] {
    ImGui::SetNextWindowPos(ImVec2(600, 100));
    ImGui::Begin("query window");
    ImGui::InputText(ui::kFindQueryField, query, sizeof query, ui::text_field_focus_flags(ui::kFindQueryField));
    ImGui::End();
  };
  auto selection = [] {
    const ImGuiInputTextState& t = ImGui::GetCurrentContext()->InputTextState;
    return std::array<int, 3>{t.Stb.select_start, t.Stb.select_end, t.Stb.cursor};
  };
  auto active = [] {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
  };
  app_.update();
  EXPECT_FALSE(active());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ImGui::GetCurrentContext()->InputTextState.Stb.select_start = 2;  // the user moved the cursor
      ImGui::GetCurrentContext()->InputTextState.Stb.select_end = 2;
    }
    app_.world().resource_mut<u::Action<u::ShowFind>>().set();
    for (int i = 0; i < 4; ++i) app_.update();
    EXPECT_TRUE(state().show_find);
    ASSERT_TRUE(active());
    const int end = int(std::string(query).size());
    EXPECT_EQ(selection(), (std::array<int, 3>{0, end, end}));
    EXPECT_EQ(app_.world().resource<UiInputMask>().state, UiInputMask::State::Everything);
  }
}

TEST(RenderStats, MemorySizesInDecimalUnitsColouredBySize) {
  const ui::Rgb green{0, 255, 0}, yellow{255, 255, 0}, orange{255, 127, 0}, red{255, 0, 0};
  struct Case {
    uint64_t bytes;
    const char* text;
    ui::Rgb colour;
  } cases[] = {
      {0, "0 B", green},          {999, "999 B", green},          {1000, "1 KB", green},
      {999999, "999 KB", green},  {1000000, "1 MB", green},       {249999999, "249 MB", green},
      {250000000, "250 MB", yellow}, {999999999, "999 MB", orange}, {1000000000, "1 GB", red},
      {1050000000, "1 GB", red},  {1150000000, "1.1 GB", red},    {1450000000, "1.4 GB", red},
      {2000000000, "2 GB", red},  {12345678901, "12.3 GB", red},
  };
  for (const Case& c : cases) {
    const auto label = ui::memory_size_label("Images", c.bytes);
    EXPECT_EQ(label[0], (ui::TextPiece{"Images: ", {255, 255, 255}}));
    EXPECT_EQ(label[1], (ui::TextPiece{c.text, c.colour})) << c.bytes;
  }
}

TEST(RenderStats, FrameRateAndTransparentCountTexts) {
  const ui::Rgb green{0, 255, 0}, yellow{255, 255, 0}, orange{255, 127, 0}, red{255, 0, 0};
  struct Rate {
    float fps;
    const char* text;
    ui::Rgb colour;
  } rates[] = {{9.871f, "9.87", red},  {59.94f, "59.9", green}, {144.2f, "144 ", green}, {1200.4f, "1200", green},
               {30.0f, "30.0", yellow}, {55.0f, "55.0", green}, {29.99f, "30.0", red},   {99.96f, "100.0", green},
               {-60.0f, "60.0", green}};
  for (const Rate& r : rates) EXPECT_EQ(ui::frame_rate_text(r.fps), (ui::TextPiece{r.text, r.colour})) << r.fps;
  EXPECT_EQ(ui::frame_rate_text(std::numeric_limits<float>::quiet_NaN()).colour, green);
  struct Count {
    uint64_t n;
    ui::Rgb colour;
  } counts[] = {{0, green}, {31, green}, {32, yellow}, {63, yellow}, {64, orange}, {127, orange}, {128, red}};
  for (const Count& c : counts)
    EXPECT_EQ(ui::transparent_count_text(c.n), (ui::TextPiece{std::to_string(c.n), c.colour}));
}

// The figures come from the stores as they are; a frame of no time leaves
// the average as it was instead of making it infinite for good.
TEST(RenderStats, FiguresSumTheStoresAndAZeroFrameTimeIsSkipped) {
  using namespace telvo_render;
  kd::app::Assets<mesh::ColorMesh> meshes;
  meshes.add(mesh::ColorMesh(std::vector<vertex::ColorVertex>(3), {0, 1, 2}));
  meshes.add(mesh::ColorMesh(std::vector<vertex::ColorVertex>(4), {0, 1, 2, 0, 2, 3}));
  kd::app::Assets<image::TelvoImage> images;
  images.add(image::glyph_atlas_image(4, 4, std::vector<uint8_t>(64)));
  images.add(image::image_atlas_image(2, 2, std::vector<uint8_t>(image::mip_chain_bytes(2, 2, 2))));
  kd::app::Assets<storage_buffer::TelvoStorageBuffer> buffers;
  buffers.add(storage_buffer::TelvoStorageBuffer(std::vector<uint32_t>(5)));
  rend::TransparentRends rends;
  rends.rends.resize(3);

  const ui::Instant start{};
  ui::UiState s = ui::make_ui_state(settings::AppSettings{}, start);
  const ui::RenderStats stats = ui::update_render_stats(s, {&meshes, &images, &buffers, &rends}, start + std::chrono::milliseconds(20));
  EXPECT_EQ(stats.geometry_bytes, (3 * 16 + 3 * 4) + (4 * 16 + 6 * 4));
  EXPECT_EQ(stats.text_bytes, 64u);
  EXPECT_EQ(stats.image_bytes, image::mip_chain_bytes(2, 2, 2) + 20);
  EXPECT_EQ(stats.transparent_objects, 3u);
  EXPECT_NEAR(stats.fps, 0.2 * 50.0, 1e-3);

  const float before = s.smoothed_fps;
  ui::update_render_stats(s, {}, start + std::chrono::milliseconds(20));  // no time passed
  EXPECT_EQ(s.smoothed_fps, before);
  ui::update_render_stats(s, {}, start);  // the clock went back
  EXPECT_EQ(s.smoothed_fps, before);
  const ui::RenderStats later = ui::update_render_stats(s, {}, start + std::chrono::milliseconds(40));
  EXPECT_TRUE(std::isfinite(later.fps));
  EXPECT_NEAR(later.fps, before * 0.8 + 0.2 * 25.0, 1e-3);
  EXPECT_EQ(later.geometry_bytes + later.image_bytes + later.text_bytes + later.transparent_objects, 0u);
}

// A failed copy and a refused or failed link are shown, not only logged: one
// line over the bottom left of the free area, for a few seconds, with frames
// kept coming so that it goes on time. The opener's failure comes from its own
// thread, after the call has returned.
TEST_F(UiPanels, FailedCopiesAndLinksAreShownAlongTheBottomForAWhile) {
  ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the copy must fail: SDL's video is not started here";
  open_document();
  state().outline.show = true;  // the notice keeps to the free area
  const kd_test::ScratchFolder bin;
  {
    std::ofstream opener(bin.path() / "xdg-open");
    opener << "#!/bin/sh\nexit 4\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* shown;
  } cases[] = {
      {"Copy Link without a clipboard",
       [&] {
         move_to(400, 300);
         app_.world().resource_mut<u::Action<u::ShowCopyLinkContextMenu>>().set({"https://example.org/a"});
         app_.update();
         app_.update();
         const float* area = state().copy_link_menu.area;
         click_at((area[0] + area[2]) * 0.5f, (area[1] + area[3]) * 0.5f);
       },
       "Failed to copy to the clipboard: "},
      {"a link of another scheme", [] { (void)u::open_external_uri("file:///etc/passwd"); },
       "Not opening the link: only http, https and mailto links are opened"},
      {"an opener that fails",
       [&] {
         setenv("PATH", bin.path().c_str(), 1);
         EXPECT_TRUE(u::open_external_uri("https://example.org/b"));
         setenv("PATH", path.c_str(), 1);
       },
       "Failed to open the link: the opener exited with status 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      app_.update();
    } while (!state().notice && std::chrono::steady_clock::now() < give_up);
    ASSERT_TRUE(state().notice.has_value());
    EXPECT_EQ(state().notice->text.rfind(c.shown, 0), 0u) << state().notice->text;
    io_now();
    const ImGuiWindow* w = ImGui::FindWindowByName("##user_notice");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Active);
    const ui::FreeRect free = ui::free_rect(state());
    EXPECT_GT(free.min.x, 0.0f) << "the Outline panel takes the left";
    EXPECT_FLOAT_EQ(w->Pos.x, free.min.x + 8.0f);
    EXPECT_NEAR(w->Pos.y + w->Size.y, free.max.y - 8.0f, 1.0f);
    EXPECT_TRUE(app_.world().resource<window::UpdateModeManager>().short_wait);
    // Still there a frame later, and the pointer on it still reaches the page.
    move_to(w->Pos.x + w->Size.x * 0.5f, w->Pos.y + w->Size.y * 0.5f);
    ASSERT_TRUE(state().notice.has_value());
    EXPECT_FALSE(app_.world().resource<UiInputMask>().pointer);
    state().notice->until = std::chrono::steady_clock::now();
    app_.update();
    EXPECT_FALSE(state().notice.has_value());
    EXPECT_FALSE(ImGui::FindWindowByName("##user_notice")->Active);
  }
}

// Escape closes the copy-link menu first; the next Escape goes on down the
// order and closes the open panel.
TEST_F(UiPanels, EscapeClosesTheCopyLinkMenuThenThePanels) {
  open_document();
  state().show_about = true;
  move_to(400, 300);
  app_.world().resource_mut<u::Action<u::ShowCopyLinkContextMenu>>().set({"https://example.org/a"});
  frames(2);
  ASSERT_TRUE(state().copy_link_menu.open);
  press_escape();
  frames(2);
  EXPECT_FALSE(state().copy_link_menu.open);
  EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  EXPECT_TRUE(state().show_about) << "the first Escape belongs to the menu";
  press_escape();
  frames(1);
  EXPECT_FALSE(state().show_about);
}

// A single click in a number field starts typing with its text selected, so
// that typed digits replace the value instead of reaching the shortcuts; a
// drag still drags.
TEST_F(UiPanels, ASingleClickInANumberFieldStartsTypingWithTheTextSelected) {
  ui::ItemPlaces places;
  ui::record_item_places(&places);
  state().show_settings = true;
  frames(2);
  ASSERT_TRUE(places.rects.contains("General"));
  click(places.rects.at("General").GetCenter());
  frames(2);
  ASSERT_TRUE(places.rects.contains("Screen DPI"));
  const ImVec2 field = places.rects.at("Screen DPI").GetCenter();
  click(field);
  frames(1);
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  EXPECT_TRUE(g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) << "the click did not start typing";
  EXPECT_EQ(g.InputTextState.Stb.select_start, 0);
  EXPECT_EQ(g.InputTextState.Stb.select_end, g.InputTextState.CurLenW);
  EXPECT_GT(g.InputTextState.CurLenW, 0);
  EXPECT_EQ(mask().state, UiInputMask::State::Everything);

  // Leave the field, then drag across it: the value follows the pointer.
  press(SDL_SCANCODE_ESCAPE);
  frames(30);  // past the double-click time: a double click starts typing too
  const float dpi = app_settings().screen_dpi;
  ImGuiIO& io = io_now();
  io.MousePos = field;
  io.MouseDown[0] = true;
  app_.update();
  for (int i = 1; i <= 8; ++i) {
    io.MousePos = ImVec2(field.x + 10.0f * float(i), field.y);
    app_.update();
  }
  io.MouseDown[0] = false;
  frames(2);
  EXPECT_GT(app_settings().screen_dpi, dpi);
  EXPECT_FALSE(g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) << "a drag started typing";
  ui::record_item_places(nullptr);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app
