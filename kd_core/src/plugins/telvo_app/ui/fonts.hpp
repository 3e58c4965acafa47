#pragma once
// The UI's font table and the atlas made from it. Every text is drawn from
// the embedded fonts alone: Noto Sans for Latin, Greek and Cyrillic, the CJK
// collection's face 0, one Noto font per script, and the Phosphor icons. A
// character comes from the first font of its family's list that has it.
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kd/app/cancel_flag.hpp"
#include "kd/app/task.hpp"
#include "kd/ui/ui_context.hpp"
#include "plugins/telvo_app/ui/font_source.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// The name of the icon family.
inline constexpr std::string_view ICON_FONT_FAMILY = "Phosphor";

/// The fonts by key and the three families as lists of keys, in fallback order.
struct FontTable {
  std::vector<EmbeddedFont> fonts;
  std::vector<std::string_view> proportional;
  std::vector<std::string_view> monospace;
  std::vector<std::string_view> icons;
  const EmbeddedFont* find(std::string_view key) const;
};

/// The table over `fonts` (the font library's list): proportional holds every
/// text font but Noto Sans Mono, monospace is Noto Sans Mono then the
/// proportional list, the icon family holds only the icon font.
FontTable font_definitions(std::span<const EmbeddedFont> fonts);

/// The fixed text sizes, in points.
inline constexpr float kSmallSize = 8.0f;
inline constexpr float kBodySize = 14.0f;
inline constexpr float kHeadingSize = 16.0f;
inline constexpr float kIconSize = 20.0f;
inline constexpr float kTitleSize = 28.0f;
inline constexpr float kHintSize = 48.0f;

/// The atlas's fonts: body is the atlas's default.
struct UiFonts {
  ImFont* body = nullptr;
  ImFont* monospace = nullptr;
  ImFont* small = nullptr;
  ImFont* heading = nullptr;
  ImFont* title = nullptr;
  ImFont* hint = nullptr;
  ImFont* large_monospace = nullptr;  ///< the loading display, at the hint size
  ImFont* icons = nullptr;
  /// Which families lost their other scripts to fit the texture limit (all of
  /// them in the first frames' atlas, which has none).
  bool heading_scripts_dropped = false;
  bool monospace_scripts_dropped = false;
  bool body_scripts_dropped = false;
  /// The glyph ranges the atlas refers to (kept alive with it).
  std::vector<std::vector<ImWchar>> ranges;
};

/// Which characters an atlas holds.
enum class AtlasScope : uint8_t {
  /// Enough to draw the first frames at once: each family's first font, with
  /// the scripts of the main face (Latin, Greek, Cyrillic) at the body and
  /// heading sizes and Latin alone at the others, and the shell's icons.
  first_frame,
  /// Every font of the table.
  whole,
};

/// Fills `atlas` from `table` at `scale` pixels per point with the FreeType
/// builder, and builds it. Scripts other than Latin come only at the body and
/// heading sizes; when the texture would pass `max_texture_side`, they are
/// dropped from the heading, then the monospace, then the body font, rather
/// than failing. An empty table leaves the toolkit's own font. A raised
/// `cancel` stops between attempts (the atlas is then left unbuilt).
UiFonts build_font_atlas(ImFontAtlas& atlas, const FontTable& table, float scale, uint32_t max_texture_side,
                         AtlasScope scope = AtlasScope::whole, const kd::app::CancelFlag* cancel = nullptr);

/// An atlas built away from any context, with its fonts.
struct BuiltAtlas {
  kd::ui::FontAtlasPtr atlas;
  UiFonts fonts;
  std::chrono::steady_clock::duration took{};
};

/// The whole atlas built on the async pool while the UI draws with a first-frame
/// one. The toolkit allocates through the current context's counters, so the
/// build is cancelled and waited for before the handle (and the context) goes.
class WholeAtlasBuild {
 public:
  WholeAtlasBuild() = default;
  WholeAtlasBuild(WholeAtlasBuild&&) noexcept = default;
  WholeAtlasBuild& operator=(WholeAtlasBuild&& other) noexcept;
  ~WholeAtlasBuild();

  /// Starts the build; `done` runs on the worker once its atlas can be taken.
  /// Without an async pool the atlas is built here, before this returns.
  static WholeAtlasBuild start(FontTable table, float scale, uint32_t max_texture_side, std::function<void()> done);

  /// Whether a build was started and its atlas not yet taken.
  bool pending() const { return result_ != nullptr; }
  /// Asks the build to stop at its next chance, without waiting for it.
  void cancel() const {
    if (task_) task_.cancel();
  }
  /// Whether nothing runs on the pool for it any more.
  bool idle() const { return !task_ || task_.is_finished(); }
  /// The atlas once built (once); nothing while it builds or when it failed.
  std::optional<BuiltAtlas> take();

 private:
  struct Result;
  void stop();
  kd::app::Task<void> task_;
  std::shared_ptr<Result> result_;
};

/// Puts the whole atlas into `context` once it is built, with its fonts as the
/// current ones; call it between frames. True when it went in.
bool install_whole_atlas(WholeAtlasBuild& build, kd::ui::UiContext& context);

/// One icon as UTF-8, for drawing with the icon font.
std::string icon_text(char32_t code_point);

/// The fonts of the current context (null members while none was built).
const UiFonts& current_fonts();
void set_current_fonts(UiFonts fonts);

}  // namespace kd_core::plugins::telvo_app::ui
