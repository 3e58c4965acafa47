// The kokoro effect on a real device: while a camera's flag is set the view is
// drawn through the effect (its pulse brightens the page, red most) and a
// redraw is asked for every frame; clearing the flag brings back the normal
// passes and stops the requests.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/events.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/kokoro/kokoro.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/render_step_set.hpp"
#include "plugins/telvo_render/vertex_color_material.hpp"
#include "offscreen_document_view.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using namespace kd::gpu;
using namespace std::chrono_literals;
namespace render = kd::render;
using camera_effects::TelvoCameraEffects;

constexpr uint32_t kSize = 24;

/// A mid-grey page over the whole of a small view.
struct Rig : kd_test::OffscreenDocumentView {
  explicit Rig(uint32_t samples)
      : OffscreenDocumentView(kSize, kSize, samples, {0.1, 0.1, 0.1, 1}, {float(kSize), float(kSize)}, {0, 0}) {
    auto v = [](float x, float y) { return vertex::ColorVertex{x, y, 16, 128, 128, 128, 0}; };
    const float h = float(kSize);
    show_color_mesh({v(-h, -h), v(h, -h), v(h, h), v(-h, h)}, {0, 1, 2, 0, 2, 3}, {{0, 6}});
  }

  void set_kokoro(bool on) { app.world().get_mut<TelvoCameraEffects>(camera)->kokoro = on; }

  /// One frame drawn at effect time `t` (the effect's clock set back by `t`);
  /// returns the redraw requests the frame sent.
  uint64_t frame_at(std::chrono::milliseconds t) {
    app.render_app().world().insert_resource(kokoro::TelvoKokoroStartTime{std::chrono::steady_clock::now() - t});
    const auto& events = app.world().resource<kd::app::Events<kd::window::RequestRedraw>>();
    const uint64_t before = events.event_count();
    app.update();
    return app.world().resource<kd::app::Events<kd::window::RequestRedraw>>().event_count() - before;
  }

  std::array<int, 3> centre() {
    const auto px = pixels();
    if (px.empty()) return {};
    const std::byte* p = px.data() + (size_t(kSize / 2) * kSize + kSize / 2) * 4;
    return {int(p[0]), int(p[1]), int(p[2])};
  }
};

TEST(KokoroTest, TheEffectRunsWhileItsFlagIsSetAndStopsWithIt) {
  for (uint32_t samples : {4u, 1u}) {
    SCOPED_TRACE(testing::Message() << samples << " samples");
    Rig rig(samples);
    EXPECT_EQ(rig.frame_at(400ms), 0u) << "a redraw was asked for without the effect";
    const auto plain = rig.centre();
    EXPECT_EQ(plain, (std::array<int, 3>{128, 128, 128}));

    // At 0.4 s the strong beat peaks: the page is brightened by a gain of
    // about 1.53 (red), 1.34 (green) and 1.05 (blue).
    rig.set_kokoro(true);
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(rig.frame_at(400ms), 1u) << "frame " << frame;
    const auto lit = rig.centre();
    EXPECT_GE(lit[0] - plain[0], 25) << "red " << lit[0];
    EXPECT_GT(lit[0] - plain[0], lit[1] - plain[1]) << "red rises more than green";
    EXPECT_GT(lit[1] - plain[1], lit[2] - plain[2]) << "green rises more than blue";

    // Between beats (2 s in, no pulse) the page shows through unchanged.
    rig.frame_at(2000ms);
    const auto quiet = rig.centre();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(quiet[k], plain[k], 2) << "channel " << k;

    rig.set_kokoro(false);
    EXPECT_EQ(rig.frame_at(400ms), 0u) << "redraws go on after the flag was cleared";
    EXPECT_EQ(rig.centre(), plain);
  }
}

TEST(KokoroTest, TheDrawTimeIsMillisecondsThatLeaveRoomForOneMore) {
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(24 * 365);
  const std::pair<std::chrono::steady_clock::duration, uint32_t> cases[] = {
      {-milliseconds(5), 0u},
      {milliseconds(0), 0u},
      {milliseconds(1234), 1234u},
      {milliseconds(4294967294), 4294967294u},
      {milliseconds(4294967295), 4294967294u},
      {milliseconds(4294967296), 0u},
      {milliseconds(4294967296 + 7), 7u},
  };
  for (auto [elapsed, t] : cases) EXPECT_EQ(kokoro::kokoro_time_ms(start, start + elapsed), t);
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
