/*
 * Gathers timed spans in one list per thread and hands them over merged by start time. A thread's
 * first span registers its list in a process-wide table, which take_load_timeline walks and
 * empties. Where both locks are held, list_lock is taken before spans_lock.
 */
#include "plugins/document/common/load_timeline.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace kd_core::plugins::document {
namespace {

/// One thread's spans; its own lock is all a span takes, so recording does
/// not line the threads up behind one another.
struct ThreadSpans {
  std::mutex spans_lock;  // guards spans
  std::vector<TimelineSpan> spans;
  uint32_t thread = 0;
};

struct Threads {
  std::mutex list_lock;  // guards list
  std::vector<std::unique_ptr<ThreadSpans>> list;
};

Threads& threads() {
  static Threads* t = new Threads();  // threads may record while the process ends
  return *t;
}

ThreadSpans& this_thread_spans() {
  // The initialiser runs once per thread, so later spans skip list_lock. The pointer stays valid
  // as the table grows, since the table owns each ThreadSpans through a unique_ptr and
  // take_load_timeline clears only the spans inside.
  thread_local ThreadSpans* mine = [] {
    Threads& t = threads();
    std::lock_guard guard(t.list_lock);
    auto spans = std::make_unique<ThreadSpans>();
    spans->thread = uint32_t(t.list.size());
    t.list.push_back(std::move(spans));
    return t.list.back().get();
  }();
  return *mine;
}

}  // namespace

namespace timeline_detail {

int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void record(const TimelineSpan& span) {
  ThreadSpans& mine = this_thread_spans();
  std::lock_guard guard(mine.spans_lock);
  mine.spans.push_back(span);
  mine.spans.back().thread = mine.thread;
}

}  // namespace timeline_detail

// Taking first also switches recording off, so the flag must be set afterwards.
void start_load_timeline() {
  (void)take_load_timeline();
  timeline_detail::recording.store(true, std::memory_order_relaxed);
}

std::vector<TimelineSpan> take_load_timeline() {
  timeline_detail::recording.store(false, std::memory_order_relaxed);
  std::vector<TimelineSpan> all;
  Threads& t = threads();
  std::lock_guard guard(t.list_lock);
  for (auto& spans : t.list) {
    // Still needed with recording off: a scope checks the flag at construction, so one already
    // running records when it ends.
    std::lock_guard own(spans->spans_lock);
    all.insert(all.end(), spans->spans.begin(), spans->spans.end());
    spans->spans.clear();
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const TimelineSpan& x, const TimelineSpan& y) { return x.start_ns < y.start_ns; });
  return all;
}

}  // namespace kd_core::plugins::document
