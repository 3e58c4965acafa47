// The UI drawn offscreen over a cleared target, checked from pixels; input
// capture and font loading from memory.
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include "kd/ui/ui_context.hpp"
#include "ui_test_support.hpp"

namespace kd::ui::testing {
namespace {

// Draws ImGui frames with UiRenderer into offscreen targets and judges the result from the pixels
// read back, so no display or window is needed. Each test builds a UiContext without a window,
// hands the renderer its font atlas, runs frames up to ui.render(), then records a clear pass and
// the UI pass into one encoder, submits it and reads the target. ImGui's current context is
// global, so the context whose draw data is wanted must be current when it is fetched. Other tests
// check pointer capture, font loading and the swapping of atlases through the context itself.
class UiRendererTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use device_ without
  // checking it again.
  void SetUp() override {
    auto adapter = gpu::Instance::create().request_adapter({});
    ASSERT_TRUE(adapter.ok());
    auto device = adapter->request_device({"UiTestDevice"});
    ASSERT_TRUE(device.ok());
    device_ = *device;
  }

  // Makes `ui` current at `w` x `h` and a renderer for `format` that has its font atlas.
  std::optional<UiRenderer> renderer_for(UiContext& ui, uint32_t w, uint32_t h, gpu::TextureFormat format) {
    ui.set_display_size(float(w), float(h));
    ui.make_current();
    auto renderer = UiRenderer::create(device_, format);
    EXPECT_TRUE(renderer.ok()) << (renderer.ok() ? "" : renderer.error().message);
    // ASSERT_* needs a function returning void, so the failure is recorded with EXPECT and passed
    // on as nullopt, which callers must assert on before they dereference.
    if (!renderer.ok()) return std::nullopt;
    give_font_atlas(ui, *renderer);
    return std::move(*renderer);
  }

  // Draws whatever ui.render() last produced, so callers finish their frames first. The clear pass
  // and the UI share one encoder, and the read comes after the submit. A failed read returns an
  // empty vector, which is why callers check the size before indexing pixels.
  std::vector<std::byte> draw_frame(UiContext& ui, UiRenderer& renderer, uint32_t w, uint32_t h, gpu::TextureFormat f,
                                    const gpu::Color& clear) {
    auto target = gpu::OffscreenTarget::create(device_, w, h, f);
    EXPECT_TRUE(target.ok());
    gpu::CommandEncoder enc = device_.create_command_encoder("UiFrame");
    // The document view's pass first, then the UI over it.
    enc.begin_render_pass({"DocumentView", {gpu::RenderPassColorAttachment{target->view(), {}, gpu::LoadOp::clear, clear}}, {}})
        .end();
    // GetDrawData() reads the global current context; without this, a test holding several
    // contexts could draw another one's frame.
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
  // The clear value 0.2, 0.6, 0.2 in bytes: 0.2 * 255 = 51 and 0.6 * 255 = 153. These formats are
  // not sRGB, so no curve is applied.
  const Rgb clear{51, 153, 51};
  for (gpu::TextureFormat format : {gpu::TextureFormat::rgba8unorm, gpu::TextureFormat::bgra8unorm}) {
    UiContext ui(nullptr);
    auto renderer = renderer_for(ui, w, h, format);
    ASSERT_TRUE(renderer);
    // Two frames: the first lays the window out, the second draws it settled.
    for (int frame = 0; frame < 2; ++frame) {
      ui.new_frame();
      submit_probe_window(probe);
      ui.render();
    }
    auto px = draw_frame(ui, *renderer, w, h, format, {0.2, 0.6, 0.2, 1.0});
    ASSERT_EQ(px.size(), size_t(w) * h * 4);
    // The last argument says that bytes are stored blue first, so the same expected colours serve
    // both formats.
    check_probe_frame(px, w, h, probe, clear, format == gpu::TextureFormat::bgra8unorm);
  }
}

TEST_F(UiRendererTest, SrgbTargetKeepsTheUiColours) {
  const uint32_t w = 320, h = 200;
  const ProbeWindow probe;
  UiContext ui(nullptr);
  auto renderer = renderer_for(ui, w, h, gpu::TextureFormat::rgba8unorm_srgb);
  ASSERT_TRUE(renderer);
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
  // Whether the title bar is drawn as active or inactive depends on window focus, so either style
  // colour is accepted below.
  const ImVec4 bg2 = ImGui::GetStyle().Colors[ImGuiCol_TitleBg];
  // Samples inside the title bar, 8 pixels in from the right edge and 5 below the top, clear of
  // the title's left-hand end.
  const Rgb bar = pixel(px, w, uint32_t(probe.x + probe.w - 8), uint32_t(probe.y + 5), false);
  const Rgb a{int(std::lround(bg.x * 255)), int(std::lround(bg.y * 255)), int(std::lround(bg.z * 255))};
  const Rgb b{int(std::lround(bg2.x * 255)), int(std::lround(bg2.y * 255)), int(std::lround(bg2.z * 255))};
  // Two steps of tolerance per channel absorb rounding in the trip from sRGB to linear and back. A
  // missing conversion would shift mid-range values far more: linear 0.2 is stored as 124, not 51.
  const bool matches = (std::abs(bar.r - a.r) <= 2 && std::abs(bar.g - a.g) <= 2 && std::abs(bar.b - a.b) <= 2) ||
                       (std::abs(bar.r - b.r) <= 2 && std::abs(bar.g - b.g) <= 2 && std::abs(bar.b - b.b) <= 2);
  EXPECT_TRUE(matches) << bar.r << "," << bar.g << "," << bar.b;
}

// Two UIs drawn into two targets and submitted together: each target shows
// its own window, not the geometry or transform of the draw recorded after it.
TEST_F(UiRendererTest, TwoDrawsInOneSubmissionEachKeepTheirOwnFrame) {
  struct Side {
    uint32_t w, h;
    ProbeWindow probe;
    Rgb clear;
    gpu::Color clear_value;
  };
  // Target size, window place and clear colour all differ between the sides, so a buffer or
  // transform overwritten by the second draw shows up in the first target.
  const Side sides[2] = {{320, 200, ProbeWindow{40, 30, 160, 100}, {51, 153, 51}, {0.2, 0.6, 0.2, 1.0}},
                         {256, 240, ProbeWindow{80, 110, 150, 110}, {153, 51, 51}, {0.6, 0.2, 0.2, 1.0}}};
  auto renderer = UiRenderer::create(device_, gpu::TextureFormat::rgba8unorm);
  ASSERT_TRUE(renderer.ok()) << renderer.error().message;
  // Held by pointer so that each context stays at its address while the vector grows.
  std::vector<std::unique_ptr<UiContext>> uis;
  std::vector<gpu::OffscreenTarget> targets;
  // One encoder takes both draws and is submitted once, after the loop. Neither draw has run on
  // the GPU when the second is recorded, so the renderer must not reuse the first one's data.
  gpu::CommandEncoder enc = device_.create_command_encoder("TwoUiFrames");
  for (const Side& side : sides) {
    uis.push_back(std::make_unique<UiContext>(nullptr));
    UiContext& ui = *uis.back();
    ui.set_display_size(float(side.w), float(side.h));
    // Both use the default font, so one atlas serves both; each context
    // still needs the atlas built and named.
    if (uis.size() == 1)
      give_font_atlas(ui, *renderer);
    else
      ASSERT_TRUE(ui.font_atlas().has_value());
    for (int frame = 0; frame < 2; ++frame) {
      ui.new_frame();
      submit_probe_window(side.probe);
      ui.render();
    }
    auto target = gpu::OffscreenTarget::create(device_, side.w, side.h, gpu::TextureFormat::rgba8unorm);
    ASSERT_TRUE(target.ok());
    enc.begin_render_pass(
           {"DocumentView", {gpu::RenderPassColorAttachment{target->view(), {}, gpu::LoadOp::clear, side.clear_value}}, {}})
        .end();
    auto drawn = renderer->render(ImGui::GetDrawData(), enc, target->view());
    ASSERT_TRUE(drawn.ok()) << drawn.error().message;
    targets.push_back(*target);
  }
  auto cb = enc.finish();
  ASSERT_TRUE(cb.ok()) << cb.error().message;
  ASSERT_TRUE(device_.queue().submit({*cb}).ok());
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first draw" : "second draw");
    uis[i]->make_current();
    auto px = targets[i].read(device_);
    ASSERT_TRUE(px.ok());
    ASSERT_EQ(px->size(), size_t(sides[i].w) * sides[i].h * 4);
    check_probe_frame(*px, sides[i].w, sides[i].h, sides[i].probe, sides[i].clear, false);
  }
}

// A draw list past 65536 vertices with 16-bit indices is split by vertex
// offsets, which the renderer declares it honours; every cell is drawn.
TEST_F(UiRendererTest, ListsPastSixtyFourThousandVerticesAreDrawnWhole) {
  // Each rectangle takes 4 vertices, and 160 * 160 * 4 = 102400 is more than a 16-bit index can
  // reach. The target is 480 pixels square.
  constexpr uint32_t kCell = 3, kCells = 160, kSize = kCell * kCells;  // 25600 rectangles, 102400 vertices
  UiContext ui(nullptr);
  ui.set_display_size(float(kSize), float(kSize));
  ui.make_current();
  EXPECT_STREQ(ImGui::GetIO().BackendRendererName, "kd_ui_gpu");
  // ImGui splits a long list by vertex offset only if the backend sets this flag.
  EXPECT_NE(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset, 0);
  auto renderer = UiRenderer::create(device_, gpu::TextureFormat::rgba8unorm);
  ASSERT_TRUE(renderer.ok()) << renderer.error().message;
  give_font_atlas(ui, *renderer);
  // No two cells share a colour: 37 and 59 are odd, so red differs for every column and green for
  // every row below 256. Cell (10, 3) gets 370 % 256 = 114, 177 and 143. A cell drawn from the
  // wrong vertices therefore can't pass by chance.
  auto colour = [](uint32_t i, uint32_t j) { return Rgb{int(i * 37 % 256), int(j * 59 % 256), int((i + j) * 11 % 256)}; };
  ui.new_frame();
  ImDrawList* list = ImGui::GetForegroundDrawList();
  for (uint32_t j = 0; j < kCells; ++j)
    for (uint32_t i = 0; i < kCells; ++i) {
      const Rgb c = colour(i, j);
      list->AddRectFilled(ImVec2(float(i * kCell), float(j * kCell)), ImVec2(float((i + 1) * kCell), float((j + 1) * kCell)),
                          IM_COL32(c.r, c.g, c.b, 255));
    }
  ImDrawData* dd = ui.render();
  ASSERT_GT(dd->TotalVtxCount, 65536);
  bool offset_used = false;
  for (int n = 0; n < dd->CmdListsCount; ++n)
    for (const ImDrawCmd& cmd : dd->CmdLists[n]->CmdBuffer) offset_used |= cmd.VtxOffset != 0;
  // Proves that the split happened; otherwise a renderer that ignores VtxOffset could pass the
  // pixel check.
  EXPECT_TRUE(offset_used);

  auto px = draw_frame(ui, *renderer, kSize, kSize, gpu::TextureFormat::rgba8unorm, {0, 0, 0, 1});
  ASSERT_EQ(px.size(), size_t(kSize) * kSize * 4);
  // Counted rather than expected cell by cell, so a broken draw gives one message instead of up to
  // 25600.
  int wrong = 0;
  for (uint32_t j = 0; j < kCells; ++j)
    for (uint32_t i = 0; i < kCells; ++i) {
      const Rgb want = colour(i, j);
      // The middle pixel of the 3 x 3 cell, away from its edges: column 159 is read at x = 478.
      const Rgb got = pixel(px, kSize, i * kCell + 1, j * kCell + 1, false);
      if (got.r != want.r || got.g != want.g || got.b != want.b) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "cells of " << kCells * kCells << " drawn in the wrong colour";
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
    // ImGui works out hovering in NewFrame from windows submitted earlier, so one frame is not
    // enough for a window or pointer position that has just appeared.
    for (int frame = 0; frame < 3; ++frame) {
      ImGui::GetIO().MousePos = ImVec2(c.x, c.y);
      ui.new_frame();
      submit_probe_window(probe);
      ui.render();
    }
    EXPECT_EQ(ui.wants_pointer(), c.taken) << c.x << "," << c.y;
    // Hovering alone must not claim the keyboard, even where the pointer is taken.
    EXPECT_FALSE(ui.wants_keyboard());
  }
}

TEST_F(UiRendererTest, FontsLoadFromMemoryAndBadDataIsRefused) {
  UiContext ui(nullptr);
  ui.set_display_size(320, 200);
  std::ifstream file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", std::ios::binary);
  ASSERT_TRUE(file) << "fonts-noto-core is a listed package";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> ttf(raw.size());
  std::memcpy(ttf.data(), raw.data(), raw.size());
  ImFont* font = ui.add_font_from_memory(ttf, 18.0f, "NotoSans");
  ASSERT_NE(font, nullptr);
  std::vector<std::byte> junk(1000, std::byte{7});
  // The refusal comes between adding the good font and building the atlas, so the checks below
  // also show that bad data leaves the earlier font usable.
  EXPECT_EQ(ui.add_font_from_memory(junk, 18.0f, "Junk"), nullptr);
  auto renderer = UiRenderer::create(device_, gpu::TextureFormat::rgba8unorm);
  ASSERT_TRUE(renderer.ok()) << renderer.error().message;
  give_font_atlas(ui, *renderer);
  EXPECT_TRUE(font->IsLoaded());
  // FindGlyph would return the fallback glyph for a missing letter; this variant returns null, so
  // it proves that the K came from the font.
  EXPECT_NE(font->FindGlyphNoFallback(L'K'), nullptr);
  EXPECT_NEAR(font->FontSize, 18.0f, 0.01f);
}


// An atlas swapped in between frames is handed on and drawn with; one offered
// while a frame is open is refused and the old one kept. The context drops its
// copy of the pixels once they are handed on.
TEST_F(UiRendererTest, FontAtlasReplacedBetweenFramesIsDrawnWithAndRefusedInsideAFrame) {
  const uint32_t w = 320, h = 200;
  const ProbeWindow probe;
  const Rgb clear{0, 0, 0};
  UiContext ui(nullptr);
  auto renderer = renderer_for(ui, w, h, gpu::TextureFormat::rgba8unorm);
  ASSERT_TRUE(renderer);
  // renderer_for has already handed the first atlas on, so the context's copy of the pixels must
  // be gone.
  EXPECT_EQ(ImGui::GetIO().Fonts->TexPixelsAlpha8, nullptr);
  EXPECT_FALSE(ui.font_atlas_stale());
  const ImFontAtlas* first = ImGui::GetIO().Fonts;

  auto larger = [] {
    FontAtlasPtr atlas = make_font_atlas();
    ImFontConfig config;
    config.SizePixels = 26.0f;
    atlas->AddFontDefault(&config);
    EXPECT_TRUE(atlas->Build());
    return atlas;
  };
  // Opens the frame in which the replacement has to be refused. The frame is then finished
  // normally, to show that the refusal leaves it usable.
  ui.new_frame();
  EXPECT_FALSE(ui.replace_font_atlas(larger()));
  submit_probe_window(probe);
  ui.render();
  EXPECT_EQ(ImGui::GetIO().Fonts, first);

  // The same call succeeds once render() has closed the frame.
  ASSERT_TRUE(ui.replace_font_atlas(larger()));
  EXPECT_TRUE(ui.font_atlas_stale());
  auto image = ui.font_atlas();
  ASSERT_TRUE(image.has_value());
  // One byte of coverage per pixel, with no padding between rows.
  EXPECT_EQ(image->alpha.size(), size_t(image->width) * image->height);
  EXPECT_EQ(ImGui::GetIO().Fonts->TexPixelsAlpha8, nullptr);
  // The renderer needs the new image before the next draw, since the glyph coordinates of the
  // coming frames refer to the new atlas.
  ASSERT_TRUE(renderer->set_font_atlas(*image).ok());
  for (int frame = 0; frame < 2; ++frame) {
    ui.new_frame();
    EXPECT_NEAR(ImGui::GetFont()->FontSize, 26.0f, 0.01f);
    submit_probe_window(probe);
    ui.render();
  }
  EXPECT_FALSE(ui.font_atlas_stale());
  auto px = draw_frame(ui, *renderer, w, h, gpu::TextureFormat::rgba8unorm, {0, 0, 0, 1});
  ASSERT_EQ(px.size(), size_t(w) * h * 4);
  check_probe_frame(px, w, h, probe, clear, false);
}

// The font atlas is one channel of coverage; a registered texture keeps its colours.
TEST_F(UiRendererTest, RegisteredTexturesKeepTheirColoursBesideTheCoverageAtlas) {
  const uint32_t w = 64, h = 64;
  UiContext ui(nullptr);
  auto renderer = renderer_for(ui, w, h, gpu::TextureFormat::rgba8unorm);
  ASSERT_TRUE(renderer);
  auto tex = device_.create_texture({"Swatch", {2, 2, 1}, 1, 1, gpu::TextureDimension::d2, gpu::TextureFormat::rgba8unorm,
                                     gpu::TextureUsage::TEXTURE_BINDING | gpu::TextureUsage::COPY_DST, {}});
  ASSERT_TRUE(tex.ok());
  // All four texels are equal, so filtering can't change the result, and the three unequal
  // channels expose a swap or a texture read as coverage.
  const uint8_t texels[16] = {200, 30, 60, 255, 200, 30, 60, 255, 200, 30, 60, 255, 200, 30, 60, 255};
  ASSERT_TRUE(device_.queue().write_texture({*tex, 0, {}, gpu::TextureAspect::all}, std::as_bytes(std::span(texels)), {},
                                            {2, 2, 1}).ok());
  auto view = tex->create_view();
  ASSERT_TRUE(view.ok());
  gpu::SamplerDescriptor sd;
  sd.label = "SwatchSampler";
  auto sampler = device_.create_sampler(sd);
  ASSERT_TRUE(sampler.ok());
  auto id = renderer->register_texture(*view, *sampler);
  ASSERT_TRUE(id.ok());
  ui.new_frame();
  // The image covers 8 to 40 on both axes, so (24, 24) is its centre, and the text starting at x =
  // 44 doesn't touch it. Drawing text after the image also makes the renderer go back from the
  // registered texture to the atlas.
  ImGui::GetForegroundDrawList()->AddImage(*id, ImVec2(8, 8), ImVec2(40, 40));
  ImGui::GetForegroundDrawList()->AddText(ImVec2(44, 8), IM_COL32(255, 255, 0, 255), "K");
  ui.render();
  auto px = draw_frame(ui, *renderer, w, h, gpu::TextureFormat::rgba8unorm, {0, 0, 0, 1});
  ASSERT_EQ(px.size(), size_t(w) * h * 4);
  expect_near(pixel(px, w, 24, 24, false), {200, 30, 60}, 1, "image");
  // The letter is drawn in its own colour: no texel of it turns blue or stays grey.
  int yellow = 0;
  for (uint32_t y = 8; y < 30; ++y)
    for (uint32_t x = 44; x < 60; ++x) {
      const Rgb c = pixel(px, w, x, y, false);
      // Over a black clear, yellow text has no blue at any coverage, so blue here would mean that
      // the atlas was sampled as colour or the tint was lost.
      EXPECT_LE(c.b, 1) << x << "," << y;
      yellow += c.r > 200 && c.g > 200;
    }
  // Without this an empty region would pass, because black also has no blue.
  EXPECT_GT(yellow, 4);
}

}  // namespace
}  // namespace kd::ui::testing
