// The UI drawn offscreen over a cleared target, checked from pixels; input
// capture and font loading from memory.
#include <fstream>
#include <iterator>

#include "kd/ui/ui_context.hpp"
#include "ui_test_support.hpp"

namespace kd::ui::testing {
namespace {

class UiRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto adapter = gpu::Instance::create().request_adapter({});
    ASSERT_TRUE(adapter.ok());
    auto device = adapter->request_device({"UiTestDevice"});
    ASSERT_TRUE(device.ok());
    device_ = *device;
  }

  std::vector<std::byte> draw_frame(UiContext& ui, UiRenderer& renderer, uint32_t w, uint32_t h, gpu::TextureFormat f,
                                    const gpu::Color& clear) {
    auto target = gpu::OffscreenTarget::create(device_, w, h, f);
    EXPECT_TRUE(target.ok());
    gpu::CommandEncoder enc = device_.create_command_encoder("UiFrame");
    // The document view's pass first, then the UI over it.
    enc.begin_render_pass({"DocumentView", {gpu::RenderPassColorAttachment{target->view(), {}, gpu::LoadOp::clear, clear}}, {}})
        .end();
    ui.make_current();
    auto drawn = renderer.render(ImGui::GetDrawData(), enc, target->view());
    EXPECT_TRUE(drawn.ok()) << (drawn.ok() ? "" : drawn.error().message);
    auto cb = enc.finish();
    EXPECT_TRUE(cb.ok()) << (cb.ok() ? "" : cb.error().message);
    EXPECT_TRUE(device_.queue().submit({*cb}).ok());
    auto px = target->read(device_);
    EXPECT_TRUE(px.ok());
    return px.ok() ? *px : std::vector<std::byte>{};
  }

  gpu::Device device_;
};

TEST_F(UiRendererTest, WindowIsDrawnOverTheClearedViewInEveryTargetFormat) {
  const uint32_t w = 320, h = 200;
  const ProbeWindow probe;
  const Rgb clear{51, 153, 51};
  for (gpu::TextureFormat format : {gpu::TextureFormat::rgba8unorm, gpu::TextureFormat::bgra8unorm}) {
    UiContext ui(nullptr);
    ui.set_display_size(float(w), float(h));
    ui.make_current();
    auto renderer = UiRenderer::create(device_, format);
    ASSERT_TRUE(renderer.ok()) << renderer.error().message;
    // Two frames: the first lays the window out, the second draws it settled.
    for (int frame = 0; frame < 2; ++frame) {
      ui.new_frame();
      submit_probe_window(probe);
      ui.render();
    }
    auto px = draw_frame(ui, *renderer, w, h, format, {0.2, 0.6, 0.2, 1.0});
    ASSERT_EQ(px.size(), size_t(w) * h * 4);
    check_probe_frame(px, w, h, probe, clear, format == gpu::TextureFormat::bgra8unorm);
  }
}

TEST_F(UiRendererTest, SrgbTargetKeepsTheUiColours) {
  const uint32_t w = 320, h = 200;
  const ProbeWindow probe;
  UiContext ui(nullptr);
  ui.set_display_size(float(w), float(h));
  ui.make_current();
  auto renderer = UiRenderer::create(device_, gpu::TextureFormat::rgba8unorm_srgb);
  ASSERT_TRUE(renderer.ok()) << renderer.error().message;
  for (int frame = 0; frame < 2; ++frame) {
    ui.new_frame();
    submit_probe_window(probe);
    ui.render();
  }
  // A clear value is linear; 0.2 linear is sRGB 124.
  auto px = draw_frame(ui, *renderer, w, h, gpu::TextureFormat::rgba8unorm_srgb, {0.2, 0.2, 0.2, 1.0});
  ASSERT_FALSE(px.empty());
  expect_near(pixel(px, w, 2, 2, false), {124, 124, 124}, 1, "corner");
  // An opaque UI colour comes out as the same sRGB bytes: the title bar's
  // opaque colour over anything.
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_TitleBgActive];
  const ImVec4 bg2 = ImGui::GetStyle().Colors[ImGuiCol_TitleBg];
  const Rgb bar = pixel(px, w, uint32_t(probe.x + probe.w - 8), uint32_t(probe.y + 5), false);
  const Rgb a{int(std::lround(bg.x * 255)), int(std::lround(bg.y * 255)), int(std::lround(bg.z * 255))};
  const Rgb b{int(std::lround(bg2.x * 255)), int(std::lround(bg2.y * 255)), int(std::lround(bg2.z * 255))};
  const bool matches = (std::abs(bar.r - a.r) <= 2 && std::abs(bar.g - a.g) <= 2 && std::abs(bar.b - a.b) <= 2) ||
                       (std::abs(bar.r - b.r) <= 2 && std::abs(bar.g - b.g) <= 2 && std::abs(bar.b - b.b) <= 2);
  EXPECT_TRUE(matches) << bar.r << "," << bar.g << "," << bar.b;
}

TEST_F(UiRendererTest, PointerOverAWindowIsTakenByTheUi) {
  UiContext ui(nullptr);
  ui.set_display_size(320, 200);
  ui.make_current();
  const ProbeWindow probe;
  struct Case {
    float x, y;
    bool taken;
  };
  for (const Case& c : {Case{probe.x + 20, probe.y + 40, true}, Case{5, 5, false}, Case{300, 190, false}}) {
    for (int frame = 0; frame < 3; ++frame) {
      ImGui::GetIO().MousePos = ImVec2(c.x, c.y);
      ui.new_frame();
      submit_probe_window(probe);
      ui.render();
    }
    EXPECT_EQ(ui.wants_pointer(), c.taken) << c.x << "," << c.y;
    EXPECT_FALSE(ui.wants_keyboard());
  }
}

TEST_F(UiRendererTest, FontsLoadFromMemoryAndBadDataIsRefused) {
  UiContext ui(nullptr);
  ui.set_display_size(320, 200);
  std::ifstream file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", std::ios::binary);
  ASSERT_TRUE(file) << "fonts-noto-core is a listed package";
  std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> ttf(raw.size());
  std::memcpy(ttf.data(), raw.data(), raw.size());
  ImFont* font = ui.add_font_from_memory(ttf, 18.0f, "NotoSans");
  ASSERT_NE(font, nullptr);
  std::vector<std::byte> junk(1000, std::byte{7});
  EXPECT_EQ(ui.add_font_from_memory(junk, 18.0f, "Junk"), nullptr);
  ui.make_current();
  auto renderer = UiRenderer::create(device_, gpu::TextureFormat::rgba8unorm);
  ASSERT_TRUE(renderer.ok()) << renderer.error().message;
  EXPECT_TRUE(font->IsLoaded());
  EXPECT_NE(font->FindGlyphNoFallback(L'K'), nullptr);
  EXPECT_NEAR(font->FontSize, 18.0f, 0.01f);
}

}  // namespace
}  // namespace kd::ui::testing
