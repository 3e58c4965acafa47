#pragma once
// A record of when each step of a load ran and on which thread, kept only
// while a benchmark asks for it: what a page waits on is hard to see from
// its end times alone.
//
//   start_load_timeline();
//   ... the load ...
//   for (const TimelineSpan& s : take_load_timeline()) ...  // every thread's spans
//
// Off, a step costs one relaxed atomic load.
#include <atomic>
#include <cstdint>
#include <vector>

namespace kd_core::plugins::document {

/// The steps a timeline tells apart; `a` and `b` say which page, batch or glyph.
enum class TimelineStep : uint8_t {
  PageTree,         // the loader caches the page tree
  LoadPage,         // a = page
  RunPage,          // contents, a = page
  RunAnnotations,   // annotations and widgets, a = page
  PageLinks,        // links loaded and converted, a = page
  Outline,          // read, converted and sent
  Flush,            // a = page, b = items in the batch
  Tessellation,     // one batch's task, a = page, b = batch
  BatchGlyphs,      // a batch's missing entries, a = page, b = glyphs it queued
  Walk,             // a batch's walk, a = page, b = batch
  FinishFields,     // a batch waits for its glyphs' texels, a = page, b = glyphs
  GlyphEntry,       // a = glyph, b = font
  GlyphOutline,     // MuPDF outlining it, inside GlyphEntry
  GlyphField,       // its texels, a = glyph, b = texels
  EntryWait,        // waiting for an entry another thread builds, a = glyph
  FieldWait,        // waiting for texels another thread generates, a = glyph
  PageFinish,       // a = page
  PostProcess,      // a = page
  MeshTask,         // a = page, b = kind (0 solid, 1 line, 2 image, 3 glyph, 4 transparent)
  Park,             // one result packed, inside MeshTask, a = page
  MergeTransparency,  // the ordered display list merged, inside PostProcess, a = page, b = items
};

/// One step: its wall-clock span (steady clock, ns) and the thread's CPU time in it.
struct TimelineSpan {
  TimelineStep step;
  uint32_t thread = 0;  // small numbers, in the order threads first recorded
  int64_t start_ns = 0, end_ns = 0;
  int64_t cpu_ns = 0;
  uint64_t a = 0, b = 0;
};

namespace timeline_detail {
inline std::atomic<bool> recording{false};
int64_t now_ns();
int64_t thread_cpu_ns();
void record(const TimelineSpan& span);
}  // namespace timeline_detail

/// Drops what was recorded and records from now on.
void start_load_timeline();
/// Stops recording and hands over every thread's spans, by start.
std::vector<TimelineSpan> take_load_timeline();

/// Records the span from its construction to its end when a timeline is on.
class TimelineScope {
 public:
  explicit TimelineScope(TimelineStep step, uint64_t a = 0, uint64_t b = 0) {
    if (!timeline_detail::recording.load(std::memory_order_relaxed)) return;
    on_ = true;
    span_.step = step;
    span_.a = a;
    span_.b = b;
    span_.cpu_ns = timeline_detail::thread_cpu_ns();
    span_.start_ns = timeline_detail::now_ns();
  }
  ~TimelineScope() {
    if (!on_) return;
    span_.end_ns = timeline_detail::now_ns();
    span_.cpu_ns = timeline_detail::thread_cpu_ns() - span_.cpu_ns;
    timeline_detail::record(span_);
  }
  TimelineScope(const TimelineScope&) = delete;
  TimelineScope& operator=(const TimelineScope&) = delete;
  /// Sets what the span says once it is known.
  void set_b(uint64_t b) { span_.b = b; }

 private:
  bool on_ = false;
  TimelineSpan span_{};
};

}  // namespace kd_core::plugins::document
