/*
 * Shares out a per-frame budget of upload bytes. A request that fits is granted; one that does not
 * gets a listener and wakes the event loop, and the reset at the end of a frame clears the
 * counters and notifies the waiters. All counters sit in one shared state behind a mutex, which is
 * how const methods can change them.
 */
#include "plugins/telvo_render/rate_limit.hpp"

#include <algorithm>

#include "kd/window/event_loop.hpp"
#include "plugins/telvo_render/render_step_set.hpp"

namespace kd_core::plugins::telvo_render::rate_limit {

TelvoGpuUploadRateLimiter::TelvoGpuUploadRateLimiter(std::function<void()> wake_up, std::uint64_t frame_budget,
                                                     std::uint64_t max_grant)
    : state_(std::make_shared<State>()) {
  state_->wake_up = std::move(wake_up);
  state_->frame_budget = frame_budget;
  state_->max_grant = max_grant;
}

// The caller must hold `used_mutex`. Use may exceed the budget, so it is compared before
// subtracting to keep the unsigned result from wrapping: with budget 100 and largest grant 40, use
// of 30 gives 40, 80 gives 20 and 120 gives 0.
std::uint64_t TelvoGpuUploadRateLimiter::usable_locked() const {
  const GrantStats& s = state_->stats;
  const std::uint64_t left = s.used >= state_->frame_budget ? 0 : state_->frame_budget - s.used;
  return std::min(left, state_->max_grant);
}

std::uint64_t TelvoGpuUploadRateLimiter::usable() const {
  std::lock_guard lock(state_->used_mutex);
  return usable_locked();
}

GrantAttempt TelvoGpuUploadRateLimiter::try_request_grant(const SizingRule& rule) const {
  {
    std::lock_guard lock(state_->used_mutex);
    GrantStats& s = state_->stats;
    const std::uint64_t usable = usable_locked();
    const std::uint64_t grant = rule(usable);
    // The first grant of a frame passes at whatever size, so a piece larger than the budget still
    // gets through instead of waiting forever.
    if (s.used == 0 || grant <= usable) {
      s.used += grant;
      s.grants += 1;
      s.largest = std::max(s.largest, grant);
      return {grant, std::nullopt};
    }
  }
  // Registered before the wake-up is posted, so the frame it starts cannot
  // reset the budget unseen.
  GrantAttempt wait{std::nullopt, state_->event.listen()};
  wake_up();
  return wait;
}

bool TelvoGpuUploadRateLimiter::try_take(std::uint64_t bytes) const {
  std::lock_guard lock(state_->used_mutex);
  // Earlier grants do not count against this check, but bytes taken here reduce what later grants
  // can get. `taken_now` never passes the budget, so the subtraction cannot wrap.
  if (bytes > state_->frame_budget - state_->taken_now) return false;
  state_->taken_now += bytes;
  state_->stats.used += bytes;  // not a grant: grants are the pieces of uploads made by tasks
  return true;
}

void TelvoGpuUploadRateLimiter::reset() const {
  {
    std::lock_guard lock(state_->used_mutex);
    state_->stats = {};
    state_->taken_now = 0;
  }
  state_->event.notify_all();
}

void TelvoGpuUploadRateLimiter::wake_up() const {
  if (state_->wake_up) state_->wake_up();
}

GrantStats TelvoGpuUploadRateLimiter::stats() const {
  std::lock_guard lock(state_->used_mutex);
  return state_->stats;
}

std::uint64_t byte_grant(std::uint64_t usable, std::uint64_t remaining) {
  // Never zero, so an upload always advances: usable 40 of 100 remaining gives 40, while usable 0
  // gives 1, which is refused once the frame has used something.
  return std::max<std::uint64_t>(std::min(usable, remaining), 1);
}

void reset_limiter(kd::app::SystemContext& ctx) { ctx.resource<TelvoGpuUploadRateLimiter>().reset(); }

void TelvoRateLimitPlugin::build(kd::app::App& app) {
  // Missing proxy: the framework's missing-resource message ends the program.
  kd::window::EventLoopProxy proxy = app.world().resource<kd::window::EventLoopProxy>();
  kd::app::SubApp& render = app.render_app();
  render.insert_resource(TelvoGpuUploadRateLimiter([proxy] { (void)proxy.send_wake_up(); }));
  render.add_systems(kd::app::RenderSchedule, KD_SYSTEM(reset_limiter).in_set(RenderStepSet::PostRender));
}

}  // namespace kd_core::plugins::telvo_render::rate_limit
