// Copying the selection puts its text on the test display's clipboard, read
// back by another X client (xclip) while the program serves the selection.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "kd/app/channel.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/text_selection/text_selection_plugin.hpp"
#include "support/telvo_schedules.hpp"
#include "support/text_pieces.hpp"
#include "utils/actions.hpp"
#include "utils/follow_link.hpp"

using namespace kd_core::plugins::document;
namespace u = kd_core::utils;

namespace {

constexpr uint64_t kA = 5, kB = 6;

/// What another client reads from the clipboard; SDL answers its request only
/// while events are pumped, so the read runs beside a pumping loop.
std::string read_with_xclip() {
  // Xlib buffers the request that makes this program the owner; without a
  // flush xclip may ask before the server knows and read nothing.
  SDL_PumpEvents();
  auto reader = std::async(std::launch::async, [] {
    std::string out;
    FILE* p = popen("timeout 10 xclip -o -selection clipboard 2>/dev/null", "r");
    if (p == nullptr) return std::string("<xclip did not start>");
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  });
  while (reader.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) SDL_PumpEvents();
  return reader.get();
}

struct Rig {
  kd::app::App app;
  Rig() {
    kd_test::add_telvo_schedules(app);
    app.add_plugin(kd_core::plugins::telvo_app::text_selection::TextSelectionPlugin{});
    auto [tx, rx] = kd::app::channel<LoaderMessage>();
    app.world().insert_resource(Document("test.pdf", std::make_shared<kd_mupdf::CookieHolder>(), std::move(rx)));
    Document& d = doc();
    d.layers = {{kA, {"A", {}, true, false}}, {kB, {"B", {}, true, false}}};
    d.page_text.pages = {std::make_shared<const TextIndex>(page_text_index(
        0, join_page_spans(kd_test::pieces({kd_test::piece(0, "Hello World", 0, 0, kA),
                                            kd_test::piece(1, "hidden", 0, -12, kB)}))))};
  }
  Document& doc() { return *app.world().get_resource_untracked<Document>(); }
  void copy() {
    app.world().resource_mut<u::Action<u::CopySelectedText>>().set();
    app.update();
  }
};

class CopySelection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
};

TEST_F(CopySelection, TheSelectedTextReachesOtherClientsExactly) {
  Rig rig;
  Document& d = rig.doc();
  d.layers[kB].visible = false;
  struct Case {
    const char* name;
    uint64_t start, end;
    std::string want;
  } cases[] = {
      {"both lines, the second on a hidden layer", 0, 17, "Hello World"},
      {"one word", 6, 11, "World"},
      {"only hidden text: an empty text is copied", 11, 17, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(u::copy_to_clipboard("before"));
    text::select_range(d.page_text, d.selection, 0, c.start, c.end, LayerVisibility(d.layers));
    ASSERT_TRUE(d.selection.has_value());
    rig.copy();
    EXPECT_EQ(read_with_xclip(), c.want);
  }
}

TEST_F(CopySelection, WithoutASelectionTheClipboardStaysAsItWas) {
  Rig rig;
  ASSERT_TRUE(u::copy_to_clipboard("kept"));
  rig.copy();
  EXPECT_FALSE(rig.app.world().resource<u::Action<u::CopySelectedText>>().is_pending());
  EXPECT_EQ(read_with_xclip(), "kept");
}

}  // namespace
