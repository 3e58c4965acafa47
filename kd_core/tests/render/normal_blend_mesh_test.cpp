// Which meshes may draw with the shaders of the Normal blend mode alone.
#include <gtest/gtest.h>

#include <vector>

#include "plugins/telvo_render/mesh_plugin.hpp"

namespace kd_core::plugins::telvo_render::mesh_plugin {
namespace {

vertex::ColorVertex colour_vertex(uint32_t mode, uint32_t depth_code) {
  return {1, 2, mode << 24 | depth_code, 10, 20, 30, 40};
}

TEST(NormalBlendMesh, OnlyAMeshWhoseEveryVertexHasModeZeroQualifies) {
  struct Case {
    const char* name;
    std::vector<uint32_t> modes;
    bool normal;
  };
  const Case cases[] = {
      {"all Normal", {0, 0, 0}, true},
      {"one Multiply among Normal", {0, 1, 0}, false},
      {"Luminosity, the highest mode", {15, 0, 0}, false},
      {"no vertices", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vertex::ColorVertex> colour;
    std::vector<vertex::ImageVertex> image;
    for (uint32_t m : c.modes) {
      // The depth code below the mode bits is no part of the mode.
      colour.push_back(colour_vertex(m, 0xFFFFFFu));
      image.push_back({3, 4, m << 24 | 0xABCDEFu, 1, 2, 3, 4, 0.5f, 0.5f, vertex::kNoMask});
    }
    EXPECT_EQ(all_normal_blend(mesh::TelvoMesh<vertex::ColorVertex>(colour, {0, 1, 2})), c.normal);
    EXPECT_EQ(all_normal_blend(mesh::TelvoMesh<vertex::ImageVertex>(image, {0, 1, 2})), c.normal);
  }
  // Highlights are never drawn as translucent objects.
  EXPECT_FALSE(all_normal_blend(mesh::TelvoMesh<vertex::HighlightVertex>({{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2})));
}

}  // namespace
}  // namespace kd_core::plugins::telvo_render::mesh_plugin
