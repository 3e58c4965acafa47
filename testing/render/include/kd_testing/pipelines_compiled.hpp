#pragma once
// Whether the background pipeline compilations have all ended, for tests that
// must draw with every pipeline they queued: a loaded machine can take longer
// than any fixed count of frames.
//
//   ASSERT_TRUE(kd_test::update_until(app, [&] { return kd_testing::pipelines_compiled(app); }))
//       << "pipelines still compiling";
#include <cstdint>

#include "kd/app/app.hpp"
#include "kd/render/pipeline_cache.hpp"

namespace kd_testing {

/// True once no pipeline the cache was given is queued or compiling (a failed
/// one counts as ended: waiting for it would never end).
inline bool pipelines_compiled(const kd::render::PipelineCache& cache) {
  for (uint32_t i = 0; i < cache.size(); ++i)
    if (!cache.is_settled({i})) return false;
  return true;
}

/// The same for the cache of `render`, a render world; true when it has none yet.
inline bool pipelines_compiled(const kd::app::World& render) {
  const auto* cache = render.get_resource<kd::render::PipelineCache>();
  return cache == nullptr || pipelines_compiled(*cache);
}

/// The same for the render world of `app`.
inline bool pipelines_compiled(kd::app::App& app) { return pipelines_compiled(app.render_app().world()); }

}  // namespace kd_testing
