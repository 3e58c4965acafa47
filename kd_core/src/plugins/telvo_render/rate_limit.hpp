#pragma once
// The GPU upload budget: every byte that upload tasks hand to the GPU queue is
// granted here first. Between two resets (one per frame, after the render
// graph) all tasks together get at most the frame budget, in grants of at most
// 1 MiB. A task that finds the budget spent posts a wake-up, so the frame loop
// runs a frame whose reset lets it go on, and parks until then:
//
//   for (;;) {
//     auto g = limiter.try_request_grant(rule);
//     if (g.granted) { write(*g.granted); ... continue or stop; }
//     else co_await *g.wait;                 // parked until reset_limiter
//   }
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kd/app/app.hpp"
#include "kd/app/notifier.hpp"

namespace kd_core::plugins::telvo_render::rate_limit {

inline constexpr std::uint64_t FRAME_UPLOAD_BUDGET = 268435456;  // 256 MiB
inline constexpr std::uint64_t MAX_UPLOAD_GRANT = 1048576;       // 1 MiB

/// Maps the usable amount (bytes) to the wanted grant (bytes).
using SizingRule = std::function<std::uint64_t(std::uint64_t usable)>;

/// What one grant request gave: the bytes granted, or the listener to await
/// before asking again (the wake-up is already posted).
struct GrantAttempt {
  std::optional<std::uint64_t> granted;
  std::optional<kd::app::Notifier::Listener> wait;
};

/// What the budget handed out since the last reset.
struct GrantStats {
  std::uint64_t used = 0;
  std::uint64_t grants = 0;
  std::uint64_t largest = 0;
};

/// The shared budget (render-world resource); copies share one state.
class TelvoGpuUploadRateLimiter {
 public:
  /// `wake_up` posts the frame loop's wake-up (from any thread; failures ignored).
  explicit TelvoGpuUploadRateLimiter(std::function<void()> wake_up, std::uint64_t frame_budget = FRAME_UPLOAD_BUDGET,
                                     std::uint64_t max_grant = MAX_UPLOAD_GRANT);

  /// min(budget - used (0 once spent), max grant).
  std::uint64_t usable() const;
  /// Applies `rule` to the usable amount. A grant larger than the usable amount
  /// is handed out only when nothing was granted since the last reset; otherwise
  /// a listener is registered, one wake-up posted, and the listener returned.
  GrantAttempt try_request_grant(const SizingRule& rule) const;
  /// Takes `bytes` whole for an upload made in the frame itself; false
  /// (nothing taken) when they do not fit in what such uploads have left of
  /// the frame's budget. Grants to tasks never use up that share (a task may
  /// already be writing when the frame's own uploads start), but they count
  /// the bytes taken here as used.
  bool try_take(std::uint64_t bytes) const;
  /// Sets the bytes used to 0 and wakes every waiting request.
  void reset() const;
  /// Posts the frame loop's wake-up.
  void wake_up() const;

  GrantStats stats() const;
  std::uint64_t frame_budget() const { return state_->frame_budget; }
  std::uint64_t max_grant() const { return state_->max_grant; }

 private:
  struct State {
    std::function<void()> wake_up;
    std::uint64_t frame_budget;
    std::uint64_t max_grant;
    mutable std::mutex used_mutex;  // guards stats
    GrantStats stats;
    std::uint64_t taken_now = 0;  // by `try_take` since the last reset
    kd::app::Notifier event;
  };
  std::uint64_t usable_locked() const;
  std::shared_ptr<State> state_;
};

/// The byte rule of buffer writes: min(usable, remaining), at least 1 (so a
/// spent budget asks for more than is usable and waits).
std::uint64_t byte_grant(std::uint64_t usable, std::uint64_t remaining);

/// Render system in `PostRender`: resets the budget once per frame.
void reset_limiter(kd::app::SystemContext& ctx);

/// Inserts the budget, waking through a copy of the main world's event-loop
/// proxy, and adds `reset_limiter`.
class TelvoRateLimitPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_render::rate_limit
