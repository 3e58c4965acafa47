// The toolbar's file menu clicked row by row on a headless context with a
// recent-files list in a scratch folder, and the shortened labels of its
// recent files.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "plugins/telvo_app/recent_files.hpp"
#include "plugins/telvo_app/ui/toolbar/file_menu.hpp"
#include "support/scratch_folder.hpp"
#include "ui/ui_shell_fixture.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

namespace fs = std::filesystem;
namespace u = kd_core::utils;

class FileMenu : public UiShell {
 protected:
  void SetUp() override {
    UiShell::SetUp();
    RecentFiles list = RecentFiles::setup(file_, 40, {});
    list.add("/docs/first.pdf");
    list.add("/docs/second.pdf");  // newest first
    list.update(40);
    app_.insert_resource(std::move(list));
    app_.init_resource<u::Action<u::PickDocument>>();
    app_.world().resource_mut<FrameStep>().seconds = 0.5f;
  }
  // The watcher goes before its folder does.
  void TearDown() override {
    app_.world().remove_resource<RecentFiles>();
    UiShell::TearDown();
  }
  RecentFiles& recent() { return app_.world().resource_mut<RecentFiles>(); }

  // A row of a menu whose submenu is open: resting on it first closes the submenu.
  void click_row(ImVec2 at) {
    pointer(at);
    frames(2);
    click(at);
    frames(1);
  }
  // Opens the menu from its button, closing any menu first.
  void open_menu_only() {
    click({640, 600});
    click({10.0f, state().toolbar_height * 0.5f});
    frames(2);
  }
  // Opens the menu and gives its rows; the pointer ends on "Recent", open.
  std::vector<ImVec2> open_menu() {
    open_menu_only();
    return menu_rows(0);
  }

  kd_test::ScratchFolder dir_;
  fs::path file_ = dir_ / "Kelvadon/Recent.txt";
};

TEST_F(FileMenu, EachRowMakesItsRequestAndClosesTheMenu) {
  const auto rows = open_menu();
  ASSERT_EQ(rows.size(), 5u) << "Open, Settings, About, Logs, Recent";
  struct Row {
    size_t index;
    std::function<bool()> made;
  } cases[] = {
      {0, [this] { return action<u::PickDocument>().take(); }},
      {1, [this] { return state().show_settings; }},
      {2, [this] { return state().show_about; }},
  };
  for (const Row& r : cases) {
    SCOPED_TRACE(r.index);
    open_menu_only();
    click_row(rows[r.index]);
    EXPECT_TRUE(r.made());
    EXPECT_EQ(g().OpenPopupStack.Size, 0) << "a choice closes the menu";
  }
  // Settings leaves an open panel open.
  open_menu_only();
  click_row(rows[1]);
  EXPECT_TRUE(state().show_settings);
}

TEST_F(FileMenu, RecentOpensAFileAndClearEmptiesTheFile) {
  auto rows = open_menu();
  ASSERT_EQ(rows.size(), 5u);
  ASSERT_EQ(g().OpenPopupStack.Size, 2) << "Recent opens under the pointer";
  auto sub = menu_rows(1);
  ASSERT_EQ(sub.size(), 3u) << "two files and Clear";
  click_row(sub[0]);
  const auto load = action<u::LoadDocument>().take();
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->path, fs::path("/docs/second.pdf"));
  EXPECT_EQ(recent().paths().size(), 2u) << "loading, not the menu, moves the entry";
  EXPECT_EQ(g().OpenPopupStack.Size, 0);

  rows = open_menu();
  ASSERT_EQ(g().OpenPopupStack.Size, 2);
  sub = menu_rows(1);
  ASSERT_EQ(sub.size(), 3u);
  click_row(sub[2]);
  EXPECT_TRUE(recent().paths().empty());
  EXPECT_EQ(kd_test::read_file(file_), "");
}

TEST(FileMenuLabels, NamesAndFoldersAreCutByCodePoints) {
  namespace tb = ui::toolbar;
  const std::string e = "\u00e9";  // two bytes
  std::string sixty, sixty_one, forty, forty_one, wide;
  for (int i = 0; i < 60; ++i) sixty += 'a';
  sixty_one = sixty + "b";
  for (int i = 0; i < 39; ++i) forty += 'd';
  forty = "/" + forty;
  forty_one = "/x" + forty.substr(1);
  for (int i = 0; i < 61; ++i) wide += e;
  struct Case {
    fs::path path;
    std::string name, folder;
  } cases[] = {
      {"/docs/" + sixty, sixty, "(/docs)"},
      {"/docs/" + sixty_one, sixty.substr(0, 59) + "\u2026", "(/docs)"},
      {forty + "/f.pdf", "f.pdf", "(" + forty + ")"},
      {forty_one + "/f.pdf", "f.pdf", "(\u2026" + forty_one.substr(2) + ")"},
      {"/docs/" + wide, wide.substr(0, 59 * 2) + "\u2026", "(/docs)"},
      {"/", "/", ""},
      {"bare.pdf", "bare.pdf", "()"},
      {"/bad\xff.pdf", "bad\ufffd.pdf", "(/)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const tb::RecentLabel l = tb::recent_label(c.path);
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.folder, c.folder);
  }
}

// The menu, its Recent submenu and a hover text over the page draw their
// background at full alpha, as the side panels do: nothing behind them shows
// through their text.
TEST_F(FileMenu, MenusHoverTextsAndPanelsAreOpaque) {
  state().show_settings = true;
  app_.world().resource_mut<BeforeUi>().body = [] { ImGui::SetTooltip("hover text"); };
  open_menu();
  frames(2);
  int popups = 0, panels = 0;
  for (const ImGuiWindow* w : g().Windows) {
    if (!w->WasActive || w->DrawList->VtxBuffer.Size == 0) continue;
    const bool popup = (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0;
    if (!popup && w->Name != std::string_view("##settings_panel")) continue;
    SCOPED_TRACE(w->Name);
    // The background is the first shape a window without a title bar draws.
    EXPECT_EQ(w->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT, 255u);
    (popup ? popups : panels) += 1;
  }
  EXPECT_GE(popups, 3);  // the menu, its submenu and the hover text
  EXPECT_EQ(panels, 1);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app
