// The text material on the Vulkan device, from hand-made glyph atlases and
// quads through the real render root: the median of the three distance
// channels decides inside and outside, partial coverage blends the colour word
// over the page, its alpha byte does not scale its colour, the field's alpha
// scales its range, and the mask index is not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kd/render/render_plugin.hpp"
#include "plugins/telvo_render/material_shaders/glyph_field_range.h"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/msdf_material.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "render_root.hpp"

namespace kd_core::plugins::telvo_render {
namespace {

using vertex::ImageVertex;
using Rgb = std::array<int, 3>;

constexpr uint32_t kQuad = 8, kTexels = 4;  // an 8 x 8 pixel quad over a 4 x 4 texel atlas

struct Case {
  const char* name;
  std::array<uint8_t, 3> channels;  // every texel of the atlas
  std::array<uint8_t, 4> color;     // the colour word
  uint32_t mask;
  Rgb want;
  uint8_t field_alpha = 255;  // 255 / k: a field k times finer, its range in k times the texels
};

/// The coverage of a uniform field of median `m` under the test's quad: the
/// range is 2 screen pixels a texel times the range in texels, and the ramp is
/// half a pixel wide.
double coverage(uint8_t m, uint8_t field_alpha = 255) {
  const double falloff = KD_GLYPH_FIELD_RANGE_TEXELS * (255.0 / field_alpha) * double(kQuad) / double(kTexels);
  return std::clamp(2 * falloff * (m / 255.0 - 0.5) + 0.5, 0.0, 1.0);
}
int over_white(double c, int channel) { return int(std::lround(255 * (1 - c) + c * channel)); }

TEST(MsdfMaterialTest, TheMedianDecidesCoverageAndTheColourWordIsBlendedOverThePage) {
  constexpr uint32_t none = vertex::kNoMask;
  const double half = coverage(128);
  // A level inside the outline: a field twice as fine has its range in twice
  // the texels, so the same value lies twice as far inside on the screen.
  const double near = coverage(129), near_finer = coverage(129, 128);
  const std::vector<Case> cases = {
      {"all channels outside", {0, 0, 0}, {0, 0, 0, 255}, none, {255, 255, 255}},
      {"all channels inside", {255, 255, 255}, {0, 0, 0, 255}, none, {0, 0, 0}},
      {"one channel outside, the median inside", {0, 255, 255}, {0, 0, 0, 255}, none, {0, 0, 0}},
      {"one channel inside, the median outside", {255, 0, 0}, {0, 0, 0, 255}, none, {255, 255, 255}},
      {"on the outline", {128, 128, 128}, {200, 0, 0, 255}, none,
       {over_white(half, 200), over_white(half, 0), over_white(half, 0)}},
      {"on the outline, a mask index", {128, 128, 128}, {200, 0, 0, 255}, 0,
       {over_white(half, 200), over_white(half, 0), over_white(half, 0)}},
      // Premultiplied over: the colour channels unscaled, the page kept by 1 - 128/255.
      {"alpha byte 128, full coverage", {255, 255, 255}, {100, 50, 0, 128}, none, {227, 177, 127}},
      {"just inside the outline", {129, 129, 129}, {0, 0, 0, 255}, none,
       {over_white(near, 0), over_white(near, 0), over_white(near, 0)}},
      {"just inside the outline of a field twice as fine", {129, 129, 129}, {0, 0, 0, 255}, none,
       {over_white(near_finer, 0), over_white(near_finer, 0), over_white(near_finer, 0)}, 128},
  };
  for (uint32_t samples : {4u, 1u}) {
    SCOPED_TRACE(std::to_string(samples) + " samples");
    kd::app::App app;
    kd_test::add_headless_render_root(app);
    app.add_plugin(mesh_plugin::TelvoMeshPlugin<ImageVertex>{});
    app.add_plugin(mesh_plugin::TelvoMeshPlugin<vertex::ColorVertex>{});
    const uint32_t width = kQuad * uint32_t(cases.size());
    kd::gpu::Texture output = kd_test::spawn_offscreen_view(app, width, kQuad, samples, float(width), float(kQuad));
    kd::app::World& w = app.world();
    auto& rends = w.resource_mut<rend::OpaqueRends<rend::Opaque>>();
    std::vector<kd::app::Handle<material::TelvoMsdfMaterial>> keep;
    // The page: opaque white under the text, as every shown page has.
    const float fw = float(width), fh = float(kQuad);
    auto white = [](float x, float y) { return vertex::ColorVertex{x, y, 8, 255, 255, 255, 255}; };
    auto page = w.resource_mut<kd::app::Assets<mesh::ColorMesh>>().add(
        mesh::ColorMesh({white(0, 0), white(fw, 0), white(fw, -fh), white(0, -fh)}, {0, 1, 2, 0, 2, 3}, true));
    auto page_material = w.resource_mut<kd::app::Assets<material::TelvoVertexColorMaterial>>().add({});
    rends.ranges.push_back({0, 6});
    rends.rends.push_back({page, page_material, 0, 1});
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      std::vector<uint8_t> texels;
      for (uint32_t t = 0; t < kTexels * kTexels; ++t)
        texels.insert(texels.end(), {c.channels[0], c.channels[1], c.channels[2], c.field_alpha});
      auto atlas = w.resource_mut<kd::app::Assets<image::TelvoImage>>().add(
          image::glyph_atlas_image(kTexels, kTexels, std::move(texels)));
      keep.push_back(w.resource_mut<kd::app::Assets<material::TelvoMsdfMaterial>>().add({atlas}));
      const float x0 = float(i * kQuad), x1 = x0 + float(kQuad), y1 = float(kQuad);
      auto v = [&](float x, float y, float u, float t) {
        return ImageVertex{x, -y, 16, c.color[0], c.color[1], c.color[2], c.color[3], u, t, c.mask};
      };
      auto mesh = w.resource_mut<kd::app::Assets<mesh::ImageMesh>>().add(
          mesh::ImageMesh({v(x0, 0, 0, 0), v(x1, 0, 1, 0), v(x1, y1, 1, 1), v(x0, y1, 0, 1)}, {0, 1, 2, 0, 2, 3}, true));
      rends.ranges.push_back({0, 6});
      rends.rends.push_back({mesh, keep.back(), rends.ranges.size() - 1, rends.ranges.size()});
    }
    // The atlases upload on tasks.
    const auto settled = kd_test::settled_output(app, output);
    ASSERT_TRUE(settled.has_value()) << "the output did not settle";
    const std::vector<std::byte>& px = *settled;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      for (uint32_t y : {0u, kQuad / 2, kQuad - 1})
        for (uint32_t x : {0u, kQuad / 2, kQuad - 1}) {
          const std::byte* b = px.data() + (size_t(y) * width + i * kQuad + x) * 4;
          for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(int(b[ch]), cases[i].want[ch], 1) << "pixel " << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render
