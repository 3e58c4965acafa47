#include "kd/app/core_plugins.hpp"

#include <algorithm>
#include <cmath>

#include "kd/app/app.hpp"
#include "kd/app/global_task_pools.hpp"
#include "kd/log.hpp"

namespace kd::app {

namespace {
constexpr kd::log::Target log{"kd_app::plugins"};
using Counts = TaskPoolOptions::Counts;
}  // namespace

void Time::update(std::chrono::steady_clock::time_point now) {
  if (manual_delta) {
    delta = last_update ? *manual_delta : std::chrono::duration<double>(0.0);
    elapsed += delta;
  } else {
    delta = last_update ? std::chrono::duration<double>(now - *last_update) : std::chrono::duration<double>(0.0);
    elapsed = now - startup;
  }
  last_update = now;
}

void LogPlugin::build(App&) { kd::log::use_stdout(); }

TaskPoolOptions::Counts TaskPoolOptions::thread_counts(std::size_t logical_processors) const {
  const std::size_t n = logical_processors == 0 ? 4 : logical_processors;
  const std::size_t total = std::clamp(n, min_total_threads, max_total_threads);
  std::size_t left = total;
  auto take = [&](const TaskPoolThreadOptions& o) {
    const auto wanted = static_cast<std::size_t>(std::round(static_cast<double>(total) * o.share));
    const std::size_t count = std::clamp(std::min(wanted, left), o.min_threads, o.max_threads);
    left -= std::min(left, count);
    return count;
  };
  Counts c{};
  c.io = take(io);
  c.async_compute = take(async_compute);
  c.compute = take(compute);
  return c;
}

void TaskPoolPlugin::build(App& app) {
  const std::size_t n = logical_processors();
  const Counts c = options.thread_counts(n);
  log.info("worker pools for {} logical processors: {} async compute, {} compute threads", n, c.async_compute,
           c.compute);
  init_task_pools(TaskPoolSizes{c.async_compute, c.compute});
  app.insert_resource(options);
}

void FrameCountPlugin::build(App& app) { app.init_resource<FrameCount>(); }

void TimePlugin::build(App& app) {
  app.init_resource<Time>();
  app.init_resource<FixedTime>();
}

void AssetPlugin::build(App&) {}

PluginGroupBuilder DefaultPlugins::build() {
  PluginGroupBuilder b("DefaultPlugins");
  b.add(LogPlugin{}).add(TaskPoolPlugin{}).add(FrameCountPlugin{}).add(TimePlugin{}).add(AssetPlugin{});
  return b;
}

}  // namespace kd::app
