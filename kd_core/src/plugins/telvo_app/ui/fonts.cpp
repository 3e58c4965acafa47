#include "plugins/telvo_app/ui/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include <bitset>
#include <cstdio>
#include <memory>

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

UiFonts build_font_atlas(ImFontAtlas& atlas, const FontTable& table, float scale, uint32_t max_texture_side) {
  FreeType ft;
  UiFonts out;
  const bool whole = !table.proportional.empty() && ft.lib != nullptr;
  for (int attempt = 0;; ++attempt) {
    atlas.Clear();
    out.ranges.clear();
    out.heading_scripts_dropped = attempt >= 1;
    out.monospace_scripts_dropped = attempt >= 2;
    out.body_scripts_dropped = attempt >= 3;
    if (!whole) {
      out.body = atlas.AddFontDefault();
      break;
    }
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.TexDesiredWidth = int(std::min<uint32_t>(max_texture_side, 8192));
    // A family at one size: its first font, then the others merged in.
    auto add = [&](const std::vector<std::string_view>& keys, float size, bool scripts) -> ImFont* {
      std::bitset<0x10000> taken;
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
    out.body = add(table.proportional, kBodySize, !out.body_scripts_dropped);
    out.monospace = add(table.monospace, kBodySize, !out.monospace_scripts_dropped);
    out.heading = add(table.proportional, kHeadingSize, !out.heading_scripts_dropped);
    out.small = add(table.proportional, kSmallSize, false);
    out.title = add(table.proportional, kTitleSize, false);
    out.hint = add(table.proportional, kHintSize, false);
    out.large_monospace = add(table.monospace, kHintSize, false);
    out.icons = add(table.icons, kIconSize, false);
    if (!atlas.Build()) {
      log.error("the UI font atlas could not be built");
    } else if (uint32_t(atlas.TexHeight) <= max_texture_side && uint32_t(atlas.TexWidth) <= max_texture_side) {
      break;
    }
    if (attempt == 3) {
      log.error("the UI font atlas ({}x{}) passes the texture limit {} even with Latin alone", atlas.TexWidth,
                atlas.TexHeight, max_texture_side);
      break;
    }
    log.warn("the UI font atlas ({}x{}) passes the texture limit {}: dropping scripts at one size", atlas.TexWidth,
             atlas.TexHeight, max_texture_side);
  }
  return out;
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
