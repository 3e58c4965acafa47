/*
 * Works out how far the shown page of a loading document has come and paints that over the central
 * area. loading_text turns the document's counters into strings and flags without any drawing;
 * loading_display calls it with the current time, then finds the coloured parts by searching the
 * finished string. The two therefore depend on the same wording: a changed label, colon or slash
 * in the block moves the offsets used for drawing.
 */
#include "plugins/telvo_app/ui/loading_display.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "plugins/document/common/progress.hpp"
#include "plugins/telvo_app/ui/fonts.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

const ImVec4 kWhite{1, 1, 1, 1};
const ImVec4 kGrey{140 / 255.0f, 140 / 255.0f, 140 / 255.0f, 1};
const ImVec4 kGreen{20 / 255.0f, 230 / 255.0f, 60 / 255.0f, 1};

}  // namespace

LoadingText loading_text(const document::Document& doc, std::chrono::steady_clock::time_point now) {
  LoadingText out;
  if (doc.load_state != document::LoadState::Loading) return out;
  const float t = std::max(0.0f, std::chrono::duration<float>(now - doc.load_started).count());
  // Two steps a second through 0 to 3 dots: after 1.3 s, 2.6 is cut to 2. The cap on t keeps the
  // float within the integer's range before the conversion.
  const int dots = int(uint64_t(2.0f * std::min(t, 1e9f)) % 4);
  if (!doc.progress) {
    out.shown = true;
    // "Loading" has seven letters, so the cut keeps the word and 0 to 3 of its dots.
    out.block = std::string("Loading...").substr(0, size_t(7 + dots));
    return out;
  }
  // The shown page may lie past the list for a frame (a new document with
  // fewer pages): nothing to show then rather than a read out of range.
  if (doc.current_page >= doc.progress->size()) return out;
  const document::PageProgress& p = (*doc.progress)[doc.current_page];
  if (document::is_page_complete(p)) return out;
  const uint64_t sent = p.batches_spawned.load(), done = p.batches_done.load();
  // Equal counts alone do not end stage 1: 5 of 5 batches may be done while recording still spawns
  // more, so recorded must be set too.
  const bool stage1_done = p.recorded.load() && done == sent;
  out.shown = true;
  out.stage = stage1_done ? 2 : 1;
  const uint64_t finished = stage1_done ? p.meshes_done.load() : done;
  const uint64_t total = stage1_done ? p.meshes_expected.load() : sent;
  // Until this flag is set the total can still grow, and loading_display leaves it grey.
  out.total_final = stage1_done ? p.post_processed.load() : p.recorded.load();
  out.block = "    Stage: " + std::to_string(out.stage) + " / 2\nProcessed: " + std::to_string(finished) + " / " +
              std::to_string(total);
  out.dots = std::string(size_t(dots), '.');
  return out;
}

bool loading_display(const document::Document& doc, ImVec2 min, ImVec2 max) {
  const LoadingText text = loading_text(doc, std::chrono::steady_clock::now());
  if (!text.shown) return false;
  ImDrawList* draw = ImGui::GetBackgroundDrawList();
  draw->PushClipRect(min, max);
  // Pops the clip rectangle on each return below, so the background list's push and pop stay
  // paired.
  struct PopClip {
    ImDrawList* d;
    ~PopClip() { d->PopClipRect(); }
  } pop{draw};
  draw->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_WindowBg));
  ImFont* font = current_fonts().large_monospace != nullptr ? current_fonts().large_monospace : ImGui::GetFont();
  const float size = font == current_fonts().large_monospace ? font->FontSize : kHintSize;
  const ImVec2 centre{(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f};
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.block.c_str());
  // Runs of colour: the stage block is drawn whole in white, then its coloured
  // parts over it at their own offsets.
  const ImVec2 at{centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f};
  if (text.stage == 0) {
    draw->AddText(font, size, at, ImGui::GetColorU32(kWhite), text.block.c_str());
    return true;
  }
  const std::string& b = text.block;
  const size_t line = b.find('\n');
  // Draws bytes from..to of the block. The x offset is the measured width of the text before them
  // on their own line, so a run must not cross the newline.
  auto run = [&](size_t from, size_t to, ImVec4 colour, float y) {
    const size_t line_start = from > line ? line + 1 : 0;
    const float x = font->CalcTextSizeA(size, FLT_MAX, 0.0f, b.c_str() + line_start, b.c_str() + from).x;
    draw->AddText(font, size, ImVec2(at.x + x, y), ImGui::GetColorU32(colour), b.c_str() + from, b.c_str() + to);
  };
  const float y1 = at.y, y2 = at.y + size;
  // Skips the colon and its space: in "    Stage: 1 / 2" the colon is at 9 and the digit at 11, so
  // " / " spans 12 to 15 and the 2 ends at the newline, 16.
  const size_t stage = b.find(':') + 2;
  run(0, stage, kWhite, y1);
  run(stage, stage + 1, text.stage == 1 ? kGrey : kGreen, y1);
  run(stage + 1, stage + 4, kWhite, y1);
  run(stage + 4, line, kGreen, y1);
  const size_t processed = line + 1 + std::string("Processed: ").size();
  // The search starts behind the label, or it would find the stage line's slash.
  const size_t slash = b.find(" / ", processed);
  run(line + 1, processed, kWhite, y2);
  run(processed, slash, kGrey, y2);
  run(slash, slash + 3, kWhite, y2);
  run(slash + 3, b.size(), text.total_final ? kGreen : kGrey, y2);
  const ImVec2 dots = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.dots.c_str());
  draw->AddText(font, size, ImVec2(centre.x - dots.x * 0.5f, max.y - dots.y), ImGui::GetColorU32(kWhite),
                text.dots.c_str());
  return true;
}

}  // namespace kd_core::plugins::telvo_app::ui
