#include "plugins/telvo_app/ui/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include <bitset>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>

#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

constexpr kd::log::Target log{"kd_core::ui::fonts"};

// The characters of the basic plane a font has, less those an earlier font
// of the same list already gave, as the toolkit's range pairs.
std::vector<ImWchar> coverage(FT_Library ft, const EmbeddedFont& font, std::bitset<0x10000>& taken) {
  std::vector<ImWchar> ranges;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(ft, reinterpret_cast<const FT_Byte*>(font.bytes.data()), FT_Long(font.bytes.size()), 0,
                         &face) != 0) {
    log.error("font {} could not be read", font.key);
    return ranges;
  }
  FT_UInt glyph = 0;
  long open = -1, last = -1;
  for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0 && c <= 0xFFFF; c = FT_Get_Next_Char(face, c, &glyph)) {
    if (c == 0 || taken[c]) continue;
    taken[c] = true;
    if (open >= 0 && long(c) == last + 1) {
      last = long(c);
      continue;
    }
    if (open >= 0) ranges.insert(ranges.end(), {ImWchar(open), ImWchar(last)});
    open = last = long(c);
  }
  if (open >= 0) ranges.insert(ranges.end(), {ImWchar(open), ImWchar(last)});
  FT_Done_Face(face);
  if (!ranges.empty()) ranges.push_back(0);
  return ranges;
}

struct FreeType {
  FT_Library lib = nullptr;
  FreeType() { (void)FT_Init_FreeType(&lib); }
  ~FreeType() {
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
};

UiFonts* g_fonts = nullptr;

// The characters of the given inclusive ranges.
std::bitset<0x10000> cut(std::initializer_list<unsigned> ranges) {
  std::bitset<0x10000> set;
  for (auto it = ranges.begin(); it != ranges.end(); it += 2) {
    for (unsigned c = it[0]; c <= it[1]; ++c) set[c] = true;
  }
  return set;
}

// Gives `to` every glyph of `from` it lacks, placed as a merged font would
// place it (merged glyphs sit on the first font's ascent). Both are of one
// size in one atlas, so the rasters are the same and need not be made twice.
void borrow_glyphs(ImFont& to, const ImFont& from) {
  // The toolkit's own rounding, so that the offset is the one its build applies.
  auto round = [](float v) { return float(int(v + 0.5f)); };
  const float dy = round(to.Ascent) - round(from.Ascent);
  // The tab glyph is made from the space by the lookup's build, at the end.
  if (!to.Glyphs.empty() && to.Glyphs.back().Codepoint == '\t') to.Glyphs.pop_back();
  for (const ImFontGlyph& g : from.Glyphs) {
    if (g.Codepoint == '\t' || to.FindGlyphNoFallback(ImWchar(g.Codepoint)) != nullptr) continue;
    to.AddGlyph(nullptr, ImWchar(g.Codepoint), g.X0, g.Y0 + dy, g.X1, g.Y1 + dy, g.U0, g.V0, g.U1, g.V1, g.AdvanceX);
  }
  // The fallback and ellipsis are chosen again over the whole set, as for a merged font.
  to.FallbackChar = to.EllipsisChar = to.DotChar = ImWchar(-1);
  to.BuildLookupTable();
}

}  // namespace

const EmbeddedFont* FontTable::find(std::string_view key) const {
  for (const EmbeddedFont& f : fonts) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

FontTable font_definitions(std::span<const EmbeddedFont> fonts) {
  FontTable table;
  table.fonts.assign(fonts.begin(), fonts.end());
  for (const EmbeddedFont& f : fonts) {
    if (f.key == "NotoSansMono" || f.key == ICON_FONT_FAMILY) continue;
    table.proportional.push_back(f.key);
  }
  if (table.find("NotoSansMono") != nullptr) table.monospace.push_back("NotoSansMono");
  table.monospace.insert(table.monospace.end(), table.proportional.begin(), table.proportional.end());
  if (table.find(ICON_FONT_FAMILY) != nullptr) table.icons.push_back(ICON_FONT_FAMILY);
  return table;
}

UiFonts build_font_atlas(ImFontAtlas& atlas, const FontTable& table, float scale, uint32_t max_texture_side,
                         AtlasScope scope, const kd::app::CancelFlag* cancel) {
  FreeType ft;
  UiFonts out;
  const bool whole = !table.proportional.empty() && ft.lib != nullptr;
  const bool first_frame = scope == AtlasScope::first_frame;
  // What a font may give: the first frame's atlas is cut to Latin, the large
  // sizes only ever draw ASCII.
  static const std::bitset<0x10000> all = std::bitset<0x10000>().set();
  static const std::bitset<0x10000> ascii = cut({0x20, 0x7E});
  static const std::bitset<0x10000> latin = cut({0x20, 0x7E, 0xA0, 0x17F, 0x2010, 0x2027, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD});
  // The body and heading sizes draw names and paths from the start: the
  // scripts of the main face (Latin, Greek, Cyrillic) are there in the first
  // frames too.
  static const std::bitset<0x10000> main_face_scripts = cut({0x20, 0x7E, 0xA0, 0x17F, 0x370, 0x4FF, 0x1EA0, 0x1EFF,
                                                              0x2010, 0x2027, 0x2030, 0x203A, 0x20AC, 0x20AC,
                                                              0x2116, 0x2116, 0xFFFD, 0xFFFD});
  // The icons the program's buttons and panels show.
  static const std::bitset<0x10000> shell_icons = [] {
    std::bitset<0x10000> set;
    for (unsigned c : {0xE024, 0xE036, 0xE038, 0xE058, 0xE06C, 0xE09A, 0xE0A2, 0xE0A4, 0xE0EC, 0xE10E,
                       0xE138, 0xE13A, 0xE162, 0xE166, 0xE1DC, 0xE220, 0xE222, 0xE248, 0xE2E2, 0xE2E4,
                       0xE2F0, 0xE30C, 0xE30E, 0xE310, 0xE330, 0xE466, 0xE472, 0xE530, 0xE532, 0xE760})
      set[c] = true;
    return set;
  }();
  const std::bitset<0x10000>& text = first_frame ? main_face_scripts : all;
  const std::bitset<0x10000>& labels = first_frame ? latin : all;
  for (int attempt = 0;; ++attempt) {
    atlas.Clear();
    out.ranges.clear();
    out.heading_scripts_dropped = first_frame || attempt >= 1;
    out.monospace_scripts_dropped = first_frame || attempt >= 2;
    out.body_scripts_dropped = first_frame || attempt >= 3;
    if (!whole) {
      out.body = atlas.AddFontDefault();
      break;
    }
    if (cancel != nullptr && cancel->is_cancelled()) return out;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    // A small atlas packs much faster into the toolkit's own choice of width.
    atlas.TexDesiredWidth = first_frame ? 0 : int(std::min<uint32_t>(max_texture_side, 8192));
    // A family at one size: its first font, then the others merged in.
    auto add = [&](const std::vector<std::string_view>& keys, float size, bool scripts,
                   const std::bitset<0x10000>& allowed) -> ImFont* {
      std::bitset<0x10000> taken = ~allowed;
      ImFont* font = nullptr;
      for (std::string_view key : keys) {
        const EmbeddedFont* f = table.find(key);
        if (f == nullptr) continue;
        if (font != nullptr && !scripts) break;
        out.ranges.push_back(coverage(ft.lib, *f, taken));
        if (out.ranges.back().empty()) continue;
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.MergeMode = font != nullptr;
        config.OversampleH = config.OversampleV = 1;
        std::snprintf(config.Name, sizeof(config.Name), "%.*s %.0f", int(key.size()), key.data(), size);
        ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<std::byte*>(f->bytes.data()), int(f->bytes.size()),
                                                   size * scale, &config, out.ranges.back().data());
        if (font == nullptr) font = added;
      }
      return font;
    };
    out.body = add(table.proportional, kBodySize, !out.body_scripts_dropped, text);
    // Monospace falls back to the body's fonts at the body's size: its own font
    // alone is rasterised, the rest is borrowed from the body after the build.
    // The first frames' monospace shows only figures (the statistics).
    out.monospace = add(table.monospace, kBodySize, false, first_frame ? labels : text);
    out.heading = add(table.proportional, kHeadingSize, !out.heading_scripts_dropped, text);
    out.small = add(table.proportional, kSmallSize, false, labels);
    out.title = add(table.proportional, kTitleSize, false, labels);
    out.hint = add(table.proportional, kHintSize, false, ascii);
    out.large_monospace = add(table.monospace, kHintSize, false, ascii);
    out.icons = add(table.icons, kIconSize, false, first_frame ? shell_icons : all);
    if (!atlas.Build()) {
      log.error("the UI font atlas could not be built");
    } else if (uint32_t(atlas.TexHeight) <= max_texture_side && uint32_t(atlas.TexWidth) <= max_texture_side) {
      if (!out.monospace_scripts_dropped) borrow_glyphs(*out.monospace, *out.body);
      break;
    }
    if (attempt == 3 || first_frame) {
      log.error("the UI font atlas ({}x{}) passes the texture limit {} even with Latin alone", atlas.TexWidth,
                atlas.TexHeight, max_texture_side);
      break;
    }
    log.warn("the UI font atlas ({}x{}) passes the texture limit {}: dropping scripts at one size", atlas.TexWidth,
             atlas.TexHeight, max_texture_side);
  }
  return out;
}

// Filled by the worker, taken by the UI thread.
struct WholeAtlasBuild::Result {
  std::mutex mutex;  ///< guards the two below
  bool ended = false;
  std::optional<BuiltAtlas> built;
};

WholeAtlasBuild& WholeAtlasBuild::operator=(WholeAtlasBuild&& other) noexcept {
  if (this != &other) {
    stop();
    task_ = std::move(other.task_);
    result_ = std::move(other.result_);
  }
  return *this;
}

WholeAtlasBuild::~WholeAtlasBuild() { stop(); }

void WholeAtlasBuild::stop() {
  if (task_) {
    task_.cancel();
    task_.wait();
    task_ = {};
  }
  result_.reset();
}

WholeAtlasBuild WholeAtlasBuild::start(FontTable table, float scale, uint32_t max_texture_side,
                                       std::function<void()> done) {
  WholeAtlasBuild build;
  build.result_ = std::make_shared<Result>();
  auto body = [table = std::move(table), scale, max_texture_side, done = std::move(done),
               result = build.result_](const kd::app::CancelFlag& cancel) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<BuiltAtlas> built;
    try {
      built = BuiltAtlas{kd::ui::make_font_atlas(), {}, {}};
      built->fonts = build_font_atlas(*built->atlas, table, scale, max_texture_side, AtlasScope::whole, &cancel);
      built->took = std::chrono::steady_clock::now() - t0;
    } catch (const std::bad_alloc&) {
      // The first frames' atlas stays.
      log.error("the whole UI font atlas could not be allocated: the UI goes on with the Latin atlas");
      built.reset();
    }
    {
      std::lock_guard lock(result->mutex);
      if (built && built->atlas->IsBuilt() && !cancel.is_cancelled()) result->built = std::move(built);
      result->ended = true;
    }
    if (done) done();
  };
  if (kd::app::TaskPool* pool = kd::app::AsyncComputeTaskPool::try_get()) {
    build.task_ = pool->spawn(kd::app::TaskPriority{0}, std::move(body));
  } else {
    body(kd::app::CancelFlag{});
  }
  return build;
}

std::optional<BuiltAtlas> WholeAtlasBuild::take() {
  if (!result_) return std::nullopt;
  std::optional<BuiltAtlas> out;
  {
    std::lock_guard lock(result_->mutex);
    if (!result_->ended) return std::nullopt;
    out = std::move(result_->built);
  }
  // The body has nothing left to do but return.
  if (task_) task_.wait();
  task_ = {};
  result_.reset();
  return out;
}

bool install_whole_atlas(WholeAtlasBuild& build, kd::ui::UiContext& context) {
  if (!build.pending()) return false;
  std::optional<BuiltAtlas> built = build.take();
  if (!built) return false;
  const int w = built->atlas->TexWidth, h = built->atlas->TexHeight;
  // The old fonts go with the old atlas, so the new ones are made current at once.
  if (!context.replace_font_atlas(std::move(built->atlas))) return false;
  set_current_fonts(std::move(built->fonts));
  log.info("the whole UI font atlas is in ({}x{}, built in {} ms)", w, h,
           std::chrono::duration_cast<std::chrono::milliseconds>(built->took).count());
  return true;
}

std::string icon_text(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

const UiFonts& current_fonts() {
  static const UiFonts none;
  return g_fonts != nullptr ? *g_fonts : none;
}

void set_current_fonts(UiFonts fonts) {
  static UiFonts held;
  held = std::move(fonts);
  g_fonts = &held;
}

}  // namespace kd_core::plugins::telvo_app::ui
