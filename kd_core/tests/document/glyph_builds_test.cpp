// Building a batch's glyphs on the pool's workers: every glyph the batch's
// texts use comes out as it does when built alone, its texels once the batch
// asks for them, and a cancelled load builds none.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/glyph_builds.hpp"
#include "plugins/document/assets/glyph_cache.hpp"

using namespace kd_core::plugins::document;

namespace {

class GlyphBuilds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{6, 2}); }
  static void TearDownTestSuite() { kd::app::shutdown_task_pools(); }
};

/// Base-14 fonts, dropped at the end.
struct Fonts {
  std::vector<fz_font*> fonts;
  fz_font* add(const char* name) {
    fz_context* ctx = kd_mupdf::thread_context();
    int size = 0;
    const unsigned char* data = fz_lookup_base14_font(ctx, name, &size);
    fz_font* f = data ? fz_new_font_from_memory(ctx, name, data, size, 0, 0) : nullptr;
    if (f) fonts.push_back(f);
    return f;
  }
  ~Fonts() {
    for (fz_font* f : fonts) fz_drop_font(kd_mupdf::thread_context(), f);
  }
};

/// A text of `chars` in `font`, one glyph after another.
TextRef text_of(fz_font* font, const std::string& chars) {
  fz_context* ctx = kd_mupdf::thread_context();
  TextRef text = TextRef::adopt(fz_new_text(ctx));
  float x = 10;
  for (char c : chars) {
    const int gid = fz_encode_character(ctx, font, c);
    fz_show_glyph(ctx, text.get(), font, fz_matrix{12, 0, 0, 12, x, 20}, gid, c, 0, 0, FZ_BIDI_LTR, FZ_LANG_UNSET);
    x += 7;
  }
  return text;
}

struct Use {
  fz_font* font;
  std::string chars;
};

/// A batch that fills, strokes and clips with texts.
struct TextBatch {
  Fonts fonts;
  DeviceBatch batch;
  std::vector<Use> uses;
  TextBatch() {
    fz_font* sans = fonts.add("Helvetica");
    fz_font* mono = fonts.add("Courier");
    fz_font* serif = fonts.add("Times-Roman");
    uses = {{sans, "The quick brown fox jumps over the lazy dog 0123456789"},
            {mono, "Sphinx of black quartz"},
            {serif, "judge my vow"},
            {sans, "quick again"}};
    auto item = [&](ItemKind kind, const Use& u) {
      DeviceItem& it = batch.items.emplace_back();
      it.kind = kind;
      it.text = text_of(u.font, u.chars);
    };
    item(ItemKind::FillText, uses[0]);
    item(ItemKind::StrokeText, uses[1]);
    ClipRecord clip;
    clip.kind = ClipRecord::Kind::Text;
    clip.text = text_of(uses[2].font, uses[2].chars);
    batch.clips.push_back(std::move(clip));
    item(ItemKind::FillText, uses[3]);
  }
  /// Every (font, glyph) the batch draws, each once.
  std::vector<std::pair<fz_font*, uint32_t>> glyphs() const {
    std::vector<std::pair<fz_font*, uint32_t>> out;
    for (const Use& u : uses)
      for (char c : u.chars) {
        const std::pair<fz_font*, uint32_t> g{u.font, uint32_t(fz_encode_character(kd_mupdf::thread_context(), u.font, c))};
        if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
      }
    return out;
  }
};

}  // namespace

TEST_F(GlyphBuilds, EveryGlyphOfABatchIsBuiltAsItIsAlone) {
  TextBatch b;
  ASSERT_EQ(b.fonts.fonts.size(), 3u);
  const auto glyphs = b.glyphs();
  auto shared = std::make_shared<GlyphCache>(32);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  EXPECT_EQ(build_batch_glyphs(b.batch, *shared, shared, cookie, -1024), glyphs.size());
  // Every entry is in for the walk; the texels follow.
  EXPECT_EQ(shared->size(), glyphs.size());
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const auto& [font, glyph] : glyphs) keys.emplace_back(reinterpret_cast<uint64_t>(font), glyph);
  finish_glyph_fields(*shared, keys, *cookie, -1024);
  EXPECT_FALSE(shared->queued_priority());

  // The same glyphs one by one on this thread, in a cache of their own.
  GlyphCache alone(32);
  size_t images = 0;
  for (const auto& [font, glyph] : glyphs) {
    alone.get_or_create(font, glyph, GlyphMetrics{});
    auto built = shared->get(font, glyph);
    auto single = alone.get(font, glyph);
    ASSERT_TRUE(built && single) << "glyph " << glyph;
    ASSERT_EQ((*built)->image.has_value(), (*single)->image.has_value()) << "glyph " << glyph;
    if (!(*built)->image) continue;  // the space
    const GlyphImage& a = *(*built)->image;
    const GlyphImage& s = *(*single)->image;
    EXPECT_EQ(a.width, s.width);
    EXPECT_EQ(a.height, s.height);
    EXPECT_EQ(a.bounds, s.bounds);
    EXPECT_TRUE(*a.pixels == *s.pixels) << "glyph " << glyph << " has other texels";
    images += 1;
  }
  EXPECT_GT(images, glyphs.size() / 2);

  // Asked again, the batch finds everything built.
  EXPECT_EQ(build_batch_glyphs(b.batch, *shared, shared, cookie, -1024), 0u);
}

TEST_F(GlyphBuilds, ACancelledLoadBuildsNoneOfItsGlyphs) {
  TextBatch b;
  auto shared = std::make_shared<GlyphCache>(32);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  cookie->abort();
  build_batch_glyphs(b.batch, *shared, shared, cookie, -1024);
  kd::app::shutdown_task_pools();  // whatever helpers were asked for have run
  EXPECT_EQ(shared->size(), 0u);
  kd::app::init_task_pools(kd::app::TaskPoolSizes{6, 2});
}
