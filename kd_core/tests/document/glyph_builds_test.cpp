// Building a batch's glyphs on the pool's workers: every glyph the batch's
// texts use comes out as it does when built alone, its texels once the batch
// asks for them, and a cancelled load builds none. Glyphs the loader meets as
// it reads a page are built by idle workers alone, once, even when batches
// need them at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kd/app/global_task_pools.hpp"
#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/glyph_builds.hpp"
#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/common/load_timeline.hpp"
#include "support/wait_until.hpp"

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

/// Every glyph of `glyphs` in `cache` has the image it has when built alone,
/// one by one on this thread in a cache of its own.
void expect_as_built_alone(const GlyphCache& cache, const std::vector<std::pair<fz_font*, uint32_t>>& glyphs) {
  GlyphCache alone(32);
  size_t images = 0;
  for (const auto& [font, glyph] : glyphs) {
    alone.get_or_create(font, glyph, GlyphMetrics{});
    auto built = cache.get(font, glyph);
    auto single = alone.get(font, glyph);
    ASSERT_TRUE(built && single) << "glyph " << glyph;
    ASSERT_EQ((*built)->image.has_value(), (*single)->image.has_value()) << "glyph " << glyph;
    if (!(*built)->image) continue;  // the space
    const GlyphImage& a = *(*built)->image;
    const GlyphImage& s = *(*single)->image;
    EXPECT_EQ(a.width, s.width);
    EXPECT_EQ(a.height, s.height);
    EXPECT_EQ(a.bounds, s.bounds);
    ASSERT_TRUE(a.pixels) << "glyph " << glyph << " has no texels";
    EXPECT_TRUE(*a.pixels == *s.pixels) << "glyph " << glyph << " has other texels";
    images += 1;
  }
  EXPECT_GT(images, glyphs.size() / 2);
}

/// What a batch's walk does with the glyphs it draws: takes each in turn,
/// waiting for it while another thread builds it, or building it itself.
void walk_glyphs(GlyphCache& cache, const std::vector<std::pair<fz_font*, uint32_t>>& glyphs) {
  for (const auto& [font, glyph] : glyphs) cache.wait_or_build(font, glyph);
}

/// True once nothing is queued and no helper is left.
bool settled(const GlyphCache& cache) {
  return !cache.queued_priority() && cache.queue_helpers.load() == 0;
}

}  // namespace

TEST_F(GlyphBuilds, EveryGlyphOfABatchIsBuiltAsItIsAlone) {
  TextBatch b;
  ASSERT_EQ(b.fonts.fonts.size(), 3u);
  const auto glyphs = b.glyphs();
  auto shared = std::make_shared<GlyphCache>(32);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  EXPECT_EQ(queue_batch_glyphs(b.batch, *shared, shared, cookie, -1024), glyphs.size());
  // Every entry is in once the walk has met it; the texels follow.
  walk_glyphs(*shared, glyphs);
  EXPECT_EQ(shared->size(), glyphs.size());
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const auto& [font, glyph] : glyphs) keys.emplace_back(reinterpret_cast<uint64_t>(font), glyph);
  finish_glyph_fields(*shared, keys, *cookie, -1024);
  EXPECT_FALSE(shared->queued_priority());

  expect_as_built_alone(*shared, glyphs);

  // Asked again, the batch finds everything built.
  EXPECT_EQ(queue_batch_glyphs(b.batch, *shared, shared, cookie, -1024), 0u);
}

TEST_F(GlyphBuilds, ACancelledLoadBuildsNoneOfItsGlyphs) {
  TextBatch b;
  auto shared = std::make_shared<GlyphCache>(32);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  cookie->abort();
  queue_batch_glyphs(b.batch, *shared, shared, cookie, -1024);
  kd::app::shutdown_task_pools();  // whatever helpers were asked for have run
  EXPECT_EQ(shared->size(), 0u);
  kd::app::init_task_pools(kd::app::TaskPoolSizes{6, 2});
}

TEST_F(GlyphBuilds, GlyphsTheLoaderMeetsAreBuiltByIdleWorkersAloneAndOnce) {
  TextBatch b;
  const auto glyphs = b.glyphs();
  auto shared = std::make_shared<GlyphCache>(32);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  start_load_timeline();
  uint32_t loader = 0;
  {
    TimelineScope mark(TimelineStep::LoadPage);  // tells this thread's number
  }
  // Met twice, as a page repeats glyphs, and once more by a batch while the
  // helpers are still at work.
  queue_met_glyphs(*shared, glyphs, shared, cookie, -1024);
  queue_met_glyphs(*shared, glyphs, shared, cookie, -1024);
  std::thread batch([&] {
    queue_batch_glyphs(b.batch, *shared, shared, cookie, -1024);
    walk_glyphs(*shared, glyphs);
  });
  batch.join();
  ASSERT_TRUE(kd_test::wait_until([&] { return settled(*shared); }, [] {})) << "the queue never emptied";
  const std::vector<TimelineSpan> spans = take_load_timeline();
  ASSERT_FALSE(spans.empty());
  loader = spans.front().thread;

  std::map<std::pair<uint64_t, uint64_t>, int> entries;
  for (const TimelineSpan& s : spans) {
    if (s.step != TimelineStep::GlyphEntry && s.step != TimelineStep::GlyphField) continue;
    EXPECT_NE(s.thread, loader) << "the thread that met the glyphs built one";
    if (s.step == TimelineStep::GlyphEntry) entries[{s.b, s.a}] += 1;
  }
  EXPECT_EQ(entries.size(), glyphs.size());
  for (const auto& [key, n] : entries) EXPECT_EQ(n, 1) << "glyph " << key.second << " was built " << n << " times";
  // Every texel is in without the batch asking for it.
  expect_as_built_alone(*shared, glyphs);
}

TEST_F(GlyphBuilds, TwoBatchesThatNeedTheSameGlyphsAtOnceGetThemBuiltOnce) {
  TextBatch b;
  const auto glyphs = b.glyphs();
  auto shared = std::make_shared<GlyphCache>(32);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const auto& [font, glyph] : glyphs) keys.emplace_back(reinterpret_cast<uint64_t>(font), glyph);
  start_load_timeline();
  // The two pages' batches, the later page less urgent, with the glyphs also met by the loader.
  queue_met_glyphs(*shared, glyphs, shared, cookie, -1025);
  std::thread first([&] {
    queue_batch_glyphs(b.batch, *shared, shared, cookie, -1024);
    walk_glyphs(*shared, glyphs);
    finish_glyph_fields(*shared, keys, *cookie, -1024);
  });
  std::thread second([&] {
    queue_batch_glyphs(b.batch, *shared, shared, cookie, -1025);
    walk_glyphs(*shared, glyphs);
    finish_glyph_fields(*shared, keys, *cookie, -1025);
  });
  first.join();
  second.join();
  // Both batches returned with every texel in.
  for (const auto& [font, glyph] : glyphs) {
    auto entry = shared->get(font, glyph);
    ASSERT_TRUE(entry) << "glyph " << glyph;
    if ((*entry)->image) EXPECT_TRUE((*entry)->image->pixels) << "glyph " << glyph << " has no texels yet";
  }
  ASSERT_TRUE(kd_test::wait_until([&] { return settled(*shared); }, [] {}));
  std::map<std::pair<uint64_t, uint64_t>, int> entries, fields;
  size_t field_spans = 0;
  for (const TimelineSpan& s : take_load_timeline()) {
    if (s.step == TimelineStep::GlyphEntry) entries[{s.b, s.a}] += 1;
    if (s.step == TimelineStep::GlyphField) field_spans += 1;
  }
  EXPECT_EQ(entries.size(), glyphs.size());
  for (const auto& [key, n] : entries) EXPECT_EQ(n, 1) << "glyph " << key.second << " was built " << n << " times";
  size_t images = 0;
  for (const auto& [font, glyph] : glyphs) images += (*shared->get(font, glyph))->image ? 1 : 0;
  EXPECT_EQ(field_spans, images) << "texels were generated more than once";
  expect_as_built_alone(*shared, glyphs);
}

TEST_F(GlyphBuilds, AGlyphThatCannotBeOutlinedGetsItsBoxAndTheOthersGoOn) {
  TextBatch b;
  std::vector<std::pair<fz_font*, uint32_t>> glyphs = b.glyphs();
  fz_font* sans = b.fonts.fonts[0];
  // No such glyph in the font: MuPDF cannot outline it.
  const uint32_t missing = 60000;
  std::vector<std::pair<fz_font*, uint32_t>> met = {{sans, missing}};
  met.insert(met.end(), glyphs.begin(), glyphs.end());
  auto shared = std::make_shared<GlyphCache>(32);
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  queue_met_glyphs(*shared, met, shared, cookie, -1024);
  // Each builder outlines in turn: a failure must let the next one in.
  ASSERT_TRUE(kd_test::wait_until([&] { return settled(*shared); }, [] {})) << "the builders stopped";
  auto box = shared->get(sans, missing);
  ASSERT_TRUE(box);
  EXPECT_TRUE((*box)->outline) << "the glyph has no fallback box";
  expect_as_built_alone(*shared, glyphs);
}

TEST_F(GlyphBuilds, ALoadCancelledWhileGlyphsAreQueuedLetsItsCacheGo) {
  TextBatch b;
  // Many glyphs, so that some are still queued when the load is cancelled.
  std::vector<std::pair<fz_font*, uint32_t>> met;
  for (fz_font* font : b.fonts.fonts)
    for (uint32_t g = 1; g < 200; ++g) met.emplace_back(font, g);
  auto shared = std::make_shared<GlyphCache>(32);
  std::weak_ptr<GlyphCache> alive = shared;
  auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
  start_load_timeline();
  queue_met_glyphs(*shared, met, shared, cookie, -1024);
  cookie->abort();
  shared.reset();  // the load lets go; the helpers hold the cache until they stop
  ASSERT_TRUE(kd_test::wait_until([&] { return alive.expired(); }, [] {})) << "the helpers never let the cache go";
  size_t built = 0;
  for (const TimelineSpan& s : take_load_timeline()) built += s.step == TimelineStep::GlyphEntry;
  EXPECT_LT(built, met.size() / 2) << "the helpers went on building after the cancel";
  // A cancelled load queues nothing more.
  auto again = std::make_shared<GlyphCache>(32);
  queue_met_glyphs(*again, met, again, cookie, -1024);
  EXPECT_FALSE(again->queued_priority());
  EXPECT_EQ(again->size(), 0u);
}

TEST_F(GlyphBuilds, EveryDrawnGlyphHasItsTexelsOnceItsBatchHasFinishedThem) {
  // Small fields are generated about as fast as an entry is stored: a field
  // filled before its entry showed once lost its texels, and the glyph went
  // missing from its page.
  TextBatch b;
  const auto glyphs = b.glyphs();
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (const auto& [font, glyph] : glyphs) keys.emplace_back(reinterpret_cast<uint64_t>(font), glyph);
  for (int round = 0; round < 60; ++round) {
    auto shared = std::make_shared<GlyphCache>(9);
    auto cookie = std::make_shared<kd_mupdf::CookieHolder>();
    queue_met_glyphs(*shared, glyphs, shared, cookie, -1024);
    queue_batch_glyphs(b.batch, *shared, shared, cookie, -1024);
    walk_glyphs(*shared, glyphs);
    finish_glyph_fields(*shared, keys, *cookie, -1024);
    for (const auto& [font, glyph] : glyphs) {
      auto entry = shared->get(font, glyph);
      ASSERT_TRUE(entry) << "round " << round << ", glyph " << glyph;
      if ((*entry)->image) ASSERT_TRUE((*entry)->image->pixels) << "round " << round << ", glyph " << glyph << " lost its texels";
    }
    ASSERT_TRUE(kd_test::wait_until([&] { return settled(*shared); }, [] {}));
  }
}
